import QtQuick
import Talvane.UI

// Files the application could not read were moved aside instead of being overwritten: the
// banner names them (their folder shortened; the whole paths under the pointer) until dismissed.
Banner {
    id: kept
    signal dismiss()

    objectName: "keptAsideBanner"
    iconName: "alert"
    tint: Theme.orange
    // Room for what each file lost, in a narrow window.
    maxLines: 14

    PlainButton {
        objectName: "dismissKeptAsideButton"
        iconName: "close"
        iconSize: 13
        foreground: "white"
        padding: 4
        Accessible.name: "Dismiss"
        onClicked: kept.dismiss()
    }
}
