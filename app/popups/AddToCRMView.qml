import QtQuick
import QtQuick.Controls
import Talvane.UI

// The "Add to CRM" link into the first enabled Odoo integration; nothing without an address.
PlainButton {
    id: root
    property string link
    signal open(string address)
    visible: link.length > 0
    implicitWidth: 330
    implicitHeight: visible ? face.implicitHeight + 20 : 0
    background: Rectangle { radius: 8; color: Qt.rgba(0.204, 0.78, 0.349, root.hovered ? 0.16 : 0.1) }
    contentItem: Item {
        implicitHeight: face.implicitHeight
        Row {
            id: face
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "plus.circle.fill"; size: Theme.fontBody; color: Theme.green }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Add to CRM"
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontSmall + 1
                font.weight: Font.Medium
                color: Theme.text
            }
        }
        PopupIcon { anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter; name: "arrow.up.right.square"; size: Theme.fontCaption + 1; color: Theme.secondaryText }
    }
    onClicked: root.open(root.link)
}
