import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// One settings row of an integration: its label, a field (hidden text when the key is
// masked) and its hint below.
ColumnLayout {
    id: row
    required property IntegrationEditorModel model
    required property string key
    property bool secret: model.masked(key)
    spacing: 2
    Layout.fillWidth: true

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        Label {
            text: row.model.label(row.key)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            Layout.preferredWidth: 190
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
    }
    Label {
        objectName: "integrationHint-" + row.key
        visible: text !== ""
        text: row.model.hint(row.key)
        textFormat: Text.PlainText
        font.pixelSize: Theme.fontCaption
        color: Theme.secondaryText
        wrapMode: Text.WordWrap
        Layout.leftMargin: 200
        Layout.fillWidth: true
    }
}
