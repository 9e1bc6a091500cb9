// One icon of the tray menu, drawn from the Material Design Icons font; `name` is the symbol
// name the views use (phone.fill, mic.slash.fill, ...).
import QtQuick

Text {
    property string name
    property color tint: palette.windowText
    property int size: 16

    readonly property var glyphs: ({
        "phone.fill": "\uF3F2",
        "phone.circle.fill": "\uF3F6",
        "phone.arrow.down.left": "\uF3F7",
        "phone.arrow.up.right": "\uF3FB",
        "phone.down.fill": "\uF3F5",
        "mic.fill": "\uF36C",
        "mic.slash.fill": "\uF36D",
        "pause.fill": "\uF3E4",
        "play.fill": "\uF40A",
        "rectangle.on.rectangle": "\uF5B2",
        "waveform": "\uF256",
        "gear": "\uF493"
    })

    FontLoader {
        id: iconFont
        source: "file:///usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf"
    }
    font.family: iconFont.status === FontLoader.Ready ? iconFont.font.family : font.family
    font.pixelSize: size
    text: glyphs[name] !== undefined ? glyphs[name] : ""
    color: tint
    textFormat: Text.PlainText
}
