import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The compose window's content: the channel, the recipient, the sending phone and SIM or the
// WhatsApp account, the text with its counter, the outcome of the last send, and the buttons.
Rectangle {
    id: compose
    required property var composeModel
    objectName: "composeView"
    color: Theme.window
    implicitWidth: 420
    implicitHeight: 420

    readonly property bool whatsapp: composeModel.selectedChannel === "WhatsApp"
    readonly property color channelColor: whatsapp ? Theme.blue : Theme.green

    Shortcut { sequence: "Escape"; onActivated: compose.composeModel.dismiss() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            IconLabel { name: compose.whatsapp ? "whatsapp" : "message"; size: 16; color: compose.channelColor }
            Text { text: "New Message"; font.pixelSize: Theme.fontTitle; font.weight: Font.DemiBold; color: Theme.text }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "composeClose"
                iconName: "close-circle"
                iconSize: 16
                foreground: Theme.secondaryText
                Accessible.name: "Close"
                onClicked: compose.composeModel.dismiss()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        GridLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 12
            columns: 2
            columnSpacing: 8
            rowSpacing: 12

            component FormLabel: Text {
                Layout.preferredWidth: 55
                horizontalAlignment: Text.AlignRight
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Theme.text
            }

            FormLabel { text: "Via:" }
            RowLayout {
                spacing: 0
                Repeater {
                    model: ["SMS", "WhatsApp"]
                    delegate: PlainButton {
                        required property string modelData
                        objectName: "composeChannel_" + modelData
                        implicitWidth: 100
                        implicitHeight: 24
                        text: modelData
                        fontSize: 12
                        foreground: compose.composeModel.selectedChannel === modelData ? Theme.accentText : Theme.text
                        background: Rectangle {
                            radius: 6
                            color: compose.composeModel.selectedChannel === modelData ? Theme.accent : Theme.controlFill
                        }
                        onClicked: compose.composeModel.selectedChannel = modelData
                    }
                }
            }

            FormLabel { text: "To:" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                TextField {
                    objectName: "composePhone"
                    Layout.fillWidth: true
                    placeholderText: "Phone number"
                    text: compose.composeModel.phone
                    onTextEdited: compose.composeModel.phone = text
                    font.pixelSize: 12
                    selectByMouse: true
                }
                Text {
                    objectName: "composeContactName"
                    visible: compose.composeModel.contactName.length > 0
                    Layout.fillWidth: true
                    text: compose.composeModel.contactName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 10
                    color: Theme.secondaryText
                }
            }

            FormLabel { text: "Device:"; visible: !compose.whatsapp }
            RowLayout {
                visible: !compose.whatsapp
                Layout.fillWidth: true
                spacing: 8
                ComboBox {
                    objectName: "composeDevice"
                    Layout.fillWidth: true
                    visible: compose.composeModel.devices.length > 0
                    model: compose.composeModel.devices
                    textRole: "text"
                    valueRole: "value"
                    currentIndex: count > 0 ? indexOfValue(compose.composeModel.selectedDeviceId) : -1
                    onActivated: compose.composeModel.selectedDeviceId = currentValue
                    font.pixelSize: 12
                }
                Text {
                    visible: compose.composeModel.devices.length === 0
                    text: "No devices linked"
                    font.pixelSize: 11
                    color: Theme.orangeText
                }
                PlainButton {
                    visible: compose.composeModel.devices.length === 0
                    text: "Refresh"
                    fontSize: 11
                    foreground: Theme.accentInk
                    onClicked: compose.composeModel.refreshSenders()
                }
            }

            FormLabel { text: "SIM:"; visible: !compose.whatsapp }
            RowLayout {
                visible: !compose.whatsapp
                spacing: 0
                Repeater {
                    model: [1, 2]
                    delegate: PlainButton {
                        required property int modelData
                        objectName: "composeSim_" + modelData
                        implicitWidth: 70
                        implicitHeight: 24
                        text: "SIM " + modelData
                        fontSize: 12
                        foreground: compose.composeModel.selectedSim === modelData ? Theme.accentText : Theme.text
                        background: Rectangle {
                            radius: 6
                            color: compose.composeModel.selectedSim === modelData ? Theme.accent : Theme.controlFill
                        }
                        onClicked: compose.composeModel.selectedSim = modelData
                    }
                }
            }

            FormLabel { text: "Account:"; visible: compose.whatsapp }
            RowLayout {
                visible: compose.whatsapp
                Layout.fillWidth: true
                spacing: 8
                ComboBox {
                    objectName: "composeAccount"
                    Layout.fillWidth: true
                    visible: compose.composeModel.accounts.length > 0
                    model: compose.composeModel.accounts
                    textRole: "text"
                    valueRole: "value"
                    currentIndex: count > 0 ? indexOfValue(compose.composeModel.selectedWhatsAppAccount) : -1
                    onActivated: compose.composeModel.selectedWhatsAppAccount = currentValue
                    font.pixelSize: 12
                }
                Text {
                    visible: compose.composeModel.accounts.length === 0
                    text: "No WhatsApp accounts linked"
                    font.pixelSize: 11
                    color: Theme.orangeText
                }
                PlainButton {
                    visible: compose.composeModel.accounts.length === 0
                    text: "Refresh"
                    fontSize: 11
                    foreground: Theme.accentInk
                    onClicked: compose.composeModel.refreshSenders()
                }
            }

            FormLabel { text: "Message:"; Layout.alignment: Qt.AlignTop; topPadding: 4 }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 80
                Layout.maximumHeight: 160
                background: Rectangle { radius: 6; color: Theme.fieldBackground; border.width: 1; border.color: Theme.grayTint(0.3) }
                TextArea {
                    objectName: "composeText"
                    text: compose.composeModel.messageText
                    onTextChanged: if (text !== compose.composeModel.messageText) compose.composeModel.messageText = text
                    font.pixelSize: 12
                    wrapMode: TextEdit.Wrap
                    color: Theme.text
                    background: null
                    selectByMouse: true
                }
            }

            Item { implicitWidth: 1 }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "composeCounter"
                    text: compose.composeModel.characterCount + " characters"
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.secondaryText
                }
                Text {
                    objectName: "composeParts"
                    visible: compose.composeModel.smsParts > 0
                    text: "(" + compose.composeModel.smsParts + " SMS)"
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.orangeText
                }
            }
        }

        Rectangle {
            objectName: "composeResult"
            Layout.fillWidth: true
            visible: compose.composeModel.resultText.length > 0
            readonly property color tone: compose.composeModel.resultSuccess ? Theme.green : Theme.red
            implicitHeight: resultRow.implicitHeight + 8
            color: Qt.rgba(tone.r, tone.g, tone.b, 0.1)
            RowLayout {
                id: resultRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                IconLabel {
                    name: compose.composeModel.resultSuccess ? "check-circle" : "alert-circle"
                    size: 12
                    color: parent.parent.tone
                }
                Text {
                    objectName: "composeResultText"
                    Layout.fillWidth: true
                    text: compose.composeModel.resultText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontCaption
                    color: parent.parent.tone
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 12
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "composeCancel"
                text: "Cancel"
                padding: 6
                onClicked: compose.composeModel.dismiss()
            }
            ProminentButton {
                objectName: "composeSend"
                enabled: compose.composeModel.canSend
                tint: Theme.fillUnderHover(compose.channelColor, Theme.onTint)
                text: compose.composeModel.isSending ? "" : compose.composeModel.sendLabel
                iconName: compose.composeModel.isSending ? "" : (compose.whatsapp ? "whatsapp" : "message")
                onClicked: compose.composeModel.send()
            }
        }
    }
}
