import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The Messages tab: a notice while messaging is not configured; otherwise the search field
// over the message texts with the compose, plan and refresh buttons, the conversations in
// resizable columns 50 at a time, the empty state, the gateway's error and, over it all, the
// thread of the conversation that was picked.
Item {
    id: view
    required property var listModel
    objectName: "messagesView"

    Component.onCompleted: listModel.appear()
    Component.onDestruction: listModel.disappear()

    ColumnLayout {
        objectName: "messagingNotConfigured"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 320)
        visible: !view.listModel.isEnabled
        spacing: 16
        IconLabel {
            Layout.alignment: Qt.AlignHCenter
            name: "message-text"
            size: 44
            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.5)
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Messaging"
            font.pixelSize: Theme.fontTitle
            font.weight: Font.DemiBold
            color: Theme.secondaryText
        }
        Text {
            Layout.fillWidth: true
            text: "Configure your Mesvani API key in\nSettings → Messaging to send SMS & WhatsApp"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }
        ProminentButton {
            objectName: "messagingOpenSettings"
            Layout.alignment: Qt.AlignHCenter
            text: "Open Settings"
            onClicked: view.listModel.openSettings()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: view.listModel.isEnabled
        onWidthChanged: view.listModel.columns.containerWidth = width

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 12
            color: Theme.grayTint(0.06)
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                IconLabel { name: "magnify"; size: 13; color: Theme.secondaryText }
                TextField {
                    id: searchField
                    objectName: "messagesSearch"
                    Layout.fillWidth: true
                    placeholderText: "Search in message text..."
                    text: view.listModel.searchText
                    onTextEdited: view.listModel.searchText = text
                    font.pixelSize: 12
                    color: Theme.text
                    placeholderTextColor: Theme.tertiaryText
                    background: null
                    padding: 2
                    selectByMouse: true
                }
                PlainButton {
                    objectName: "messagesCompose"
                    iconName: "pencil"
                    iconSize: 14
                    foreground: Theme.accentInk
                    padding: 3
                    Accessible.name: "New Message"
                    ToolTip.visible: hovered
                    ToolTip.text: "New Message"
                    onClicked: view.listModel.compose()
                }
                PlainButton {
                    id: planButton
                    objectName: "messagesPlan"
                    padding: 3
                    onClicked: view.listModel.togglePlan()
                    Accessible.name: "Mesvani plan info"
                    ToolTip.visible: hovered
                    ToolTip.text: "Mesvani plan info"
                    contentItem: RowLayout {
                        spacing: 3
                        IconLabel { name: "information-outline"; size: 12; color: Theme.secondaryText }
                        Text {
                            visible: text.length > 0
                            text: view.listModel.planName
                            textFormat: Text.PlainText
                            font.pixelSize: 9
                            font.weight: Font.Medium
                            color: Theme.captionText
                        }
                    }
                }
                // Under the header, at the tab's trailing edge, below the plan button.
                PlanPopover {
                    parent: view
                    x: view.width - width - 8
                    y: header.height + 14
                    listModel: view.listModel
                }
                PlainButton {
                    objectName: "messagesRefresh"
                    enabled: !view.listModel.isLoading
                    iconName: view.listModel.isLoading ? "sync" : "refresh"
                    iconSize: 13
                    foreground: Theme.secondaryText
                    padding: 3
                    Accessible.name: "Refresh"
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh"
                    onClicked: view.listModel.refresh()
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ColumnHeader {
            Layout.fillWidth: true
            visible: view.listModel.emptyState.length === 0
            columns: view.listModel.columns
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "messagesLoading"
                anchors.centerIn: parent
                visible: view.listModel.emptyState === "loading"
                spacing: 12
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; implicitWidth: 24; implicitHeight: 24; running: parent.visible }
                Text { text: "Loading messages..."; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
            }

            ListEmptyState {
                objectName: "messagesEmptyState"
                anchors.fill: parent
                visible: view.listModel.emptyState === "noMessages" || view.listModel.emptyState === "noResults"
                iconName: "message-outline"
                text: view.listModel.emptyState === "noResults" ? "No results" : "No messages yet"
                RowLayout {
                    objectName: "messagesComposeHint"
                    Layout.alignment: Qt.AlignHCenter
                    visible: view.listModel.searchText.length === 0
                    spacing: 4
                    Text { text: "Tap"; font.pixelSize: Theme.fontCaption; color: Theme.tertiaryText }
                    IconLabel { name: "pencil"; size: Theme.fontCaption; color: Theme.accent }
                    Text { text: "to compose a new message"; font.pixelSize: Theme.fontCaption; color: Theme.tertiaryText }
                }
            }

            ListView {
                id: list
                objectName: "conversationRows"
                anchors.fill: parent
                visible: view.listModel.emptyState.length === 0
                clip: true
                model: view.listModel
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Column {
                    id: cell
                    required property int index
                    required property var model
                    width: ListView.view.width
                    ConversationRow {
                        x: 8
                        width: parent.width - 16
                        listModel: view.listModel
                        index: cell.index
                        name: cell.model.name
                        initial: cell.model.initial
                        hasSMS: cell.model.hasSMS
                        hasWhatsApp: cell.model.hasWhatsApp
                        hasLast: cell.model.hasLast
                        lastSent: cell.model.lastSent
                        lastWhatsApp: cell.model.lastWhatsApp
                        lastText: cell.model.lastText
                        dateText: cell.model.dateText
                        unread: cell.model.unread
                        failed: cell.model.failed
                        selected: cell.model.selected
                        widths: view.listModel.columns.widths
                    }
                    Rectangle { x: 52; width: parent.width - 60; height: 1; color: Theme.separator }
                }
                footer: LoadMoreButton {
                    objectName: "messagesLoadMore"
                    visible: view.listModel.canLoadMore
                    width: list.width
                    height: visible ? implicitHeight : 0
                    label: view.listModel.loadMoreText
                    onClicked: view.listModel.loadMore()
                }
            }
        }

        Rectangle {
            objectName: "messagesErrorBanner"
            Layout.fillWidth: true
            visible: view.listModel.lastError.length > 0
            implicitHeight: errorRow.implicitHeight + 12
            color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.1)
            RowLayout {
                id: errorRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                IconLabel { Layout.alignment: Qt.AlignTop; name: "alert"; size: Theme.fontCaption; color: Theme.orange }
                Text {
                    objectName: "messagesErrorText"
                    Layout.fillWidth: true
                    text: view.listModel.lastError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                }
                PlainButton {
                    objectName: "messagesErrorDismiss"
                    iconName: "close"
                    iconSize: Theme.fontCaption
                    foreground: Theme.secondaryText
                    onClicked: view.listModel.dismissError()
                }
            }
        }
    }

    Loader {
        objectName: "threadSheet"
        anchors.fill: parent
        active: view.listModel.thread.isOpen
        sourceComponent: ThreadView { threadModel: view.listModel.thread }
    }
}
