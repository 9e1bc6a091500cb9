import QtQuick
import Talvane.UI

// A glyph of the icon font by its name in Theme.icons (the settings window's names among them).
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
}
