import QtQuick
import Talvane.UI

// One icon-and-text row of a CRM section or lead card.
Row {
    id: row
    // icon, color, text, emphasis, small, lines
    required property var field
    property string text: field.text
    spacing: 8
    Item {
        width: 20
        height: label.font.pixelSize + 4
        PopupIcon {
            anchors.centerIn: parent
            name: row.field.icon
            size: row.field.small ? Theme.fontCaption + 1 : Theme.fontBody
            color: row.field.color.valid ? row.field.color : Theme.secondaryText
        }
    }
    Text {
        id: label
        width: row.width - 28
        text: row.field.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: row.field.lines
        elide: Text.ElideRight
        font.pixelSize: row.field.small ? Theme.fontSmall + 1 : Theme.fontBody
        font.weight: row.field.emphasis ? Font.DemiBold : Font.Normal
        color: row.field.small ? Theme.secondaryText : Theme.text
    }
}
