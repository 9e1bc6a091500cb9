import QtQuick
import QtQuick.Templates as T

// A button whose label carries its own coloured background (`fill`); the style lays a
// veil over it: black 0.2 while pressed, else white 0.16 under the pointer. A press wins
// over the hover look.
T.AbstractButton {
    id: control

    property color fill: Theme.accent
    property real cornerRadius: 8
    property string iconName
    property color foreground: "white"
    property real fontSize: Theme.fontBody
    property real iconSize: Theme.iconSize
    property bool bold: false
    readonly property bool isHovering: hovered
    readonly property color veilColor: down ? Qt.rgba(0, 0, 0, 0.2)
                                            : hovered ? Qt.rgba(1, 1, 1, 0.16) : "transparent"

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    padding: Theme.spacing
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.name: text

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        ButtonLabel {
            id: label
            anchors.centerIn: parent
            iconName: control.iconName
            text: control.text
            color: control.foreground
            fontSize: control.fontSize
            iconSize: control.iconSize
            bold: control.bold
        }
    }

    background: Rectangle {
        radius: control.cornerRadius
        color: control.fill
    }

    // Over the label, clipped to the same rounded shape.
    Rectangle {
        objectName: "veil"
        anchors.fill: parent
        z: 2
        radius: control.cornerRadius
        color: control.veilColor
        Behavior on color { ColorAnimation { duration: Theme.hoverDuration; easing.type: Easing.OutCubic } }
    }

    scale: down ? 0.95 : (hovered ? 1.02 : 1.0)
    Behavior on scale { NumberAnimation { duration: Theme.pressDuration; easing.type: Easing.OutCubic } }
}
