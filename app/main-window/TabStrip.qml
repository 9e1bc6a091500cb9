import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// The five tabs over the upper pane; the Missed tab carries today's / still-open counts.
Rectangle {
    id: strip
    required property var viewModel

    objectName: "tabStrip"
    implicitHeight: tabs.implicitHeight + 4
    radius: 7
    color: Theme.grayTint(0.12)

    RowLayout {
        id: tabs
        anchors.fill: parent
        anchors.margins: 2
        spacing: 2

        Repeater {
            model: strip.viewModel.tabTitles
            PlainButton {
                id: tab
                required property int index
                required property string modelData
                readonly property bool selected: strip.viewModel.selectedTab === index
                readonly property bool isMissed: index === 4

                objectName: "tab_" + modelData
                Layout.fillWidth: !isMissed
                Layout.preferredWidth: isMissed ? implicitWidth : 10
                leftPadding: 5
                rightPadding: 5
                topPadding: 4
                bottomPadding: 4
                Accessible.name: modelData
                onClicked: strip.viewModel.selectedTab = index

                background: Rectangle {
                    radius: 5
                    color: tab.selected ? Theme.base : (tab.hovered ? Theme.hoverFill : "transparent")
                }
                contentItem: Item {
                    implicitWidth: tabLabel.implicitWidth
                    implicitHeight: tabLabel.implicitHeight
                    Row {
                        id: tabLabel
                        anchors.centerIn: parent
                        spacing: 4
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: tab.modelData
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: tab.selected ? Font.DemiBold : Font.Normal
                            color: tab.selected ? Theme.text : Theme.secondaryText
                        }
                        Row {
                            objectName: tab.isMissed ? "missedBadge" : ""
                            anchors.verticalCenter: parent.verticalCenter
                            visible: tab.isMissed && strip.viewModel.missedBadgeVisible
                            readonly property string plainText: strip.viewModel.missedToday + "/" + strip.viewModel.missedStillOpen
                            Text {
                                text: strip.viewModel.missedToday
                                textFormat: Text.PlainText
                                font.pixelSize: 10; font.weight: Font.DemiBold
                                color: Theme.orangeText
                            }
                            Text {
                                text: "/"
                                textFormat: Text.PlainText
                                font.pixelSize: 10; font.weight: Font.DemiBold
                                color: Theme.secondaryText
                            }
                            Text {
                                text: strip.viewModel.missedStillOpen
                                textFormat: Text.PlainText
                                font.pixelSize: 10; font.weight: Font.DemiBold
                                color: Theme.redText
                            }
                            ToolTip.visible: badgeHover.hovered
                            ToolTip.text: "Missed today / still open"
                            HoverHandler { id: badgeHover }
                        }
                    }
                }
            }
        }
    }
}
