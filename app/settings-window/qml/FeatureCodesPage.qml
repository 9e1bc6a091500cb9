import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Feature Codes" page: the way the pop-up transfers a call and the exchange's transfer,
// pickup, listen-in, park and voicemail codes, stored when the window saves.
ScrollView {
    id: page
    objectName: "featureCodesPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property FeatureCodesPageModel model: vm

    FeatureCodesPageModel { id: vm }
    Component.onCompleted: vm.load()
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        SectionHeader { text: "Transfers" }
        SettingsRow {
            index: 0
            Label { text: "Transfer method"; Layout.preferredWidth: 170 }
            Repeater {
                model: vm.methodNames
                RadioButton {
                    required property string modelData
                    required property int index
                    objectName: "transferMethod-" + modelData
                    text: modelData
                    checked: vm.methodIndex === index
                    onClicked: vm.methodIndex = index
                }
            }
            Item { Layout.fillWidth: true }
        }
        Label {
            objectName: "transferMethodNote"
            text: vm.methodExplanation
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
            Layout.fillWidth: true
        }
        SettingsRow {
            index: 1
            visible: vm.showsCodes
            FormRow { label: "Blind Transfer"; text: vm.blindTransfer; onEdited: (t) => vm.blindTransfer = t }
        }
        SettingsRow {
            index: 2
            visible: vm.showsCodes
            FormRow { label: "Attended Transfer"; text: vm.attendedTransfer; onEdited: (t) => vm.attendedTransfer = t }
        }
        SettingsRow {
            index: 3
            visible: vm.showsCodes
            FormRow {
                label: "Cancel Attended Transfer"
                text: vm.cancelAttendedTransfer
                onEdited: (t) => vm.cancelAttendedTransfer = t
            }
        }

        SectionHeader { text: "Pickup" }
        SettingsRow {
            index: 0
            FormRow { label: "General Pickup"; text: vm.pickup; onEdited: (t) => vm.pickup = t }
        }
        SettingsRow {
            index: 1
            FormRow { label: "Directed Pickup"; text: vm.pickupExtension; onEdited: (t) => vm.pickupExtension = t }
        }

        SectionHeader { text: "ChanSpy" }
        SettingsRow {
            index: 0
            FormRow { label: "Listen (Silent)"; text: vm.listen; onEdited: (t) => vm.listen = t }
        }
        SettingsRow {
            index: 1
            FormRow { label: "Whisper"; text: vm.whisper; onEdited: (t) => vm.whisper = t }
        }
        SettingsRow {
            index: 2
            FormRow { label: "Barge"; text: vm.barge; onEdited: (t) => vm.barge = t }
        }

        SectionHeader { text: "Other" }
        SettingsRow {
            index: 0
            FormRow { label: "Call Park"; text: vm.park; onEdited: (t) => vm.park = t }
        }
        SettingsRow {
            index: 1
            FormRow { label: "Park Retrieve"; text: vm.parkRetrieval; onEdited: (t) => vm.parkRetrieval = t }
        }
        SettingsRow {
            index: 2
            FormRow { label: "Voicemail"; text: vm.voicemail; onEdited: (t) => vm.voicemail = t }
        }
        SettingsRow {
            index: 3
            FormRow { label: "Voicemail Direct"; text: vm.voicemailDirect; onEdited: (t) => vm.voicemailDirect = t }
        }
        RowLayout {
            Layout.topMargin: 12
            Button {
                objectName: "resetFeatureCodes"
                text: "Reset to Defaults"
                onClicked: vm.resetToDefaults()
            }
            Item { Layout.fillWidth: true }
        }
        Item { implicitHeight: 16 }
    }
}
