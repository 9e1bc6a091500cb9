import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// A segmented picker: one segment per name, the chosen one filled with the accent colour.
Rectangle {
    id: picker
    property var names: []
    property int currentIndex: 0
    signal picked(int index)

    implicitWidth: Math.max(row.implicitWidth + 4, 120)
    implicitHeight: 26
    radius: Theme.plainRadius
    color: Theme.controlFill
    border.color: Theme.separator
    opacity: enabled ? 1.0 : 0.5

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 2
        spacing: 2
        Repeater {
            model: picker.names
            Rectangle {
                required property string modelData
                required property int index
                objectName: picker.objectName + "-" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                implicitWidth: label.implicitWidth + 20
                radius: Theme.plainRadius - 1
                // The prominent fill: white reads on it with room for the small label's soft edges.
                color: picker.currentIndex === index ? Theme.prominentFill : "transparent"
                Label {
                    id: label
                    anchors.centerIn: parent
                    text: modelData
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontSmall
                    color: picker.currentIndex === index ? Theme.onTint : Theme.text
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: picker.enabled
                    onClicked: picker.picked(index)
                }
            }
        }
    }
}
