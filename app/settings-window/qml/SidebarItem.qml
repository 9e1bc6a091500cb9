import QtQuick
import QtQuick.Layouts
import Talvane.UI

// One sidebar entry: icon and title, the whole padded row clickable, accent when selected.
// An entry whose page is not built yet is shown dimmed and cannot be chosen.
PlainButton {
    id: entry
    property string title
    property string symbol
    property bool selected: false
    property bool built: true

    objectName: "sidebar-" + title
    enabled: built
    Layout.fillWidth: true
    text: title
    hoverFill: Theme.hoverFill
    cornerRadius: 6
    opacity: built ? 1.0 : 0.45
    // The chosen entry's accent over its own fill, at 4.5:1.
    readonly property color selectedFill: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)
    readonly property color selectedInk: Theme.readableOn(Theme.accent, Theme.over(selectedFill, Theme.alternateBase))

    contentItem: RowLayout {
        spacing: 8
        SettingsIcon {
            name: entry.symbol
            size: 13
            Layout.preferredWidth: 18
            color: entry.selected ? entry.selectedInk : Theme.text
        }
        Text {
            text: entry.title
            textFormat: Text.PlainText
            font.pixelSize: 12
            elide: Text.ElideRight
            color: entry.selected ? entry.selectedInk : Theme.text
            Layout.fillWidth: true
        }
    }
    leftPadding: 10
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5

    background: Rectangle {
        radius: 6
        color: entry.selected ? entry.selectedFill
                              : entry.hovered ? Theme.hoverFill : "transparent"
    }
}
