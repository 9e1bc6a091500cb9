// The main window ("main"): the main view, or, while call control is not part of the launch,
// the dial field a call URL fills, so the window is never empty.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    required property var shell
    required property string version
    // The main view's models; none until call control is part of the launch.
    required property var mainViewModel
    required property var pillModel
    objectName: "main"
    title: "Talvane Phone v" + version
    width: 380
    height: 600
    minimumWidth: 360
    minimumHeight: 500

    Shortcut { sequence: "Ctrl+Q"; onActivated: window.shell.requestQuit() }
    Shortcut {
        sequence: "Ctrl+,"
        enabled: window.mainViewModel !== null
        onActivated: window.mainViewModel.openSettings()
    }
    Shortcut { sequences: ["Ctrl+?", StandardKey.HelpContents]; onActivated: window.shell.openUserGuide() }

    Loader {
        id: mainView
        anchors.fill: parent
        active: window.mainViewModel !== null
        Component.onCompleted: {
            if (window.mainViewModel !== null)
                setSource("qrc:/qt/qml/Talvane/MainWindow/MainView.qml",
                          { viewModel: window.mainViewModel, pillModel: window.pillModel })
        }
    }

    ColumnLayout {
        visible: window.mainViewModel === null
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
