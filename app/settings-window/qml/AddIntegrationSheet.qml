import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// The sheet that adds an integration: one type chosen (Odoo when it opens), then Add.
Popup {
    id: sheet
    objectName: "addIntegrationSheet"
    property var types: []
    property int selectedType: 0
    signal addRequested(int index)

    modal: true
    anchors.centerIn: Overlay.overlay
    width: 350
    height: 350
    onAboutToShow: selectedType = 0

    background: Rectangle { color: Theme.window; radius: 10; border.color: Theme.separator }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label { text: "Add Integration"; font.pixelSize: Theme.fontTitle; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
        Label { text: "Select Type"; color: Theme.secondaryText }
        Repeater {
            model: sheet.types
            delegate: PlainButton {
                required property int index
                required property string modelData
                objectName: "type-" + modelData
                Layout.fillWidth: true
                implicitHeight: 30
                onClicked: sheet.selectedType = index
                contentItem: RowLayout {
                    spacing: 8
                    SettingsIcon {
                        name: sheet.selectedType === index ? "checkmark.circle.fill" : "circle"
                        color: sheet.selectedType === index ? Theme.blue : Theme.secondaryText
                        Layout.leftMargin: 6
                    }
                    Label { textFormat: Text.PlainText; text: modelData; Layout.fillWidth: true }
                }
            }
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            spacing: 10
            Layout.alignment: Qt.AlignHCenter
            Button { objectName: "cancelAddIntegration"; text: "Cancel"; onClicked: sheet.close() }
            ProminentButton {
                objectName: "confirmAddIntegration"
                text: "Add"
                onClicked: { sheet.addRequested(sheet.selectedType); sheet.close() }
            }
        }
    }
}
