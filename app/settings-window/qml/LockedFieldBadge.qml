import QtQuick
import QtQuick.Controls
import Talvane.UI

// A small "Locked by admin" tag for a field that auto-provisioning manages.
Rectangle {
    id: badge
    objectName: "lockedFieldBadge"
    radius: 4
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, Theme.secondaryText.a * 0.1)
    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 4

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        SettingsIcon {
            name: "lock"
            size: Theme.fontCaption
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: "Locked by admin"
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: "This field is managed by your administrator through auto-provisioning"
}
