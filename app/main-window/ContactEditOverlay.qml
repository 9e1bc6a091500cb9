import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The card that creates or edits a local contact over the dimmed list. Save needs a name or
// a phone number; a failed write keeps the card open and says why.
Rectangle {
    id: overlay
    required property var listModel
    objectName: "contactEditOverlay"
    color: Qt.rgba(0, 0, 0, 0.3)

    MouseArea { anchors.fill: parent }  // the list behind does not take clicks

    Shortcut { sequence: "Ctrl+Escape"; onActivated: overlay.listModel.cancelEdit() }
    Shortcut { sequences: ["Ctrl+Return", "Ctrl+Enter"]; enabled: overlay.listModel.canSave; onActivated: overlay.listModel.save() }

    // The card scrolls when the pane is lower than the card.
    Flickable {
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, cardFrame.height + 24)
        boundsBehavior: Flickable.StopAtBounds
    Rectangle {
        id: cardFrame
        x: (parent.width - width) / 2
        y: Math.max(12, (overlay.height - height) / 2)
        width: Math.min(300, overlay.width - 24)
        height: card.implicitHeight + 40
        radius: 12
        color: Theme.window
        border.color: Qt.rgba(0, 0, 0, 0.15)
        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 20
            spacing: 16
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: overlay.listModel.editTitle
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontTitle
                font.weight: Font.DemiBold
                color: Theme.text
            }
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                TextField {
                    objectName: "contactName"
                    Layout.fillWidth: true
                    implicitHeight: 30
                    placeholderText: "Name"
                    text: overlay.listModel.editName
                    onTextEdited: overlay.listModel.editName = text
                }
                TextField {
                    objectName: "contactPhone"
                    Layout.fillWidth: true
                    implicitHeight: 30
                    placeholderText: "Phone number"
                    text: overlay.listModel.editPhone
                    onTextEdited: overlay.listModel.editPhone = text
                }
                TextField {
                    objectName: "contactEmail"
                    Layout.fillWidth: true
                    implicitHeight: 30
                    placeholderText: "Email (optional)"
                    text: overlay.listModel.editEmail
                    onTextEdited: overlay.listModel.editEmail = text
                }
                TextField {
                    objectName: "contactCompany"
                    Layout.fillWidth: true
                    implicitHeight: 30
                    placeholderText: "Company (optional)"
                    text: overlay.listModel.editCompany
                    onTextEdited: overlay.listModel.editCompany = text
                }
            }
            Text {
                objectName: "contactEditError"
                Layout.fillWidth: true
                visible: overlay.listModel.editError.length > 0
                text: overlay.listModel.editError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
                color: Theme.redText
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                Button {
                    objectName: "contactCancel"
                    text: "Cancel"
                    onClicked: overlay.listModel.cancelEdit()
                }
                ProminentButton {
                    objectName: "contactSave"
                    text: "Save"
                    enabled: overlay.listModel.canSave
                    onClicked: overlay.listModel.save()
                }
            }
        }
    }
    }
}
