import QtQuick
import Talvane.UI

// The board's colour names ("accent", "green", "orange", "red", "gray", "purple", "secondary")
// as theme colours.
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
}
