import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Messaging" page: the switch, the gateway secret and its test, the default phone and
// SIM, the default WhatsApp account and the polling interval, stored when the window saves.
ScrollView {
    id: page
    objectName: "messagingPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property MessagingPageModel model: vm

    MessagingPageModel { id: vm }
    Component.onCompleted: vm.load()
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        RowLayout {
            Layout.topMargin: 12
            spacing: 8
            IconLabel { name: "message-text"; size: 20; color: Theme.accent }
            ColumnLayout {
                spacing: 2
                Text { text: "Messaging"; font.pixelSize: Theme.fontTitle; font.weight: Font.DemiBold; color: Theme.text }
                Text { text: "SMS & WhatsApp via Mesvani"; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
            }
        }
        Text {
            Layout.fillWidth: true
            text: "Send and receive SMS and WhatsApp messages directly from Talvane Phone using the Mesvani platform. Uses your own Android devices for SMS and your own WhatsApp Business accounts."
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Theme.secondaryText
        }

        SettingsRow {
            index: 0
            Switch {
                objectName: "messagingEnabled"
                text: "Enable Messaging"
                checked: vm.enabled
                onToggled: vm.enabled = checked
            }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "API Configuration" }
        SettingsRow {
            index: 0
            Label { text: "API Secret"; Layout.preferredWidth: 150 }
            TextField {
                objectName: "messagingSecret"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: vm.hasSecret ? "Stored — type to replace" : "Enter your Mesvani API secret"
                onTextEdited: vm.setApiSecret(text)
            }
        }
        SettingsRow {
            index: 1
            Button {
                objectName: "messagingTest"
                text: vm.isTesting ? "Testing..." : "Test Connection"
                enabled: vm.hasSecret && !vm.isTesting
                onClicked: vm.testConnection()
            }
            IconLabel {
                visible: vm.testResult.length > 0
                name: vm.testSuccess ? "check-circle" : "close-circle"
                size: 13
                color: vm.testSuccess ? Theme.green : Theme.red
            }
            Text {
                objectName: "messagingTestResult"
                Layout.fillWidth: true
                visible: vm.testResult.length > 0
                text: vm.testResult
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: Theme.fontCaption
                color: vm.testSuccess ? Theme.green : Theme.red
            }
        }

        SectionHeader { text: "SMS Device" }
        SettingsRow {
            index: 0
            visible: vm.devices.length > 1
            Label { text: "Device"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "messagingDevice"
                Layout.fillWidth: true
                model: vm.devices
                textRole: "text"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(vm.defaultDeviceId) : -1
                onActivated: vm.defaultDeviceId = currentValue
            }
            PlainButton {
                iconName: "refresh"
                iconSize: 12
                foreground: Theme.secondaryText
                ToolTip.visible: hovered
                ToolTip.text: "Refresh devices"
                onClicked: vm.fetchDevices()
            }
        }
        SettingsRow {
            index: 1
            visible: vm.devices.length > 1
            Label { text: "SIM Slot"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "messagingSim"
                model: ["SIM 1", "SIM 2"]
                currentIndex: vm.defaultSim === 2 ? 1 : 0
                onActivated: index => vm.defaultSim = index + 1
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 0
            visible: vm.devices.length <= 1
            Text {
                Layout.fillWidth: true
                text: vm.hasSecret ? "No devices found." : "Enter your API secret and test the connection first."
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: vm.hasSecret ? Theme.orange : Theme.secondaryText
            }
            Button {
                visible: vm.hasSecret
                text: "Fetch Devices"
                onClicked: vm.fetchDevices()
            }
        }

        SectionHeader { text: "WhatsApp Account" }
        SettingsRow {
            index: 0
            visible: vm.accounts.length > 1
            Label { text: "Account"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "messagingAccount"
                Layout.fillWidth: true
                model: vm.accounts
                textRole: "text"
                valueRole: "value"
                currentIndex: count > 0 ? indexOfValue(vm.defaultWhatsAppAccount) : -1
                onActivated: vm.defaultWhatsAppAccount = currentValue
            }
            PlainButton {
                iconName: "refresh"
                iconSize: 12
                foreground: Theme.secondaryText
                ToolTip.visible: hovered
                ToolTip.text: "Refresh WhatsApp accounts"
                onClicked: vm.fetchAccounts()
            }
        }
        SettingsRow {
            index: 0
            visible: vm.accounts.length <= 1
            Text {
                Layout.fillWidth: true
                text: vm.hasSecret ? "No WhatsApp accounts found." : "Enter your API secret and test the connection first."
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: vm.hasSecret ? Theme.orange : Theme.secondaryText
            }
            Button {
                visible: vm.hasSecret
                text: "Fetch Accounts"
                onClicked: vm.fetchAccounts()
            }
        }

        SectionHeader { text: "Polling" }
        SettingsRow {
            index: 0
            Label { text: "Refresh interval"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "messagingInterval"
                implicitWidth: 160
                model: vm.pollingChoices
                textRole: "text"
                valueRole: "value"
                currentIndex: indexOfValue(vm.pollingInterval)
                onActivated: vm.pollingInterval = currentValue
            }
            Item { Layout.fillWidth: true }
        }
        Text {
            Layout.fillWidth: true
            text: "How often to check for new SMS and WhatsApp messages. Lower values use more API calls."
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: Theme.secondaryText
        }
        Item { implicitHeight: 16 }
    }
}
