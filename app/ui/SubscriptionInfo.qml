import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Layouts

// The gateway plan: its name, one line per metered resource with its limit, what is used and
// what is left, coloured by how close it is to the limit, with a bar; and the link to manage
// the plan on the gateway's site. Until the plan is known, a loading line. The Messages tab's
// popover and the Messaging settings page show it.
ColumnLayout {
    id: info
    // Absent until the plan is known: the loading line.
    property bool loaded: false
    property string planName
    // PlanUsageRow values, in the plan's order.
    property var rows: []
    property string dashboardUrl

    function tone(name) {
        return name === "red" ? Theme.redText : name === "orange" ? Theme.orangeText : name === "green" ? Theme.greenText
             : name === "accent" ? Theme.accentInk : name === "secondary" ? Theme.secondaryText : Theme.text
    }

    spacing: 10

    RowLayout {
        objectName: "planLoading"
        visible: !info.loaded
        Layout.alignment: Qt.AlignHCenter
        spacing: 6
        Controls.BusyIndicator { implicitWidth: 18; implicitHeight: 18; running: parent.visible }
        Text { text: "Loading subscription info..."; font.pixelSize: 11; color: Theme.secondaryText }
    }

    RowLayout {
        visible: info.loaded
        spacing: 6
        IconLabel { name: "star"; size: 14; color: Theme.orange }
        Text {
            objectName: "planName"
            Layout.fillWidth: true
            text: info.planName
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.text
            elide: Text.ElideRight
        }
    }

    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator; visible: info.rows.length > 0 }
    RowLayout {
        visible: info.rows.length > 0
        spacing: 0
        Repeater {
            model: ["Resource", "Limit", "Used", "Free"]
            delegate: Text {
                required property string modelData
                required property int index
                Layout.fillWidth: index === 0
                Layout.preferredWidth: index === 0 ? -1 : 48
                horizontalAlignment: index === 0 ? Text.AlignLeft : Text.AlignRight
                text: modelData
                textFormat: Text.PlainText
                font.pixelSize: 9
                font.weight: Font.DemiBold
                color: Theme.captionText
            }
        }
    }
    Repeater {
        model: info.rows
        delegate: ColumnLayout {
            id: usage
            required property var modelData
            objectName: "planUsage"
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    text: usage.modelData.name
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Text {
                    Layout.preferredWidth: 48
                    horizontalAlignment: Text.AlignRight
                    text: usage.modelData.limit
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: Theme.secondaryText
                }
                Text {
                    Layout.preferredWidth: 48
                    horizontalAlignment: Text.AlignRight
                    text: usage.modelData.used
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: info.tone(usage.modelData.usedTone)
                }
                Text {
                    Layout.preferredWidth: 48
                    horizontalAlignment: Text.AlignRight
                    text: usage.modelData.free
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.weight: usage.modelData.freeBold ? Font.Bold : Font.Medium
                    color: info.tone(usage.modelData.freeTone)
                }
            }
            Rectangle {
                visible: usage.modelData.hasBar
                Layout.fillWidth: true
                implicitHeight: 4
                radius: 2
                color: Theme.grayTint(0.15)
                Rectangle {
                    width: parent.width * usage.modelData.fraction
                    height: parent.height
                    radius: 2
                    color: info.tone(usage.modelData.barTone)
                }
            }
        }
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator; visible: info.loaded }
    PlainButton {
        objectName: "planManage"
        visible: info.loaded
        Layout.alignment: Qt.AlignHCenter
        iconName: "open-in-new"
        iconSize: 10
        fontSize: 10
        text: "Manage Subscription"
        foreground: Theme.accentInk
        onClicked: Qt.openUrlExternally(info.dashboardUrl)
    }
}
