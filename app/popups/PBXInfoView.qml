import QtQuick
import Talvane.UI

// The "PBX Info" box: the exchange's lines about the call, as the view-model decides them.
Rectangle {
    id: box
    // Maps of symbol, symbolColor, text, textColor (invalid: the default text colour).
    property var lines: []

    implicitWidth: 330
    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0.686, 0.322, 0.871, 0.08)

    Column {
        id: column
        x: 10
        y: 10
        width: box.width - 20
        spacing: 6
        Row {
            spacing: 6
            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "server.rack"; size: 13; color: "#af52de" }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "PBX Info"
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontSmall + 1
                font.weight: Font.DemiBold
                color: "#af52de"
            }
        }
        Repeater {
            model: box.lines
            Row {
                required property var modelData
                objectName: "pbxLine-" + modelData.kind
                property string text: modelData.text
                spacing: 6
                width: column.width
                PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: modelData.symbol; size: Theme.fontCaption; color: modelData.symbolColor }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 22
                    text: modelData.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: Theme.fontSmall + 1
                    font.weight: Font.Medium
                    color: modelData.textColor.valid ? modelData.textColor : Theme.text
                }
            }
        }
    }
}
