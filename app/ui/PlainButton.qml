import QtQuick
import QtQuick.Templates as T

// The quiet button: no padding of its own, a soft fill under the pointer, and a shrink and
// fade while pressed. A press without the pointer over it (keyboard) shows no fill.
T.AbstractButton {
    id: control

    property color hoverFill: Theme.hoverFill
    property real cornerRadius: Theme.plainRadius
    property string iconName
    property color foreground: Theme.text
    property real fontSize: Theme.fontBody
    property real iconSize: Theme.iconSize
    readonly property bool isHovering: hovered

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    padding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.name: text

    // Centred, so an icon button given a fixed size larger than its glyph keeps the glyph in
    // the middle of its fill; a label wider than the button still starts at the leading edge.
    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        ButtonLabel {
            id: label
            x: Math.max(0, (parent.width - implicitWidth) / 2)
            anchors.verticalCenter: parent.verticalCenter
            iconName: control.iconName
            text: control.text
            color: control.foreground
            fontSize: control.fontSize
            iconSize: control.iconSize
        }
    }

    background: Rectangle {
        radius: control.cornerRadius
        color: control.hovered ? control.hoverFill : "transparent"
        Behavior on color { ColorAnimation { duration: Theme.hoverDuration; easing.type: Easing.OutCubic } }
    }

    scale: down ? 0.96 : 1.0
    opacity: down ? 0.8 : 1.0
    Behavior on scale { NumberAnimation { duration: Theme.pressDuration; easing.type: Easing.OutCubic } }
    Behavior on opacity { NumberAnimation { duration: Theme.pressDuration; easing.type: Easing.OutCubic } }
}
