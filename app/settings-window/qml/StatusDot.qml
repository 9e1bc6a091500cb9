import QtQuick
import Talvane.UI

// A filled status circle, 10 by 10, by colour name: green, red, gray, blue or orange.
Rectangle {
    property string colorName: "gray"
    implicitWidth: 10
    implicitHeight: 10
    radius: 5
    color: colorName === "green" ? Theme.green
         : colorName === "red" ? Theme.red
         : colorName === "blue" ? Theme.blue
         : colorName === "orange" ? Theme.orange
         : Theme.gray
}
