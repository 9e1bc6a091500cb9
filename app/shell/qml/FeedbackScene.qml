// The feedback sheet's window ("feedback"): shown while the feedback service asks for it.
import QtQuick
import QtQuick.Window
import Talvane.UI

Window {
    id: window
    objectName: "feedback"
    // The controls' style keeps a palette of its own: the theme's accent and placeholder
    // colours, which read at 4.5:1, go to every control of the window.
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.accentText
    palette.placeholderText: Theme.secondaryText
    title: "Feedback"
    width: 520
    height: 500
    minimumWidth: 520
    minimumHeight: 500
    maximumWidth: 520
    maximumHeight: 500

    Loader {
        id: sheet
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/qt/qml/Talvane/SettingsWindow/qml/FeedbackDialog.qml")
        Connections {
            target: sheet.item
            ignoreUnknownSignals: true
            function onCloseRequested() { window.close() }
        }
    }
}
