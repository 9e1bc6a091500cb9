import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The whole main window: banners, the header with the account pill and the one field that is
// both the number to dial and the search text, then the tab content above a draggable
// divider and the busy-lamp pane below it. Decisions live in the view-models.
Rectangle {
    id: root
    required property var viewModel
    required property var pillModel
    // The company's branding (name and logo) for the header; none outside the application.
    property var branding: null

    objectName: "mainView"
    // The window that hosts the view keeps at least this size.
    readonly property int minimumWidth: 360
    readonly property int minimumHeight: 500
    implicitWidth: 440
    implicitHeight: 600
    color: Theme.window

    // The call button answers to Return while it is shown, wherever the focus is (the field
    // dials on its own Return).
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.viewModel.dialNumber.length > 0 && !dialField.activeFocus
        onActivated: root.viewModel.dial()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        CaptureBanner {
            Layout.fillWidth: true
            visible: root.viewModel.captureBannerVisible
            onTurnOff: root.viewModel.turnOffCapture()
            onOpenSettings: root.viewModel.openSettings()
        }

        // Header row 1: pill, space, settings.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            spacing: 10
            AccountStatusPill {
                Layout.maximumWidth: root.width - 80
                pillModel: root.pillModel
            }
            // The firm's name and logo, between the pill and the buttons.
            Loader {
                objectName: "firmBrandingSlot"
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                active: root.branding !== null
                Component.onCompleted: if (root.branding !== null)
                    setSource("qrc:/qt/qml/Talvane/Branding/FirmBrandingView.qml", { branding: root.branding, logoSize: 18 })
            }
            PlainButton {
                objectName: "bugButton"
                visible: root.viewModel.feedbackButtonsVisible
                iconName: "bug"
                iconSize: 15
                foreground: Theme.secondaryText
                padding: 4
                Accessible.name: "Report Bug"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Report Bug"
                onClicked: root.viewModel.reportBug()
            }
            PlainButton {
                objectName: "suggestionButton"
                visible: root.viewModel.feedbackButtonsVisible
                iconName: "lightbulb"
                iconSize: 15
                foreground: Theme.secondaryText
                padding: 4
                Accessible.name: "Suggest Feature"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Suggest Feature"
                onClicked: root.viewModel.suggestFeature()
            }
            PlainButton {
                objectName: "settingsButton"
                iconName: "cog"
                iconSize: 16
                foreground: Theme.secondaryText
                padding: 4
                Accessible.name: "Settings"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Settings"
                onClicked: root.viewModel.openSettings()
            }
        }

        // Header row 2: the dial and search field.
        Rectangle {
            id: fieldBox
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            implicitHeight: fieldRow.implicitHeight + 20
            radius: 12
            color: Theme.grayTint(0.1)

            RowLayout {
                id: fieldRow
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 10

                IconLabel { name: "phone"; size: 20; color: Theme.blue }
                TextField {
                    id: dialField
                    objectName: "dialField"
                    Layout.fillWidth: true
                    placeholderText: "Enter number or search..."
                    text: root.viewModel.dialNumber
                    onTextEdited: root.viewModel.dialNumber = text
                    onAccepted: root.viewModel.dial()
                    font.pixelSize: 18
                    font.weight: Font.Medium
                    color: Theme.text
                    placeholderTextColor: Theme.secondaryText
                    background: null
                    padding: 0
                    selectByMouse: true
                }
                PlainButton {
                    objectName: "clearButton"
                    visible: root.viewModel.dialNumber.length > 0
                    iconName: "close-circle"
                    iconSize: 18
                    foreground: Theme.secondaryText
                    padding: 2
                    Accessible.name: "Clear"
                    onClicked: root.viewModel.clearDialNumber()
                }
                PlainButton {
                    objectName: "callButton"
                    visible: root.viewModel.dialNumber.length > 0
                    iconName: "phone"
                    iconSize: 20
                    foreground: Theme.green
                    padding: 2
                    Accessible.name: "Call"
                    onClicked: root.viewModel.dial()
                }
            }
        }

        // The banners, one under another. However many are up and however long their texts,
        // the tab content and the busy-lamp pane keep their least heights: beyond what is left
        // for them, the banners scroll.
        Flickable {
            id: bannerArea
            objectName: "bannerArea"
            readonly property real room: root.height - (fieldBox.y + fieldBox.height + fieldBox.Layout.bottomMargin) - 1
                                         - content.leastHeight
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(0, Math.min(bannerColumn.implicitHeight, room))
            visible: Layout.preferredHeight > 0
            contentWidth: width
            contentHeight: bannerColumn.implicitHeight
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar { policy: bannerArea.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

            ColumnLayout {
                id: bannerColumn
                width: bannerArea.width
                spacing: 0

                UpdateBanner {
                    Layout.fillWidth: true
                    visible: root.viewModel.updateVersion.length > 0
                    version: root.viewModel.updateVersion
                    onUpdateNow: root.viewModel.updateNow()
                }

                KeptAsideBanner {
                    Layout.fillWidth: true
                    visible: root.viewModel.keptAsideNotice.length > 0
                    message: root.viewModel.keptAsideNotice
                    stripTooltip: root.viewModel.keptAsidePaths
                    onDismiss: root.viewModel.dismissKeptAside()
                }

                AccountsLockedBanner {
                    Layout.fillWidth: true
                    visible: root.viewModel.accountsLockedNotice.length > 0
                    message: root.viewModel.accountsLockedNotice
                    trying: root.viewModel.accountsRetrying
                    onTryAgain: root.viewModel.retryLockedAccounts()
                }

                // An extension the administrator's side removed (the provisioning notices, no pause here).
                Loader {
                    objectName: "provisioningNoticesSlot"
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.preferredHeight: item && item.model.closedSessionNotice.length > 0 ? item.implicitHeight + 8 : 0
                    visible: Layout.preferredHeight > 0
                    active: root.viewModel.provisioningManager !== null
                    Component.onCompleted: if (root.viewModel.provisioningManager !== null)
                        setSource("qrc:/qt/qml/Talvane/Provisioning/qml/ProvisioningNoticesView.qml",
                                  { manager: root.viewModel.provisioningManager, includesPause: false })
                }

                // The error banner slides in and out: its height grows and shrinks over a quarter of a
                // second, so what lies below moves with it instead of jumping (an error leaves by
                // itself after 6 s, under a pointer that may be about to click). While it slides out
                // it keeps showing the message that went.
                Item {
                    id: errorSlot
                    objectName: "errorSlot"
                    readonly property bool wanted: root.viewModel.errorText.length > 0
                    property string shownMessage
                    property real shownHeight: wanted ? errorBanner.implicitHeight : 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: shownHeight
                    visible: shownHeight > 0
                    clip: true
                    Behavior on shownHeight { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                    Connections {
                        target: root.viewModel
                        function onErrorTextChanged() { if (errorSlot.wanted) errorSlot.shownMessage = root.viewModel.errorText }
                    }
                    Component.onCompleted: shownMessage = root.viewModel.errorText
                    ErrorBanner {
                        id: errorBanner
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        visible: errorSlot.visible
                        message: errorSlot.shownMessage
                        onDismiss: root.viewModel.dismissError()
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        // The content area: the upper pane takes height × ratio, the busy-lamp pane the rest,
        // each at least its least height; the divider's band lies over the seam.
        Item {
            id: content
            objectName: "contentArea"
            // The least heights of the two panes: the tab strip with room for a list's first
            // rows or its empty state, and the busy-lamp pane's header with its empty state.
            readonly property real upperLeast: 12 + tabStrip.implicitHeight + 96
            readonly property real lowerLeast: lowerPane.implicitHeight
            readonly property real leastHeight: upperLeast + lowerLeast
            // The divider's share, moved so that neither pane is less than its least height
            // (the lower pane gives way first when there is not room for both).
            readonly property real upperHeight: Math.max(Math.min(Math.round(height * root.viewModel.dividerRatio),
                                                                  height - lowerLeast),
                                                         Math.min(upperLeast, height))
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                id: upperPane
                objectName: "upperPane"
                width: parent.width
                height: content.upperHeight
                spacing: 0

                TabStrip {
                    id: tabStrip
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Layout.topMargin: 8
                    Layout.bottomMargin: 4
                    viewModel: root.viewModel
                }

                Loader {
                    id: tabContent
                    objectName: "tabContent"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    sourceComponent: [dialerTab, historyTab, contactsTab, messagesTab, missedTab][root.viewModel.selectedTab]
                }
            }

            BLFSection {
                id: lowerPane
                objectName: "lowerPane"
                y: upperPane.height
                width: parent.width
                height: content.height - upperPane.height
                viewModel: root.viewModel
            }

            ResizableDivider {
                y: upperPane.height - height / 2
                width: parent.width
                viewModel: root.viewModel
                totalHeight: content.height
            }
        }
    }

    // The one compose window, a small panel above the other windows. Made the first time a
    // message is composed, not with the main window, and kept from then on.
    Loader {
        id: composeSlot
        objectName: "composeSlot"
        active: false
        Connections {
            target: root.viewModel.compose
            function onShownChanged() { if (root.viewModel.compose.isShown) composeSlot.active = true }
        }
        Component.onCompleted: if (root.viewModel.compose.isShown) active = true
        sourceComponent: Window {
            id: composeWindow
            objectName: "composeWindow"
            title: "New Message"
            flags: Qt.Tool | Qt.WindowStaysOnTopHint
            palette.highlight: Theme.accent
            palette.highlightedText: Theme.accentText
            palette.placeholderText: Theme.secondaryText
            width: 420
            height: 420
            minimumWidth: 380
            minimumHeight: 380
            color: Theme.window
            visible: root.viewModel.compose.isShown
            onClosing: root.viewModel.compose.dismiss()
            onVisibleChanged: if (visible) {
                x = Screen.virtualX + (Screen.width - width) / 2
                y = Screen.virtualY + (Screen.height - height) / 2
            }
            ComposeMessageView { anchors.fill: parent; composeModel: root.viewModel.compose }
            Connections {
                target: root.viewModel.compose
                function onRaiseRequested() {
                    composeWindow.raise()
                    composeWindow.requestActivate()
                }
            }
        }
    }

    Component {
        id: dialerTab
        DialerView { viewModel: root.viewModel }
    }
    Component {
        id: historyTab
        HistoryListView { listModel: root.viewModel.historyList }
    }
    Component {
        id: contactsTab
        ContactsListView { listModel: root.viewModel.contactsList }
    }
    Component {
        id: messagesTab
        MessagesView { listModel: root.viewModel.messagesList }
    }
    Component {
        id: missedTab
        // The shared missed-calls board over the provisioning manager (module Talvane.MissedCalls).
        Loader {
            objectName: "missedTab"
            source: "qrc:/qt/qml/Talvane/MissedCalls/SmartMissedCallsView.qml"
            onLoaded: {
                item.provisioning = Qt.binding(() => root.viewModel.provisioningManager)
                item.historyRequested.connect(() => root.viewModel.selectedTab = 1)
            }
        }
    }
}
