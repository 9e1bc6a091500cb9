import QtQuick
import Talvane.UI

// One glyph of the icon font by its name in Theme.icons (the pop-up's names among them).
Text {
    property string name
    property real size: Theme.iconSize

    text: Theme.icon(name)
    textFormat: Text.PlainText
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    visible: name.length > 0
}
