import QtQuick
import QtQuick.Layouts
import Talvane.UI

// The Dialer tab: a keypad that edits the main window's dial text and a call button that
// dials it. The pad only edits text; it never sends tones.
Item {
    id: dialer
    required property var viewModel
    readonly property string number: viewModel.dialNumber

    objectName: "dialerView"

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        Item { Layout.fillHeight: true; Layout.minimumHeight: 2 }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 2
            spacing: 6

            Item { Layout.fillWidth: true }
            Text {
                objectName: "dialerNumber"
                Layout.maximumWidth: dialer.width - 80
                text: dialer.number.length > 0 ? dialer.number : "Enter number"
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.weight: Font.Light
                font.family: "monospace"
                color: dialer.number.length > 0 ? Theme.text : Theme.secondaryText
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            PlainButton {
                objectName: "backspaceButton"
                visible: dialer.number.length > 0
                iconName: "backspace"
                iconSize: 14
                foreground: Theme.secondaryText
                padding: 4
                Accessible.name: "Delete"
                onClicked: dialer.viewModel.backspace()
            }
            Item { Layout.fillWidth: true }
        }

        Column {
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 4
            Repeater {
                model: 4
                Row {
                    id: keyRow
                    required property int index
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 10
                    Repeater {
                        model: dialer.viewModel.dialerKeys.slice(keyRow.index * 3, keyRow.index * 3 + 3)
                        PlainButton {
                            id: key
                            required property var modelData
                            objectName: "key_" + modelData.digit
                            Accessible.name: modelData.digit
                            contentItem: Item {
                                implicitWidth: 56
                                implicitHeight: 40
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 10
                                    color: Theme.grayTint(0.12)
                                }
                                Column {
                                    anchors.centerIn: parent
                                    Text {
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        text: key.modelData.digit
                                        textFormat: Text.PlainText
                                        font.pixelSize: 20
                                        color: Theme.text
                                    }
                                    Text {
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        visible: key.modelData.letters.length > 0
                                        text: key.modelData.letters
                                        textFormat: Text.PlainText
                                        font.pixelSize: 8
                                        font.weight: Font.Medium
                                        font.letterSpacing: 1.5
                                        color: Theme.captionText
                                    }
                                }
                            }
                            onClicked: dialer.viewModel.pressKey(modelData.digit)
                        }
                    }
                }
            }
        }

        PlainButton {
            objectName: "dialerCallButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            enabled: dialer.number.length > 0
            Accessible.name: "Call"
            contentItem: Rectangle {
                implicitWidth: 48
                implicitHeight: 48
                radius: 24
                color: dialer.number.length > 0 ? Theme.green : Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.5)
                IconLabel {
                    anchors.centerIn: parent
                    name: "phone"
                    size: 18
                    color: "white"
                }
            }
            onClicked: dialer.viewModel.dial()
        }

        Item { Layout.fillHeight: true; Layout.minimumHeight: 2 }
    }
}
