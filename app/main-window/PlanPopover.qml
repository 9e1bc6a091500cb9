import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The gateway plan: its name, one line per metered resource with its limit, what is used and
// what is left, coloured by how close it is to the limit, with a bar; and the link to manage
// the plan on the gateway's site, as a popover of the Messages tab.
Popup {
    id: popover
    required property var listModel
    objectName: "planPopover"
    padding: 12
    width: 320
    visible: listModel.planShown
    onClosed: listModel.planShown = false
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Escape reaches a popup only while it holds the keyboard focus.
    focus: true

    background: Rectangle {
        color: Theme.window
        radius: 8
        border.width: 1
        border.color: Theme.separator
    }

    contentItem: SubscriptionInfo {
        loaded: popover.listModel.planLoaded
        planName: popover.listModel.planName
        rows: popover.listModel.planRows
        dashboardUrl: popover.listModel.dashboardUrl
    }
}
