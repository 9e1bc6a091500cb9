import QtQuick
import QtQuick.Templates as T

// The main action of a page or dialog: padded, tinted, white text. The tint darkens by
// 0.13 while pressed and brightens by 0.07 under the pointer; a press wins.
T.AbstractButton {
    id: control

    // A tint white reads on, also brightened (Theme.fillUnderHover).
    property color tint: Theme.prominentFill
    property real cornerRadius: Theme.prominentRadius
    property string iconName
    property color foreground: "white"
    property real fontSize: Theme.fontBody
    property real iconSize: Theme.iconSize
    readonly property bool isHovering: hovered
    readonly property color shownTint: down ? Theme.brightness(tint, -0.13)
                                            : hovered ? Theme.brightness(tint, 0.07) : tint

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    leftPadding: 14
    rightPadding: 14
    topPadding: 6
    bottomPadding: 6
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
            bold: true
        }
    }

    background: Rectangle {
        radius: control.cornerRadius
        color: control.shownTint
        Behavior on color { ColorAnimation { duration: Theme.hoverDuration; easing.type: Easing.OutCubic } }
    }

    scale: down ? 0.96 : 1.0
    Behavior on scale { NumberAnimation { duration: Theme.pressDuration; easing.type: Easing.OutCubic } }
}
