import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The add-account sheet: "Add" stores and registers the new account, "Cancel" forgets it.
ColumnLayout {
    id: sheet
    objectName: "addAccountSheet"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    readonly property AddAccountModel model: vm
    signal finished()

    AddAccountModel { id: vm; onFinished: sheet.finished() }
    Connections {
        target: vm
        function onPasswordCleared() { password.field.clear() }
    }
    spacing: 12

    Label { text: "Add SIP Account"; font.bold: true; font.pixelSize: Theme.fontTitle; Layout.alignment: Qt.AlignHCenter }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: parent.width
            spacing: 6
            SectionHeader { text: "Basic"; topPadding: 0 }
            FormRow { labelWidth: 130; label: "Name (optional)"; text: vm.name; error: vm.nameError; onEdited: t => vm.name = t }
            FormRow { labelWidth: 130; label: "Username/Extension"; text: vm.username; error: vm.usernameError; onEdited: t => vm.username = t }
            FormRow { id: password; labelWidth: 130; label: "Password"; secret: true; error: vm.passwordError; onEdited: t => vm.setPassword(t) }
            FormRow { labelWidth: 130; label: "Server Domain/IP"; text: vm.domain; error: vm.domainError; onEdited: t => vm.domain = t }
            FormRow { labelWidth: 130; label: "Port"; text: vm.port; error: vm.portError; onEdited: t => vm.port = t }
            RowLayout {
                spacing: 10
                Label { text: "Transport"; Layout.preferredWidth: 130 }
                ComboBox {
                    objectName: "transport"
                    model: vm.transports
                    currentIndex: vm.transportIndex
                    onActivated: i => vm.transportIndex = i
                }
            }
            SectionHeader { text: "Advanced (Optional)" }
            CheckBox {
                objectName: "showAdvanced"
                text: "Show Advanced"
                checked: vm.showAdvanced
                onToggled: vm.showAdvanced = checked
            }
            ColumnLayout {
                visible: vm.showAdvanced
                Layout.fillWidth: true
                FormRow { labelWidth: 130; label: "Auth Username"; text: vm.authUsername; error: vm.authUsernameError; tooltip: "If different from SIP username"; onEdited: t => vm.authUsername = t }
                FormRow { labelWidth: 130; label: "Outbound Proxy"; text: vm.outboundProxy; error: vm.outboundProxyError; tooltip: "proxy.example.com"; onEdited: t => vm.outboundProxy = t }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Button {
            objectName: "cancelAddButton"
            text: "Cancel"
            onClicked: vm.cancel()
        }
        Item { Layout.fillWidth: true }
        ProminentButton {
            objectName: "addButton"
            text: "Add"
            enabled: vm.canAdd
            opacity: enabled ? 1.0 : 0.5
            onClicked: vm.add()
        }
    }
    Shortcut { sequence: "Ctrl+Escape"; onActivated: vm.cancel() }
    Shortcut { sequence: "Ctrl+Return"; onActivated: vm.add() }
}
