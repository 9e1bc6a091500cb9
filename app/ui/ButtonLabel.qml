import QtQuick

// The label of the shared buttons: an optional icon before an optional text.
Row {
    id: label
    property string iconName
    property string text
    property color color: Theme.text
    property real fontSize: Theme.fontBody
    property real iconSize: Theme.iconSize
    property bool bold: false

    spacing: iconName.length > 0 && text.length > 0 ? Theme.spacingSmall + 1 : 0

    IconLabel {
        anchors.verticalCenter: parent.verticalCenter
        name: label.iconName
        size: label.iconSize
        color: label.color
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        visible: label.text.length > 0
        text: label.text
        textFormat: Text.PlainText
        color: label.color
        font.pixelSize: label.fontSize
        font.bold: label.bold
        elide: Text.ElideRight
    }
}
