import QtQuick
import Talvane.UI

// The bar between the tab content and the busy-lamp keys. A drag reports its distance from
// where it started; the view-model turns that into the clamped, stored ratio.
Item {
    id: divider
    required property var viewModel
    property real totalHeight: 0

    objectName: "resizableDivider"
    implicitHeight: 12

    Rectangle {
        objectName: "dividerLine"
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: divider.viewModel.dividerDragging ? 6 : 3
        color: divider.viewModel.dividerDragging ? Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.5)
                                                 : Theme.grayTint(0.3)
        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 4
            radius: 2
            color: Theme.grayTint(0.6)
        }
    }

    MouseArea {
        id: drag
        property real startY: 0
        anchors.fill: parent
        cursorShape: Qt.SizeVerCursor
        preventStealing: true
        onPressed: mouse => {
            startY = mapToItem(null, mouse.x, mouse.y).y
            divider.viewModel.dragDivider(0, divider.totalHeight)
        }
        onPositionChanged: mouse => {
            if (pressed)
                divider.viewModel.dragDivider(mapToItem(null, mouse.x, mouse.y).y - startY, divider.totalHeight)
        }
        onReleased: divider.viewModel.endDividerDrag()
        onCanceled: divider.viewModel.endDividerDrag()
    }
}
