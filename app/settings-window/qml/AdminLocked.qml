import QtQuick
import QtQuick.Layouts
import Talvane.UI

// A settings control under the administrator's policy: while any of `names` is among
// `lockedNames`, the control takes no input and a lock stands beside it ("Set by your
// administrator"); otherwise the control is shown as it is. It follows `lockedNames` as they
// change, so a row locks and unlocks while its page is open.
RowLayout {
    id: root
    // The policy names that govern the control, and the names the policy locks now.
    property var names: []
    property var lockedNames: []
    default property alias content: holder.data
    readonly property bool locked: {
        for (let i = 0; i < root.names.length; ++i)
            if (root.lockedNames.indexOf(root.names[i]) >= 0) return true
        return false
    }

    spacing: 6
    Item {
        id: holder
        enabled: !root.locked
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
        Layout.alignment: Qt.AlignVCenter
    }
    LockMark {
        objectName: "adminLock"
        visible: root.locked
        Layout.alignment: Qt.AlignVCenter
    }
}
