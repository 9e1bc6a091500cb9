import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The editor of one account: status with Reconnect, the account's fields, Enabled and
// Set as Default. Saved by Apply / Save and by Reconnect.
ScrollView {
    id: editor
    objectName: "accountEditor"
    property alias accountId: vm.accountId
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property AccountEditorModel model: vm

    AccountEditorModel { id: vm }
    Connections {
        target: vm
        function onPasswordCleared() { password.field.clear() }
    }
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: editor.availableWidth - 32
        x: 16
        spacing: 8

        // Status
        RowLayout {
            Layout.topMargin: 16
            spacing: 10
            Layout.fillWidth: true
            Rectangle {
                objectName: "statusLamp"
                property string lampName: vm.statusLamp
                implicitWidth: 10; implicitHeight: 10; radius: 5
                color: Theme[vm.statusLamp]
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 5
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label { objectName: "statusTitle"; text: vm.statusTitle; textFormat: Text.PlainText; font.bold: true; font.pixelSize: Theme.fontTitle }
                Label {
                    objectName: "statusDetail"
                    text: vm.statusDetail
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                    Layout.fillWidth: true
                }
            }
            Button {
                objectName: "reconnectButton"
                text: "Reconnect"
                enabled: vm.valid
                ToolTip.visible: hovered
                ToolTip.text: "Save the form and re-send a SIP REGISTER"
                onClicked: vm.reconnect()
                Layout.alignment: Qt.AlignTop
            }
        }
        Label {
            objectName: "securityWarning"
            visible: vm.securityWarning.length > 0
            text: vm.securityWarning
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.orangeText
            Layout.fillWidth: true
        }
        Label {
            objectName: "secretsNote"
            visible: vm.secretsNote.length > 0
            text: vm.secretsNote
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.fontCaption
            color: Theme.orangeText
            Layout.fillWidth: true
        }

        SectionHeader { text: "Account" }
        FormRow { label: "Account Name"; text: vm.name; error: vm.nameError; onEdited: t => vm.name = t }
        FormRow { label: "Username / Extension"; placeholder: "Username/Extension"; text: vm.username; error: vm.usernameError; managed: vm.managedByProvisioning; onEdited: t => vm.username = t }
        FormRow {
            id: password
            label: "Password"
            managed: vm.managedByProvisioning
            secret: true
            placeholder: vm.passwordPlaceholder
            error: vm.passwordError
            onEdited: t => vm.setPassword(t)
        }

        SectionHeader { text: "Server" }
        FormRow { label: "Domain / Server"; placeholder: "Domain/IP"; text: vm.domain; error: vm.domainError; managed: vm.managedByProvisioning; onEdited: t => vm.domain = t }
        FormRow { label: "Port"; text: vm.port; error: vm.portError; tooltip: "SIP port (default 5060)"; managed: vm.managedByProvisioning; onEdited: t => vm.port = t }
        RowLayout {
            spacing: 10
            Label { text: "Transport"; Layout.preferredWidth: 170 }
            ComboBox {
                objectName: "transport"
                model: vm.transports
                currentIndex: vm.transportIndex
                onActivated: i => vm.transportIndex = i
            }
            LockedFieldBadge {
                objectName: "lockedFieldBadge-Transport"
                visible: vm.managedByProvisioning
            }
        }

        CheckBox {
            objectName: "advancedToggle"
            text: "Advanced"
            checked: vm.showAdvanced
            onToggled: vm.showAdvanced = checked
        }
        ColumnLayout {
            visible: vm.showAdvanced
            Layout.fillWidth: true
            spacing: 8
            FormRow { label: "Auth Username (optional)"; text: vm.authUsername; error: vm.authUsernameError; tooltip: "Leave empty to use same as Username"; managed: vm.managedByProvisioning; onEdited: t => vm.authUsername = t }
            FormRow { label: "Outbound Proxy (optional)"; text: vm.outboundProxy; error: vm.outboundProxyError; tooltip: "Optional: proxy.example.com"; onEdited: t => vm.outboundProxy = t }
            FormRow { label: "Outbound Proxy Port"; text: vm.outboundProxyPort; error: vm.outboundProxyPortError; tooltip: "Leave empty to use same as main port"; onEdited: t => vm.outboundProxyPort = t }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator; Layout.topMargin: 6 }
        Switch {
            objectName: "enabledSwitch"
            text: "Enabled"
            checked: vm.enabled
            onToggled: vm.enabled = checked
        }
        Button {
            objectName: "setDefaultButton"
            text: "Set as Default Account"
            enabled: !vm.isDefault
            onClicked: vm.setAsDefault()
            Layout.bottomMargin: 16
        }
    }
}
