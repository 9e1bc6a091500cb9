import QtQuick
import Talvane.UI

// A round call button: a white symbol in a 56-pixel circle of the button's colour.
FilledButton {
    id: button
    property string symbol
    property color colour: Theme.green

    fill: colour
    cornerRadius: 28
    padding: 0
    implicitWidth: 56
    implicitHeight: 56
    contentItem: PopupIcon {
        name: button.symbol
        size: 24
        color: "white"
    }
}
