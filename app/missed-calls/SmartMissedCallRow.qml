import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI
import Talvane.MissedCalls
import Talvane.MainWindow

// One missed caller: state symbol, caller, DID and route, the information column and the
// hand-back slot. A click opens the details, a double click claims and calls back.
Rectangle {
    id: row
    property QtObject entry
    property QtObject board
    property bool offline: false
    property var widths: []
    readonly property alias model: rowModel

    objectName: entry ? "missedRow_" + entry.entryId : "missedRow"
    implicitHeight: content.implicitHeight + 10
    radius: 6
    color: rowModel.background === "highlight" ? Qt.rgba(Theme.yellow.r, Theme.yellow.g, Theme.yellow.b, 0.18)
         : rowModel.background === "mine" ? Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.1)
         : hover.hovered ? Theme.grayTint(0.1) : "transparent"
    opacity: rowModel.dimmed ? 0.5 : 1
    // What the row's tinted texts are drawn on: its fill over the window.
    readonly property color shownBehind: Theme.over(color, Theme.window)

    MissedRowModel { id: rowModel; entry: row.entry; board: row.board; offline: row.offline }
    SmcTint { id: tint }
    onEntryChanged: rowModel.lookUpName()
    Component.onCompleted: rowModel.lookUpName()

    HoverHandler { id: hover }
    PlainToolTip { visible: hover.hovered && !menu.visible; delay: 600; text: rowModel.tooltip }

    // A single click opens the details only once no second click followed: the sheet would
    // otherwise cover the row before a double click could reach it.
    Timer {
        id: singleClick
        interval: Qt.styleHints.mouseDoubleClickInterval
        onTriggered: rowModel.openDetail()
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton) {
                menu.items = rowModel.contextMenu()
                menu.showAt(mapToItem(null, mouse.x, mouse.y))
            } else {
                singleClick.restart()
            }
        }
        onDoubleClicked: (mouse) => {
            if (mouse.button !== Qt.LeftButton) return
            singleClick.stop()
            rowModel.doubleClick()
        }
    }

    RowLayout {
        id: content
        x: 8
        y: 5
        width: parent.width - 16
        spacing: 0

        IconLabel {
            objectName: "stateIcon"
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignLeft
            name: rowModel.icon
            size: 12
            color: tint.of(rowModel.stateColor)
        }
        Column {
            Layout.preferredWidth: row.widths.length > 0 ? row.widths[0] : 0
            spacing: 1
            clip: true
            Text {
                objectName: "callerTitle"
                width: parent.width
                text: rowModel.callerTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                font.weight: Font.Medium
                font.family: rowModel.hasCallerName ? Qt.application.font.family : "monospace"
                color: Theme.text
            }
            Text {
                objectName: "callerSubtitle"
                width: parent.width
                visible: text.length > 0
                text: rowModel.callerSubtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 10
                font.family: rowModel.hasCallerName ? "monospace" : Qt.application.font.family
                color: rowModel.hasCallerName ? Theme.secondaryText : Theme.orangeText
            }
        }
        Item { Layout.preferredWidth: 8; Layout.preferredHeight: 1 }
        Column {
            Layout.preferredWidth: row.widths.length > 1 ? row.widths[1] : 0
            spacing: 1
            clip: true
            Text {
                objectName: "didTitle"
                width: parent.width
                text: rowModel.didTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                font.weight: rowModel.didTitle === "—" ? Font.Normal : Font.Medium
                font.family: rowModel.didTitleMono ? "monospace" : Qt.application.font.family
                color: rowModel.didTitle === "—" ? Theme.secondaryText : Theme.text
            }
            Text {
                width: parent.width
                visible: text.length > 0
                text: rowModel.didSubtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 10
                font.family: "monospace"
                color: Theme.secondaryText
            }
        }
        Item { Layout.preferredWidth: 8; Layout.preferredHeight: 1 }
        Column {
            Layout.preferredWidth: row.widths.length > 2 ? row.widths[2] : 0
            spacing: 1
            clip: true
            Row {
                anchors.right: parent.right
                spacing: 4
                Text {
                    visible: row.entry && row.entry.lastQueue.length > 0
                    text: row.entry ? row.entry.lastQueue : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.secondaryText
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "stateBadge"
                    visible: rowModel.badge.length > 0
                    text: rowModel.badge
                    font.pixelSize: 9
                    font.weight: Font.DemiBold
                    color: tint.textOf(rowModel.stateColor, row.shownBehind)
                }
            }
            Row {
                anchors.right: parent.right
                Repeater {
                    model: rowModel.infoParts
                    Row {
                        required property var modelData
                        required property int index
                        Text { visible: index > 0; text: " · "; font.pixelSize: 9; color: Theme.captionText }
                        // A 9-pixel stroke never reaches its colour: the quiet parts are in the
                        // captions' grey and a tinted one in semibold (the count and the time read
                        // at 4.4:1 otherwise).
                        Text {
                            readonly property bool quiet: modelData.color === "secondary"
                            text: modelData.text
                            textFormat: Text.PlainText
                            font.pixelSize: 9
                            font.weight: quiet ? Font.Normal : Font.DemiBold
                            color: quiet ? Theme.captionText : tint.textOf(modelData.color, row.shownBehind)
                        }
                    }
                }
            }
        }
        Item {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            PlainButton {
                objectName: "handBack"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: rowModel.showHandBack
                enabled: rowModel.handBackEnabled
                iconName: "arrow.uturn.backward.circle"
                iconSize: 12
                foreground: Theme.secondaryText
                implicitWidth: 20
                implicitHeight: 20
                onClicked: rowModel.release()
                PlainToolTip {
                    visible: parent.hovered
                    text: "Hand this caller back. The server does not reopen it straight away: it goes to “waiting for the PBX to confirm” for a few minutes, then becomes available to everyone again."
                }
            }
        }
    }

    ModelMenu {
        id: menu
        onChosen: action => rowModel.trigger(action)
    }
}
