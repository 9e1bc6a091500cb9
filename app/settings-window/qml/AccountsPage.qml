import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Accounts" page: the account list with lamps and badges, add and remove, and the
// editor of the selected account beside it.
Item {
    id: page
    objectName: "accountsPage"
    property QtObject settingsManager
    property QtObject sipManager
    property SettingsWindowModel windowModel

    readonly property AccountsPageModel model: AccountsPageModel {
        settingsManager: page.settingsManager
        sipManager: page.sipManager
        window: page.windowModel
    }
    property alias addSheet: addSheet

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            spacing: 0
            Layout.preferredWidth: 230
            Layout.minimumWidth: 180
            Layout.maximumWidth: 250
            Layout.fillHeight: true

            // Stored accounts whose key is out of reach: there, locked, with what to do.
            Rectangle {
                objectName: "lockedAccounts"
                visible: page.model.lockedNotice.length > 0
                Layout.fillWidth: true
                Layout.margins: 6
                implicitHeight: lockedColumn.implicitHeight + 16
                radius: 6
                color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.14)
                border.color: Theme.orange
                ColumnLayout {
                    id: lockedColumn
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 6
                    RowLayout {
                        spacing: 6
                        SettingsIcon { name: "lock"; size: 14; color: Theme.text }
                        Label {
                            objectName: "lockedAccountsTitle"
                            text: "Stored accounts — locked"
                            textFormat: Text.PlainText
                            font.bold: true
                            Layout.fillWidth: true
                        }
                    }
                    Label {
                        objectName: "lockedAccountsText"
                        text: page.model.lockedNotice
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: Theme.fontSmall
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "retryLockedAccountsButton"
                        text: page.model.retryingLocked ? "Trying…" : "Try Again"
                        enabled: !page.model.retryingLocked
                        onClicked: page.model.retryLocked()
                    }
                }
            }

            ListView {
                id: list
                objectName: "accountList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 6
                clip: true
                spacing: 2
                model: page.model.accounts
                currentIndex: page.model.selectedRow
                delegate: Rectangle {
                    id: rowItem
                    required property int index
                    required property string accountId
                    required property string title
                    required property string username
                    required property bool isDefault
                    required property string lamp
                    required property string origin
                    objectName: "accountRow-" + username
                    width: ListView.view.width
                    implicitHeight: rowLayout.implicitHeight + 8
                    radius: 6
                    color: ListView.isCurrentItem ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.18) : "transparent"
                    MouseArea {
                        anchors.fill: parent
                        onClicked: page.model.selectedAccountId = rowItem.accountId
                    }
                    RowLayout {
                        id: rowLayout
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        Rectangle {
                            objectName: "lamp"
                            property string lampName: rowItem.lamp
                            implicitWidth: 10; implicitHeight: 10; radius: 5
                            color: Theme[rowItem.lamp]
                        }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Label {
                                text: rowItem.title
                                textFormat: Text.PlainText
                                font.bold: true
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Label {
                                text: rowItem.username
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.fontSmall
                                // On the chosen row's accent wash the secondary grey reads short.
                                color: rowItem.ListView.isCurrentItem ? Theme.captionText : Theme.secondaryText
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Label {
                                visible: rowItem.origin.length > 0
                                text: rowItem.origin
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.fontCaption
                                color: Theme.secondaryText
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                        }
                        Label {
                            objectName: "defaultBadge"
                            visible: rowItem.isDefault
                            text: "Default"
                            font.pixelSize: Theme.fontCaption
                            leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                            background: Rectangle { radius: 4; color: Qt.rgba(0, 0.48, 1, 0.2) }
                        }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                Layout.margins: 8
                spacing: 4
                PlainButton {
                    objectName: "addAccountButton"
                    padding: 4
                    contentItem: SettingsIcon { name: "plus"; size: 16 }
                    ToolTip.visible: hovered
                    ToolTip.text: "Add account"
                    onClicked: addSheet.open()
                }
                PlainButton {
                    objectName: "removeAccountButton"
                    padding: 4
                    enabled: page.model.canRemove
                    opacity: enabled ? 1.0 : 0.4
                    contentItem: SettingsIcon { name: "minus"; size: 16 }
                    onClicked: confirmRemove.open()
                }
                Item { Layout.fillWidth: true }
            }
        }

        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: Theme.separator }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                objectName: "selectPlaceholder"
                anchors.centerIn: parent
                visible: !page.model.hasSelectedAccount
                text: "Select an account"
                color: Theme.secondaryText
            }
            Loader {
                id: editorLoader
                objectName: "editorLoader"
                anchors.fill: parent
                active: page.model.hasSelectedAccount
                sourceComponent: Component {
                    AccountEditor {
                        accountId: page.model.selectedAccountId
                        settingsManager: page.settingsManager
                        sipManager: page.sipManager
                        windowModel: page.windowModel
                    }
                }
            }
        }
    }

    Popup {
        id: addSheet
        objectName: "addSheet"
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 400
        height: 450
        closePolicy: Popup.NoAutoClose
        onOpened: sheet.model.reset()
        contentItem: AddAccountSheet {
            id: sheet
            settingsManager: page.settingsManager
            sipManager: page.sipManager
            onFinished: addSheet.close()
        }
    }

    Dialog {
        id: confirmRemove
        objectName: "confirmRemove"
        modal: true
        anchors.centerIn: Overlay.overlay
        // A long account name wraps inside the dialog instead of widening it.
        width: Math.min(420, page.width - 40)
        header: Label {
            objectName: "confirmRemoveTitle"
            text: page.model.removeTitle
            textFormat: Text.PlainText
            // Between words where it can; inside a word only when one is wider than the line.
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            font.bold: true
            padding: 16
            bottomPadding: 4
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmRemoveButton"
                text: "Remove"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                palette.buttonText: Theme.redText
                onClicked: { page.model.deleteSelected(); confirmRemove.close() }
            }
        }
    }
}
