import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The editor of the selected integration: name, Enabled, the kind's settings, and its live
// status with "Test".
ScrollView {
    id: editor
    objectName: "integrationEditor"
    property alias integrationId: vm.integrationId
    property alias settingsManager: vm.settingsManager
    property alias windowModel: vm.window
    property alias integrationManager: vm.integrationManager
    readonly property IntegrationEditorModel model: vm

    IntegrationEditorModel { id: vm }
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 16
        width: editor.availableWidth - 32
        spacing: 6

        Label { textFormat: Text.PlainText; objectName: "kindName"; text: vm.kindName; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText; Layout.topMargin: 10 }
        Label {
            textFormat: Text.PlainText
            visible: text !== ""
            text: vm.kindDescription
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }

        SectionHeader { text: "Integration" }
        Label { text: "Name"; font.weight: Font.Medium }
        TextField {
            objectName: "integrationName"
            text: vm.name
            onTextEdited: vm.name = text
            Layout.fillWidth: true
        }
        SettingsRow {
            index: 1
            Switch {
                objectName: "integrationEnabled"
                text: "Enabled"
                checked: vm.enabled
                enabled: !vm.removedKind
                onToggled: vm.setEnabledByUser(checked)
            }
            Item { Layout.fillWidth: true }
        }

        ColumnLayout {
            visible: vm.kind === "odoo" || vm.kind === "hubspot"
            spacing: 6
            Layout.fillWidth: true
            SectionHeader { text: "Connection" }
            Label {
                text: "Caller-ID lookup only — automatic call logging and ticket creation are not supported for this CRM."
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Repeater {
                model: vm.connectionKeys
                delegate: IntegrationField { required property string modelData; model: vm; key: modelData }
            }
        }

        CustomApiSections {
            visible: vm.kind === "custom"
            model: vm
            Layout.fillWidth: true
        }

        ColumnLayout {
            visible: vm.removedKind
            spacing: 4
            Layout.fillWidth: true
            SectionHeader { text: "Configuration" }
            Label {
                objectName: "removedKindNote"
                text: "This integration was never implemented and has been removed. Delete it and use a Custom API integration instead."
                font.pixelSize: Theme.fontSmall
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }

        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Layout.topMargin: 14
            StatusDot { objectName: "integrationDot"; colorName: vm.statusColor }
            ColumnLayout {
                spacing: 2
                Layout.maximumWidth: editor.availableWidth - 140
                Label { textFormat: Text.PlainText; objectName: "integrationStatusLine"; text: vm.statusLine; font.pixelSize: Theme.fontSmall }
                Label {
                    objectName: "integrationErrorLine"
                    visible: vm.errorLine !== ""
                    text: vm.errorLine
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontSmall
                    color: Theme.redText
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "integrationTestButton"
                text: "Test"
                enabled: !vm.removedKind
                onClicked: vm.test()
            }
        }
        Item { implicitHeight: 12 }
    }
}
