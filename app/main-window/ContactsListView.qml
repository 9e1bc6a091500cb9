import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The Contacts tab: the add button, the rows of the shared model in resizable columns 50 at
// a time, a progress line while loading, the empty state, the undo bar after a delete, and
// the edit overlay over it all.
Item {
    id: view
    required property var listModel
    objectName: "contactsList"

    Component.onCompleted: listModel.appear()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        onWidthChanged: view.listModel.columns.containerWidth = width

        ColumnHeader { Layout.fillWidth: true; columns: view.listModel.columns }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "addContactButton"
                implicitWidth: 20
                implicitHeight: 20
                iconName: "plus"
                iconSize: 11
                foreground: "white"
                background: Rectangle { radius: 10; color: Theme.accent }
                ToolTip.visible: hovered
                ToolTip.text: "Add Contact"
                onClicked: view.listModel.newContact()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            RowLayout {
                objectName: "contactsLoading"
                anchors.centerIn: parent
                visible: view.listModel.isLoading
                spacing: 8
                BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
                Text { text: "Loading contacts..."; textFormat: Text.PlainText; color: Theme.secondaryText; font.pixelSize: Theme.fontSmall }
            }

            ListEmptyState {
                objectName: "contactsEmptyState"
                anchors.fill: parent
                visible: !view.listModel.isLoading && view.listModel.emptyText.length > 0
                iconName: "help-circle-outline"
                text: view.listModel.emptyText
                ProminentButton {
                    objectName: "openContactsSettings"
                    Layout.alignment: Qt.AlignHCenter
                    visible: view.listModel.showOpenSettings
                    text: "Open Contacts Folder"
                    onClicked: view.listModel.openSystemSettings()
                }
            }

            ListView {
                id: list
                objectName: "contactRows"
                anchors.fill: parent
                visible: !view.listModel.isLoading && view.listModel.emptyText.length === 0
                clip: true
                model: view.listModel
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Column {
                    id: cell
                    required property int index
                    required property var model
                    width: ListView.view.width
                    ContactRow {
                        x: 8
                        width: parent.width - 16
                        listModel: view.listModel
                        index: cell.index
                        name: cell.model.name
                        nameIsPlaceholder: cell.model.nameIsPlaceholder
                        phone: cell.model.phone
                        hasPhone: cell.model.hasPhone
                        isLocal: cell.model.isLocal
                        initial: cell.model.initial
                        thumbnail: cell.model.thumbnail
                        widths: view.listModel.columns.widths
                    }
                    Rectangle { x: 52; width: parent.width - 60; height: 1; color: Theme.separator }
                }
                footer: LoadMoreButton {
                    objectName: "contactsLoadMore"
                    visible: view.listModel.canLoadMore
                    width: list.width
                    height: visible ? implicitHeight : 0
                    label: view.listModel.loadMoreText
                    onClicked: view.listModel.loadMore()
                }
            }
        }

        Rectangle {
            objectName: "contactsUndoBar"
            Layout.fillWidth: true
            visible: view.listModel.undoText.length > 0
            implicitHeight: 30
            color: Theme.grayTint(0.12)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                Text {
                    Layout.fillWidth: true
                    text: view.listModel.undoText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: Theme.fontSmall
                    color: Theme.text
                }
                PlainButton {
                    objectName: "contactsUndo"
                    text: "Undo"
                    foreground: Theme.accentInk
                    onClicked: view.listModel.undoDelete()
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: view.listModel.isEditing
        sourceComponent: ContactEditOverlay { listModel: view.listModel }
    }
}
