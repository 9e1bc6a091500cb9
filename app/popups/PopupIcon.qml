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
        "pickup": "\uf3f7",
        // The names the data blocks use
        "server.rack": "\uf48b",
        "phone.arrow.down.left": "\uf3f7",
        "phone.arrow.down.left.fill": "\uf3f7",
        "arrow.triangle.branch": "\uf62c",
        "list.number": "\uf27b",
        "person.3.fill": "\uf00e",
        "clock.fill": "\uf150",
        "building.2.fill": "\uf1d7",
        "building.fill": "\uf1d7",
        "person.fill": "\uf004",
        "person.circle.fill": "\uf009",
        "envelope.fill": "\uf1ee",
        "mappin.and.ellipse": "\uf34e",
        "note.text": "\uf39e",
        "person.badge.shield.checkmark.fill": "\uf008",
        "star.fill": "\uf4ce",
        "dollarsign.circle.fill": "\uf1b3",
        "calendar": "\uf0ed",
        "flag.fill": "\uf23b",
        "phone.fill": "\uf3f2",
        "phone.down.fill": "\uf3f5",
        "location.fill": "\uf34e",
        "tag.fill": "\uf4f9",
        "bell.fill": "\uf09a",
        "bookmark.fill": "\uf0c0",
        "heart.fill": "\uf2d1",
        "checkmark.circle.fill": "\uf5e0",
        "checkmark.circle": "\uf5e1",
        "xmark.circle.fill": "\uf159",
        "xmark.circle": "\uf15a",
        "info.circle.fill": "\uf2fc",
        "exclamationmark.triangle.fill": "\uf026",
        "lock.fill": "\uf33e",
        "key.fill": "\uf306",
        "link": "\uf337",
        "doc.fill": "\uf219",
        "doc.on.doc": "\uf18f",
        "folder.fill": "\uf24b",
        "folder": "\uf256",
        "chart.bar.fill": "\uf128",
        "circle.fill": "\uf12f",
        "arrow.up.right.square": "\uf3cc",
        "plus.circle.fill": "\uf417",
        "cube.fill": "\uf1a6",
        "circle.hexagongrid.fill": "\uf2d8",
        "cloud.fill": "\uf15f",
        "circle.grid.cross.fill": "\uf570",
        "phone.badge.checkmark": "\uf3f6",
        "waveform": "\uf430",
        "play.fill": "\uf40a",
        "pause.fill": "\uf3e4",
        "person.2.circle": "\uf00f"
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
