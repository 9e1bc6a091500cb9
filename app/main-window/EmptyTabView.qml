import QtQuick
import QtQuick.Layouts
import Talvane.UI

// A tab whose list this version does not have yet: it says so instead of showing an empty list.
Item {
    id: empty
    property string iconName
    property string title
    property string detail

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 300)
        spacing: 10
        IconLabel {
            Layout.alignment: Qt.AlignHCenter
            name: empty.iconName
            size: 36
            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.5)
        }
        Text {
            Layout.fillWidth: true
            text: empty.title
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.fontBody
            font.weight: Font.DemiBold
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: empty.detail
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.fontSmall
            color: Theme.tertiaryText
            wrapMode: Text.Wrap
        }
    }
}
