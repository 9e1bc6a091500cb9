import QtQuick
import QtQuick.Controls
import Talvane.UI

// The title row of a table with resizable columns: the titles in their resolved widths and a
// drag handle between each two. The widths and the drags belong to the column model; the
// cells are made once from its fixed column list, so a drag never remakes the handle it runs on.
Rectangle {
    id: header
    required property var columns

    implicitHeight: 30
    color: Theme.window

    Row {
        x: header.columns.horizontalPadding
        y: 4
        height: 22
        Item { width: header.columns.leadingInset; height: 1 }
        Repeater {
            model: header.columns.columns
            Row {
                id: cell
                required property var modelData
                required property int index
                height: 22
                // The title's own width in this font is the column's least width.
                TextMetrics {
                    id: titleMetrics
                    font: titleText.font
                    text: cell.modelData.title
                    onAdvanceWidthChanged: header.columns.setTitleWidth(cell.index, advanceWidth)
                    Component.onCompleted: header.columns.setTitleWidth(cell.index, advanceWidth)
                }
                Text {
                    id: titleText
                    objectName: "columnTitle-" + cell.modelData.id
                    width: header.columns.widths[cell.index] ?? 0
                    height: 22
                    text: cell.modelData.title
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: Theme.secondaryText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: cell.modelData.trailing ? Text.AlignRight : Text.AlignLeft
                }
                // The handle after every column but the last.
                Item {
                    objectName: "columnHandle" + cell.index
                    visible: !cell.modelData.last
                    width: cell.modelData.last ? 0 : header.columns.spacing
                    height: 22
                    readonly property bool dragging: header.columns.draggingHandle === cell.index
                    Rectangle {
                        anchors.centerIn: parent
                        height: parent.height
                        width: parent.dragging || handleArea.containsMouse ? 2 : 1
                        color: parent.dragging ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.7)
                             : handleArea.containsMouse ? Theme.grayTint(0.55)
                             : Theme.grayTint(0.25)
                    }
                    MouseArea {
                        id: handleArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.SizeHorCursor
                        property real startX: 0
                        onPressed: mouse => {
                            startX = mapToItem(null, mouse.x, 0).x
                            header.columns.dragHandle(cell.index, 0)
                        }
                        onPositionChanged: mouse => {
                            if (pressed) header.columns.dragHandle(cell.index, mapToItem(null, mouse.x, 0).x - startX)
                        }
                        onReleased: header.columns.endDrag()
                        ToolTip.visible: containsMouse && !pressed
                        ToolTip.delay: 600
                        ToolTip.text: "Drag to resize this column"
                    }
                }
            }
        }
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
}
