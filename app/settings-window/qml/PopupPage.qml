import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Popup" page: the call pop-up settings, stored when the window saves.
ScrollView {
    id: page
    objectName: "popupPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property PopupPageModel model: vm

    PopupPageModel { id: vm }
    Component.onCompleted: vm.load()
    contentWidth: availableWidth
    clip: true

    component LockedRow: SettingsRow {
        id: lockedRow
        required property var row
        required property int rowIndex
        readonly property bool locked: !!vm.locks[row.lock]
        index: rowIndex
        ToolTip.visible: locked && rowHover.hovered
        ToolTip.text: "Set by your administrator"
        HoverHandler { id: rowHover }
    }

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        SectionHeader { text: "Popup Behavior" }
        Repeater {
            model: vm.behaviorRows
            delegate: LockedRow {
                id: r
                required property var modelData
                required property int index
                row: modelData
                rowIndex: index
                visible: modelData.field !== "autoCloseDelay" || vm.values.autoClose
                Switch {
                    objectName: visible ? "popup-" + r.row.field : ""
                    visible: r.row.field !== "position" && r.row.field !== "autoCloseDelay"
                    checked: !!vm.values[r.row.field]
                    enabled: !r.locked
                    onToggled: vm.setValue(r.row.field, checked)
                }
                ColumnLayout {
                    visible: r.row.field !== "position" && r.row.field !== "autoCloseDelay"
                    spacing: 2
                    Label { textFormat: Text.PlainText; text: r.row.label }
                    Label {
                        textFormat: Text.PlainText
                        visible: r.row.detail !== ""
                        text: r.row.detail
                        font.pixelSize: Theme.fontSmall
                        color: Theme.secondaryText
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    visible: r.row.field === "position"
                    text: r.row.label
                    Layout.preferredWidth: 150
                }
                ComboBox {
                    objectName: r.row.field === "position" ? "popup-position" : ""
                    visible: r.row.field === "position"
                    model: vm.positions
                    currentIndex: vm.values.position
                    enabled: !r.locked
                    onActivated: i => vm.setValue("position", i)
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: r.row.field === "autoCloseDelay" ? "popup-delayLabel" : ""
                    visible: r.row.field === "autoCloseDelay"
                    text: r.row.label + vm.values.autoCloseDelay + " seconds"
                    Layout.preferredWidth: 150
                }
                SpinBox {
                    objectName: r.row.field === "autoCloseDelay" ? "popup-autoCloseDelay" : ""
                    visible: r.row.field === "autoCloseDelay"
                    from: 1; to: 60; stepSize: 1
                    // Typed seconds count as much as the arrows: taken at Return, Tab or a
                    // click elsewhere (Apply and Save included).
                    editable: true
                    value: vm.values.autoCloseDelay
                    enabled: !r.locked
                    onValueModified: vm.setValue("autoCloseDelay", value)
                }
                LockMark { objectName: "popupLock-" + r.row.field; visible: r.locked }
                Item { Layout.fillWidth: true }
            }
        }

        SectionHeader { text: "Display Information" }
        Label {
            text: "Choose what information to show in the call popup."
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
        }
        Repeater {
            model: vm.displayRows
            delegate: LockedRow {
                id: d
                required property var modelData
                required property int index
                row: modelData
                rowIndex: index
                Switch {
                    objectName: "popup-" + d.row.field
                    text: d.row.label
                    checked: !!vm.values[d.row.field]
                    enabled: !d.locked
                    onToggled: vm.setValue(d.row.field, checked)
                }
                LockMark { objectName: "popupLock-" + d.row.field; visible: d.locked }
                Item { Layout.fillWidth: true }
            }
        }
        Item { implicitHeight: 16 }
    }
}
