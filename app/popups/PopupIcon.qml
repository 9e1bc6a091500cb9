import QtQuick
import Talvane.UI

// One glyph of the icon font by the pop-up's own names.
Text {
    property string name
    property real size: Theme.iconSize

    readonly property var glyphs: ({
        "phone": "\uf3f2",
        "hangup": "\uf3f5",
        "mic": "\uf36c",
        "mic-off": "\uf36d",
        "pause": "\uf3e4",
        "play": "\uf40a",
        "dialpad": "\uf61c",
        "transfer": "\uf4e1",
        "record": "\uf44a",
        "stop": "\uf666",
        "volume": "\uf62e",
        "speaker": "\uf57e",
        "chevron-down": "\uf140",
        "chevron-up": "\uf143",
        "copy": "\uf18f",
        "copied": "\uf5e0",
        "close": "\uf159",
        "blind": "\uf057",
        "attended": "\uf3f4",
        "cancel": "\uf15a",
        "redirect": "\uf0fb",
        "ear": "\uf2cb",
        "whisper": "\uf369",
        "barge": "\uf0e6",
        "pickup": "\uf3f7"
    })

    text: glyphs[name] === undefined ? "" : glyphs[name]
    textFormat: Text.PlainText
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    visible: name.length > 0
}
