import QtQuick
import QtQuick.Controls
import Talvane.UI

// A link drawn as its symbol (and an optional caption). `link` is an http or https address
// the view-model vetted; `linkText` is an address that is not, shown as plain text only.
Row {
    id: root
    property string link
    property string linkText
    property string caption
    property string tip
    signal open(string address)
    spacing: 4

    PlainButton {
        objectName: "linkButton"
        visible: root.link.length > 0
        implicitHeight: 16
        implicitWidth: face.implicitWidth + 4
        PlainToolTip { visible: parent.hovered && root.tip.length > 0; delay: 600; text: root.tip }
        contentItem: Row {
            id: face
            spacing: 4
            Text {
                visible: root.caption.length > 0
                anchors.verticalCenter: parent.verticalCenter
                text: root.caption
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.blueText
            }
            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "arrow.up.right.square"; size: Theme.fontCaption + 1; color: Theme.blueText }
        }
        onClicked: root.open(root.link)
    }
    Text {
        objectName: "linkText"
        visible: root.linkText.length > 0
        width: Math.min(implicitWidth, 150)
        text: root.linkText
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font.pixelSize: Theme.fontCaption
        color: Theme.secondaryText
    }
}
