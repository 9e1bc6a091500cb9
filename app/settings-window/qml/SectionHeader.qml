import QtQuick
import QtQuick.Controls
import Talvane.UI

Label {
    textFormat: Text.PlainText
    font.bold: true
    font.pixelSize: Theme.fontBody
    topPadding: 10
    color: Theme.secondaryText
}
