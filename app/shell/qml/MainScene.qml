// The main window ("main"). Until the main view is part of the build it shows the dial
// field a call URL fills, so the window is never empty.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    required property var shell
    required property string version
    objectName: "main"
    title: "Talvane Phone v" + version
    width: 380
    height: 600
    minimumWidth: 360
    minimumHeight: 500

    Shortcut { sequence: "Ctrl+Q"; onActivated: window.shell.requestQuit() }
    Shortcut { sequences: ["Ctrl+?", StandardKey.HelpContents]; onActivated: window.shell.openUserGuide() }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label { text: "Talvane Phone"; font.pixelSize: 20; font.bold: true; textFormat: Text.PlainText }
        TextField {
            objectName: "dialField"
            Layout.fillWidth: true
            placeholderText: "Number"
            text: window.shell.dialNumber
            onTextEdited: window.shell.dialNumber = text
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            opacity: 0.7
            textFormat: Text.PlainText
            text: "The dialer, history and contacts are not part of this build yet."
        }
        Item { Layout.fillHeight: true }
    }
}
