import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The lower pane: "Extension Monitoring (BLF)" with a refresh button, then the keys or an
// empty state. Appearing starts the shared 30 s refresh (one timer whatever the windows).
Rectangle {
    id: section
    required property var viewModel

    objectName: "blfSection"
    color: Theme.grayTint(0.03)
    clip: true
    // The least height that shows the header and what is under it whole (the empty state, the
    // note that the filter hides every key, or a row of keys, which scroll): the main window
    // keeps the pane at least this tall.
    implicitHeight: 8 + header.implicitHeight + 12
                    + (!viewModel.hasBLFEntries ? emptyState.textsHeight + 16
                                                : allHidden ? hiddenColumn.implicitHeight + 16 : 56)

    Component.onCompleted: viewModel.startBLFRefreshTimer()

    // Keys exist but the online-only filter leaves none to show: said, not a blank pane.
    readonly property bool allHidden: viewModel.hasBLFEntries && viewModel.blfGrid.keys.length === 0

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            implicitHeight: header.implicitHeight + 12
            color: Theme.window
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 6
                IconLabel { name: "view-grid"; size: 12; color: Theme.blue }
                Text {
                    Layout.fillWidth: true
                    text: "Extension Monitoring (BLF)"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.secondaryText
                    elide: Text.ElideRight
                }
                PlainButton {
                    objectName: "blfRefreshButton"
                    iconName: "refresh"
                    iconSize: 13
                    foreground: Theme.secondaryText
                    padding: 3
                    Accessible.name: "Refresh BLF status"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Refresh BLF status"
                    onClicked: section.viewModel.refreshBLF()
                }
            }
        }

        ScrollView {
            objectName: "blfKeys"
            visible: section.viewModel.hasBLFEntries && !section.allHidden
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            Layout.topMargin: 6
            BLFCompactGrid {
                width: section.width - 32
                gridModel: section.viewModel.blfGrid
            }
        }

        Item {
            objectName: "blfAllHidden"
            visible: section.allHidden
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                id: hiddenColumn
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 4
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "No monitored extension is online"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "blfAllHiddenHint"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Only online extensions are shown (Settings → BLF)"
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.captionText
                    wrapMode: Text.Wrap
                }
            }
        }

        Item {
            id: emptyState
            objectName: "blfEmptyState"
            // The two lines of text; the symbol above them shows only where there is room.
            readonly property real textsHeight: noneText.implicitHeight + 12 + emptyHint.implicitHeight
            visible: !section.viewModel.hasBLFEntries
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                id: emptyColumn
                anchors.centerIn: parent
                spacing: 12
                IconLabel {
                    objectName: "blfEmptySymbol"
                    visible: emptyState.height >= emptyState.textsHeight + 12 + 36 + 16
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "view-grid"
                    size: 36
                    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.5)
                }
                Text {
                    id: noneText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No extensions monitored"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
                Text {
                    id: emptyHint
                    objectName: "blfEmptyHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Add extensions from Settings"
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
                }
            }
        }
    }
}
