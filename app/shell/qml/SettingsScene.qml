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
    palette.highlight: Theme.accent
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
