import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI

// One notice: an orange icon, a title over its text, and a dismiss button when it has one.
Rectangle {
    id: banner
    property string icon
    property string title
    property string text
    property bool dismissible: false
    signal dismissed()

    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.12)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 12
        IconLabel {
            Layout.alignment: Qt.AlignTop
            name: banner.icon
            size: 20
            color: Theme.orange
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: banner.title
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontBody
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                Layout.fillWidth: true
                text: banner.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
            }
        }
        PlainButton {
            objectName: "noticeDismiss"
            Layout.alignment: Qt.AlignTop
            visible: banner.dismissible
            iconName: "xmark"
            implicitWidth: 22
            implicitHeight: 22
            onClicked: banner.dismissed()
            ToolTip.visible: hovered
            ToolTip.text: "Dismiss"
        }
    }
}
