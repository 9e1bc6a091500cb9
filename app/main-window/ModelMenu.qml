import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// A context menu built from a view-model's list of items ({text, action, enabled,
// destructive, separator}); choosing one calls `chosen` with its action.
Popup {
    id: menu
    property var items: []
    signal chosen(string action)

    parent: Overlay.overlay
    padding: 4
    // The keyboard goes to the open menu, so Escape closes it.
    focus: true
    // Kept inside the window whatever its size: a menu opened near an edge moves in, one
    // taller than the window gets the window's height and scrolls.
    margins: 4
    // Opens with its corner at `at` (window coordinates), kept inside the window.
    function showAt(at) {
        x = at.x
        y = at.y
        open()
    }

    background: Rectangle {
        radius: 6
        color: Theme.base
        border.color: Theme.separator
    }
    contentItem: Flickable {
        id: flick
        implicitWidth: entries.implicitWidth
        implicitHeight: entries.implicitHeight
        contentWidth: entries.implicitWidth
        contentHeight: entries.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: flick.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
        Column {
            id: entries
            spacing: 0
            Repeater {
                model: menu.items
                Item {
                    id: entry
                    required property var modelData
                    readonly property bool enabledItem: !modelData.separator && modelData.enabled !== false
                    objectName: modelData.separator ? "" : "menuItem_" + modelData.text
                    width: Math.max(180, label.implicitWidth + 24)
                    height: modelData.separator ? 9 : 24
                    Rectangle {
                        anchors.centerIn: parent
                        visible: entry.modelData.separator
                        width: parent.width - 8
                        height: 1
                        color: Theme.separator
                    }
                    Rectangle {
                        anchors.fill: parent
                        visible: !entry.modelData.separator && area.containsMouse && entry.enabledItem
                        radius: 4
                        color: Theme.accent
                    }
                    Text {
                        id: label
                        visible: !entry.modelData.separator
                        anchors.verticalCenter: parent.verticalCenter
                        x: 12
                        text: entry.modelData.text
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontBody
                        color: !entry.enabledItem ? Theme.tertiaryText
                             : area.containsMouse ? Theme.accentText
                             : entry.modelData.destructive ? Theme.redText : Theme.text
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        hoverEnabled: true
                        enabled: entry.enabledItem
                        onClicked: { menu.close(); menu.chosen(entry.modelData.action) }
                    }
                }
            }
        }
    }
}
