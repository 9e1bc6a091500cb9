import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Dial Rules" page: the stored rules in their order, add / remove / ready-made rules
// below the list, and the editor of the selected rule beside it. Every change is saved at once.
Item {
    id: page
    objectName: "dialRulesPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property DialRulesPageModel model: vm
    property alias addSheet: addSheet

    DialRulesPageModel { id: vm }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            spacing: 0
            Layout.preferredWidth: 230
            Layout.minimumWidth: 200
            Layout.maximumWidth: 250
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "dialRuleList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 6
                clip: true
                spacing: 2
                model: vm.rules
                currentIndex: vm.selectedRow
                delegate: Rectangle {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "dialRuleRow-" + index
                    width: ListView.view.width
                    implicitHeight: rowLayout.implicitHeight + 10
                    radius: 6
                    color: ListView.isCurrentItem ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18) : "transparent"
                    MouseArea { anchors.fill: parent; onClicked: vm.select(row.modelData.id) }
                    RowLayout {
                        id: rowLayout
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        SettingsIcon {
                            objectName: "enabledMark"
                            name: row.modelData.enabled ? "checkmark.circle.fill" : "circle"
                            color: row.modelData.enabled ? Theme.green : Theme.secondaryText
                            size: 14
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label {
                                text: row.modelData.name
                                textFormat: Text.PlainText
                                font.weight: Font.Medium
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Label {
                                objectName: "ruleSummary"
                                text: row.modelData.summary
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.fontCaption
                                color: Theme.secondaryText
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                Layout.margins: 8
                spacing: 4
                PlainButton {
                    objectName: "addRuleButton"
                    padding: 4
                    contentItem: SettingsIcon { name: "plus"; size: 16 }
                    PlainToolTip { visible: parent.hovered; text: "Add new dial rule" }
                    onClicked: addSheet.open()
                }
                PlainButton {
                    objectName: "removeRuleButton"
                    padding: 4
                    enabled: vm.hasSelection
                    opacity: enabled ? 1.0 : 0.4
                    contentItem: SettingsIcon { name: "minus"; size: 16 }
                    PlainToolTip { visible: parent.hovered; text: "Remove selected rule" }
                    onClicked: vm.removeSelected()
                }
                PlainButton {
                    id: presetsButton
                    objectName: "presetsButton"
                    padding: 4
                    contentItem: SettingsIcon { name: "wand.and.stars"; size: 16 }
                    PlainToolTip { visible: parent.hovered && !presets.visible; text: "Quick add common rules" }
                    onClicked: presets.popup(presetsButton, 0, presetsButton.height)
                }
                Item { Layout.fillWidth: true }
            }
        }

        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: Theme.separator }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                objectName: "selectRuleHint"
                anchors.centerIn: parent
                visible: !vm.hasSelection
                spacing: 4
                Label {
                    text: "Select a rule to edit"
                    color: Theme.secondaryText
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: "or click + to add a new rule"
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                    Layout.alignment: Qt.AlignHCenter
                }
            }
            Loader {
                objectName: "ruleEditorLoader"
                anchors.fill: parent
                active: vm.hasSelection
                sourceComponent: Component { DialRuleEditor { editor: vm.editor; conditionWords: vm.conditionWords; actionWords: vm.actionWords } }
            }
        }
    }

    Menu {
        id: presets
        objectName: "presetsMenu"
        Repeater {
            model: vm.presetNames
            MenuItem {
                required property string modelData
                required property int index
                objectName: "preset-" + index
                text: modelData
                onTriggered: vm.addPreset(index)
            }
        }
    }

    Popup {
        id: addSheet
        objectName: "addRuleSheet"
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 400
        height: 350
        padding: 12
        closePolicy: Popup.NoAutoClose
        onOpened: vm.sheet.reset()
        contentItem: AddDialRuleSheet {
            sheet: vm.sheet
            conditionWords: vm.conditionWords
            actionWords: vm.actionWords
        }
        Connections {
            target: vm.sheet
            function onFinished() { addSheet.close() }
        }
    }
}
