import QtQuick
import Talvane.UI

// One button of the in-call row: a symbol in a 36-pixel circle over an 8-pixel caption. An
// active button shows a white symbol on its own colour, else the text colour on gray.
PlainButton {
    id: button
    property string symbol
    property string caption
    property bool active: false
    property color activeColour: Theme.red

    text: caption
    implicitWidth: 44
    implicitHeight: 50
    contentItem: Column {
        spacing: 2
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 36
            height: 36
            radius: 18
            color: button.active ? button.activeColour : Theme.grayTint(0.2)
            PopupIcon {
                anchors.centerIn: parent
                name: button.symbol
                size: 17
                color: button.active ? "white" : Theme.text
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.caption
            textFormat: Text.PlainText
            font.pixelSize: 8
            color: Theme.captionText
        }
    }
}
