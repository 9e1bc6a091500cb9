import QtQuick
import QtQuick.Layouts
import Talvane.UI

// The centred icon and sentence a list shows when it has nothing to show.
Item {
    id: empty
    property string iconName
    property string text
    default property alias extra: column.data

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 300)
        spacing: 12
        IconLabel {
            Layout.alignment: Qt.AlignHCenter
            name: empty.iconName
            size: 40
            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.5)
        }
        Text {
            objectName: "emptyText"
            Layout.fillWidth: true
            text: empty.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.fontSmall + 1
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
    }
}
