import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// A labelled text field with the reason it cannot be saved beside it, and the "Locked by
// admin" tag when auto-provisioning manages the field.
ColumnLayout {
    id: row
    property string label
    property bool managed: false
    property alias text: field.text
    property alias field: field
    property string error
    property string tooltip
    property bool secret: false
    property string placeholder
    property real labelWidth: 170
    signal edited(string text)

    spacing: 2
    Layout.fillWidth: true

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        Label {
            text: row.label
            textFormat: Text.PlainText
            Layout.preferredWidth: row.labelWidth
            elide: Text.ElideRight
        }
        TextField {
            id: field
            objectName: "field-" + row.label
            Layout.fillWidth: true
            echoMode: row.secret ? TextInput.Password : TextInput.Normal
            placeholderText: row.placeholder
            onTextEdited: row.edited(text)
            // A long text filled in from the account shows its beginning.
            onTextChanged: if (!activeFocus) cursorPosition = 0
            PlainToolTip { visible: row.tooltip.length > 0 && field.hovered; text: row.tooltip }
        }
        LockedFieldBadge {
            objectName: "lockedFieldBadge-" + row.label
            visible: row.managed
        }
    }
    Label {
        objectName: "error-" + row.label
        visible: row.error.length > 0
        text: row.error
        textFormat: Text.PlainText
        color: Theme.redText
        font.pixelSize: Theme.fontSmall
        wrapMode: Text.WordWrap
        Layout.leftMargin: row.labelWidth + 10
        Layout.fillWidth: true
    }
}
