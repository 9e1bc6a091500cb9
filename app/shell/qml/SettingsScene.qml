// The settings window ("settings"): the settings view over the settings store and call control.
import QtQuick
import QtQuick.Window
import Talvane.UI

Window {
    id: window
    required property var settingsManager
    required property var sipManager
    property var services: ({})
    // The administrator's policy: the names it locks and its refused keys' warnings.
    property var policy: null
    objectName: "settings"
    // The controls' style keeps a palette of its own: the theme's accent and placeholder
    // colours, which read at 4.5:1, go to every control of the window.
    // A control the administrator locked is disabled: switched on, it shows grey, not the
    // accent an enabled one shows (each group set on its own, so no order of bindings can
    // give the disabled group the accent).
    palette.active.highlight: Theme.accent
    palette.inactive.highlight: Theme.accent
    palette.disabled.highlight: Theme.over(Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.3), Theme.window)
    palette.highlightedText: Theme.accentText
    palette.placeholderText: Theme.secondaryText
    title: "Settings"
    width: 900
    height: 620
    minimumWidth: 700
    minimumHeight: 480

    Loader {
        id: view
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/qt/qml/Talvane/SettingsWindow/qml/SettingsView.qml",
                                         Object.assign({ settingsManager: window.settingsManager, sipManager: window.sipManager },
                                                       window.services))
    }
    Binding {
        target: view.item
        when: view.item !== null && window.policy !== null
        property: "lockedNames"
        value: window.policy ? window.policy.lockedNames : []
    }
    Binding {
        target: view.item
        when: view.item !== null && window.policy !== null
        property: "policyWarnings"
        value: window.policy ? window.policy.warnings : []
    }
}
