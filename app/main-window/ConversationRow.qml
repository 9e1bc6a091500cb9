import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// One conversation: the initial with its channel badge, the name or number, the last message
// with its direction and channel, its date, and at the end the failure mark and the unread
// count, or the two reply buttons under the pointer. A click opens the thread.
Rectangle {
    id: row
    required property var listModel
    required property int index
    required property string name
    required property string initial
    required property bool hasSMS
    required property bool hasWhatsApp
    required property bool hasLast
    required property bool lastSent
    required property bool lastWhatsApp
    required property string lastText
    required property string dateText
    required property int unread
    required property int failed
    required property bool selected
    property var widths: []

    objectName: "conversationRow"
    implicitHeight: 44
    radius: 4
    color: row.selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
                        : hover.hovered ? Theme.grayTint(0.08) : "transparent"
    HoverHandler { id: hover }
    TapHandler { onTapped: row.listModel.select(row.index) }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 0
        Item {
            Layout.preferredWidth: 38
            implicitHeight: 33
            Rectangle {
                width: 30
                height: 30
                radius: 15
                anchors.verticalCenter: parent.verticalCenter
                color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.15)
                Text {
                    objectName: "conversationInitial"
                    anchors.centerIn: parent
                    text: row.initial
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.blueText
                }
                Rectangle {
                    objectName: "channelBadge"
                    visible: row.hasSMS || row.hasWhatsApp
                    x: parent.width - width + 3
                    y: parent.height - height + 3
                    width: badge.implicitWidth + 2
                    height: badge.implicitHeight + 2
                    radius: 3
                    color: Theme.window
                    Row {
                        id: badge
                        anchors.centerIn: parent
                        spacing: -1
                        IconLabel { visible: row.hasSMS; name: "message"; size: row.hasWhatsApp ? 8 : 9; color: Theme.green }
                        IconLabel { visible: row.hasWhatsApp; name: "whatsapp"; size: row.hasSMS ? 8 : 9; color: Theme.blue }
                    }
                }
            }
        }
        Text {
            objectName: "conversationName"
            Layout.preferredWidth: row.widths.length > 0 ? row.widths[0] : 0
            text: row.name
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: row.unread > 0 ? Font.Bold : Font.Medium
            color: Theme.text
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        RowLayout {
            Layout.preferredWidth: row.widths.length > 1 ? row.widths[1] : 0
            Layout.maximumWidth: Layout.preferredWidth
            spacing: 4
            clip: true
            IconLabel {
                visible: row.hasLast
                name: row.lastSent ? "arrow-top-right" : "arrow-bottom-left"
                size: 10
                color: row.lastSent ? Theme.green : Theme.blue
            }
            IconLabel {
                visible: row.hasLast
                name: row.lastWhatsApp ? "whatsapp" : "message"
                size: 9
                color: row.lastWhatsApp ? Theme.blue : Theme.green
            }
            Text {
                objectName: "conversationLastText"
                Layout.fillWidth: true
                text: row.lastText
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Theme.secondaryText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        Text {
            objectName: "conversationDate"
            Layout.preferredWidth: row.widths.length > 2 ? row.widths[2] : 0
            text: row.dateText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 10
            color: Theme.secondaryText
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        RowLayout {
            Layout.preferredWidth: 50
            Layout.maximumWidth: 50
            spacing: 4
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "replySMS"
                visible: hover.hovered
                implicitWidth: 18
                implicitHeight: 18
                iconName: "message"
                iconSize: 11
                foreground: Theme.green
                ToolTip.visible: hovered
                ToolTip.text: "Reply via SMS"
                onClicked: row.listModel.replySMS(row.index)
            }
            PlainButton {
                objectName: "replyWhatsApp"
                visible: hover.hovered
                implicitWidth: 18
                implicitHeight: 18
                iconName: "whatsapp"
                iconSize: 11
                foreground: Theme.blue
                ToolTip.visible: hovered
                ToolTip.text: "Reply via WhatsApp"
                onClicked: row.listModel.replyWhatsApp(row.index)
            }
            IconLabel {
                objectName: "failureMark"
                visible: !hover.hovered && row.failed > 0
                name: "alert-circle"
                size: 15
                color: Theme.red
                ToolTip.visible: failureHover.hovered
                ToolTip.text: "A message in this conversation was not delivered"
                HoverHandler { id: failureHover }
            }
            Rectangle {
                objectName: "unreadBadge"
                visible: !hover.hovered && row.unread > 0
                implicitWidth: Math.max(18, unreadText.implicitWidth + 8)
                implicitHeight: 18
                radius: 9
                color: Theme.blue
                Text {
                    id: unreadText
                    anchors.centerIn: parent
                    text: row.unread
                    textFormat: Text.PlainText
                    font.pixelSize: 9
                    font.weight: Font.Bold
                    color: "white"
                }
            }
        }
    }
}
