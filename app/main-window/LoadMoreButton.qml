import QtQuick
import QtQuick.Layouts
import Talvane.UI

// The borderless "Load more (n of m)" button that ends a paged list.
PlainButton {
    id: button
    property string label
    implicitHeight: row.implicitHeight + 12
    contentItem: Item {
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 6
            IconLabel { name: "arrow-down-bold-circle-outline"; size: 12; color: Theme.accentInk }
            Text {
                text: button.label
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.accentInk
            }
        }
    }
}
