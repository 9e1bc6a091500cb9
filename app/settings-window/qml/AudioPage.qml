import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Audio" page: devices, ringtone, call volumes, echo cancellation, codec order and DTMF.
ScrollView {
    id: page
    objectName: "audioPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property AudioPageModel model: vm

    AudioPageModel { id: vm }
    Component.onCompleted: vm.load()
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        SectionHeader { text: "Devices" }
        SettingsRow {
            index: 0
            Label { text: "Microphone (Input)"; Layout.preferredWidth: 150 }
            ComboBox { objectName: "inputDevice"; model: vm.inputNames; currentIndex: vm.inputIndex; onActivated: i => vm.inputIndex = i; Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            Label { text: "Speaker (Output)"; Layout.preferredWidth: 150 }
            ComboBox { objectName: "outputDevice"; model: vm.outputNames; currentIndex: vm.outputIndex; onActivated: i => vm.outputIndex = i; Layout.fillWidth: true }
        }
        SettingsRow {
            index: 2
            Label { text: "Ring Device"; Layout.preferredWidth: 150 }
            ComboBox { objectName: "ringDevice"; model: vm.outputNames; currentIndex: vm.ringIndex; onActivated: i => vm.ringIndex = i; Layout.fillWidth: true }
        }
        Button { text: "Refresh Devices"; font.pixelSize: Theme.fontSmall; onClicked: vm.refreshDevices() }

        SectionHeader { text: "Ringtone" }
        SettingsRow {
            index: 0
            Label { text: "Incoming Call Sound"; Layout.preferredWidth: 150 }
            ComboBox {
                objectName: "ringtone"
                model: vm.ringtoneNames
                currentIndex: vm.ringtoneIndex
                onActivated: i => vm.ringtoneIndex = i
                Layout.fillWidth: true
            }
            Button {
                objectName: "previewRingtone"
                text: "Preview"
                enabled: vm.previewEnabled
                onClicked: vm.previewRingtone()
            }
        }
        SettingsRow {
            index: 1
            Label { text: "Ringtone Volume"; Layout.preferredWidth: 150 }
            Slider {
                objectName: "ringtoneVolume"
                from: 0; to: 1
                value: vm.ringtoneVolume
                onMoved: vm.ringtoneVolume = value
                Layout.fillWidth: true
            }
        }

        SectionHeader { text: "Volume" }
        SettingsRow {
            index: 0
            Label { text: "Microphone Volume"; Layout.preferredWidth: 150 }
            Slider { objectName: "inputVolume"; from: 0; to: 1; value: vm.inputVolume; onMoved: vm.inputVolume = value; Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            Label { text: "Speaker Volume"; Layout.preferredWidth: 150 }
            Slider { objectName: "outputVolume"; from: 0; to: 1; value: vm.outputVolume; onMoved: vm.outputVolume = value; Layout.fillWidth: true }
        }
        Label {
            text: "Midpoint = no change · left attenuates · right boosts (max ≈ 4×, clipping)"
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
            Layout.alignment: Qt.AlignHCenter
        }

        SectionHeader { text: "Audio Processing" }
        SettingsRow {
            index: 0
            visible: !vm.echoEditable
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "echoState"
                    textFormat: Text.PlainText
                    text: vm.echoRuns ? "Echo cancellation: always on" : "Echo cancellation: not available"
                }
                Label {
                    objectName: "echoNote"
                    textFormat: Text.PlainText
                    text: vm.echoRuns ? "The engine's voice processing removes the speaker's sound from the microphone"
                                      : "Call audio on this system has no echo canceller: use a headset to keep the speaker out of the microphone"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                }
            }
        }
        SettingsRow {
            index: 0
            visible: vm.echoEditable
            Switch {
                objectName: "echoCancellation"
                checked: vm.echoCancellation
                enabled: !vm.locks["audio.echo_cancellation"]
                onToggled: vm.echoCancellation = checked
            }
            ColumnLayout {
                spacing: 2
                Label { text: "Echo Cancellation" }
                Label { text: "Reduce echo from speakers being picked up by microphone"; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
            }
            LockMark { visible: !!vm.locks["audio.echo_cancellation"] }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "Codecs" }
        Label {
            objectName: "codecsHint"
            visible: vm.codecRows.length === 0
            text: "Codecs become available once the phone engine has started."
            font.pixelSize: Theme.fontSmall
            color: Theme.secondaryText
        }
        Repeater {
            model: vm.codecRows
            delegate: SettingsRow {
                id: codecRow
                required property var modelData
                required property int index
                readonly property bool locked: !!vm.locks["audio.codecs"]
                objectName: "codec-" + modelData.id
                Switch {
                    checked: modelData.enabled
                    enabled: !codecRow.locked
                    onToggled: vm.setCodecEnabled(index, checked)
                }
                Label {
                    text: modelData.name
                    textFormat: Text.PlainText
                    color: modelData.enabled ? Theme.text : Theme.secondaryText
                    Layout.fillWidth: true
                }
                PlainButton {
                    padding: 4
                    enabled: index > 0 && !codecRow.locked
                    opacity: enabled ? 1 : 0.3
                    contentItem: SettingsIcon { name: "chevron-up"; size: 14 }
                    onClicked: vm.moveCodec(index, index - 1)
                }
                PlainButton {
                    padding: 4
                    enabled: index < vm.codecRows.length - 1 && !codecRow.locked
                    opacity: enabled ? 1 : 0.3
                    contentItem: SettingsIcon { name: "chevron-down"; size: 14 }
                    onClicked: vm.moveCodec(index, index + 1)
                }
                LockMark { visible: codecRow.locked }
            }
        }
        Label {
            visible: vm.codecRows.length > 0
            text: "Order = preference (top is offered first). Disabled codecs are never offered."
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }

        SectionHeader { text: "DTMF" }
        SettingsRow {
            index: 0
            Label { text: "DTMF Method"; Layout.preferredWidth: 150 }
            Repeater {
                model: vm.dtmfMethods
                RadioButton {
                    required property string modelData
                    required property int index
                    objectName: "dtmf-" + modelData
                    text: modelData
                    checked: vm.dtmfIndex === index
                    onClicked: vm.dtmfIndex = index
                }
            }
            Item { Layout.fillWidth: true }
        }
        Label { text: "How DTMF tones are sent during calls"; font.pixelSize: Theme.fontSmall; color: Theme.secondaryText }
        Item { implicitHeight: 16 }
    }
}
