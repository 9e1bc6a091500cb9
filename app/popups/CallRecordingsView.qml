import QtQuick
import QtQuick.Controls
import Talvane.UI

// The recordings block of a pop-up: one row per file, the slider and times under the row of
// the file the player has loaded. Takes no space without recordings or an error.
Column {
    id: root
    required property var model

    visible: root.model.shown
    height: visible ? implicitHeight : 0
    spacing: 6
    topPadding: 6
    bottomPadding: 6
    leftPadding: 16
    rightPadding: 16

    Row {
        objectName: "recordingError"
        visible: root.model.error.length > 0
        spacing: 4
        PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: Theme.fontCaption; color: Theme.redText }
        Text {
            width: root.width - 50
            text: root.model.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: Theme.fontCaption
            color: Theme.redText
        }
    }

    Repeater {
        model: root.model.rows
        Column {
            id: row
            required property var modelData
            objectName: "recordingRow"
            property bool exists: modelData.exists
            width: root.width - root.leftPadding - root.rightPadding
            spacing: 4
            // The file's name and folder take the row's whole width, each on as many lines
            // as it needs; the buttons stand on a line of their own below, of one height.
            Item {
                width: parent.width
                height: names.implicitHeight
                PopupIcon {
                    id: wave
                    y: 1
                    name: "waveform"
                    size: 13
                    color: row.modelData.exists ? Theme.red : Theme.secondaryText
                }
                Column {
                    id: names
                    anchors.left: wave.right
                    anchors.leftMargin: 8
                    anchors.right: parent.right
                    spacing: 1
                    Text {
                        objectName: "recordingName"
                        width: parent.width
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        font.pixelSize: Theme.fontCaption
                        color: Theme.text
                    }
                    Text {
                        objectName: "recordingFolder"
                        width: parent.width
                        text: row.modelData.folder
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        font.pixelSize: Theme.fontCaption - 1
                        color: Theme.captionText
                    }
                    PlainToolTip { visible: namesHover.hovered; delay: 600; text: row.modelData.path }
                    HoverHandler { id: namesHover }
                }
            }
            Row {
                id: buttons
                objectName: "recordingButtons"
                x: wave.width + 8
                spacing: 6
                // Play carries an icon, Show in Folder none: both take the taller one's height.
                readonly property real buttonHeight: Math.max(play.implicitHeight, reveal.implicitHeight, openFolder.implicitHeight)
                FilledButton {
                    id: play
                    objectName: "playButton"
                    visible: row.modelData.exists
                    height: buttons.buttonHeight
                    text: row.modelData.playing ? "Pause" : "Play"
                    iconName: row.modelData.playing ? "pause" : "play"
                    iconSize: Theme.fontCaption + 2
                    fill: Theme.controlFill
                    foreground: Theme.text
                    fontSize: Theme.fontCaption
                    onClicked: root.model.toggle(row.modelData.url)
                }
                FilledButton {
                    id: reveal
                    objectName: "revealButton"
                    visible: row.modelData.exists
                    height: buttons.buttonHeight
                    text: "Show in Folder"
                    fill: Theme.controlFill
                    foreground: Theme.text
                    fontSize: Theme.fontCaption
                    onClicked: root.model.reveal(row.modelData.url)
                }
                FilledButton {
                    id: openFolder
                    objectName: "openFolderButton"
                    visible: !row.modelData.exists
                    height: buttons.buttonHeight
                    text: "Open Folder"
                    fill: Theme.controlFill
                    foreground: Theme.text
                    fontSize: Theme.fontCaption
                    onClicked: root.model.openFolder(row.modelData.url)
                }
            }
            Row {
                objectName: "positionRow"
                visible: row.modelData.exists && row.modelData.current
                spacing: 8
                Slider {
                    id: slider
                    objectName: "positionSlider"
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.width - times.implicitWidth - 8
                    height: 16
                    padding: 0
                    from: 0
                    to: root.model.sliderMax
                    value: root.model.sliderValue
                    onPressedChanged: root.model.editingChanged(pressed)
                    onMoved: root.model.sliderMoved(value)
                    background: Rectangle {
                        x: slider.leftPadding
                        y: slider.topPadding + slider.availableHeight / 2 - height / 2
                        width: slider.availableWidth
                        height: 3
                        radius: 1.5
                        color: Theme.separator
                        Rectangle { width: slider.visualPosition * parent.width; height: parent.height; radius: 1.5; color: Theme.red }
                    }
                    handle: Rectangle {
                        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                        y: slider.topPadding + slider.availableHeight / 2 - height / 2
                        width: 12
                        height: 12
                        radius: 6
                        color: slider.pressed ? Theme.controlFill : Theme.base
                        border.color: Theme.separator
                    }
                }
                Text {
                    id: times
                    objectName: "positionText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.model.timeText
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: Theme.fontCaption - 1
                    color: Theme.captionText
                }
            }
            Text {
                visible: row.modelData.current && root.model.playerError.length > 0
                width: row.width
                wrapMode: Text.Wrap
                text: root.model.playerError
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption - 1
                color: Theme.redText
            }
        }
    }
}
