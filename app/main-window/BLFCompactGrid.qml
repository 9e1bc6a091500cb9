import QtQuick
import QtQuick.Controls
import Talvane.UI

// The busy-lamp keys as a grid of small buttons: lamp and extension, the name below, the
// state in the tooltip; a click calls, a secondary click offers pickup, listen, whisper and
// barge-in while the extension is busy or ringing.
Item {
    id: grid
    required property var gridModel
    implicitHeight: flow.implicitHeight

    // As many keys per row as fit at 64 pt or more, each at most 110 pt, 3 pt apart.
    readonly property int perRow: Math.max(1, Math.floor((width + 3) / (64 + 3)))
    readonly property real keyWidth: Math.min(110, (width - 3 * (perRow - 1)) / perRow)

    function lampColour(status) {
        switch (status) {
        case "available": return Theme.green
        case "busy": return Theme.red
        case "ringing": return Theme.orange
        case "offline": return Theme.gray
        default: return Theme.grayTint(0.5)
        }
    }

    Flow {
        id: flow
        width: parent.width
        spacing: 3
        Repeater {
            model: grid.gridModel.keys
            AbstractButton {
                id: key
                required property var modelData
                objectName: "blfKey_" + modelData.extension
                width: grid.keyWidth
                height: 36
                hoverEnabled: true
                readonly property color lamp: grid.lampColour(modelData.status)
                PlainToolTip {
                    visible: key.hovered
                    delay: 600
                    text: key.modelData.tooltip
                }
                onClicked: grid.gridModel.activate(modelData.id, "call")
                background: Rectangle {
                    radius: 4
                    color: key.hovered ? Qt.rgba(key.lamp.r, key.lamp.g, key.lamp.b, 0.2) : Theme.grayTint(0.1)
                }
                contentItem: Column {
                    id: lines
                    spacing: 2
                    topPadding: key.modelData.name.length > 0 ? 4 : 11
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 4
                        Rectangle {
                            objectName: "lamp"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: 8
                            radius: 4
                            color: key.lamp
                            // The glow of a ringing lamp.
                            Rectangle {
                                anchors.centerIn: parent
                                visible: key.modelData.status === "ringing"
                                width: 14
                                height: 14
                                radius: 7
                                z: -1
                                color: Qt.rgba(key.lamp.r, key.lamp.g, key.lamp.b, 0.35)
                            }
                        }
                        Text {
                            objectName: "blfKeyExtension"
                            text: key.modelData.extension
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            font.family: "monospace"
                            color: Theme.text
                            width: Math.min(implicitWidth, key.width - 20)
                            elide: Text.ElideRight
                        }
                    }
                    Text {
                        objectName: "blfKeyName"
                        visible: key.modelData.name.length > 0
                        width: key.width - 8
                        x: 4
                        horizontalAlignment: Text.AlignHCenter
                        text: key.modelData.name
                        textFormat: Text.PlainText
                        font.pixelSize: 9
                        color: Theme.captionText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.RightButton
                    onClicked: mouse => { menu.keyId = key.modelData.id; menu.items = grid.gridModel.menu(key.modelData.id); menu.showAt(mapToItem(null, mouse.x, mouse.y)) }
                }
            }
        }
    }

    ModelMenu {
        id: menu
        objectName: "blfMenu"
        property string keyId
        onChosen: action => grid.gridModel.activate(keyId, action)
    }
}
