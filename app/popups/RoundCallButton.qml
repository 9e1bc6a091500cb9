import QtQuick
import Talvane.UI

// A round call button: a white symbol in a 56-pixel circle of the button's colour, its name
// written under it and in its tooltip.
Column {
    id: button
    property string text
    property string symbol
    property color colour: Theme.green
    signal clicked()

    spacing: 4
    FilledButton {
        objectName: "circle"
        anchors.horizontalCenter: parent.horizontalCenter
        text: button.text
        fill: button.colour
        cornerRadius: 28
        padding: 0
        implicitWidth: 56
        implicitHeight: 56
        contentItem: PopupIcon {
            name: button.symbol
            size: 24
            color: "white"
        }
        onClicked: button.clicked()
        PlainToolTip {
            objectName: "toolTip"
            visible: parent.hovered
            delay: 600
            text: button.text
        }
    }
    Text {
        objectName: "label"
        anchors.horizontalCenter: parent.horizontalCenter
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.fontSmall
        color: Theme.text
    }
}
