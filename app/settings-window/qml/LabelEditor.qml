import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// Display names for IVR identifiers, queues and dialled numbers, one tab each; every edit is
// stored at once. The PBX page shows it under its form.
ColumnLayout {
    id: editor
    objectName: "labelEditor"
    readonly property LabelEditorModel model: vm
    LabelEditorModel { id: vm }
    spacing: 8

    Segmented {
        objectName: "labelTabs"
        names: ["IVR", "Queue", "DID"]
        currentIndex: vm.selectedTab
        Layout.fillWidth: true
        onPicked: (i) => vm.selectedTab = i
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 80
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: parent.width
            spacing: 6
            Label {
                textFormat: Text.PlainText
                objectName: "labelsEmpty"
                visible: vm.rows.length === 0
                text: vm.emptyText
                color: Theme.secondaryText
            }
            Repeater {
                model: vm.rows
                Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "labelRow-" + index
                    Layout.fillWidth: true
                    implicitHeight: row.implicitHeight + 12
                    radius: Theme.plainRadius
                    color: Theme.controlFill
                    RowLayout {
                        id: row
                        x: 8; y: 6
                        width: parent.width - 16
                        spacing: 8
                        Label {
                            text: modelData.key
                            textFormat: Text.PlainText
                            color: Theme.secondaryText
                            elide: Text.ElideRight
                            Layout.preferredWidth: vm.keyColumnWidth
                        }
                        Label { text: "→"; color: Theme.secondaryText }
                        TextField {
                            objectName: "labelField-" + index
                            placeholderText: "Label"
                            text: modelData.label
                            onTextEdited: vm.setLabel(modelData.key, text)
                            Layout.fillWidth: true
                        }
                        ToolButton {
                            objectName: "labelDelete-" + index
                            contentItem: SettingsIcon { name: "delete"; color: Theme.red }
                            background: null
                            onClicked: vm.remove(modelData.key)
                        }
                    }
                }
            }
        }
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
    RowLayout {
        Layout.fillWidth: true
        TextField {
            objectName: "labelNewKey"
            placeholderText: vm.keyPlaceholder
            text: vm.newKey
            onTextEdited: vm.newKey = text
            Layout.preferredWidth: 180
        }
        TextField {
            objectName: "labelNewLabel"
            placeholderText: "Display Name"
            text: vm.newLabel
            onTextEdited: vm.newLabel = text
            Layout.fillWidth: true
        }
        Button { objectName: "labelAdd"; text: "Add"; enabled: vm.canAdd; onClicked: vm.add() }
    }
}
