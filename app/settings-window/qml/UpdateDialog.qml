import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The update sheet: the offered version, its notes by version, the size, the download or
// installation, the critical mark, and "Remind me tomorrow" / "Update now".
Rectangle {
    id: sheet
    objectName: "updateDialog"
    property alias updateManager: vm.updateManager
    readonly property UpdateDialogModel model: vm

    UpdateDialogModel { id: vm }
    implicitWidth: 450
    implicitHeight: content.implicitHeight + 40
    color: Theme.window

    ColumnLayout {
        id: content
        x: 20; y: 20
        width: parent.width - 40
        spacing: 20

        RowLayout {
            spacing: 10
            SettingsIcon { name: "arrow-down-bold-circle-outline"; size: 28; color: Theme.blue }
            ColumnLayout {
                spacing: 2
                Label { text: "Update available"; font.pixelSize: Theme.fontTitle; font.weight: Font.DemiBold }
                Label { textFormat: Text.PlainText; objectName: "updateVersion"; text: vm.versionLine; visible: text.length > 0; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "criticalBadge"
                visible: vm.isCritical
                radius: 4
                color: Theme.red
                implicitWidth: badge.implicitWidth + 16
                implicitHeight: badge.implicitHeight + 8
                Label { id: badge; anchors.centerIn: parent; text: "CRITICAL"; color: "white"; font.bold: true; font.pixelSize: Theme.fontCaption }
            }
        }
        ScrollView {
            objectName: "updateNotes"
            visible: vm.notes.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(vm.notesMaxHeight, notesColumn.implicitHeight + 16)
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            background: Rectangle { color: Theme.base; radius: 6 }
            ColumnLayout {
                id: notesColumn
                x: 8; y: 8
                width: parent.width - 16
                spacing: 12
                Repeater {
                    model: vm.notes
                    ColumnLayout {
                        required property var modelData
                        spacing: 4
                        Layout.fillWidth: true
                        Label { textFormat: Text.PlainText; visible: modelData.heading.length > 0; text: modelData.heading; font.weight: Font.DemiBold }
                        TextEdit {
                            text: modelData.notes
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            color: modelData.empty ? Theme.secondaryText : Theme.text
                            font.pixelSize: Theme.fontBody
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
        RowLayout {
            visible: vm.sizeLine.length > 0
            spacing: 6
            SettingsIcon { name: "zip-box"; size: Theme.fontSmall; color: Theme.secondaryText }
            Label { textFormat: Text.PlainText; objectName: "updateSize"; text: vm.sizeLine; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            visible: vm.progressKind === "applying"
            spacing: 8
            BusyIndicator { running: parent.visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
            Label { text: "Applying update... The app will restart automatically."; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
        }
        ColumnLayout {
            visible: vm.progressKind === "downloading"
            spacing: 8
            Layout.fillWidth: true
            ProgressBar { value: vm.downloadProgress; from: 0; to: 1; Layout.fillWidth: true }
            Label { textFormat: Text.PlainText; objectName: "updatePercent"; text: vm.percentLine; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
        }
        RowLayout {
            visible: vm.errorText.length > 0
            spacing: 6
            SettingsIcon { name: "alert"; color: Theme.red }
            Label { objectName: "updateError"; text: vm.errorText; textFormat: Text.PlainText; wrapMode: Text.WordWrap; font.pixelSize: Theme.fontSmall; color: Theme.redText; Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            Button { objectName: "remindTomorrow"; visible: vm.showRemind; text: "Remind me tomorrow"; flat: true; onClicked: vm.remindTomorrow() }
            Item { Layout.fillWidth: true }
            RowLayout {
                objectName: "waitingForCall"
                visible: vm.showWaiting
                spacing: 6
                BusyIndicator { running: parent.visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                Label { text: "Waiting for the call to end..."; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
            }
            ProminentButton {
                objectName: "updateNow"
                visible: !vm.showWaiting
                text: vm.mainButtonText
                enabled: vm.mainButtonEnabled
                opacity: enabled ? 1.0 : 0.5
                onClicked: vm.updateNow()
            }
        }
    }
}
