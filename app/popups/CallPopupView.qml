import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Talvane.UI

// The content of one call pop-up: header, supervision banner, caller block, the control area
// of the call's state, the keypad and the transfer panel. Every decision is the model's;
// every text from outside (names, numbers, errors) is shown as plain text.
Rectangle {
    id: root
    required property var model

    color: Theme.window
    implicitWidth: 420
    implicitHeight: column.implicitHeight
    onImplicitHeightChanged: root.model.reportHeight(implicitHeight)
    Component.onCompleted: root.model.reportHeight(implicitHeight)
    // Call control reads the sound levels only while meters are on screen.
    Binding {
        target: root.model
        property: "metersShown"
        value: inCallControls.item !== null && inCallControls.item.visible && root.Window.window !== null
               && root.Window.window.visible
    }

    Column {
        id: column
        width: 360
        anchors.horizontalCenter: parent.horizontalCenter

        // 1. Header: dragging it moves the window.
        Rectangle {
            id: header
            objectName: "header"
            width: root.width
            anchors.horizontalCenter: parent.horizontalCenter
            height: 38
            color: Qt.rgba(root.model.stateColor.r, root.model.stateColor.g, root.model.stateColor.b, 0.1)
            MouseArea {
                anchors.fill: parent
                onPressed: root.Window.window.startSystemMove()
            }
            Row {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Item {
                    width: 12
                    height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        anchors.fill: parent
                        radius: 6
                        color: root.model.stateColor
                    }
                    Rectangle {
                        id: ring
                        objectName: "pulseRing"
                        anchors.fill: parent
                        radius: 6
                        color: "transparent"
                        border.width: 2
                        border.color: Qt.rgba(root.model.stateColor.r, root.model.stateColor.g, root.model.stateColor.b, 0.5)
                        // Only while it can be seen: a hidden pop-up draws nothing.
                        property bool pulsing: root.model.pulsing && root.Window.window !== null && root.Window.window.visible
                        SequentialAnimation on scale {
                            running: ring.pulsing
                            loops: Animation.Infinite
                            NumberAnimation { from: 1; to: 1.5; duration: 800; easing.type: Easing.InOutQuad }
                            NumberAnimation { from: 1.5; to: 1; duration: 800; easing.type: Easing.InOutQuad }
                        }
                        SequentialAnimation on opacity {
                            running: ring.pulsing
                            loops: Animation.Infinite
                            NumberAnimation { from: 1; to: 0; duration: 800; easing.type: Easing.InOutQuad }
                            NumberAnimation { from: 0; to: 1; duration: 800; easing.type: Easing.InOutQuad }
                        }
                        onPulsingChanged: if (!pulsing) { scale = 1; opacity = 1 }
                    }
                }
                Text {
                    objectName: "direction"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.model.directionText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption + 1
                    font.weight: Font.Medium
                    color: Theme.secondaryText
                }
            }
            Text {
                objectName: "stateText"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: root.model.stateText
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption + 1
                font.weight: Font.DemiBold
                // The state's tint, darkened as far as it must be to read on the tinted header.
                color: Theme.readableOn(root.model.stateColor, Theme.over(header.color, Theme.window))
            }
        }

        // 2. Supervision banner
        Rectangle {
            objectName: "supervisionBanner"
            visible: root.model.supervisionShown
            width: root.width
            anchors.horizontalCenter: parent.horizontalCenter
            height: visible ? bannerRow.implicitHeight + 14 : 0
            color: root.model.supervisionColor
            Row {
                id: bannerRow
                anchors.centerIn: parent
                spacing: 8
                PopupIcon { name: root.model.supervisionIcon; size: 13; color: "white" }
                Text {
                    text: root.model.supervisionLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.bold: true
                    color: "white"
                    wrapMode: Text.Wrap
                    width: Math.min(implicitWidth, root.width - 60)
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }

        // 2b. The call's part in an attended transfer: the held call being handed over, or the
        // consultation placed for it, so each pop-up's End plainly belongs to its own call.
        Rectangle {
            objectName: "transferRoleBanner"
            visible: root.model.transferRole.length > 0
            width: root.width
            anchors.horizontalCenter: parent.horizontalCenter
            height: visible ? roleText.implicitHeight + 12 : 0
            color: Theme.readableOn(Theme.orange, Qt.rgba(1, 1, 1, 1))
            Text {
                id: roleText
                objectName: "transferRole"
                anchors.centerIn: parent
                width: parent.width - 32
                text: root.model.transferRole
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12
                font.bold: true
                color: "white"
            }
        }

        // 3. Caller block
        Column {
            objectName: "callerBlock"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            spacing: 8
            topPadding: 8
            bottomPadding: 8
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 60
                height: 60
                radius: 30
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(root.model.stateColor.r, root.model.stateColor.g, root.model.stateColor.b, 0.3) }
                    GradientStop { position: 1; color: Qt.rgba(root.model.stateColor.r, root.model.stateColor.g, root.model.stateColor.b, 0.1) }
                }
                Text {
                    objectName: "callerInitial"
                    anchors.centerIn: parent
                    text: root.model.initial
                    textFormat: Text.PlainText
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    // The state's tint as text on the circle's darkest wash.
                    color: Theme.readableOn(root.model.stateColor, Theme.over(
                        Qt.rgba(root.model.stateColor.r, root.model.stateColor.g, root.model.stateColor.b, 0.3), Theme.window))
                }
            }
            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width
                spacing: 2
                Text {
                    objectName: "callerName"
                    visible: root.model.showName
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: root.model.displayName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Row {
                    visible: root.model.showNumber
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    TextEdit {
                        objectName: "callerNumber"
                        anchors.verticalCenter: parent.verticalCenter
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        text: root.model.phoneNumber
                        textFormat: TextEdit.PlainText
                        font.family: "monospace"
                        font.pixelSize: root.model.nameIsJustTheNumber ? Theme.fontTitle : Theme.fontBody - 1
                        font.weight: root.model.nameIsJustTheNumber ? Font.DemiBold : Font.Normal
                        color: root.model.nameIsJustTheNumber ? Theme.text : Theme.secondaryText
                    }
                    Text {
                        objectName: "farEndName"
                        visible: root.model.farEndName.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, 140)
                        text: root.model.farEndName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.fontBody - 1
                        color: Theme.secondaryText
                    }
                    PlainButton {
                        objectName: "copyButton"
                        visible: root.model.phoneNumber.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 18
                        implicitHeight: 18
                        ToolTip.visible: hovered; ToolTip.delay: 600
                        ToolTip.text: "Copy number"
                        contentItem: PopupIcon {
                            name: root.model.copiedPhone ? "copied" : "copy"
                            size: 11
                            color: root.model.copiedPhone ? Theme.green : Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
                        }
                        onClicked: root.model.copyNumber()
                    }
                }
                Row {
                    objectName: "redirectRow"
                    visible: root.model.redirectedFrom.length > 0
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    PopupIcon { name: "redirect"; size: 10; color: Theme.orangeText }
                    Text {
                        text: "Redirected from " + root.model.redirectedFrom
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        color: Theme.orangeText
                    }
                }
            }
        }

        // 4. Control area
        Column {
            objectName: "controlArea"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            spacing: 8
            topPadding: 8
            bottomPadding: 8

            Row {
                objectName: "ringingRow"
                visible: root.model.controls === "ringing"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 20
                RoundCallButton { objectName: "rejectButton"; text: "Decline"; symbol: "hangup"; colour: Theme.red; onClicked: root.model.rejectCall() }
                RoundCallButton { objectName: "answerButton"; text: "Answer"; symbol: "phone"; colour: Theme.green; onClicked: root.model.answerCall() }
            }
            RoundCallButton {
                objectName: "hangupButton"
                visible: root.model.controls === "dialing"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Hang Up"
                symbol: "hangup"
                colour: Theme.red
                onClicked: root.model.hangupCall()
            }

            Loader {
                id: inCallControls
                active: root.model.controls === "inCall"
                visible: active
                anchors.horizontalCenter: parent.horizontalCenter
                sourceComponent: Column {
                    objectName: "inCall"
                    spacing: 8
                    Row {
                        objectName: "meters"
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 12
                        LevelMeter { objectName: "inMeter"; model: root.model; level: root.model.speakerLevel; colour: Theme.blue; symbol: "speaker"; label: "in" }
                        LevelMeter { objectName: "outMeter"; model: root.model; level: root.model.micLevel; colour: Theme.green; symbol: "mic"; label: "out" }
                        Row {
                            objectName: "mosBadge"
                            visible: root.model.mosShown
                            spacing: 2
                            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 6; height: 6; radius: 3; color: root.model.mosColor }
                            Text {
                                text: root.model.mosText
                                textFormat: Text.PlainText
                                font.family: "monospace"
                                font.pixelSize: 9
                                color: Theme.captionText
                            }
                        }
                    }
                    PlainButton {
                        objectName: "volumeToggle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        implicitHeight: 18
                        implicitWidth: volumeLabel.implicitWidth + 8
                        ToolTip.visible: hovered; ToolTip.delay: 600
                        ToolTip.text: "Adjust the speaker and microphone volume"
                        contentItem: Row {
                            id: volumeLabel
                            spacing: 4
                            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "volume"; size: 10; color: Theme.secondaryText }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.model.showVolume ? "Hide volume" : "Volume"
                                textFormat: Text.PlainText
                                font.pixelSize: 9
                                color: Theme.captionText
                            }
                            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: root.model.showVolume ? "chevron-up" : "chevron-down"; size: 9; color: Theme.secondaryText }
                        }
                        onClicked: root.model.toggleVolume()
                    }
                    // The parts a pop-up seldom shows are made when shown and go when hidden.
                    Loader {
                        active: root.model.showVolume
                        visible: active
                        anchors.horizontalCenter: parent.horizontalCenter
                        sourceComponent: Column {
                            objectName: "volumePanel"
                            spacing: 6
                            Repeater {
                                model: [{ label: "Speaker", symbol: "speaker", output: true }, { label: "Mic", symbol: "mic", output: false }]
                                Row {
                                    required property var modelData
                                    spacing: 6
                                    PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: modelData.symbol; size: 12; color: modelData.output ? Theme.blue : Theme.green }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 44
                                        text: modelData.label
                                        textFormat: Text.PlainText
                                        font.pixelSize: 10
                                        color: Theme.secondaryText
                                    }
                                    Slider {
                                        objectName: modelData.output ? "speakerSlider" : "micSlider"
                                        width: 220
                                        from: 0
                                        to: 1
                                        value: modelData.output ? root.model.outputVolume : root.model.inputVolume
                                        onMoved: modelData.output ? root.model.setOutputVolume(value) : root.model.setInputVolume(value)
                                    }
                                }
                            }
                        }
                    }
                    Row {
                        objectName: "buttonRow"
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 10
                        InCallButton { objectName: "muteButton"; caption: "Mute"; symbol: active ? "mic-off" : "mic"; active: root.model.isMuted; activeColour: Theme.red; onClicked: root.model.toggleMute() }
                        InCallButton { objectName: "holdButton"; caption: active ? "Resume" : "Hold"; symbol: active ? "play" : "pause"; active: root.model.isHeld; activeColour: Theme.orange; onClicked: root.model.toggleHold() }
                        InCallButton { objectName: "dtmfButton"; caption: "DTMF"; symbol: "dialpad"; active: root.model.showDTMF; activeColour: Theme.blue; onClicked: root.model.toggleDTMF() }
                        InCallButton { objectName: "xferButton"; caption: "Xfer"; symbol: "transfer"; active: false; onClicked: root.model.toggleTransfer() }
                        InCallButton { objectName: "recButton"; caption: active ? "Stop" : "Rec"; symbol: active ? "stop" : "record"; active: root.model.isRecording; activeColour: Theme.red; onClicked: root.model.toggleRecording() }
                        InCallButton {
                            objectName: "endButton"; caption: "End"; symbol: "hangup"; active: true; activeColour: Theme.red
                            PlainToolTip { visible: parent.hovered; delay: 600; text: root.model.endHelp }
                            onClicked: root.model.hangupCall()
                        }
                    }
                }
            }

            Loader {
                active: root.model.controls === "ended"
                visible: active
                anchors.horizontalCenter: parent.horizontalCenter
                sourceComponent: Column {
                    objectName: "endedBar"
                    spacing: 4
                    Text {
                        objectName: "endedDuration"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Duration: " + root.model.durationText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption + 1
                        color: Theme.secondaryText
                    }
                    Text {
                        objectName: "countdown"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: root.model.countdownShown
                        text: root.model.countdownText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        // A caption's thin strokes draw lighter than their colour: a medium
                        // weight and the orange that reads on every surface keep it at 4.5:1.
                        font.weight: Font.Medium
                        color: Theme.orangeText
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        FilledButton {
                            objectName: "closeButton"
                            text: "Close"
                            fill: Theme.controlFill
                            foreground: Theme.text
                            fontSize: Theme.fontSmall
                            onClicked: root.model.closeClicked()
                        }
                        FilledButton {
                            objectName: "keepButton"
                            visible: root.model.countdownShown
                            text: "Keep"
                            fill: Theme.controlFill
                            foreground: Theme.text
                            fontSize: Theme.fontSmall
                            onClicked: root.model.keepClicked()
                        }
                    }
                }
            }

            // How the call's transfer went: under way, done, or why it failed.
            Text {
                objectName: "transferOutcome"
                visible: root.model.transferOutcome.length > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.model.transferOutcome
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: root.model.transferOutcomeKind === "failed" ? Theme.readableOn(Theme.red, Theme.window)
                     : root.model.transferOutcomeKind === "done" ? Theme.readableOn(Theme.green, Theme.window)
                     : Theme.secondaryText
            }

            Text {
                objectName: "callError"
                visible: root.model.callError.length > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.model.callError
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Theme.redText
            }
        }

        // 5. Recordings (and the recording error)
        CallRecordingsView {
            objectName: "recordingsBlock"
            width: parent.width
            model: root.model.recordings
        }

        // 6. Keypad
        Loader {
            active: root.model.padShown
            visible: active
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: PopupDTMFPad {
                objectName: "dtmfPad"
                model: root.model
            }
        }

        // 7. Transfer panel
        Loader {
            active: root.model.transferShown
            visible: active
            width: parent.width - 32
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: TransferPanel {
                objectName: "transferPanel"
                bottomPadding: 8
                model: root.model
            }
        }

        // 8. The exchange's details
        Column {
            objectName: "pbxBlock"
            visible: root.model.hasPBXInfo
            width: parent.width
            topPadding: 6
            bottomPadding: 6
            spacing: 6
            Rectangle { width: parent.width; height: 1; color: Theme.separator }
            PBXInfoView {
                objectName: "pbxInfo"
                width: parent.width - 16
                anchors.horizontalCenter: parent.horizontalCenter
                lines: root.model.pbxLines
            }
        }

        // 9. CRM answers
        Row {
            objectName: "crmLoading"
            visible: root.model.crmMode === "loading"
            anchors.horizontalCenter: parent.horizontalCenter
            topPadding: 8
            bottomPadding: 8
            spacing: 4
            BusyIndicator { width: 14; height: 14; running: parent.visible; anchors.verticalCenter: parent.verticalCenter }
            Text { anchors.verticalCenter: parent.verticalCenter; text: "Loading CRM..."; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
        }
        Column {
            objectName: "crmResults"
            visible: root.model.crmMode === "results"
            width: parent.width
            spacing: 6
            Rectangle { width: parent.width; height: 1; color: Theme.separator }
            Flickable {
                id: crmScroll
                width: parent.width
                readonly property real screenCap: Screen.desktopAvailableHeight > 0 ? Math.max(Screen.desktopAvailableHeight - 380, 240) : 520
                height: Math.min(crmView.implicitHeight, screenCap)
                contentHeight: crmView.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: crmScroll.contentHeight > crmScroll.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                CRMDataView {
                    id: crmView
                    objectName: "crmData"
                    x: 8
                    width: crmScroll.width - 16
                    sections: root.model.crmSections
                    onOpenLink: (address) => root.model.openLink(address)
                }
            }
            Item { width: 1; height: 2 }
        }
        Column {
            objectName: "crmAdd"
            visible: (root.model.crmMode === "add" || root.model.crmMode === "failed") && (root.model.crmEmptyNote.length > 0 || root.model.addToCRMLink.length > 0)
            width: parent.width
            spacing: 0
            Rectangle { width: parent.width; height: 1; color: Theme.separator }
            Text {
                objectName: "crmEmptyNote"
                visible: root.model.crmEmptyNote.length > 0
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 4
                text: root.model.crmEmptyNote
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
            }
            Item {
                width: parent.width
                height: addLink.visible ? addLink.implicitHeight + 12 : 0
                AddToCRMView {
                    id: addLink
                    objectName: "addToCRM"
                    width: parent.width - 16
                    anchors.centerIn: parent
                    link: root.model.addToCRMLink
                    onOpen: (address) => root.model.openLink(address)
                }
            }
        }

        // 10. History summary
        Column {
            objectName: "historySummary"
            visible: root.model.historySummary.text !== undefined
            width: parent.width
            spacing: 8
            bottomPadding: 4
            Rectangle { width: parent.width; height: 1; color: Theme.separator }
            Column {
                x: 16
                width: parent.width - 32
                spacing: 8
                Repeater {
                    model: [{ icon: "calendar", title: "Date", value: root.model.historySummary.date || "" },
                            { icon: "clock.fill", title: "Duration", value: root.model.historySummary.duration || "" }]
                    Row {
                        required property var modelData
                        spacing: 12
                        Item { width: 24; height: 16; PopupIcon { anchors.centerIn: parent; name: modelData.icon; size: 13; color: Theme.blue } }
                        Column {
                            spacing: 2
                            Text { text: modelData.title; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
                            Text { text: modelData.value; textFormat: Text.PlainText; font.pixelSize: Theme.fontBody; color: Theme.text }
                        }
                    }
                }
            }
            Row {
                objectName: "outcomeBadge"
                property string text: root.model.historySummary.text || ""
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: root.model.historySummary.symbol || ""; size: 12; color: root.model.historySummary.color || Theme.gray }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: parent.text
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.text
                }
            }
        }

        Item { width: 1; height: 8 }
    }
}
