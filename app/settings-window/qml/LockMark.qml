import QtQuick
import QtQuick.Controls
import Talvane.UI

// Beside a control the administrator has locked.
SettingsIcon {
    name: "lock"
    size: 12
    color: Theme.secondaryText
    ToolTip.visible: lockArea.containsMouse
    ToolTip.text: "Set by your administrator"
    MouseArea { id: lockArea; anchors.fill: parent; hoverEnabled: true }
}
