import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Dialogs
import Talvane.UI
import Talvane.SettingsWindow

// The "General" page: About, Startup, Default Call App, Updates (with the voice-engine
// switch), Logs & Recordings, Automation, Export and Feedback. Every control acts at once.
ScrollView {
    id: page
    objectName: "generalPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    property alias updateManager: vm.updateManager
    property QtObject branding: null
    readonly property GeneralPageModel model: vm

    GeneralPageModel { id: vm }
    contentWidth: availableWidth
    clip: true
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    // A titled box: a label with its glyph over a rounded panel holding a column.
    component Box: ColumnLayout {
        id: box
        property string title
        property string symbol
        default property alias content: inner.data
        spacing: 6
        Layout.fillWidth: true
        RowLayout {
            spacing: 6
            SettingsIcon { name: box.symbol; size: Theme.fontBody; color: Theme.text }
            Label { text: box.title; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold; textFormat: Text.PlainText }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inner.implicitHeight + 16
            radius: Theme.plainRadius
            color: Theme.controlFill
            border.color: Theme.separator
            ColumnLayout {
                id: inner
                x: 8; y: 8
                width: parent.width - 16
                spacing: 12
            }
        }
    }
    // A control's title in medium weight with its help text under it.
    component Titled: ColumnLayout {
        property string title
        property string help
        // A short help beside a wide control stays on one line.
        property bool wraps: true
        spacing: 2
        Layout.fillWidth: true
        Label { text: parent.title; font.weight: Font.Medium; textFormat: Text.PlainText }
        Label {
            text: parent.help
            visible: text.length > 0
            textFormat: Text.PlainText
            wrapMode: parent.wraps ? Text.WordWrap : Text.NoWrap
            elide: Text.ElideRight
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
            Layout.fillWidth: true
        }
    }
    component Note: Label {
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.fontCaption
        color: Theme.secondaryText
        Layout.fillWidth: true
    }

    ColumnLayout {
        x: 20; y: 20
        width: page.availableWidth - 40
        spacing: 20

        // 1. About
        Box {
            objectName: "aboutBox"
            title: "About"; symbol: "information-outline"
            RowLayout {
                spacing: 16
                SettingsIcon { name: "phone"; size: 48; color: Theme.accent; Layout.preferredWidth: 48; Layout.preferredHeight: 48 }
                ColumnLayout {
                    spacing: 4
                    Label { text: "Talvane Phone"; font.pixelSize: Theme.fontHeadline; font.weight: Font.DemiBold }
                    Label {
                        objectName: "versionLabel"
                        text: "Version " + vm.appVersion
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontSmall
                        color: Theme.secondaryText
                    }
                }
                Item { Layout.fillWidth: true }
                // The provisioned company's logo and name, when provisioning delivered a name.
                Loader {
                    objectName: "firmBranding"
                    active: page.branding !== null
                    Component.onCompleted: if (page.branding !== null)
                        setSource("qrc:/qt/qml/Talvane/Branding/FirmBrandingView.qml", { branding: page.branding, logoSize: 32 })
                }
            }
        }

        // 2. Startup
        Box {
            objectName: "startupBox"
            title: "Startup"; symbol: "power"
            RowLayout {
                Layout.fillWidth: true
                Titled { title: "Launch at Login"; help: "Start Talvane Phone automatically when you sign in" }
                LockMark { visible: !!vm.locks["app.launch_at_login"] }
                Switch {
                    objectName: "launchAtLogin"
                    checked: vm.launchAtLogin
                    enabled: !vm.locks["app.launch_at_login"]
                    onToggled: { vm.launchAtLogin = checked; checked = Qt.binding(() => vm.launchAtLogin) }
                }
            }
        }

        // 3. Default Call App
        Box {
            objectName: "defaultAppBox"
            title: "Default Call App"; symbol: "phone"
            RowLayout {
                Layout.fillWidth: true
                Titled {
                    title: "Default app for calls"
                    help: "Open tel:, callto: and sip: links in Talvane Phone. If another app takes them over, Talvane Phone reclaims them automatically the next time it launches."
                }
                LockMark { visible: !!vm.locks["app.default_call_app"] }
                Switch {
                    objectName: "defaultCallApp"
                    checked: vm.setAsDefaultCallApp
                    enabled: !vm.locks["app.default_call_app"]
                    onToggled: { vm.setAsDefaultCallApp = checked; checked = Qt.binding(() => vm.setAsDefaultCallApp) }
                }
            }
        }

        // 4. Updates, with the voice-engine switch
        Box {
            objectName: "updatesBox"
            title: "Updates"; symbol: "sync"
            RowLayout {
                Layout.fillWidth: true
                Titled { title: "Update Channel"; help: "Testing channel may receive updates before they are fully stable."; wraps: false }
                LockMark { visible: !!vm.locks["updates.channel"] }
                Item {
                    implicitWidth: 200
                    implicitHeight: 26
                    Segmented {
                        objectName: "channelPicker"
                        anchors.fill: parent
                        names: ["Stable", "Testing"]
                        currentIndex: vm.channelIndex
                        enabled: !vm.locks["updates.channel"]
                        onPicked: (i) => vm.pickChannel(i)
                    }
                }
            }
            RowLayout {
                objectName: "testingNote"
                visible: vm.showTestingNote
                spacing: 6
                SettingsIcon { name: "flask"; size: Theme.fontCaption; color: Theme.orange }
                Label { text: "You are on the Testing channel. May include pre-release builds."; font.pixelSize: Theme.fontCaption; color: Theme.orangeText }
            }
            RowLayout {
                Layout.fillWidth: true
                Titled { objectName: "engineHelp"; title: "Use the previous voice engine"; help: vm.engineHelp }
                LockMark { visible: !!vm.locks["app.sip_engine"] }
                Switch {
                    objectName: "engineSwitch"
                    checked: vm.engineToggleOn
                    enabled: vm.engineToggleEnabled
                    // A switch that cannot be used looks it.
                    opacity: enabled ? 1.0 : 0.4
                    onToggled: { vm.switchEngine(checked); checked = Qt.binding(() => vm.engineToggleOn) }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                Layout.fillWidth: true
                Titled { title: "Automatic Updates"; help: "Automatically install non-critical updates in the background." }
                LockMark { visible: !!vm.locks["updates.auto_update"] }
                Switch {
                    objectName: "autoUpdate"
                    checked: vm.autoUpdate
                    enabled: !vm.locks["updates.auto_update"]
                    onToggled: { vm.switchAutoUpdate(checked); checked = Qt.binding(() => vm.autoUpdate) }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        BusyIndicator { visible: vm.statusKind === "checking"; running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                        SettingsIcon {
                            visible: vm.statusKind !== "checking"
                            name: vm.statusKind === "available" ? "arrow-down-bold-circle-outline"
                                : vm.statusKind === "notInstalled" ? "information-outline"
                                : vm.statusKind === "failed" ? "alert" : "check-circle"
                            color: vm.statusKind === "notInstalled" ? Theme.secondaryText
                                : vm.statusKind === "failed" ? Theme.orangeText : Theme.green
                        }
                        Label {
                            objectName: "updateStatus"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: vm.statusText
                            textFormat: Text.PlainText
                            font.weight: vm.statusKind === "available" ? Font.Medium : Font.Normal
                            color: vm.statusIsDowngrade ? Theme.orangeText : vm.statusKind === "available" ? Theme.text
                                : vm.statusKind === "failed" ? Theme.orangeText : Theme.secondaryText
                        }
                    }
                    Note { text: vm.releaseNotesText; visible: text.length > 0; maximumLineCount: 3; elide: Text.ElideRight }
                    Note { objectName: "includesNote"; text: vm.includesText; visible: text.length > 0 }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "lastChecked"
                        text: vm.lastCheckedLine
                        visible: text.length > 0
                        font.pixelSize: Theme.fontCaption - 1
                        color: Theme.captionText
                    }
                }
                RowLayout {
                    visible: vm.actionKind === "applying"
                    spacing: 4
                    BusyIndicator { running: parent.visible; Layout.preferredWidth: 14; Layout.preferredHeight: 14 }
                    Label { text: "Applying..."; font.pixelSize: Theme.fontCaption - 1; color: Theme.captionText }
                }
                RowLayout {
                    visible: vm.actionKind === "downloading"
                    spacing: 4
                    ProgressBar { value: vm.downloadProgress; from: 0; to: 1; Layout.preferredWidth: 100 }
                    Label { textFormat: Text.PlainText; objectName: "downloadPercent"; text: vm.downloadPercentText; font.pixelSize: Theme.fontCaption - 1; color: Theme.captionText }
                }
                ProminentButton {
                    objectName: "updateButton"
                    visible: vm.actionKind === "update"
                    text: "Update"
                    onClicked: vm.update()
                }
                Button {
                    objectName: "checkButton"
                    visible: vm.actionKind === "check"
                    text: "Check for Updates"
                    enabled: vm.checkEnabled
                    onClicked: vm.checkForUpdates()
                }
            }
            RowLayout {
                visible: vm.downloadErrorText.length > 0
                spacing: 4
                SettingsIcon { name: "alert"; size: Theme.fontCaption; color: Theme.orange }
                Label { objectName: "downloadError"; text: vm.downloadErrorText; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.orangeText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            }
        }

        // 5. Logs & Recordings
        Box {
            objectName: "logsBox"
            title: "Logs & Recordings"; symbol: "file-document"
            Titled { title: "Logging Level"; help: "How much detail the app records for troubleshooting" }
            RowLayout {
                ColumnLayout {
                    spacing: 2
                    Repeater {
                        model: vm.logLevelNames
                        RadioButton {
                            required property string modelData
                            required property int index
                            objectName: "logLevel-" + index
                            text: modelData
                            checked: vm.logLevelIndex === index
                            enabled: !vm.locks["app.log_level"]
                            onClicked: vm.logLevelIndex = index
                        }
                    }
                }
                LockMark { visible: !!vm.locks["app.log_level"] }
            }
            RowLayout {
                objectName: "traceWarning"
                visible: vm.showTraceWarning
                spacing: 6
                SettingsIcon { name: "alert"; color: Theme.orange }
                ColumnLayout {
                    spacing: 2
                    Label { text: "Capture is on and stays on until you change it back."; font.pixelSize: Theme.fontCaption; color: Theme.orangeText }
                    Note { text: "Expect about 40 MB of log for a full day of calls." }
                }
            }
            Note { text: "Capture records the full exchange with the phone system, including the numbers dialled. Use it only while reproducing a problem." }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                SettingsIcon { name: "folder" }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Note { text: "Log file location:" }
                    Label {
                        objectName: "logFolderLink"
                        text: vm.logFolder
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.fontCaption
                        color: Theme.blueText
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                        ToolTip.visible: linkArea.containsMouse
                        ToolTip.text: "Click to open the logs folder in Finder"
                        MouseArea { id: linkArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: vm.openLogFolderLink() }
                    }
                }
                Button { objectName: "openLogFolder"; text: "Open Log Folder"; font.pixelSize: Theme.fontSmall; onClicked: vm.openLogFolder() }
            }
            Note { text: "Logs are retained for 7 days and automatically cleaned up." }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
            RowLayout {
                SettingsIcon { name: "waveform" }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Note { text: "Recording location:" }
                    TextField {
                        objectName: "recordingsPath"
                        placeholderText: "Recording folder"
                        text: vm.recordingsPathInput
                        Layout.minimumWidth: 240
                        Layout.fillWidth: true
                        onTextEdited: vm.recordingsPathInput = text
                        onAccepted: vm.commitRecordingsPath()
                    }
                }
                Button { objectName: "chooseRecordings"; text: "Choose…"; font.pixelSize: Theme.fontSmall; onClicked: folderPanel.open() }
                Button { objectName: "openRecordings"; text: "Open"; font.pixelSize: Theme.fontSmall; onClicked: vm.openRecordingsFolder() }
                Button { objectName: "resetRecordings"; text: "Reset"; font.pixelSize: Theme.fontSmall; onClicked: vm.resetRecordingsFolder() }
            }
        }

        // 6. Automation
        Box {
            objectName: "automationBox"
            title: "Automation"; symbol: "link"
            RowLayout {
                Layout.fillWidth: true
                Titled {
                    title: "Allow URL / command control"
                    help: "Let other apps and links control this phone (place/transfer/hang up calls, answer, mute) via talvane: URLs. Leave off unless you use a dialer or automation that needs it."
                }
                LockMark { visible: !!vm.locks["app.allow_command_api"] }
                Switch {
                    objectName: "allowCommandApi"
                    checked: vm.allowCommandApi
                    enabled: !vm.locks["app.allow_command_api"]
                    onToggled: { vm.allowCommandApi = checked; checked = Qt.binding(() => vm.allowCommandApi) }
                }
            }
        }

        // 7. Export
        Box {
            objectName: "exportBox"
            title: "Export"; symbol: "export"
            Note { text: "Export the entire call history as a CSV file (date, time, direction, number, name, duration, answered)." }
            RowLayout {
                Button {
                    objectName: "exportButton"
                    text: "Export Call History to CSV…"
                    onClicked: { vm.prepareExport(); savePanel.selectedFile = vm.proposedExportUrl; savePanel.open() }
                }
                Item { Layout.fillWidth: true }
                Note { objectName: "historyCount"; text: vm.historyCountText; Layout.fillWidth: false }
            }
            RowLayout {
                objectName: "exportResult"
                visible: vm.exportMessage.length > 0
                spacing: 6
                Layout.fillWidth: true
                SettingsIcon { name: vm.exportFailed ? "alert" : "check-circle"; size: Theme.fontCaption; color: vm.exportFailed ? Theme.red : Theme.green }
                Label {
                    objectName: "exportMessage"
                    text: vm.exportMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    font.pixelSize: Theme.fontCaption
                    color: vm.exportFailed ? Theme.redText : Theme.text
                    Layout.fillWidth: true
                }
            }
        }

        // 8. Feedback
        Box {
            objectName: "feedbackBox"
            title: "Feedback"; symbol: "message-text"
            Note { text: "Help us improve Talvane Phone by reporting bugs or suggesting new features." }
            RowLayout {
                Button { objectName: "reportBug"; text: "Report Bug"; icon.name: "bug"; onClicked: vm.reportBug() }
                Button { objectName: "suggestFeature"; text: "Suggest Feature"; onClicked: vm.suggestFeature() }
                Item { Layout.fillWidth: true }
            }
        }
        Item { Layout.fillHeight: true }
    }

    FolderDialog {
        id: folderPanel
        objectName: "recordingsFolderPanel"
        currentFolder: vm.recordingsPanelFolder
        acceptLabel: "Choose"
        onAccepted: vm.recordingsFolderChosen(selectedFolder)
    }
    FileDialog {
        id: savePanel
        objectName: "exportPanel"
        title: "Export Call History"
        fileMode: FileDialog.SaveFile
        acceptLabel: "Save"
        nameFilters: ["Comma-separated values (*.csv)"]
        defaultSuffix: "csv"
        onAccepted: vm.exportTo(selectedFile, currentFolder)
    }

    Dialog {
        objectName: "engineRestartAlert"
        anchors.centerIn: parent
        modal: true
        visible: vm.showSipEngineRestart
        title: "Restart Talvane Phone?"
        closePolicy: Popup.NoAutoClose
        Label { text: "The voice engine changes when Talvane Phone restarts."; textFormat: Text.PlainText }
        footer: DialogButtonBox {
            Button { objectName: "restartNow"; text: "Restart Now"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; onClicked: vm.restartNow() }
            Button { objectName: "cancelRestart"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; onClicked: vm.cancelRestart() }
        }
    }
    Dialog {
        objectName: "relaunchFailedAlert"
        anchors.centerIn: parent
        modal: true
        visible: vm.showRelaunchFailed
        title: "Talvane Phone could not restart itself"
        Label { text: "Quit Talvane Phone and open it again to finish the change."; textFormat: Text.PlainText }
        footer: DialogButtonBox {
            Button { text: "OK"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; onClicked: vm.dismissRelaunchFailed() }
        }
    }
}
