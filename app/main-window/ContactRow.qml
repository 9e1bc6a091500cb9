import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// One contact: avatar, name and phone in the table's column widths; call, and for local
// contacts edit and delete, under the pointer; double click calls.
Rectangle {
    id: row
    required property var listModel
    required property int index
    required property string name
    required property bool nameIsPlaceholder
    required property string phone
    required property bool hasPhone
    required property bool isLocal
    required property string initial
    required property string thumbnail
    property var widths: []

    implicitHeight: 40
    color: hover.hovered ? Theme.grayTint(0.08) : "transparent"
    HoverHandler { id: hover }
    MouseArea {
        anchors.fill: parent
        onDoubleClicked: row.listModel.call(row.index)
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 0
        Item {
            Layout.preferredWidth: 38
            implicitHeight: 28
            Rectangle {
                id: avatar
                width: 28
                height: 28
                radius: 14
                anchors.verticalCenter: parent.verticalCenter
                color: row.isLocal ? Qt.rgba(0.20, 0.78, 0.35, 0.2) : Qt.rgba(0, 0.48, 1, 0.2)
                clip: true
                Text {
                    anchors.centerIn: parent
                    visible: row.thumbnail.length === 0
                    text: row.initial
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: Theme.readableOn(row.isLocal ? Theme.green : Theme.blue, Theme.over(parent.color, Theme.window))
                }
                Image {
                    objectName: "contactThumbnail"
                    anchors.fill: parent
                    visible: row.thumbnail.length > 0
                    source: row.thumbnail
                    sourceSize: Qt.size(56, 56)
                    fillMode: Image.PreserveAspectCrop
                    layer.enabled: false
                }
            }
        }
        Text {
            objectName: "contactName"
            Layout.preferredWidth: row.widths.length > 0 ? row.widths[0] : 0
            text: row.name
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.Medium
            color: row.nameIsPlaceholder ? Theme.secondaryText : Theme.text
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item { Layout.preferredWidth: 8; implicitHeight: 1 }
        Text {
            Layout.preferredWidth: row.widths.length > 1 ? row.widths[1] : 0
            text: row.phone
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.family: "monospace"
            color: Theme.secondaryText
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        RowLayout {
            Layout.preferredWidth: 68
            spacing: 4
            Item { Layout.fillWidth: true }
            PlainButton {
                visible: hover.hovered && row.hasPhone
                implicitWidth: 18
                iconName: "phone"
                iconSize: 11
                foreground: Theme.green
                onClicked: row.listModel.call(row.index)
            }
            PlainButton {
                visible: hover.hovered && row.isLocal
                implicitWidth: 18
                implicitHeight: 18
                iconName: "pencil"
                iconSize: 10
                foreground: Theme.secondaryText
                ToolTip.visible: hovered
                ToolTip.text: "Edit Contact"
                onClicked: row.listModel.edit(row.index)
            }
            PlainButton {
                visible: hover.hovered && row.isLocal
                implicitWidth: 18
                implicitHeight: 18
                iconName: "minus"
                iconSize: 10
                foreground: "white"
                background: Rectangle { radius: 9; color: Qt.rgba(1, 0.23, 0.19, 0.8) }
                ToolTip.visible: hovered
                ToolTip.text: "Delete Contact"
                onClicked: row.listModel.remove(row.index)
            }
        }
    }
}
