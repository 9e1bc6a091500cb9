import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The AMI part of the PBX page: a working copy stored on the window's save, the enable switch
// that acts at once, a live test, and the client's state.
ColumnLayout {
    id: section
    objectName: "amiSection"
    property alias settingsManager: vm.settingsManager
    property alias windowModel: vm.window
    property alias amiManager: vm.amiManager
    readonly property AMISectionModel model: vm

    AMISectionModel { id: vm }
    Component.onCompleted: vm.load()
    spacing: 4

    SectionHeader { text: "AMI Status" }
    SettingsRow {
        index: 0
        Switch {
            objectName: "amiEnabled"
            text: "Enable AMI Connection"
            checked: vm.amiEnabled
            onToggled: vm.toggleEnabled(checked)
        }
        Item { Layout.fillWidth: true }
    }
    RowLayout {
        visible: !vm.amiEnabled
        spacing: 6
        Layout.fillWidth: true
        SettingsIcon { name: "info.circle"; color: Theme.orange; size: 12 }
        Label {
            objectName: "amiDisabledNote"
            text: "AMI is disabled. The app will not connect to Asterisk via AMI. Use Agent (WebSocket) for a more secure alternative."
            font.pixelSize: Theme.fontCaption
            color: Theme.orangeText
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }

    SectionHeader { text: "AMI Connection" }
    FormRow {
        label: "Host/IP"
        text: vm.host
        enabled: vm.amiEnabled
        onEdited: t => vm.host = t
    }
    FormRow {
        label: "Port"
        text: vm.port
        enabled: vm.amiEnabled
        onEdited: t => vm.port = t
    }
    FormRow {
        label: "Username"
        text: vm.username
        enabled: vm.amiEnabled
        onEdited: t => vm.username = t
    }
    FormRow {
        label: "Password"
        secret: true
        enabled: vm.amiEnabled
        placeholder: vm.hasStoredPassword ? "Stored — type to replace" : ""
        onEdited: t => vm.setPassword(t)
    }

    SectionHeader { text: "Options" }
    SettingsRow {
        index: 0
        Switch {
            objectName: "useTLS"
            text: "Use TLS"
            checked: vm.useTLS
            enabled: vm.amiEnabled
            onToggled: vm.useTLS = checked
        }
        Item { Layout.fillWidth: true }
    }
    SettingsRow {
        index: 1
        visible: vm.useTLS
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Switch {
                objectName: "trustPbx"
                text: "Trust this PBX’s certificate"
                checked: vm.trustPbxCertificate
                enabled: vm.amiEnabled
                onToggled: vm.trustPbxCertificate = checked
            }
            Label {
                text: "Only for a PBX with a self-signed certificate. The certificate is remembered; if it changes later, the connection stops until you confirm the new one."
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "pinnedFingerprint"
                visible: vm.pinnedFingerprint !== ""
                text: "Trusted certificate (SHA-256): " + vm.pinnedFingerprint
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                font.family: "monospace"
                color: Theme.secondaryText
                wrapMode: Text.WrapAnywhere
                Layout.fillWidth: true
            }
        }
    }
    SettingsRow {
        index: vm.useTLS ? 2 : 1
        Switch {
            objectName: "autoReconnect"
            text: "Auto Reconnect"
            checked: vm.autoReconnect
            enabled: vm.amiEnabled
            onToggled: vm.autoReconnect = checked
        }
        Item { Layout.fillWidth: true }
    }

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        Layout.topMargin: 10
        StatusDot { objectName: "amiDot"; colorName: vm.statusColor }
        Label { textFormat: Text.PlainText; objectName: "amiStatus"; text: vm.statusText; font.pixelSize: Theme.fontCaption }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "amiError"
                visible: vm.connectionError !== ""
                text: vm.connectionError
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.redText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            RowLayout {
                visible: vm.testResult !== ""
                spacing: 4
                Layout.fillWidth: true
                IconLabel {
                    objectName: "amiTestResultIcon"
                    Layout.alignment: Qt.AlignTop
                    name: vm.testSucceeded ? "check-circle" : "close-circle"
                    size: Theme.fontCaption + 1
                    color: vm.testSucceeded ? Theme.green : Theme.red
                }
                Label {
                    objectName: "amiTestResult"
                    text: vm.testResultWords
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: vm.testSucceeded ? Theme.greenText : Theme.redText
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
        Button {
            objectName: "amiTestButton"
            text: "Test Connection"
            enabled: vm.canTest
            onClicked: vm.testConnection()
        }
    }
}
