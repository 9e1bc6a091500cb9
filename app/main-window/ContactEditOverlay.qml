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

    // The card takes the height it needs up to the pane's: where the pane is lower (a banner
    // above it, the busy-lamp pane dragged up), its fields scroll between the title and the
    // buttons, so Cancel and Save always show. Return in a field saves where Save would.
    function saveIfValid() { if (overlay.listModel.canSave) overlay.listModel.save() }

    Rectangle {
        id: cardFrame
        objectName: "contactCard"
        x: (parent.width - width) / 2
        y: Math.max(12, (overlay.height - height) / 2)
        width: Math.min(300, overlay.width - 24)
        height: Math.min(card.implicitHeight + 40, overlay.height - 24)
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
            Flickable {
                id: fieldsView
                objectName: "contactFields"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: fields.implicitHeight
                Layout.minimumHeight: Math.min(fields.implicitHeight, 30)
                clip: true
                contentWidth: width
                contentHeight: fields.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: fieldsView.contentHeight > fieldsView.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                ColumnLayout {
                    id: fields
                    width: fieldsView.width
                    spacing: 16
                    ColumnLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        TextField {
                            objectName: "contactName"
                            onAccepted: overlay.saveIfValid()
                            Layout.fillWidth: true
                            implicitHeight: 30
                            placeholderText: "Name"
                            text: overlay.listModel.editName
                            onTextEdited: overlay.listModel.editName = text
                        }
                        TextField {
                            objectName: "contactPhone"
                            onAccepted: overlay.saveIfValid()
                            Layout.fillWidth: true
                            implicitHeight: 30
                            placeholderText: "Phone number"
                            text: overlay.listModel.editPhone
                            onTextEdited: overlay.listModel.editPhone = text
                        }
                        TextField {
                            objectName: "contactEmail"
                            onAccepted: overlay.saveIfValid()
                            Layout.fillWidth: true
                            implicitHeight: 30
                            placeholderText: "Email (optional)"
                            text: overlay.listModel.editEmail
                            onTextEdited: overlay.listModel.editEmail = text
                        }
                        TextField {
                            objectName: "contactCompany"
                            onAccepted: overlay.saveIfValid()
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
                }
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
