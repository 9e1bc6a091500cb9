import QtQuick
import Talvane.UI

// The 4 x 3 keypad: each key sends its own text as one tone into the pop-up's call.
Column {
    id: pad
    required property var model
    readonly property var keys: [["1", "2", "3"], ["4", "5", "6"], ["7", "8", "9"], ["*", "0", "#"]]

    spacing: 8
    topPadding: 8
    bottomPadding: 8
    Repeater {
        model: pad.keys
        Row {
            required property var modelData
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            Repeater {
                model: parent.modelData
                PlainButton {
                    id: key
                    required property string modelData
                    objectName: "key_" + modelData
                    text: modelData
                    implicitWidth: 50
                    implicitHeight: 40
                    contentItem: Text {
                        text: key.text
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        font.weight: Font.Medium
                        color: Theme.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: key.hovered ? Theme.hoverFill : Theme.grayTint(0.15)
                    }
                    onClicked: pad.model.pressKey(key.modelData)
                }
            }
        }
    }
}
