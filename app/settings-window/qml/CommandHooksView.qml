import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The command hooks: an address per call event, stored at every keystroke.
ScrollView {
    id: view
    objectName: "commandHooksView"
    property alias hookManager: vm.hookManager
    readonly property CommandHooksModel model: vm

    CommandHooksModel { id: vm }
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: view.availableWidth - 40
        spacing: 4

        Switch {
            objectName: "hooksEnabled"
            text: "Enable Command Hooks"
            checked: vm.enabled
            onToggled: vm.enabled = checked
            Layout.topMargin: 8
        }

        SectionHeader { text: "URL Templates" }
        Label {
            text: "Enter a URL to open when each call event occurs. Variables will be replaced automatically."
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Repeater {
            model: vm.events
            delegate: ColumnLayout {
                required property var modelData
                spacing: 4
                Layout.fillWidth: true
                Layout.topMargin: 4
                Label { textFormat: Text.PlainText; text: modelData.label; font.pixelSize: Theme.fontSmall; font.weight: Font.Medium }
                TextField {
                    objectName: "hook-" + modelData.key
                    text: vm.templates[modelData.key] || ""
                    placeholderText: "https://crm.example.com/call?number=%NUMBER%&name=%CALLER%"
                    font.family: "monospace"
                    font.pixelSize: Theme.fontSmall
                    onTextEdited: vm.setTemplate(modelData.key, text)
                    Layout.fillWidth: true
                }
            }
        }

        SectionHeader { text: "Available Variables" }
        ColumnLayout {
            spacing: 2
            Repeater {
                model: vm.variables
                delegate: RowLayout {
                    required property var modelData
                    spacing: 0
                    Label {
                        textFormat: Text.PlainText
                        text: modelData.name
                        font.family: "monospace"
                        font.pixelSize: Theme.fontSmall
                        color: Theme.accentInk
                        Layout.preferredWidth: 120
                    }
                    Label {
                        textFormat: Text.PlainText
                        text: "— " + modelData.description
                        font.family: "monospace"
                        font.pixelSize: Theme.fontSmall
                        color: Theme.secondaryText
                    }
                }
            }
        }
        Item { implicitHeight: 12 }
    }
}
