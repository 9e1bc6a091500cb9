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
            Item {
                width: parent.width
                height: Math.max(names.implicitHeight, buttons.implicitHeight)
                PopupIcon {
                    id: wave
                    anchors.verticalCenter: parent.verticalCenter
                    name: "waveform"
                    size: 13
                    color: row.modelData.exists ? Theme.red : Theme.secondaryText
                }
                Column {
                    id: names
                    anchors.left: wave.right
                    anchors.leftMargin: 8
                    anchors.right: buttons.left
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 1
                    Text {
                        objectName: "recordingName"
                        width: parent.width
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pixelSize: Theme.fontCaption
                        color: Theme.text
                    }
                    Text {
                        objectName: "recordingFolder"
                        width: parent.width
                        text: row.modelData.folder
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pixelSize: Theme.fontCaption - 1
                        color: Theme.captionText
                    }
                    PlainToolTip { visible: namesHover.hovered; delay: 600; text: row.modelData.path }
                    HoverHandler { id: namesHover }
                }
                Row {
                    id: buttons
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    FilledButton {
                        objectName: "playButton"
                        visible: row.modelData.exists
                        text: row.modelData.playing ? "Pause" : "Play"
                        iconName: row.modelData.playing ? "pause" : "play"
                        fill: Theme.controlFill
                        foreground: Theme.text
                        fontSize: Theme.fontCaption
                        onClicked: root.model.toggle(row.modelData.url)
                    }
                    FilledButton {
                        objectName: "revealButton"
                        visible: row.modelData.exists
                        text: "Show in Folder"
                        fill: Theme.controlFill
                        foreground: Theme.text
                        fontSize: Theme.fontCaption
                        onClicked: root.model.reveal(row.modelData.url)
                    }
                    FilledButton {
                        objectName: "openFolderButton"
                        visible: !row.modelData.exists
                        text: "Open Folder"
                        fill: Theme.controlFill
                        foreground: Theme.text
                        fontSize: Theme.fontCaption
                        onClicked: root.model.openFolder(row.modelData.url)
                    }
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
