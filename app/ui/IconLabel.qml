import QtQuick

// One glyph of the icon font by its name in Theme.icons.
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
