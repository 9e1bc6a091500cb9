import QtQuick
import Talvane.UI

// A glyph of the icon font for the settings window's own names (the shared map holds the
// main window's); falls back to the shared map.
Text {
    property string name
    property real size: Theme.iconSize

    readonly property var glyphs: ({
        "key": "\uf306", "account-circle": "\uf009", "view-grid": "\uf570",
        "source-branch": "\uf62c", "book-open-variant": "\uf0be", "server": "\uf48b",
        "link-variant": "\uf339", "message-outline": "\uf365", "pound": "\uf423",
        "application": "\uf137", "lan": "\uf317", "volume-high": "\uf57e", "cog": "\uf493",
        "lock": "\uf33e", "chevron-up": "\uf143", "chevron-down": "\uf140", "minus": "\uf374",
        "plus": "\uf415", "alert": "\uf026"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : Theme.icon(name)
    textFormat: Text.PlainText
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
