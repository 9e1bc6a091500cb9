import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.Provisioning

// "On this computer": every provisioned extension with its disconnect, the relay's status,
// the settings the administrator locked, and "Disconnect All" when there are two or more.
ColumnLayout {
    id: list
    objectName: "activationConnections"
    property alias manager: vm.manager
    property bool confirmingDisconnectAll: false
    readonly property ProvisioningPageModel model: vm
    visible: vm.sessions.length > 0
    spacing: 6

    ProvisioningPageModel { id: vm }

    RowLayout {
        spacing: 6
        IconLabel { name: "desktopcomputer"; color: Theme.secondaryText }
        Text { text: "On this computer"; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold; color: Theme.text }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: content.implicitHeight + 16
        radius: 8
        color: Theme.controlFill
        border.color: Theme.separator

        ColumnLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 8
            spacing: 10

            Repeater {
                model: vm.sessions
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 10
                    ProvisionedExtensionRow {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        session: modelData
                        pageModel: vm
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
                }
            }

            RowLayout {
                objectName: "connectionStatus"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                spacing: 16
                RowLayout {
                    spacing: 4
                    IconLabel {
                        objectName: "agentIcon"
                        name: vm.agentOnline ? "circle.fill" : "circle.dotted"
                        color: vm.agentOnline ? Theme.green : Theme.orange
                        size: Theme.fontCaption + 2
                    }
                    Text {
                        objectName: "agentLabel"
                        text: vm.agentOnline ? "Agent Online" : "Agent Offline"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        color: Theme.text
                    }
                }
                RowLayout {
                    spacing: 4
                    Rectangle {
                        objectName: "socketDot"
                        implicitWidth: 8
                        implicitHeight: 8
                        radius: 4
                        color: Theme[vm.socketTint]
                    }
                    Text {
                        objectName: "socketLabel"
                        text: "WebSocket: " + vm.socketWord
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        color: Theme.text
                    }
                }
            }

            RowLayout {
                objectName: "lockedSettings"
                visible: vm.lockedSettingsText.length > 0
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                spacing: 6
                IconLabel { name: "lock.fill"; color: Theme.secondaryText; size: Theme.fontCaption + 2 }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: vm.lockedSettingsText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                }
            }

            PlainButton {
                objectName: "disconnectAll"
                visible: vm.sessions.length >= 2
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 12
                text: "Disconnect All"
                foreground: Theme.redText
                fontSize: Theme.fontSmall
                leftPadding: 6; rightPadding: 6; topPadding: 3; bottomPadding: 3
                onClicked: list.confirmingDisconnectAll = true
            }
        }
    }

    // Extra height given by the host stays below the content.
    Item { Layout.fillHeight: true; implicitHeight: 0 }

    Dialog {
        objectName: "confirmDisconnectAll"
        visible: list.confirmingDisconnectAll
        modal: true
        anchors.centerIn: Overlay.overlay
        width: 400
        title: vm.disconnectAllTitle
        onClosed: list.confirmingDisconnectAll = false
        contentItem: Text {
            width: 320
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.text
            text: "Their SIP accounts are removed from this computer. To connect them again you need new codes from your administrator."
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            PlainButton { text: "Cancel"; leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5; onClicked: list.confirmingDisconnectAll = false }
            ProminentButton {
                objectName: "confirmDisconnectAllAction"
                Layout.rightMargin: 10
                Layout.bottomMargin: 10
                tint: Theme.fillUnderHover(Theme.red, Theme.onTint)
                text: "Disconnect All"
                onClicked: {
                    list.confirmingDisconnectAll = false
                    vm.disconnectAll()
                }
            }
        }
    }
}
