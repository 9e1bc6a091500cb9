import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The agent relay part of the PBX page: read-only, from provisioning.
ColumnLayout {
    id: section
    objectName: "agentSection"
    required property PBXPageModel model
    spacing: 4

    SectionHeader { text: "Agent Connection" }
    RowLayout {
        visible: section.model.isProvisioned
        spacing: 8
        StatusDot { objectName: "wsDot"; colorName: section.model.wsStatusColor }
        ColumnLayout {
            spacing: 2
            Label { textFormat: Text.PlainText; objectName: "wsStatus"; text: "WebSocket: " + section.model.wsStatusText; font.pixelSize: Theme.fontSmall }
            Label {
                text: "Link between this app and the kestavon relay server."
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
            }
        }
    }
    ColumnLayout {
        objectName: "agentNeedsProvisioning"
        visible: !section.model.isProvisioned
        spacing: 12
        Layout.fillWidth: true
        RowLayout {
            spacing: 8
            SettingsIcon { name: "info.circle"; color: Theme.blue }
            Label { text: "Agent mode requires auto-provisioning"; font.weight: Font.Medium }
        }
        Label {
            objectName: "agentNeedsProvisioningText"
            // The settings window's sidebar calls the provisioning page "Activation".
            text: "Agent mode receives PBX events through the Kestavon WebSocket relay, replacing direct AMI connections. Go to the Activation page to set up your extension."
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Label {
            text: "Once provisioned, the Agent connection will be configured automatically."
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }

    SectionHeader { visible: section.model.isProvisioned; text: "Provisioning Info" }
    GridLayout {
        objectName: "provisioningInfo"
        visible: section.model.isProvisioned && section.model.hasConfig
        columns: 2
        columnSpacing: 12
        rowSpacing: 4
        Layout.fillWidth: true
        Label { text: "Extension(s)"; color: Theme.secondaryText }
        Label { objectName: "infoExtensions"; text: section.model.extensions; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true }
        Label { visible: section.model.hasServerName; text: "Server"; color: Theme.secondaryText }
        Label { objectName: "infoServer"; visible: section.model.hasServerName; text: section.model.serverName; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true }
        Label { text: "Sessions"; color: Theme.secondaryText }
        Label { textFormat: Text.PlainText; objectName: "infoSessions"; text: section.model.sessionsText }
        Label { text: "WebSocket URL"; color: Theme.secondaryText; font.pixelSize: Theme.fontCaption }
        Label { objectName: "infoWsUrl"; text: section.model.wsUrl; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; elide: Text.ElideMiddle; Layout.fillWidth: true }
    }
    Label {
        visible: section.model.isProvisioned
        text: "Agent mode is managed through auto-provisioning."
        font.pixelSize: Theme.fontCaption
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
        Layout.topMargin: 10
    }
}
