import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The add and the edit sheet of a busy-lamp key: extension, optional name, optional account.
ColumnLayout {
    id: root
    property var sheet
    property bool active: false
    objectName: sheet && sheet.editing ? "editBLFEntrySheet" : "addBLFEntrySheet"
    spacing: 20

    Label { text: root.sheet.title; textFormat: Text.PlainText; font.bold: true; font.pixelSize: Theme.fontTitle; Layout.alignment: Qt.AlignHCenter }

    GridLayout {
        columns: 2
        columnSpacing: 10
        rowSpacing: 8
        Layout.fillWidth: true
        // Each field titled beside it, as the picker is: a filled field's placeholder is gone.
        Label { objectName: "blfExtensionLabel"; text: "Extension (e.g. 201)"; textFormat: Text.PlainText }
        TextField {
            id: extensionField
            objectName: "blfExtensionField"
            placeholderText: "201"
            text: root.sheet.extension
            onTextEdited: root.sheet.extension = text
            Layout.fillWidth: true
        }
        Label { objectName: "blfNameLabel"; text: "Display name (optional)"; textFormat: Text.PlainText }
        TextField {
            objectName: "blfNameField"
            text: root.sheet.displayName
            onTextEdited: root.sheet.displayName = text
            Layout.fillWidth: true
        }
        Label { text: "SIP Account"; textFormat: Text.PlainText }
        ComboBox {
            objectName: "blfAccount"
            model: root.sheet.accountNames
            currentIndex: root.sheet.accountIndex
            onActivated: i => root.sheet.accountIndex = i
            Layout.fillWidth: true
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Button { objectName: "cancelBLFButton"; text: "Cancel"; onClicked: root.sheet.cancel() }
        Item { Layout.fillWidth: true }
        ProminentButton {
            objectName: "confirmBLFButton"
            text: root.sheet.confirmText
            enabled: root.sheet.canConfirm
            opacity: enabled ? 1.0 : 0.5
            onClicked: root.sheet.confirm()
        }
    }
    Shortcut { sequence: "Ctrl+Escape"; enabled: root.active; onActivated: root.sheet.cancel() }
    Shortcut { sequence: "Ctrl+Return"; enabled: root.active; onActivated: root.sheet.confirm() }
    onActiveChanged: if (active) extensionField.forceActiveFocus()
}
