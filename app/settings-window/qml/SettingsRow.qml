import QtQuick
import QtQuick.Layouts
import Talvane.UI

// A settings row: padded, odd rows of a section faintly tinted.
Rectangle {
    id: row
    property int index: 0
    default property alias content: inner.data
    Layout.fillWidth: true
    implicitHeight: inner.implicitHeight + 6
    radius: 4
    color: index % 2 === 1 ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.03) : "transparent"
    RowLayout {
        id: inner
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        anchors.topMargin: 3
        anchors.bottomMargin: 3
        spacing: 8
    }
}
