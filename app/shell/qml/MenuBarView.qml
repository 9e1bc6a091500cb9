// The tray menu panel: layout only; every decision is the view-model's (MenuBarViewModel).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

Pane {
    id: root
    required property var menu
    width: 280
    padding: 0
    topPadding: 8
    bottomPadding: 8

    readonly property var tints: ({ "green": Theme.green, "orange": Theme.orange, "red": Theme.red, "gray": Theme.gray })
    function tint(name) { return tints[name] !== undefined ? tints[name] : Theme.gray }

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: palette.mid; opacity: 0.5 }
    component Dot: Rectangle { property string tone; width: 8; height: 8; radius: 4; color: root.tint(tone) }
    component Caption: Label { font.pixelSize: 11; textFormat: Text.PlainText; elide: Text.ElideRight }
    component Caption2: Label { font.pixelSize: 10; textFormat: Text.PlainText; opacity: 0.7 }
    component MenuAction: ItemDelegate {
        property string symbol
        Layout.fillWidth: true
        implicitHeight: 28
        background: Rectangle { color: palette.highlight; opacity: parent.hovered || parent.down ? 0.25 : 0 }
        contentItem: RowLayout {
            spacing: 8
            ShellIcon { name: symbol; size: 15 }
            Label { text: parent.parent.text; textFormat: Text.PlainText; Layout.fillWidth: true }
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 6

        // Status header
        RowLayout {
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 8
            ShellIcon { objectName: "statusIcon"; name: "phone.circle.fill"; size: 26; tint: root.tint(root.menu.statusColor) }
            ColumnLayout {
                spacing: 0
                Label { text: "Talvane Phone"; font.bold: true; textFormat: Text.PlainText }
                Caption { objectName: "statusText"; text: root.menu.statusText; opacity: 0.7 }
            }
        }
        Divider {}

        // Active call
        ColumnLayout {
            visible: root.menu.hasCall
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 6
            RowLayout {
                spacing: 8
                ShellIcon { name: root.menu.callIcon; tint: root.tint(root.menu.callIconColor) }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label { objectName: "callName"; text: root.menu.callName; font.weight: Font.Medium; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true }
                    Caption { text: root.menu.callAddress; opacity: 0.7; Layout.fillWidth: true }
                }
                Caption { objectName: "callDuration"; text: root.menu.callDuration; font.family: "monospace" }
            }
            RowLayout {
                objectName: "callControls"
                visible: root.menu.callButtons === "controls"
                spacing: 6
                RoundButton { objectName: "hangupButton"; onClicked: root.menu.hangup(); contentItem: ShellIcon { name: "phone.down.fill"; tint: root.tint("red"); horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter } }
                RoundButton { objectName: "muteButton"; onClicked: root.menu.toggleMute(); contentItem: ShellIcon { name: root.menu.muteIcon; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter } }
                RoundButton { objectName: "holdButton"; onClicked: root.menu.toggleHold(); contentItem: ShellIcon { name: root.menu.holdIcon; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter } }
            }
            RowLayout {
                objectName: "answerControls"
                visible: root.menu.callButtons === "answer"
                spacing: 6
                Button {
                    objectName: "answerButton"; text: "Answer"; highlighted: true
                    palette.button: root.tint("green"); palette.buttonText: "white"
                    onClicked: root.menu.answer()
                }
                Button {
                    objectName: "declineButton"; text: "Decline"
                    palette.buttonText: root.tint("red")
                    onClicked: root.menu.decline()
                }
            }
        }
        Divider { visible: root.menu.hasCall }

        // Quick actions
        ColumnLayout {
            spacing: 0
            MenuAction { text: "Quick Dial"; symbol: "phone.fill"; onClicked: root.menu.toggleQuickDial() }
            MenuAction { objectName: "openPhoneAction"; text: "Open Phone"; symbol: "rectangle.on.rectangle"; onClicked: root.menu.openMainWindow() }
            MenuAction { text: "Open Recordings Folder"; symbol: "folder-open"; onClicked: root.menu.openRecordingsFolder() }
            MenuAction { text: "Settings"; symbol: "gear"; onClicked: root.menu.openSettings() }
        }
        Divider {}

        // Accounts
        ColumnLayout {
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 4
            Caption2 { text: "ACCOUNTS" }
            Repeater {
                objectName: "accountRows"
                model: root.menu.accountRows
                RowLayout {
                    required property var modelData
                    spacing: 6
                    Dot { tone: modelData.color }
                    Caption { text: modelData.name; Layout.fillWidth: true }
                    Caption2 { text: modelData.label }
                }
            }
            Caption2 { objectName: "moreAccounts"; visible: root.menu.moreAccounts !== ""; text: root.menu.moreAccounts }
        }
        Divider {}

        // AMI
        RowLayout {
            visible: root.menu.amiVisible
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 6
            Caption2 { text: "AMI" }
            Dot { tone: root.menu.amiConnected ? "green" : "red" }
            Caption { text: root.menu.amiConnected ? "Connected" : "Disconnected" }
        }
        Divider { visible: root.menu.amiVisible }

        // BLF
        RowLayout {
            objectName: "blfRow"
            visible: root.menu.blfVisible
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 6
            Caption2 { objectName: "blfHeading"; text: "BLF"; Layout.fillWidth: true }
            Dot { tone: "green"; visible: root.menu.blfAvailable > 0 }
            Caption2 { text: root.menu.blfAvailable; visible: root.menu.blfAvailable > 0 }
            Dot { tone: "red"; visible: root.menu.blfBusy > 0 }
            Caption2 { text: root.menu.blfBusy; visible: root.menu.blfBusy > 0 }
            Dot { tone: "orange"; visible: root.menu.blfRinging > 0 }
            Caption2 { text: root.menu.blfRinging; visible: root.menu.blfRinging > 0 }
        }
        Divider { objectName: "blfDivider"; visible: root.menu.blfVisible }

        // Quick dial
        RowLayout {
            visible: root.menu.showQuickDial
            Layout.leftMargin: 12; Layout.rightMargin: 12
            spacing: 6
            TextField {
                objectName: "quickDialField"
                Layout.fillWidth: true
                placeholderText: "Number"
                // The style's placeholder grey reads below 4.5:1 on the field's white.
                placeholderTextColor: Theme.secondaryText
                text: root.menu.quickDialNumber
                onTextEdited: root.menu.quickDialNumber = text
                onAccepted: root.menu.submitQuickDial()
            }
            Button {
                objectName: "quickDialButton"
                enabled: root.menu.canQuickDial
                highlighted: true
                onClicked: root.menu.submitQuickDial()
                contentItem: ShellIcon { name: "phone.fill"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            }
        }
        Divider { visible: root.menu.showQuickDial }

        // Footer
        RowLayout {
            Layout.leftMargin: 4; Layout.rightMargin: 12
            Button { objectName: "quitButton"; text: "Quit"; flat: true; onClicked: root.menu.quit() }
            Item { Layout.fillWidth: true }
            Caption2 { objectName: "versionText"; text: root.menu.versionText }
        }
    }
}
