import QtQuick
import Talvane.UI

// One audio level meter: a symbol lit above 0.05, a small label and a 40 x 4 bar whose fill
// turns yellow above 0.6 and red above 0.9.
Row {
    id: meter
    required property var model
    property real level: 0
    property color colour: Theme.blue
    property string symbol
    property string label
    property string tip

    spacing: 3
    PopupIcon {
        anchors.verticalCenter: parent.verticalCenter
        name: meter.symbol
        size: 11
        color: meter.model.levelLit(meter.level) ? meter.colour : Theme.gray
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: meter.label
        textFormat: Text.PlainText
        font.pixelSize: 9
        color: Theme.captionText
    }
    Item {
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 4
        Rectangle {
            anchors.fill: parent
            radius: 2
            color: Theme.grayTint(0.2)
        }
        Rectangle {
            objectName: meter.objectName + "Fill"
            height: 4
            radius: 2
            width: 40 * Math.max(0, Math.min(1, meter.level))
            // No easing between readings: each would redraw the pop-up at the display's rate.
            color: meter.model.levelColor(meter.level, meter.colour)
        }
    }
}
