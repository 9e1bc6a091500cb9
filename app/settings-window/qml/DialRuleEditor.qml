import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The editor of the selected dial rule: every field is written to the stored rule as it
// changes; "Test" tries the rule alone on a typed number.
ScrollView {
    id: root
    objectName: "dialRuleEditor"
    property var editor
    property var conditionWords: []
    property var actionWords: []
    readonly property var priorities: Array.from({ length: 20 }, (_, i) => String(i))
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 16
        width: root.availableWidth - 32
        spacing: 6

        SectionHeader { text: "Rule Details" }
        SettingsRow {
            index: 0
            FormRow { label: "Rule Name"; labelWidth: 150; text: root.editor.name; onEdited: t => root.editor.name = t }
        }
        SettingsRow {
            index: 1
            CheckBox {
                objectName: "ruleEnabled"
                text: "Enabled"
                checked: root.editor.enabled
                onToggled: root.editor.enabled = checked
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 2
            Label { text: "Priority (lower = first)"; Layout.preferredWidth: 150; elide: Text.ElideRight }
            ComboBox {
                id: priority
                objectName: "rulePriority"
                model: root.priorities
                currentIndex: root.editor.priorityIndex
                displayText: currentIndex < 0 ? "" : currentText
                onActivated: i => root.editor.priorityIndex = i
                PlainToolTip { visible: priority.hovered; text: "Lower number = higher priority" }
            }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "Condition" }
        SettingsRow {
            index: 0
            Label { text: "Match Condition"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "ruleCondition"
                model: root.conditionWords
                currentIndex: root.editor.conditionIndex
                onActivated: i => root.editor.conditionIndex = i
                Layout.preferredWidth: 170
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                FormRow { label: "Match Pattern"; labelWidth: 150; text: root.editor.pattern; onEdited: t => root.editor.pattern = t }
                Label {
                    objectName: "conditionHelp"
                    text: root.editor.conditionHelp
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                    Layout.leftMargin: 160
                }
            }
        }

        SectionHeader { text: "Action" }
        SettingsRow {
            index: 0
            Label { text: "Action"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "ruleAction"
                model: root.actionWords
                currentIndex: root.editor.actionIndex
                onActivated: i => root.editor.actionIndex = i
                Layout.preferredWidth: 170
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                FormRow { label: "Replacement"; labelWidth: 150; text: root.editor.replacement; onEdited: t => root.editor.replacement = t }
                Label {
                    objectName: "actionHelp"
                    text: root.editor.actionHelp
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                    Layout.leftMargin: 160
                }
            }
        }

        SectionHeader { text: "Test Rule" }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            TextField {
                objectName: "testNumber"
                placeholderText: "Test number"
                text: root.editor.testInput
                onTextEdited: root.editor.testInput = text
                onAccepted: root.editor.test()
                Layout.fillWidth: true
            }
            Button { objectName: "testButton"; text: "Test"; onClicked: root.editor.test() }
        }
        RowLayout {
            objectName: "testResultRow"
            visible: root.editor.testOutput.length > 0
            spacing: 6
            Layout.fillWidth: true
            Label { text: "Result:" }
            Label {
                objectName: "testResult"
                text: root.editor.testOutput
                textFormat: Text.PlainText
                font.weight: Font.Medium
                color: root.editor.testMissed ? Theme.secondaryText : Theme.greenText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Item { implicitHeight: 16 }
    }
}
