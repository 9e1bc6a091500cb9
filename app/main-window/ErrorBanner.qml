import QtQuick
import Talvane.UI

// The current call-control error, at most two lines; the cross dismisses it (the view-model
// also hides it after 6 s).
Banner {
    id: error
    signal dismiss()

    objectName: "errorBanner"
    iconName: "alert"
    tint: Theme.red
    gradientFill: true

    PlainButton {
        objectName: "dismissErrorButton"
        iconName: "close"
        iconSize: 13
        foreground: "white"
        padding: 4
        Accessible.name: "Dismiss"
        onClicked: error.dismiss()
    }
}
