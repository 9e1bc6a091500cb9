import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Integrations" page: the CRM integrations with their status dots, the editor of the
// selected one, and the command hooks below.
Item {
    id: page
    objectName: "integrationsPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    property alias integrationManager: vm.integrationManager
    property QtObject commandHookManager
    readonly property IntegrationsPageModel model: vm

    IntegrationsPageModel { id: vm }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                spacing: 0
                Layout.preferredWidth: 220
                Layout.minimumWidth: 180
                Layout.maximumWidth: 250
                Layout.fillHeight: true
                ListView {
                    id: list
                    objectName: "integrationList"
                    model: vm.rows
                    clip: true
                    currentIndex: vm.selectedIndex
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.margins: 6
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        id: rowItem
                        objectName: "integration-" + modelData.name
                        width: ListView.view.width
                        implicitHeight: rowContent.implicitHeight + 10
                        radius: Theme.plainRadius
                        color: ListView.isCurrentItem ? Theme.accent : (rowMouse.containsMouse ? Theme.hoverFill : "transparent")
                        RowLayout {
                            id: rowContent
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            spacing: 8
                            StatusDot { objectName: "dot-" + modelData.name; colorName: modelData.dot }
                            ColumnLayout {
                                spacing: 0
                                Layout.fillWidth: true
                                Label {
                                    text: modelData.name
                                    textFormat: Text.PlainText
                                    font.pixelSize: Theme.fontBody
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideRight
                                    color: rowItem.ListView.isCurrentItem ? Theme.accentText : Theme.text
                                    Layout.fillWidth: true
                                }
                                Label {
                                    textFormat: Text.PlainText
                                    text: modelData.type
                                    font.pixelSize: Theme.fontSmall
                                    color: rowItem.ListView.isCurrentItem ? Theme.accentText : Theme.secondaryText
                                }
                            }
                        }
                        MouseArea {
                            id: rowMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: vm.selectedId = modelData.id
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
                RowLayout {
                    spacing: 4
                    Layout.margins: 6
                    PlainButton {
                        objectName: "addIntegrationButton"
                        iconName: "plus"
                        implicitWidth: 24; implicitHeight: 24
                        ToolTip.visible: hovered
                        ToolTip.text: "Add integration"
                        onClicked: addSheet.open()
                    }
                    PlainButton {
                        objectName: "deleteIntegrationButton"
                        iconName: "minus"
                        implicitWidth: 24; implicitHeight: 24
                        enabled: vm.selectedId !== ""
                        opacity: enabled ? 1 : 0.4
                        onClicked: vm.deleteSelected()
                    }
                    Item { Layout.fillWidth: true }
                }
            }
            Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: Theme.separator }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ColumnLayout {
                    objectName: "integrationPrompt"
                    visible: vm.selectedId === ""
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 40, 320)
                    spacing: 8
                    SettingsIcon { name: "link.badge.plus"; size: 34; color: Theme.secondaryText; Layout.alignment: Qt.AlignHCenter }
                    Label {
                        text: "Add an integration to lookup caller info from CRM/ERP systems"
                        font.pixelSize: Theme.fontSmall
                        color: Theme.secondaryText
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                }
                IntegrationEditor {
                    visible: vm.selectedId !== ""
                    anchors.fill: parent
                    integrationId: vm.selectedId
                    settingsManager: page.settingsManager
                    windowModel: page.windowModel
                    integrationManager: page.integrationManager
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
        CommandHooksView {
            hookManager: page.commandHookManager
            Layout.fillWidth: true
            // At most 360 high; on a short window the list and editor keep the larger part.
            Layout.preferredHeight: Math.min(360, page.height * 0.4)
            Layout.maximumHeight: 360
        }
    }

    AddIntegrationSheet {
        id: addSheet
        types: vm.selectableTypes
        onAddRequested: index => vm.addIntegration(index)
    }
}
