import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// The frame the three banners share: a symbol, a text of at most `maxLines` lines, a
// spacer and one control, white on a coloured strip from edge to edge.
Rectangle {
    id: banner
    property string iconName
    property string message
    property int maxLines: 2
    property color tint: Theme.orange
    property bool gradientFill: false
    property real sidePadding: 16
    // A click on the strip outside its control (only when `clickable`), and its tooltip.
    property bool clickable: false
    property string stripTooltip
    signal stripClicked()
    default property alias control: controlSlot.data

    // The strip under the white text: the tint as dark as white needs to read on it at 4.5:1,
    // its gradient going darker still, never lighter.
    readonly property color fillColour: Theme.fillUnder(tint, Theme.onTint)

    implicitHeight: row.implicitHeight + 16
    color: fillColour
    gradient: gradientFill ? fill : null

    Gradient {
        id: fill
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: banner.fillColour }
        GradientStop { position: 1; color: Theme.brightness(banner.fillColour, -0.06) }
    }

    MouseArea {
        id: strip
        objectName: "bannerStrip"
        anchors.fill: parent
        enabled: banner.clickable || banner.stripTooltip.length > 0
        hoverEnabled: true
        cursorShape: banner.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (banner.clickable) banner.stripClicked()
        PlainToolTip {
            visible: strip.containsMouse && banner.stripTooltip.length > 0
            delay: 600
            text: banner.stripTooltip
        }
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: banner.sidePadding
        anchors.rightMargin: banner.sidePadding
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        IconLabel {
            name: banner.iconName
            size: 14
            color: "white"
        }
        Text {
            objectName: "bannerText"
            Layout.fillWidth: true
            text: banner.message
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 12
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            maximumLineCount: banner.maxLines > 0 ? banner.maxLines : 1000
            elide: Text.ElideRight
        }
        Item {
            id: controlSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
