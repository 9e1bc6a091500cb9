// The update dialog's window ("update"): shown while the update service asks for it.
import QtQuick
import QtQuick.Window
import Talvane.UI

Window {
    id: window
    required property var updateManager
    objectName: "update"
    // The controls' style keeps a palette of its own: the theme's accent and placeholder
    // colours, which read at 4.5:1, go to every control of the window.
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.accentText
    palette.placeholderText: Theme.secondaryText
    title: "Software Update"
    width: 520
    height: 460
    minimumWidth: 480
    minimumHeight: 380

    Loader {
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/qt/qml/Talvane/SettingsWindow/qml/UpdateDialog.qml",
                                         { updateManager: window.updateManager })
    }
}
