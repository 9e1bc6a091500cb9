pragma Singleton
import QtQuick

// One place for the look of every window: colours follow the desktop's palette, the
// status tints are fixed so that a registered account reads green on any theme.
QtObject {
    id: theme

    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property SystemPalette disabledPalette: SystemPalette { colorGroup: SystemPalette.Disabled }

    // Palette colours
    readonly property color window: palette.window
    readonly property color base: palette.base
    readonly property color alternateBase: palette.alternateBase
    readonly property color text: palette.windowText
    readonly property color secondaryText: Qt.rgba(text.r, text.g, text.b, 0.62)
    // The lightest text: at 0.58 it still reads at 4.5:1 on the window, the base and a panel.
    readonly property color tertiaryText: Qt.rgba(text.r, text.g, text.b, 0.58)
    // Captions under 10 px, a lone dash and quiet text on a tinted wash: their strokes are
    // thinner than a pixel and never reach the colour they are drawn in, so they start darker
    // (at 0.62 a 9-pixel caption shows at about 4:1).
    readonly property color captionText: Qt.rgba(text.r, text.g, text.b, 0.82)
    readonly property color disabledText: disabledPalette.windowText
    readonly property color accent: palette.highlight
    readonly property color accentText: palette.highlightedText
    // The accent as text and links on the window and the lists (the accent itself is a fill).
    readonly property color accentInk: readableOnAll(accent)
    readonly property color separator: Qt.rgba(text.r, text.g, text.b, 0.14)
    readonly property color controlFill: Qt.rgba(text.r, text.g, text.b, 0.06)
    readonly property color fieldBackground: palette.base
    // The quiet button's fill under the pointer: the primary label colour at 0.08.
    readonly property color hoverFill: Qt.rgba(text.r, text.g, text.b, 0.08)

    // Fixed tints
    readonly property color green: "#34c759"
    readonly property color orange: "#ff9500"
    readonly property color red: "#ff3b30"
    readonly property color blue: "#007aff"
    readonly property color gray: "#8e8e93"
    readonly property color yellow: "#ffcc00"
    readonly property color purple: "#af52de"
    // Text and symbols on a fixed tint (banners, pills).
    readonly property color onTint: "#ffffff"
    // The neutral gray at an opacity: fills, hovers, tracks and rules that read on any palette.
    function grayTint(alpha) { return Qt.rgba(gray.r, gray.g, gray.b, alpha) }
    // Text, and small symbols beside it, in a status tint: the tint moved toward the text
    // colour until it reads at 4.5:1 on the window, the lists' base, their alternate rows and
    // the settings' panels (the pure tints read at 1.9:1 to 3.6:1 on a light window).
    readonly property color redText: readableOnAll(red)
    readonly property color orangeText: readableOnAll(orange)
    readonly property color greenText: readableOnAll(green)
    readonly property color blueText: readableOnAll(blue)
    readonly property color grayText: readableOnAll(gray)
    readonly property color purpleText: readableOnAll(purple)
    // Fills under white text and symbols (banners, badges): the tint darkened until white
    // reads at 4.5:1 on it.
    readonly property color redFill: fillUnder(red, onTint)
    readonly property color orangeFill: fillUnder(orange, onTint)
    readonly property color greenFill: fillUnder(green, onTint)
    readonly property color blueFill: fillUnder(blue, onTint)
    // The prominent button's fill: white reads on it at 4.5:1 also while the pointer
    // brightens it (by 0.07).
    readonly property color prominentFill: fillUnderHover(accent, onTint)
    readonly property color statusRegistered: green
    readonly property color statusRegistering: orange
    readonly property color statusFailed: red
    readonly property color statusNone: gray

    // Readable colour: WCAG relative luminance and contrast ratio, a colour laid over
    // another, and a tint moved toward the text colour until it reads at 4.5:1 (AA) on its
    // background.
    function luminance(c) {
        function channel(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    function over(top, below) {
        return Qt.rgba(top.r * top.a + below.r * (1 - top.a), top.g * top.a + below.g * (1 - top.a),
                       top.b * top.a + below.b * (1 - top.a), 1)
    }
    function readableOn(tint, background) {
        for (let step = 0; step <= 20; ++step) {
            const t = step / 20
            const c = Qt.rgba(tint.r + (text.r - tint.r) * t, tint.g + (text.g - tint.g) * t, tint.b + (text.b - tint.b) * t, 1)
            if (contrast(c, background) >= 4.5) return c
        }
        return text
    }
    function readableOnAll(tint) {
        for (let step = 0; step <= 20; ++step) {
            const t = step / 20
            const c = Qt.rgba(tint.r + (text.r - tint.r) * t, tint.g + (text.g - tint.g) * t, tint.b + (text.b - tint.b) * t, 1)
            if (contrast(c, window) >= 4.5 && contrast(c, base) >= 4.5 && contrast(c, alternateBase) >= 4.5
                    && contrast(c, over(controlFill, window)) >= 4.5)
                return c
        }
        return text
    }
    // The tint moved toward black until `label` reads at 4.5:1 on it and on it brightened by
    // 0.07 (a prominent button under the pointer), with room for the screen's rounding.
    function fillUnderHover(tint, label) {
        for (let step = 0; step <= 20; ++step) {
            const t = step / 20
            const c = Qt.rgba(tint.r * (1 - t), tint.g * (1 - t), tint.b * (1 - t), 1)
            if (contrast(c, label) >= 4.5 && contrast(brightness(c, 0.07), label) >= 4.6) return c
        }
        return "#000000"
    }
    // The tint moved toward black, or toward white under dark text, until `label` reads on it
    // at 4.5:1.
    function fillUnder(tint, label) {
        const toward = luminance(label) > 0.5 ? 0 : 1
        for (let step = 0; step <= 20; ++step) {
            const t = step / 20
            const c = Qt.rgba(tint.r + (toward - tint.r) * t, tint.g + (toward - tint.g) * t, tint.b + (toward - tint.b) * t, 1)
            if (contrast(c, label) >= 4.5) return c
        }
        return toward === 0 ? "#000000" : "#ffffff"
    }

    // Spacing and shapes
    readonly property real spacingTiny: 2
    readonly property real spacingSmall: 4
    readonly property real spacing: 8
    readonly property real spacingLarge: 12
    readonly property real spacingHuge: 16
    readonly property real plainRadius: 6
    readonly property real prominentRadius: 7

    // Type sizes (pixels)
    readonly property real fontCaption: 10
    readonly property real fontSmall: 11
    readonly property real fontBody: 13
    readonly property real fontTitle: 15
    readonly property real fontHeadline: 18
    readonly property real fontDial: 22
    readonly property real iconSize: 16

    // Animations of the button styles (milliseconds, ease-out)
    readonly property int hoverDuration: 120
    readonly property int pressDuration: 100

    // The icon font, Material Design Icons, by its family name wherever fontconfig finds it
    // (an installed package, the user's own fonts folder); empty when it is not installed.
    readonly property string iconFamilyName: "Material Design Icons"
    readonly property bool iconsAvailable: Qt.fontFamilies().indexOf(iconFamilyName) >= 0
    readonly property string iconFamily: iconsAvailable ? iconFamilyName : ""

    // Names of the glyphs the application uses, with their code points in the font.
    readonly property var icons: ({
        "phone": "\uf3f2",
        "phone-hangup": "\uf3f5",
        "phone-incoming": "\uf3f7",
        "phone-outgoing": "\uf3fb",
        "phone-missed": "\uf3fa",
        "phone-in-talk": "\uf3f6",
        "phone-paused": "\uf3fc",
        "phone-forward": "\uf3f4",
        "phone-log": "\uf3f9",
        "backspace": "\uf06e",
        "cog": "\uf493",
        "settings": "\uf493",
        "magnify": "\uf349",
        "refresh": "\uf450",
        "sync": "\uf4e6",
        "close": "\uf156",
        "close-circle": "\uf159",
        "check": "\uf12c",
        "alert": "\uf026",
        "alert-circle": "\uf028",
        "information": "\uf2fc",
        "account": "\uf004",
        "account-circle": "\uf009",
        "account-box": "\uf006",
        "account-multiple": "\uf00e",
        "contacts": "\uf006",
        "minus-circle": "\uf376",
        "bell": "\uf09a",
        "bell-off": "\uf09b",
        "bell-ring": "\uf09e",
        "bell-sleep": "\uf0a0",
        "dialpad": "\uf61c",
        "history": "\uf2da",
        "message": "\uf361",
        "message-text": "\uf369",
        "chevron-down": "\uf140",
        "menu-down": "\uf35d",
        "plus": "\uf415",
        "delete": "\uf1c0",
        "pencil": "\uf3eb",
        "microphone": "\uf36c",
        "microphone-off": "\uf36d",
        "pause": "\uf3e4",
        "play": "\uf40a",
        "record": "\uf44a",
        "record-rec": "\uf44b",
        "star": "\uf4ce",
        "star-outline": "\uf4d2",
        "download": "\uf1da",
        "update": "\uf1da",
        "bug": "\uf0e4",
        "lightbulb": "\uf335",
        "voicemail": "\uf57d",
        "eye": "\uf208",
        "content-copy": "\uf18f",
        "folder": "\uf24b",
        "open-in-new": "\uf3cc",
        "dots-horizontal": "\uf1d8",
        "dots-vertical": "\uf1d9",
        "view-grid": "\uf570",
        "volume-high": "\uf57e",
        "volume-off": "\uf581",
        "headset": "\uf2ce",
        "circle": "\uf12f",
        "lan-disconnect": "\uf319",
        "wifi-off": "\uf5aa",
        // The history, contacts and busy-lamp lists.
        "arrow-bottom-left": "\uf042",
        "arrow-top-right": "\uf05c",
        "pulse": "\uf430",
        "clock": "\uf150",
        "help-circle-outline": "\uf625",
        "arrow-down-bold-circle-outline": "\uf048",
        "block-helper": "\uf0ad",
        "headphones": "\uf2cb",
        "microphone-variant": "\uf370",
        "account-multiple-plus": "\uf010",
        "information-outline": "\uf2fd",
        "play-circle-outline": "\uf40d",
        "minus": "\uf374",
        "account-outline": "\uf013",
        // The pop-up's names
        "hangup": "\uf3f5",
        "mic": "\uf36c",
        "mic-off": "\uf36d",
        "transfer": "\uf4e1",
        "stop": "\uf666",
        "volume": "\uf62e",
        "speaker": "\uf57e",
        "chevron-up": "\uf143",
        "copy": "\uf18f",
        "copied": "\uf5e0",
        "blind": "\uf057",
        "attended": "\uf3f4",
        "cancel": "\uf15a",
        "redirect": "\uf0fb",
        "ear": "\uf2cb",
        "whisper": "\uf369",
        "barge": "\uf0e6",
        "pickup": "\uf3f7",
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
        // The provisioning page's notices and list.
        "desktopcomputer": "\uf379",
        "minus.circle.fill": "\uf376",
        "pause.circle.fill": "\uf3e5",
        "circle.dotted": "\uf130",
        "xmark": "\uf156",
        "key.fill": "\uf306",
        "link": "\uf337",
        "doc.fill": "\uf219",
        "doc.on.doc": "\uf18f",
        "folder.fill": "\uf24b",
        "folder-open": "\uf256",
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
        "person.2.circle": "\uf00f",
        // The missed-calls board's names
        "hourglass": "\uf51f",
        "wifi.slash": "\uf5aa",
        "person.crop.circle": "\uf009",
        "arrow.uturn.backward": "\uf54c",
        "arrow.uturn.backward.circle": "\uf54c",
        "hand.raised.fill": "\uf245",
        "questionmark.circle": "\uf625",
        "clock.arrow.circlepath": "\uf2da",
        "person.fill.checkmark": "\uf00c",
        "xmark": "\uf156",
        "repeat": "\uf456",
        "info.circle": "\uf2fd",
        "building.2": "\uf1d7",
        // The tray menu's symbol names
        "phone.circle.fill": "\uf3f6",
        "phone.arrow.up.right": "\uf3fb",
        "mic.fill": "\uf36c",
        "mic.slash.fill": "\uf36d",
        "rectangle.on.rectangle": "\uf5b2",
        "gear": "\uf493",
        // The settings window's names
        "key": "\uf306",
        "source-branch": "\uf62c",
        "book-open-variant": "\uf0be",
        "server": "\uf48b",
        "link-variant": "\uf339",
        "message-outline": "\uf365",
        "power": "\uf425",
        "flask": "\uf093",
        "export": "\uf207",
        "check-circle": "\uf5e0",
        "file-document": "\uf219",
        "zip-box": "\uf5c4",
        "pound": "\uf423",
        "application": "\uf137",
        "lan": "\uf317",
        "wand.and.stars": "\uf068",
        "arrow.clockwise": "\uf450",
        "lock": "\uf33e",
        "whatsapp": "\uf5a3",
        "send": "\uf48a",
        "check-circle": "\uf5e0",
        "chevron-left": "\uf141",
        // The PBX and Integrations pages.
        "network": "\uf317",
        "antenna.radiowaves.left.and.right": "\uf002",
        "info.circle": "\uf2fd",
        "link.badge.plus": "\uf339"
    })

    // The glyph of a named icon, or "" for a name the map does not know.
    function icon(name) {
        const glyph = icons[name]
        return glyph === undefined ? "" : glyph
    }

    // A colour's brightness moved by delta (-1...1) on every channel, alpha kept: the
    // prominent button's pressed (-0.13) and hovered (+0.07) tints.
    function brightness(c, delta) {
        const clamp = v => Math.max(0, Math.min(1, v))
        return Qt.rgba(clamp(c.r + delta), clamp(c.g + delta), clamp(c.b + delta), c.a)
    }
}
