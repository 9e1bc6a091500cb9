import QtQuick
import Talvane.UI

// The board's colour names ("accent", "green", "orange", "red", "gray", "purple", "secondary")
// as theme colours: the tint itself (symbols, tile washes), its text form and the fill white
// reads on.
QtObject {
    function of(name) {
        switch (name) {
        case "accent": return Theme.accent
        case "green": return Theme.green
        case "orange": return Theme.orange
        case "red": return Theme.red
        case "gray": return Theme.gray
        case "purple": return Theme.purple
        default: return Theme.secondaryText
        }
    }
    // Text in the named tint on `background` (the window when none is given).
    function textOf(name, background) {
        if (name === "secondary" || (name !== "accent" && name !== "green" && name !== "orange" && name !== "red"
                                     && name !== "gray" && name !== "purple"))
            return Theme.secondaryText
        return Theme.readableOn(of(name), background === undefined ? Theme.window : background)
    }
    // A fill in the named tint that white text reads on.
    function fillOf(name) { return Theme.fillUnder(of(name), Theme.onTint) }
}
