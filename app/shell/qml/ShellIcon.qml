// One icon of the tray menu, drawn from the icon font; `name` is the symbol name the views use
// (phone.fill, mic.slash.fill, ...), looked up in Theme.icons.
import QtQuick
import Talvane.UI

Text {
    property string name
    property color tint: Theme.text
    property int size: 16

    font.family: Theme.iconFamily
    font.pixelSize: size
    text: Theme.icon(name)
    color: tint
    textFormat: Text.PlainText
}
