import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// One past call: direction, name, number, talk time or outcome, and date in the table's
// column widths; copy, call and message under the pointer; double click calls back.
Rectangle {
    id: row
    required property var listModel
    required property int index
    required property string name
    required property bool nameIsPlaceholder
    required property string number
    required property bool incoming
    required property bool hasTalkTime
    required property string durationText
    required property string durationColour
    required property string durationTooltip
    required property bool recorded
    required property string when
    property var widths: []
    property bool showCopied: false

    signal menuRequested(int index, point at)

    implicitHeight: 30
    color: hover.hovered ? Theme.grayTint(0.08) : "transparent"

    HoverHandler { id: hover }
    Timer { id: copiedTimer; interval: 1500; onTriggered: row.showCopied = false }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton) row.menuRequested(row.index, mapToItem(null, mouse.x, mouse.y))
            else clickTimer.restart()
        }
        onDoubleClicked: mouse => {
            clickTimer.stop()
            if (mouse.button === Qt.LeftButton) row.listModel.callBack(row.index, true)
        }
    }
    // A click that does not become a double click opens the details.
    Timer { id: clickTimer; interval: 250; onTriggered: row.listModel.openDetails(row.index) }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 0
        IconLabel {
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignLeft
            name: row.incoming ? "arrow-bottom-left" : "arrow-top-right"
            size: 12
            color: row.incoming ? Theme.blue : Theme.green
        }
        Text {
            objectName: "historyName"
            Layout.preferredWidth: row.widths.length > 0 ? row.widths[0] : 0
            text: row.name
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.Medium
            color: row.nameIsPlaceholder ? Theme.secondaryText : Theme.text
            elide: Text.ElideRight
            maximumLineCount: 1
            // A name or address cut at the column's end is read whole under the pointer.
            PlainToolTip {
                objectName: "historyNameToolTip"
                visible: parent.truncated && nameHover.hovered
                delay: 600
                text: row.name
            }
            HoverHandler { id: nameHover }
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        Text {
            objectName: "historyNumber"
            Layout.preferredWidth: row.widths.length > 1 ? row.widths[1] : 0
            text: row.number
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.family: "monospace"
            color: Theme.secondaryText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            // A number cut in the middle is read whole under the pointer.
            PlainToolTip {
                objectName: "historyNumberToolTip"
                visible: parent.truncated && numberHover.hovered
                delay: 600
                text: row.number
            }
            HoverHandler { id: numberHover }
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        RowLayout {
            Layout.preferredWidth: row.widths.length > 2 ? row.widths[2] : 0
            spacing: 3
            IconLabel {
                objectName: "recordedMark"
                visible: row.recorded
                name: "pulse"
                size: 10
                color: Theme.red
                ToolTip.visible: recordedHover.hovered
                ToolTip.text: "Recorded"
                HoverHandler { id: recordedHover }
            }
            Text {
                objectName: "historyDuration"
                // Within its column, right-aligned: a long outcome is cut short, never drawn
                // over the When column.
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                maximumLineCount: 1
                text: row.durationText
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.family: row.hasTalkTime ? "monospace" : Qt.application.font.family
                color: row.durationColour === "red" ? Theme.redText : row.durationColour === "orange" ? Theme.orangeText : Theme.secondaryText
                PlainToolTip {
                    objectName: "durationToolTip"
                    visible: row.durationTooltip.length > 0 && durationHover.hovered
                    text: row.durationTooltip
                }
                HoverHandler { id: durationHover }
            }
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        Text {
            objectName: "historyWhen"
            Layout.preferredWidth: row.widths.length > 3 ? row.widths[3] : 0
            text: row.when
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignRight
            maximumLineCount: 1
        }
        // The row's buttons are made while the pointer is over it, so a long list holds one
        // set of them rather than three per row.
        Loader {
            Layout.preferredWidth: 64
            Layout.fillHeight: true
            active: hover.hovered
            sourceComponent: RowLayout {
                spacing: 2
                Item { Layout.fillWidth: true }
                PlainButton {
                    objectName: "historyRowAction"
                    implicitWidth: 18
                    iconName: row.showCopied ? "check" : "content-copy"
                    iconSize: 10
                    foreground: row.showCopied ? Theme.green : Theme.secondaryText
                    ToolTip.visible: hovered
                    ToolTip.text: "Copy number"
                    onClicked: { row.listModel.copyNumber(row.index); row.showCopied = true; copiedTimer.restart() }
                }
                PlainButton {
                    objectName: "historyRowAction"
                    implicitWidth: 18
                    iconName: "phone"
                    iconSize: 11
                    foreground: Theme.green
                    onClicked: row.listModel.callBack(row.index, false)
                }
                PlainButton {
                    objectName: "historyRowAction"
                    implicitWidth: 18
                    iconName: "message"
                    iconSize: 11
                    foreground: Theme.blue
                    ToolTip.visible: hovered
                    ToolTip.text: "Send Message"
                    onClicked: row.listModel.message(row.index)
                }
            }
        }
    }
}
