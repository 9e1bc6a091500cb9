import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The add-rule sheet: a name, the condition and pattern, the action and replacement.
ColumnLayout {
    id: root
    objectName: "addDialRuleSheet"
    property var sheet
    property var conditionWords: []
    property var actionWords: []
    spacing: 16

    Label { text: "Add Dial Rule"; font.bold: true; font.pixelSize: Theme.fontTitle; Layout.alignment: Qt.AlignHCenter }

    GridLayout {
        columns: 2
        columnSpacing: 10
        rowSpacing: 4
        Layout.fillWidth: true
        Label { text: "Name"; Layout.preferredWidth: 90 }
        TextField {
            objectName: "sheetName"
            text: root.sheet.name
            onTextEdited: root.sheet.name = text
            Layout.fillWidth: true
        }
        Label { text: "Condition" }
        ComboBox {
            objectName: "sheetCondition"
            model: root.conditionWords
            currentIndex: root.sheet.conditionIndex
            onActivated: i => root.sheet.conditionIndex = i
            Layout.fillWidth: true
        }
        Label { text: "Pattern" }
        TextField {
            objectName: "sheetPattern"
            text: root.sheet.pattern
            onTextEdited: root.sheet.pattern = text
            Layout.fillWidth: true
        }
        Label { text: "Action" }
        ComboBox {
            objectName: "sheetAction"
            model: root.actionWords
            currentIndex: root.sheet.actionIndex
            onActivated: i => root.sheet.actionIndex = i
            Layout.fillWidth: true
        }
        Label { text: "Replacement" }
        TextField {
            objectName: "sheetReplacement"
            text: root.sheet.replacement
            onTextEdited: root.sheet.replacement = text
            Layout.fillWidth: true
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Button { objectName: "cancelRuleButton"; text: "Cancel"; onClicked: root.sheet.cancel() }
        Item { Layout.fillWidth: true }
        ProminentButton {
            objectName: "addRuleConfirm"
            text: "Add"
            enabled: root.sheet.canAdd
            opacity: enabled ? 1.0 : 0.5
            onClicked: root.sheet.add()
        }
    }
    Shortcut { sequence: "Ctrl+Return"; enabled: root.visible; onActivated: root.sheet.add() }
}
