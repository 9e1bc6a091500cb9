import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI
import Talvane.MainWindow

// The default account with its registration dot, a menu to pick another default account or
// manage accounts, and the do-not-disturb switch for all accounts.
Row {
    id: pill
    required property var pillModel

    objectName: "accountPill"
    spacing: 8

    function dotColor(status) {
        switch (status) {
        case "green": return Theme.statusRegistered
        case "orange": return Theme.statusRegistering
        case "red": return Theme.statusFailed
        default: return Theme.statusNone
        }
    }

    PlainButton {
        id: accountButton
        objectName: "accountMenuButton"
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 10
        rightPadding: 10
        topPadding: 5
        bottomPadding: 5
        Accessible.name: pill.pillModel.defaultLabel
        background: Rectangle {
            radius: 16
            color: accountButton.hovered ? Theme.grayTint(0.2) : Theme.grayTint(0.12)
        }
        contentItem: Row {
            spacing: 6
            Rectangle {
                objectName: "statusDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 8; height: 8; radius: 4
                color: pill.dotColor(pill.pillModel.defaultStatus)
            }
            Text {
                objectName: "accountLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 170)
                text: pill.pillModel.defaultLabel
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.text
            }
            IconLabel {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron-down"
                size: 12
                color: Theme.secondaryText
            }
        }
        onClicked: accountMenu.popup(accountButton, 0, accountButton.height + 2)

        Menu {
            id: accountMenu
            objectName: "accountMenu"
            // The menu takes the keyboard while open, so Escape reaches it and closes it.
            focus: true
            // A press in the window outside the menu only closes it: modal, it keeps the press
            // from what lies below (without dimming the window).
            modal: true
            dim: false
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
            // No wider than the window leaves beside where it opens: its items elide there.
            width: Math.min(implicitWidth, Math.max(160, (accountButton.Window.window ? accountButton.Window.window.width : implicitWidth)
                                                      - accountButton.mapToItem(null, 0, 0).x - 8))
            // Accounts first, in stored order (a Repeater would add them after the fixed items).
            Instantiator {
                model: pill.pillModel.accounts
                onObjectAdded: (index, object) => accountMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => accountMenu.removeItem(object)
                MenuItem {
                    id: item
                    required property var modelData
                    objectName: "accountItem"
                    text: modelData.label
                    // A long name is elided at the menu's width, as on the pill; the default's
                    // check mark stays.
                    contentItem: RowLayout {
                        spacing: 6
                        Rectangle {
                            Layout.alignment: Qt.AlignVCenter
                            implicitWidth: 8; implicitHeight: 8; radius: 4
                            color: pill.dotColor(item.modelData.status)
                        }
                        Text {
                            objectName: "accountItemLabel"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: item.modelData.label
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.text
                            font.pixelSize: 13
                        }
                        Text {
                            visible: item.modelData.isDefault
                            Layout.alignment: Qt.AlignVCenter
                            text: "✓"
                            textFormat: Text.PlainText
                            color: Theme.text
                            font.pixelSize: 13
                        }
                    }
                    // An item inserted from outside the menu does not close it by itself.
                    onTriggered: { accountMenu.close(); pill.pillModel.chooseAccount(modelData.id) }
                }
            }
            MenuSeparator { visible: pill.pillModel.hasAccounts; height: visible ? implicitHeight : 0 }
            MenuItem {
                objectName: "manageAccountsItem"
                text: "Manage Accounts..."
                onTriggered: { accountMenu.close(); pill.pillModel.manageAccounts() }
            }
        }
    }

    // A press outside the window (the desktop, another program, another window of ours), or
    // the window losing the keyboard, closes the menu too.
    OutsidePress {
        active: accountMenu.opened
        window: pill.Window.window
        onPressedOutside: accountMenu.close()
    }

    PlainButton {
        id: dnd
        objectName: "dndButton"
        anchors.verticalCenter: parent.verticalCenter
        visible: pill.pillModel.hasAccounts
        readonly property bool on: pill.pillModel.dndOn
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        Accessible.name: "Do Not Disturb"
        background: Rectangle {
            radius: 10
            color: dnd.on ? Theme.redFill : Theme.grayTint(0.12)
        }
        contentItem: Row {
            spacing: 4
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "DND"
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: dnd.on ? "white" : Theme.secondaryText
            }
            Text {
                objectName: "dndState"
                anchors.verticalCenter: parent.verticalCenter
                text: dnd.on ? "ON" : "OFF"
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.bold: true
                color: dnd.on ? "white" : Theme.secondaryText
            }
        }
        PlainToolTip {
            visible: parent.hovered
            delay: 600
            text: pill.pillModel.dndTooltip
        }
        onClicked: pill.pillModel.toggleDND()
    }
}
