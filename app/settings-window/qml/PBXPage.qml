import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "PBX" page: where call events come from, stored and applied the moment it changes,
// then the settings of the chosen source.
ScrollView {
    id: page
    objectName: "pbxPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    property alias amiManager: vm.amiManager
    property alias provisioningManager: vm.provisioningManager
    readonly property PBXPageModel model: vm

    PBXPageModel { id: vm }
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        SectionHeader { text: "Connection Mode" }
        RowLayout {
            spacing: 10
            Label { text: "PBX Event Source" }
            Row {
                objectName: "modePicker"
                spacing: 0
                Repeater {
                    model: vm.modeLabels
                    delegate: Button {
                        required property int index
                        required property string modelData
                        objectName: "mode-" + modelData
                        checkable: true
                        checked: vm.mode === index
                        onClicked: vm.mode = index
                        id: segment
                        background: Rectangle {
                            color: segment.checked ? Theme.accent : (segment.hovered ? Theme.hoverFill : Theme.controlFill)
                            border.color: Theme.separator
                        }
                        contentItem: RowLayout {
                            spacing: 4
                            SettingsIcon {
                                name: ["xmark.circle", "network", "antenna.radiowaves.left.and.right"][segment.index]
                                size: 13
                                color: segment.checked ? Theme.accentText : Theme.text
                            }
                            Label { textFormat: Text.PlainText; text: segment.modelData; color: segment.checked ? Theme.accentText : Theme.text }
                        }
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "modeExplanation"
            text: vm.modeExplanation
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }

        ColumnLayout {
            visible: vm.mode === 0
            spacing: 4
            Layout.fillWidth: true
            SectionHeader { text: "Status" }
            RowLayout {
                spacing: 8
                SettingsIcon { name: "xmark.circle"; color: Theme.secondaryText }
                Label {
                    objectName: "disabledStatus"
                    text: "No PBX event source is active. Call popups will show basic caller ID only."
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        Loader {
            active: vm.mode === 1
            visible: active
            Layout.fillWidth: true
            sourceComponent: AMISection {
                settingsManager: page.settingsManager
                windowModel: page.windowModel
                amiManager: page.amiManager
            }
        }
        Loader {
            active: vm.mode === 2
            visible: active
            Layout.fillWidth: true
            sourceComponent: AgentSection { model: vm }
        }
        // The labels the pop-ups show beside the exchange's IVR, queue and DID identifiers.
        Rectangle { Layout.fillWidth: true; Layout.topMargin: 8; implicitHeight: 1; color: Theme.separator }
        LabelEditor {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(360, implicitHeight)
            Layout.maximumHeight: 360
        }
        Item { implicitHeight: 16 }
    }
}
