// The main window ("main"): the main view, or, while call control is not part of the launch,
// the dial field a call URL fills, so the window is never empty.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

ApplicationWindow {
    id: window
    required property var shell
    required property string version
    // The main view's models; none until call control is part of the launch.
    required property var mainViewModel
    required property var pillModel
    // The shell's windows: they tell whether closing would end a call.
    property var windows: null
    // The company's branding, shown in the main view's header.
    property var branding: null
    objectName: "main"
    // The controls' style keeps a palette of its own: the theme's accent and placeholder
    // colours, which read at 4.5:1, go to every control of the window.
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.accentText
    palette.placeholderText: Theme.secondaryText
    title: "Talvane Phone v" + version
    width: 440
    height: 600
    minimumWidth: 360
    minimumHeight: 500

    Shortcut { sequence: "Ctrl+Q"; onActivated: window.shell.requestQuit() }

    // Closing the window must not end a call behind the user's back: where closing quits (no
    // tray), a call up or ringing makes the window ask first.
    onClosing: (close) => {
        if (window.windows !== null && window.windows.closingEndsCalls()) {
            close.accepted = false
            if (window.closeWithCall === null)
                window.closeWithCall = closeWithCallDialog.createObject(window.contentItem)
            window.closeWithCall.open()
            return
        }
        if (window.windows !== null) window.windows.mainClosed()
    }

    // Asked only when closing would end a call: made then, not with the window.
    property var closeWithCall: null
    Component {
        id: closeWithCallDialog
        Dialog {
            objectName: "closeWithCallDialog"
            modal: true
            anchors.centerIn: Overlay.overlay
            width: Math.min(340, window.width - 32)
            title: "A call is in progress"
            Label {
                objectName: "closeWithCallText"
                width: parent.width
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: "This desktop has no tray to keep Talvane Phone in, so closing the window hangs up and quits."
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "keepWindowButton"
                    text: "Keep Calling"
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "hangUpAndQuitButton"
                    text: "Hang Up and Quit"
                    DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                    onClicked: { window.closeWithCall.close(); window.shell.requestQuit() }
                }
            }
        }
    }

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
                          { viewModel: window.mainViewModel, pillModel: window.pillModel, branding: window.branding })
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
