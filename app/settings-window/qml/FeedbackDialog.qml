import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The feedback sheet: type, severity (bugs), subject and details with their counters, the
// log checkbox, the service's status line, and Cancel / Send Feedback.
Rectangle {
    id: sheet
    objectName: "feedbackDialog"
    readonly property FeedbackDialogModel model: vm
    signal closeRequested()

    FeedbackDialogModel { id: vm; onCloseRequested: sheet.closeRequested() }
    implicitWidth: 520
    implicitHeight: 500
    color: Theme.window

    Shortcut { sequence: "Ctrl+Escape"; onActivated: vm.cancel() }
    Shortcut { sequence: "Ctrl+Return"; enabled: vm.canSend; onActivated: vm.send() }

    component Caption: Label {
        Layout.preferredWidth: 70
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 4
        horizontalAlignment: Text.AlignRight
        color: Theme.secondaryText
        textFormat: Text.PlainText
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "feedbackHeader"
            Layout.margins: 16
            spacing: 12
            SettingsIcon {
                name: vm.typeIndex === 0 ? "bug" : "lightbulb"
                size: 28
                color: vm.typeIndex === 0 ? Theme.red : Theme.orange
            }
            ColumnLayout {
                spacing: 2
                Label { textFormat: Text.PlainText; objectName: "feedbackTitle"; text: vm.title; font.pixelSize: Theme.fontTitle; font.weight: Font.DemiBold }
                Label { textFormat: Text.PlainText; text: vm.subtitle; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
            }
            Item { Layout.fillWidth: true }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ScrollView {
            id: form
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // The column with its margins above and below: the scroll view alone counts only
            // the column's height, and its last 40 px (the details' counter) were out of reach.
            contentHeight: formColumn.implicitHeight + 40
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ColumnLayout {
                id: formColumn
                x: 20; y: 20
                // Clear of the scroll bar on the right.
                width: form.availableWidth - 52
                spacing: 16
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Caption { text: "Type" }
                    ComboBox {
                        objectName: "feedbackType"
                        model: vm.typeNames
                        currentIndex: vm.typeIndex
                        onActivated: (i) => vm.typeIndex = i
                        Layout.fillWidth: true
                        Layout.preferredWidth: 100
                    }
                }
                RowLayout {
                    visible: vm.showsSeverity
                    Layout.fillWidth: true
                    spacing: 12
                    Caption { text: "Severity" }
                    Segmented {
                        objectName: "feedbackSeverity"
                        names: vm.severityNames
                        currentIndex: vm.severityIndex
                        Layout.fillWidth: true
                        Layout.preferredWidth: 100
                        onPicked: (i) => vm.severityIndex = i
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Caption { text: "Subject" }
                    ColumnLayout {
                        spacing: 2
                        Layout.preferredWidth: 100
                        Layout.fillWidth: true
                        TextField {
                            objectName: "feedbackSubject"
                            placeholderText: "Brief summary"
                            text: vm.subject
                            onTextEdited: vm.subject = text
                            // The row's width, however long the text.
                            Layout.preferredWidth: 100
                            Layout.fillWidth: true
                        }
                        Label {
                            textFormat: Text.PlainText
                            objectName: "subjectCounter"
                            text: vm.subjectCounter
                            font.pixelSize: Theme.fontCaption
                            color: vm.subjectTooLong ? Theme.redText : Theme.secondaryText
                            Layout.alignment: Qt.AlignRight
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Caption { text: "Details" }
                    ColumnLayout {
                        spacing: 2
                        Layout.preferredWidth: 100
                        Layout.fillWidth: true
                        ScrollView {
                            Layout.preferredWidth: 100
                            Layout.fillWidth: true
                            Layout.minimumHeight: 120
                            Layout.maximumHeight: 200
                            Layout.preferredHeight: 120
                            background: Rectangle {
                                color: Theme.base
                                radius: 4
                                border.width: 1
                                border.color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3)
                            }
                            TextArea {
                                objectName: "feedbackDetails"
                                text: vm.details
                                wrapMode: TextEdit.Wrap
                                font.pixelSize: Theme.fontBody
                                onTextChanged: if (text !== vm.details) vm.details = text
                                background: null
                            }
                        }
                        Label {
                            textFormat: Text.PlainText
                            objectName: "detailsCounter"
                            text: vm.detailsCounter
                            font.pixelSize: Theme.fontCaption
                            color: vm.detailsTooLong ? Theme.redText : Theme.secondaryText
                            Layout.alignment: Qt.AlignRight
                        }
                    }
                }
            }
        }
        // Under the form, not in it: the status line below takes its room from the form, which
        // scrolls, while the box stays whole (in the form its last lines were cut away).
        CheckBox {
            id: attachLog
            objectName: "attachLog"
            visible: vm.logAvailable
            Layout.leftMargin: 98
            Layout.rightMargin: 20
            Layout.topMargin: 4
            Layout.fillWidth: true
            checked: vm.attachLog
            onToggled: vm.attachLog = checked
            text: vm.attachLogLabel
            font.pixelSize: Theme.fontSmall
            // The whole sentence (what is removed from the log matters), wrapped, never elided.
            contentItem: Label {
                objectName: "attachLogText"
                text: attachLog.text
                font: attachLog.font
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                leftPadding: attachLog.indicator && !attachLog.mirrored ? attachLog.indicator.width + attachLog.spacing : 0
                rightPadding: attachLog.indicator && attachLog.mirrored ? attachLog.indicator.width + attachLog.spacing : 0
            }
        }
        // No log is kept: what goes with the report instead, in words, under the form.
        Label {
            objectName: "noLogNote"
            visible: !vm.logAvailable
            Layout.leftMargin: 102
            Layout.rightMargin: 20
            Layout.topMargin: 8
            Layout.preferredWidth: 100
            Layout.fillWidth: true
            text: vm.attachLogLabel
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
        }
        // The service's status line, under the form and above the buttons, so it shows whole
        // however far the form is scrolled.
        RowLayout {
            objectName: "feedbackStatus"
            visible: vm.statusText.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 102
            Layout.rightMargin: 20
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 6
            SettingsIcon {
                Layout.alignment: Qt.AlignTop
                name: vm.statusIsQueued ? "clock" : "alert"
                size: Theme.fontSmall
                color: vm.statusIsQueued ? Theme.orangeText : Theme.redText
            }
            Label {
                objectName: "feedbackStatusText"
                text: vm.statusText
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontSmall
                color: vm.statusIsQueued ? Theme.orangeText : Theme.redText
                Layout.preferredWidth: 100
                Layout.fillWidth: true
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
        RowLayout {
            Layout.margins: 16
            spacing: 12
            Item { Layout.fillWidth: true }
            Button { objectName: "feedbackCancel"; text: "Cancel"; onClicked: vm.cancel() }
            ProminentButton {
                objectName: "feedbackSend"
                text: vm.isSending ? "Sending..." : "Send Feedback"
                enabled: vm.canSend
                opacity: enabled ? 1.0 : 0.5
                onClicked: vm.send()
            }
        }
    }
}
