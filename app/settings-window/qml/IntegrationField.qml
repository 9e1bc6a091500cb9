import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// One settings row of an integration: its label above a field (hidden text when the key is
// masked) and its hint below.
ColumnLayout {
    id: row
    required property IntegrationEditorModel model
    required property string key
    property bool secret: model.masked(key)
    spacing: 2
    Layout.fillWidth: true

    Label {
        text: row.model.label(row.key)
        textFormat: Text.PlainText
        font.weight: Font.Medium
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
    TextField {
        objectName: "integrationField-" + row.key
        Layout.fillWidth: true
        echoMode: row.secret ? TextInput.Password : TextInput.Normal
        // A masked value never comes back into its field.
        text: row.secret ? "" : (row.model.values[row.key] || "")
        placeholderText: row.secret && row.model.storedSecrets.indexOf(row.key) >= 0 ? "Stored — type to replace" : ""
        onTextEdited: row.model.setValue(row.key, text)
    }
    Label {
        objectName: "integrationHint-" + row.key
        visible: text !== ""
        text: row.model.hint(row.key)
        textFormat: Text.PlainText
        font.pixelSize: Theme.fontCaption
        color: Theme.secondaryText
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
