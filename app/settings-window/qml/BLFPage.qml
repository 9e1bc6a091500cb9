import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "BLF" page: the monitored extensions with their live lamps, add / edit / delete,
// drag to reorder, fetch the states again, and the main window's online-only flag.
Item {
    id: page
    objectName: "blfPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property BLFPageModel model: vm
    property alias addSheet: addSheet
    property alias editSheet: editSheet

    BLFPageModel { id: vm }

    function lampColour(status) {
        switch (status) {
        case "available": return Theme.green
        case "busy": return Theme.red
        case "ringing": return Theme.orange
        case "offline": return Theme.gray
        default: return Theme.grayTint(0.5)
        }
    }
    // The status word in the lamp's colour, as text that reads at 4.5:1.
    function statusInk(status) {
        switch (status) {
        case "available": return Theme.greenText
        case "busy": return Theme.redText
        case "ringing": return Theme.orangeText
        case "offline": return Theme.grayText
        default: return Theme.secondaryText
        }
    }
    function openEdit(id) {
        if (editSheet.model.beginEdit(id)) editSheet.open()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.margins: 16
            Layout.fillWidth: true
            Label { text: "Monitored Extensions (BLF)"; font.bold: true; font.pixelSize: Theme.fontTitle }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "blfCount"
                text: vm.countText
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ListView {
            id: list
            objectName: "blfList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 6
            clip: true
            spacing: 0
            model: vm.entries
            focus: true
            Keys.onDeletePressed: if (currentIndex >= 0) vm.deleteEntries([currentIndex])
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                readonly property bool isSelected: vm.selectedEntryId === modelData.id
                objectName: "blfRow-" + index
                width: ListView.view.width
                implicitHeight: rowLayout.implicitHeight + 8
                color: index % 2 === 1 ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.03) : "transparent"
                Rectangle {
                    anchors.fill: parent
                    radius: 4
                    color: row.isSelected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1) : "transparent"
                }
                MouseArea {
                    id: rowMouse
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    // A drag moves the row, it does not scroll the list.
                    preventStealing: true
                    property real pressY: 0
                    onPressed: mouse => { pressY = mouse.y; list.currentIndex = row.index; list.forceActiveFocus() }
                    onClicked: mouse => {
                        if (mouse.button === Qt.RightButton) {
                            rowMenu.entryId = row.modelData.id
                            rowMenu.popup()
                        } else {
                            vm.selectedEntryId = row.modelData.id
                        }
                    }
                    // A double click edits the key, as its menu's "Edit" does.
                    onDoubleClicked: mouse => { if (mouse.button === Qt.LeftButton) page.openEdit(row.modelData.id) }
                    // Dragging a row drops it where the pointer is let go.
                    onReleased: mouse => {
                        if (mouse.button !== Qt.LeftButton) return
                        const p = mapToItem(list.contentItem, mouse.x, mouse.y)
                        const target = list.indexAt(10, p.y)
                        if (target < 0 || target === row.index || Math.abs(mouse.y - pressY) < row.height / 2) return
                        vm.moveEntries([row.index], target > row.index ? target + 1 : target)
                    }
                }
                RowLayout {
                    id: rowLayout
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    anchors.topMargin: 4
                    anchors.bottomMargin: 4
                    spacing: 12
                    Rectangle {
                        objectName: "lamp"
                        property string status: row.modelData.status
                        implicitWidth: 10; implicitHeight: 10; radius: 5
                        color: page.lampColour(row.modelData.status)
                    }
                    Label {
                        objectName: "blfExtension"
                        text: row.modelData.extension
                        textFormat: Text.PlainText
                        font.family: "monospace"
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        Layout.maximumWidth: 160
                    }
                    Label {
                        visible: row.modelData.displayName.length > 0
                        text: "—"
                        color: Theme.captionText
                    }
                    Label {
                        objectName: "blfName"
                        visible: row.modelData.displayName.length > 0
                        text: row.modelData.displayName
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: Theme.secondaryText
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Item { visible: row.modelData.displayName.length === 0; Layout.fillWidth: true }
                    Label {
                        objectName: "blfStatus"
                        text: row.modelData.statusLabel
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        color: page.statusInk(row.modelData.status)
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
        RowLayout {
            Layout.margins: 8
            Layout.fillWidth: true
            spacing: 4
            PlainButton {
                objectName: "addBLFButton"
                padding: 4
                contentItem: SettingsIcon { name: "plus"; size: 16 }
                PlainToolTip { visible: parent.hovered; text: "Add extension" }
                onClicked: { addSheet.model.beginAdd(); addSheet.open() }
            }
            PlainButton {
                objectName: "deleteBLFButton"
                padding: 4
                enabled: vm.canDelete
                opacity: enabled ? 1.0 : 0.4
                contentItem: SettingsIcon { name: "minus"; size: 16 }
                PlainToolTip { visible: parent.hovered; text: "Delete selected extension" }
                onClicked: vm.deleteSelected()
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "refreshBLFButton"
                padding: 4
                contentItem: SettingsIcon { name: "arrow.clockwise"; size: 16 }
                PlainToolTip { visible: parent.hovered; text: "Refresh BLF states" }
                onClicked: vm.resubscribeBLF()
            }
            CheckBox {
                id: hideOffline
                objectName: "hideOfflineToggle"
                text: "Show only extensions that are online"
                checked: vm.hideOfflineBLF
                enabled: !vm.hideOfflineLocked
                onToggled: vm.hideOfflineBLF = checked
                PlainToolTip {
                    visible: hideOffline.hovered
                    text: "Hides the ones that are offline, and the ones whose state the exchange has not reported yet. Affects the panel on the main window only."
                }
            }
            LockMark { objectName: "hideOfflineLock"; visible: vm.hideOfflineLocked }
        }
    }

    Menu {
        id: rowMenu
        objectName: "blfRowMenu"
        property string entryId
        MenuItem { objectName: "blfEditItem"; text: "Edit"; onTriggered: page.openEdit(rowMenu.entryId) }
        MenuSeparator {}
        MenuItem {
            objectName: "blfDeleteItem"
            text: "Delete"
            palette.windowText: Theme.red
            onTriggered: vm.deleteEntry(rowMenu.entryId)
        }
    }

    Popup {
        id: addSheet
        objectName: "addBLFSheet"
        readonly property BLFEntrySheetModel model: addModel
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 350
        padding: 20
        closePolicy: Popup.NoAutoClose
        BLFEntrySheetModel {
            id: addModel
            settingsManager: page.settingsManager
            sipManager: page.sipManager
            onFinished: addSheet.close()
        }
        contentItem: BLFEntrySheet { sheet: addModel; active: addSheet.visible }
    }
    Popup {
        id: editSheet
        objectName: "editBLFSheet"
        readonly property BLFEntrySheetModel model: editModel
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 350
        padding: 20
        closePolicy: Popup.NoAutoClose
        BLFEntrySheetModel {
            id: editModel
            settingsManager: page.settingsManager
            sipManager: page.sipManager
            onFinished: editSheet.close()
        }
        contentItem: BLFEntrySheet { sheet: editModel; active: editSheet.visible }
    }
}
