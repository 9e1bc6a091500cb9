// The feedback sheet's window ("feedback"): shown while the feedback service asks for it.
import QtQuick
import QtQuick.Window

Window {
    id: window
    objectName: "feedback"
    title: "Feedback"
    width: 520
    height: 500
    minimumWidth: 520
    minimumHeight: 500
    maximumWidth: 520
    maximumHeight: 500

    Loader {
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/qt/qml/Talvane/SettingsWindow/qml/FeedbackDialog.qml")
        Connections {
            target: parent.item
            ignoreUnknownSignals: true
            function onCloseRequested() { window.close() }
        }
    }
}
