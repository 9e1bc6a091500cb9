import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// One provisioned extension: its mark (paused or set up), its number and name, where it comes
// from and since when, and its "Disconnect" with a confirmation.
RowLayout {
    id: row
    required property var session
    required property var pageModel
    property bool confirming: false
    objectName: "extensionRow-" + session.extension
    spacing: 12

    // While the administrator's side has the provisioning paused, the extension is not shown
    // as set up and well.
    IconLabel {
        objectName: "extensionMark-" + row.session.extension
        name: row.pageModel.paused ? "pause.circle.fill" : "checkmark.circle.fill"
        color: row.pageModel.paused ? Theme.orange : Theme.green
        size: 18
    }
    ColumnLayout {
        spacing: 2
        RowLayout {
            spacing: 6
            Text {
                text: row.session.extension
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontBody
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                visible: row.session.displayName.length > 0
                text: row.session.displayName
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontBody
                color: Theme.secondaryText
            }
        }
        Text {
            objectName: "extensionOrigin"
            text: row.session.serverLabel + " · since " + row.session.since
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }
    }
    Item { Layout.fillWidth: true }
    PlainButton {
        objectName: "disconnect-" + row.session.extension
        text: "Disconnect"
        foreground: Theme.redText
        fontSize: Theme.fontSmall
        leftPadding: 6; rightPadding: 6; topPadding: 3; bottomPadding: 3
        onClicked: row.confirming = true
    }

    Dialog {
        id: confirmDialog
        objectName: "confirmDisconnect-" + row.session.extension
        visible: row.confirming
        modal: true
        anchors.centerIn: Overlay.overlay
        width: 400
        title: "Disconnect extension " + row.session.extension + "?"
        // The extension is the provisioning service's text: the title is drawn as written
        // (the dialog's own header would read markup in it).
        header: Label {
            objectName: "confirmDisconnectTitle-" + row.session.extension
            text: confirmDialog.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.bold: true
            padding: 12
            color: Theme.text
        }
        onClosed: row.confirming = false
        contentItem: Text {
            width: 320
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.text
            text: "Its SIP account is removed from this computer. To connect it again you need a new code from your administrator."
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            PlainButton { text: "Cancel"; leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5; onClicked: row.confirming = false }
            ProminentButton {
                objectName: "confirmDisconnectAction-" + row.session.extension
                Layout.rightMargin: 10
                Layout.bottomMargin: 10
                tint: Theme.fillUnderHover(Theme.red, Theme.onTint)
                text: "Disconnect " + row.session.extension
                onClicked: {
                    row.confirming = false
                    row.pageModel.disconnectExtension(row.session.extension)
                }
            }
        }
    }
}
