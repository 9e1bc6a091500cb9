import QtQuick
import Talvane.UI

// A newer version is available: "Update now" opens the update dialog.
Banner {
    id: update
    property string version
    signal updateNow()

    objectName: "updateBanner"
    iconName: "download"
    message: "Version " + version + " available"
    maxLines: 0
    tint: Theme.blue
    gradientFill: true

    PlainButton {
        objectName: "updateNowButton"
        text: "Update now"
        foreground: Theme.blueFill
        fontSize: 11
        leftPadding: 10
        rightPadding: 10
        topPadding: 4
        bottomPadding: 4
        background: Rectangle { radius: 6; color: "white" }
        onClicked: update.updateNow()
    }
}
