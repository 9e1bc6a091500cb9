import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// One message of a thread: a sent one on the right in the channel's colour, a received one on
// the left in grey; under it the channel, the time and, for a sent one, the delivery state;
// a red note when it was not delivered.
Item {
    id: bubble
    property string text
    property bool sent
    property bool whatsapp
    property string timeText
    property string deliveryIcon
    property string deliveryTone
    property string deliveryLabel
    property string deliveryTooltip
    property string failureNote

    objectName: "messageBubble"
    implicitHeight: column.implicitHeight

    function toneColor(tone) {
        return tone === "red" ? Theme.red : tone === "orange" ? Theme.orange : tone === "green" ? Theme.green
                                                                                              : Theme.secondaryText
    }

    ColumnLayout {
        id: column
        width: Math.min(bubble.width - 60, Math.max(body.implicitWidth + 20, meta.implicitWidth, 40))
        x: bubble.sent ? bubble.width - width : 0
        spacing: 2

        Rectangle {
            Layout.alignment: bubble.sent ? Qt.AlignRight : Qt.AlignLeft
            implicitWidth: Math.min(column.width, body.implicitWidth + 20)
            implicitHeight: body.implicitHeight + 12
            radius: 12
            color: !bubble.sent ? Theme.grayTint(0.2) : bubble.whatsapp ? Theme.blue : Theme.green
            Text {
                id: body
                objectName: "bubbleText"
                x: 10
                y: 6
                width: Math.min(implicitWidth, column.width - 20)
                text: bubble.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: bubble.sent ? "white" : Theme.text
            }
        }
        RowLayout {
            id: meta
            Layout.alignment: bubble.sent ? Qt.AlignRight : Qt.AlignLeft
            spacing: 4
            IconLabel {
                name: bubble.whatsapp ? "whatsapp" : "message"
                size: 8
                color: bubble.whatsapp ? Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.7)
                                       : Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.7)
            }
            Text {
                objectName: "bubbleTime"
                text: bubble.timeText
                textFormat: Text.PlainText
                font.pixelSize: 9
                color: Theme.captionText
            }
            IconLabel {
                objectName: "bubbleDeliveryIcon"
                visible: bubble.sent
                name: bubble.deliveryIcon
                size: 10
                color: bubble.toneColor(bubble.deliveryTone)
                PlainToolTip {
                    visible: iconHover.hovered && bubble.deliveryTooltip.length > 0
                    text: bubble.deliveryTooltip
                }
                HoverHandler { id: iconHover }
            }
            Text {
                objectName: "bubbleDeliveryLabel"
                visible: bubble.sent && text.length > 0
                text: bubble.deliveryLabel
                textFormat: Text.PlainText
                font.pixelSize: 9
                color: bubble.deliveryTone === "red" ? Theme.redText : Theme.secondaryText
                PlainToolTip {
                    visible: labelHover.hovered && bubble.deliveryTooltip.length > 0
                    text: bubble.deliveryTooltip
                }
                HoverHandler { id: labelHover }
            }
        }
        Text {
            objectName: "bubbleFailureNote"
            Layout.fillWidth: true
            visible: text.length > 0
            text: bubble.failureNote
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 9
            color: Theme.redText
        }
    }
}
