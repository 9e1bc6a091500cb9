import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Messaging" page: the gateway account it needs, the switch, the gateway secret and its
// test, the default phone and SIM, the default WhatsApp account, the polling interval, stored
// when the window saves, and the account's plan.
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

        // The gateway account this needs, and where to get one.
        Rectangle {
            objectName: "messagingAccountBox"
            Layout.fillWidth: true
            Layout.topMargin: 8
            implicitHeight: accountBox.implicitHeight + 16
            radius: 6
            id: accountPanel
            color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.04)
            border.width: 1
            border.color: Theme.separator
            ColumnLayout {
                id: accountBox
                x: 8
                y: 8
                width: parent.width - 16
                spacing: 8
                RowLayout {
                    spacing: 6
                    IconLabel { name: "info.circle.fill"; size: 13; color: Theme.blue }
                    Text { text: "Mesvani Account Required"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.text }
                }
                Text {
                    Layout.fillWidth: true
                    text: "To use messaging, you need an Mesvani account. A free plan is available (25 SMS + 25 WhatsApp messages/month). Sign up or manage your account at:"
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Theme.secondaryText
                }
                RowLayout {
                    spacing: 12
                    PlainButton {
                        objectName: "messagingSignUp"
                        iconName: "account-multiple-plus"
                        iconSize: 11
                        fontSize: 11
                        text: "Create Free Account"
                        foreground: Theme.readableOn(Theme.accent, Theme.over(accountPanel.color, Theme.window))
                        onClicked: Qt.openUrlExternally(vm.signUpUrl)
                    }
                    PlainButton {
                        objectName: "messagingSite"
                        iconName: "open-in-new"
                        iconSize: 11
                        fontSize: 11
                        text: vm.siteHost
                        foreground: Theme.readableOn(Theme.accent, Theme.over(accountPanel.color, Theme.window))
                        onClicked: Qt.openUrlExternally(vm.siteUrl)
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.topMargin: 8; implicitHeight: 1; color: Theme.separator }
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
        RowLayout {
            Layout.leftMargin: 158
            spacing: 4
            Text { text: "Find your API key at"; font.pixelSize: 10; color: Theme.secondaryText }
            PlainButton {
                objectName: "messagingApiKeys"
                fontSize: 10
                text: vm.siteHost + " \u2192 API Keys"
                foreground: Theme.accentInk
                onClicked: Qt.openUrlExternally(vm.apiKeysUrl)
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
                color: vm.testSuccess ? Theme.greenText : Theme.redText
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
                // A new list resets the choice shown; the chosen phone is picked again after it.
                onModelChanged: Qt.callLater(() => currentIndex = Qt.binding(() => count > 0 ? indexOfValue(vm.defaultDeviceId) : -1))
                onActivated: vm.defaultDeviceId = currentValue
                delegate: ItemDelegate {
                    id: deviceChoice
                    required property var modelData
                    required property int index
                    objectName: "messagingDeviceChoice"
                    width: ListView.view ? ListView.view.width : implicitWidth
                    highlighted: ListView.isCurrentItem
                    contentItem: RowLayout {
                        spacing: 6
                        Text {
                            text: deviceChoice.modelData.text
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                        }
                        Rectangle {
                            objectName: "messagingDeviceOnline"
                            visible: deviceChoice.modelData.online === true
                            implicitWidth: 6
                            implicitHeight: 6
                            radius: 3
                            color: Theme.green
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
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
                color: vm.hasSecret ? Theme.orangeText : Theme.secondaryText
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
                onModelChanged: Qt.callLater(() => currentIndex = Qt.binding(() => count > 0 ? indexOfValue(vm.defaultWhatsAppAccount) : -1))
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
                color: vm.hasSecret ? Theme.orangeText : Theme.secondaryText
            }
            Button {
                visible: vm.hasSecret
                text: "Fetch Accounts"
                onClicked: vm.fetchAccounts()
            }
        }
        PlainButton {
            objectName: "messagingWhatsAppLink"
            visible: vm.accounts.length <= 1 && vm.hasSecret
            Layout.leftMargin: 8
            fontSize: 10
            text: "Link at " + vm.siteHost
            foreground: Theme.accentInk
            onClicked: Qt.openUrlExternally(vm.whatsAppUrl)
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

        SectionHeader { text: "Subscription"; visible: vm.subscriptionShown }
        SubscriptionInfo {
            objectName: "messagingSubscription"
            visible: vm.subscriptionShown
            Layout.leftMargin: 16
            Layout.topMargin: 4
            Layout.preferredWidth: 320
            Layout.maximumWidth: 340
            loaded: vm.planLoaded
            planName: vm.planName
            rows: vm.planRows
            dashboardUrl: vm.dashboardUrl
        }
        Item { implicitHeight: 16 }
    }
}
