import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The thread of one conversation, as a sheet over the tab: the name and number with a back
// button, the bubbles oldest first (scrolled to the newest whenever their number changes),
// the channel, device, SIM or account for the reply, and the reply field with its send button.
Rectangle {
    id: sheet
    required property var threadModel
    objectName: "threadView"
    color: Theme.window

    // Keys and clicks stay in the sheet.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 8
            PlainButton {
                objectName: "threadBack"
                iconName: "chevron-left"
                iconSize: 18
                foreground: Theme.accentInk
                padding: 2
                Accessible.name: "Back"
                onClicked: sheet.threadModel.close()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    objectName: "threadTitle"
                    Layout.fillWidth: true
                    text: sheet.threadModel.title
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "threadSubtitle"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: sheet.threadModel.subtitle
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                    elide: Text.ElideRight
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ListView {
            id: bubbles
            objectName: "threadBubbles"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            topMargin: 8
            bottomMargin: 8
            model: sheet.threadModel
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: MessageBubble {
                required property var model
                x: 12
                width: bubbles.width - 24
                text: model.text
                sent: model.sent
                whatsapp: model.whatsapp
                timeText: model.timeText
                deliveryIcon: model.deliveryIcon
                deliveryTone: model.deliveryTone
                deliveryLabel: model.deliveryLabel
                deliveryTooltip: model.deliveryTooltip
                failureNote: model.failureNote
            }
            // The bubbles' heights are known only once laid out: the newest is brought into
            // view after that, and again when the sheet's height changes.
            Component.onCompleted: Qt.callLater(positionViewAtEnd)
            onHeightChanged: Qt.callLater(positionViewAtEnd)
            Connections {
                target: sheet.threadModel
                function onScrollToEnd() { Qt.callLater(bubbles.positionViewAtEnd) }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        // The reply's channel and the phone, SIM or account it goes out on.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            spacing: 8
            ComboBox {
                objectName: "threadChannel"
                implicitWidth: 110
                model: ["SMS", "WhatsApp"]
                currentIndex: sheet.threadModel.selectedChannel === "WhatsApp" ? 1 : 0
                onActivated: index => sheet.threadModel.selectedChannel = model[index]
                font.pixelSize: 11
                implicitHeight: 26
            }
            ComboBox {
                objectName: "threadDevice"
                Layout.fillWidth: true
                visible: sheet.threadModel.selectedChannel === "SMS" && sheet.threadModel.devices.length > 0
                model: sheet.threadModel.devices
                textRole: "text"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(sheet.threadModel.selectedDeviceId) : -1
                onActivated: sheet.threadModel.selectedDeviceId = currentValue
                font.pixelSize: 11
                implicitHeight: 26
            }
            ComboBox {
                objectName: "threadSim"
                implicitWidth: 92
                visible: sheet.threadModel.selectedChannel === "SMS" && sheet.threadModel.devices.length > 0
                model: ["SIM 1", "SIM 2"]
                currentIndex: sheet.threadModel.selectedSim === 2 ? 1 : 0
                onActivated: index => sheet.threadModel.selectedSim = index + 1
                font.pixelSize: 11
                implicitHeight: 26
            }
            ComboBox {
                objectName: "threadAccount"
                Layout.fillWidth: true
                visible: sheet.threadModel.selectedChannel === "WhatsApp" && sheet.threadModel.accounts.length > 0
                model: sheet.threadModel.accounts
                textRole: "text"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(sheet.threadModel.selectedWhatsAppAccount) : -1
                onActivated: sheet.threadModel.selectedWhatsAppAccount = currentValue
                font.pixelSize: 11
                implicitHeight: 26
            }
            Text {
                objectName: "threadNoSender"
                visible: !sheet.threadModel.canSendOnChannel
                text: sheet.threadModel.selectedChannel === "WhatsApp" ? "No accounts" : "No devices"
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.orangeText
            }
            Item { Layout.fillWidth: true; visible: !sheet.threadModel.canSendOnChannel }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 6
            TextField {
                id: replyField
                objectName: "threadReply"
                Layout.fillWidth: true
                placeholderText: "Type a message..."
                text: sheet.threadModel.replyText
                onTextEdited: sheet.threadModel.replyText = text
                onAccepted: sheet.threadModel.send()
                font.pixelSize: 12
                color: Theme.text
                placeholderTextColor: Theme.tertiaryText
                selectByMouse: true
                focus: true
                background: Rectangle {
                    radius: 8
                    color: Theme.fieldBackground
                    border.width: 1
                    border.color: Theme.grayTint(0.3)
                }
            }
            PlainButton {
                objectName: "threadSend"
                enabled: sheet.threadModel.canSend
                implicitWidth: 30
                implicitHeight: 30
                iconName: "send"
                iconSize: 14
                foreground: "white"
                background: Rectangle {
                    radius: 15
                    color: sheet.threadModel.canSend
                           ? (sheet.threadModel.selectedChannel === "WhatsApp" ? Theme.blue : Theme.green)
                           : Theme.grayTint(0.4)
                }
                Accessible.name: "Send"
                PlainToolTip {
                    visible: parent.hovered
                    text: sheet.threadModel.sendTooltip
                }
                onClicked: sheet.threadModel.send()
            }
            BusyIndicator {
                visible: sheet.threadModel.isSending
                running: visible
                implicitWidth: 20
                implicitHeight: 20
            }
        }
    }
}
