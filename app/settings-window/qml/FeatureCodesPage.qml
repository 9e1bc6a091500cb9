import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Feature Codes" page's transfer section: the way the pop-up transfers a call and the
// exchange's transfer codes, stored when the window saves.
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
