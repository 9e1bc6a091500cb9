// The update dialog's window ("update"): shown while the update service asks for it.
import QtQuick
import QtQuick.Window

Window {
    id: window
    required property var updateManager
    objectName: "update"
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
