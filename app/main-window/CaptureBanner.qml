import QtQuick
import QtQuick.Controls
import Talvane.UI

// Shown while the logging level captures call traffic: "Turn off" goes back to Detailed; a
// click anywhere else on the strip opens the settings.
Banner {
    id: capture
    signal turnOff()
    signal openSettings()

    objectName: "captureBanner"
    iconName: "alert"
    message: "Call traffic capture is on — it uses a lot of disk space."
    tint: Theme.orange
    sidePadding: 12

    clickable: true
    stripTooltip: "Capture records every call in full detail. Leave it on only while you are reproducing a problem, then set the logging level back to Minimal."
    onStripClicked: capture.openSettings()

    PlainButton {
        objectName: "turnOffButton"
        text: "Turn off"
        foreground: "white"
        fontSize: 11
        leftPadding: 8
        rightPadding: 8
        topPadding: 3
        bottomPadding: 3
        // Darker than the strip, so the white label keeps its contrast.
        hoverFill: Qt.rgba(0, 0, 0, 0.3)
        cornerRadius: 4
        background: Rectangle { radius: 4; color: Qt.rgba(0, 0, 0, 0.2) }
        onClicked: capture.turnOff()
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: "Set the logging level back to Minimal"
    }
}
