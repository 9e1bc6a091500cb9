import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Phonebook" page: the remote phonebook's address and period, stored by the contacts
// service at every change, the count of remote contacts and "Refresh Now".
ScrollView {
    id: page
    objectName: "phonebookPage"
    property alias contactsManager: vm.contactsManager
    readonly property PhonebookPageModel model: vm

    PhonebookPageModel { id: vm }
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 6

        SectionHeader { text: "Remote Phonebook URL" }
        Label {
            text: "Load contacts from a remote URL. Supports JSON, XML (Yealink format), and CSV."
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }
        TextField {
            objectName: "phonebookUrl"
            text: vm.url
            placeholderText: "https://pbx.example.com/phonebook.xml"
            font.family: "monospace"
            onTextEdited: vm.url = text
            Layout.fillWidth: true
        }

        SectionHeader { text: "Refresh Interval" }
        RowLayout {
            spacing: 10
            Label { text: "Refresh every" }
            ComboBox {
                objectName: "phonebookPeriod"
                model: vm.periodLabels
                currentIndex: vm.periodIndex
                displayText: currentIndex < 0 ? "" : currentText
                onActivated: i => vm.periodIndex = i
            }
        }

        SectionHeader { text: "Status" }
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Label { textFormat: Text.PlainText; objectName: "phonebookCount"; text: "Remote contacts loaded: " + vm.remoteCount }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "refreshNow"
                enabled: vm.canRefresh
                onClicked: vm.refreshNow()
                contentItem: RowLayout {
                    spacing: 4
                    BusyIndicator { visible: vm.isFetching; running: vm.isFetching; implicitWidth: 18; implicitHeight: 18 }
                    SettingsIcon { visible: !vm.isFetching; name: "arrow.clockwise"; size: 13 }
                    Label { visible: !vm.isFetching; text: "Refresh Now" }
                }
            }
        }

        SectionHeader { text: "Supported Formats" }
        ColumnLayout {
            spacing: 4
            Repeater {
                model: ["JSON: [{\"name\": \"John\", \"phone\": \"+1234567890\"}]",
                        "XML: Yealink/Grandstream <DirectoryEntry> format",
                        "CSV: name,phone[,company] with header row"]
                delegate: Label {
                    required property string modelData
                    text: modelData
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: Theme.fontCaption
                }
            }
        }
        Item { implicitHeight: 16 }
    }
}
