import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI
import Talvane.MissedCalls
import Talvane.MainWindow

// The Missed tab: the board's three figures, the offline and claim-error banners, then the
// wait, not-connected, off or empty notice, or the rows grouped by scope; a click opens the
// detail sheet. Without a board the notice offers History, where the phone's own calls are.
Item {
    id: view
    objectName: "missedBoard"
    property QtObject provisioning
    readonly property alias board: boardModel
    // The user asked for History (the main window shows that tab).
    signal historyRequested()

    MissedBoardModel { id: boardModel; provisioning: view.provisioning }
    SmcTint { id: tint }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            RowLayout {
                spacing: 8
                IconLabel { name: "phone.arrow.down.left.fill"; size: 12; color: Theme.orange }
                Text { text: "Smart Missed Calls"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.secondaryText }
                Item { Layout.fillWidth: true }
                Rectangle {
                    objectName: "extensionBadge"
                    visible: boardModel.extensionBadge.length > 0
                    radius: 10
                    color: Theme.grayTint(0.12)
                    implicitWidth: badgeRow.implicitWidth + 16
                    implicitHeight: badgeRow.implicitHeight + 6
                    Row {
                        id: badgeRow
                        anchors.centerIn: parent
                        spacing: 4
                        IconLabel { name: "person.crop.circle"; size: 10; color: Theme.secondaryText }
                        Text { textFormat: Text.PlainText; text: boardModel.extensionBadge; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
                    }
                    HoverHandler { id: badgeHover }
                    PlainToolTip { visible: badgeHover.hovered; text: "Callbacks and holds are recorded against this extension" }
                }
            }
            RowLayout {
                spacing: 8
                // The tiles are made once: their model holds nothing that changes, and each
                // tile reads its figure from the board. A model that carried the figures was
                // made again at every change of the board, which remade the tiles inside the
                // layout while it was being arranged.
                Repeater {
                    model: [
                        { key: "missed", label: "Missed", color: "orange",
                          tip: "Calls first missed today. It does not go down when you call someone back." },
                        { key: "open", label: "Still open", color: "red",
                          tip: "Missed calls nobody has called back or cleared yet." },
                        { key: "rate", label: "Resolved", color: "green" }
                    ]
                    Rectangle {
                        id: tile
                        required property var modelData
                        readonly property string figure: modelData.key === "missed" ? boardModel.missedFigure
                                                       : modelData.key === "open" ? boardModel.openFigure
                                                       : boardModel.rateFigure
                        readonly property string caption: modelData.key === "missed" ? "today"
                                                        : modelData.key === "open" ? "now"
                                                        : boardModel.rateCaption
                        readonly property string tip: modelData.key === "rate" ? boardModel.rateTooltip : modelData.tip
                        objectName: "tile_" + modelData.label
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: tileColumn.implicitHeight + 10
                        radius: 8
                        color: Qt.rgba(tint.of(modelData.color).r, tint.of(modelData.color).g, tint.of(modelData.color).b, 0.08)
                        // The tile's wash as it shows on the window, under its figure.
                        readonly property color shownBehind: Theme.over(color, Theme.window)
                        Column {
                            id: tileColumn
                            anchors.centerIn: parent
                            spacing: 1
                            Text {
                                textFormat: Text.PlainText
                                objectName: "figure"
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: tile.figure
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                                color: tint.textOf(modelData.color, tile.shownBehind)
                            }
                            Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: modelData.label; font.pixelSize: 10; color: Theme.secondaryText }
                            Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: tile.caption; font.pixelSize: 9; color: Theme.captionText }
                        }
                        HoverHandler { id: tileHover }
                        PlainToolTip { visible: tileHover.hovered; text: tile.tip }
                    }
                }
            }
            PlainButton {
                objectName: "portalLink"
                visible: boardModel.portalURL.length > 0
                iconName: "arrow.up.right.square"
                iconSize: 10
                fontSize: 11
                foreground: Theme.accent
                text: "Open full report in the portal"
                onClicked: boardModel.openLink(boardModel.portalURL)
                PlainToolTip { visible: parent.hovered; text: boardModel.portalURL }
            }
        }

        // Offline banner
        Rectangle {
            objectName: "offlineBanner"
            Layout.fillWidth: true
            visible: boardModel.offline
            color: Theme.orangeFill
            implicitHeight: offlineRow.implicitHeight + 12
            RowLayout {
                id: offlineRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                IconLabel { name: "wifi.slash"; size: 11; color: Theme.onTint }
                Text {
                    objectName: "offlineText"
                    Layout.fillWidth: true
                    text: boardModel.bannerText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.onTint
                }
            }
        }

        // Claim error banner
        Rectangle {
            objectName: "claimErrorBanner"
            Layout.fillWidth: true
            visible: boardModel.claimError.length > 0
            color: Theme.redFill
            implicitHeight: errorRow.implicitHeight + 12
            RowLayout {
                id: errorRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                IconLabel { name: "exclamationmark.triangle.fill"; size: 11; color: Theme.onTint }
                Text {
                    objectName: "claimErrorText"
                    Layout.fillWidth: true
                    text: boardModel.claimError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.onTint
                }
                PlainButton {
                    objectName: "claimErrorClose"
                    iconName: "xmark"
                    iconSize: 10
                    foreground: Theme.onTint
                    implicitWidth: 20
                    implicitHeight: 20
                    onClicked: boardModel.dismissClaimError()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }

        // Notice: waiting, not connected, off or empty; centred in the space below the divider,
        // and scrolled, from its top, where that space is lower than the notice.
        Flickable {
            id: notice
            objectName: "notice"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: boardModel.contentState !== "list"
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, noticeColumn.implicitHeight + 20)
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ColumnLayout {
                id: noticeColumn
                x: Math.round((notice.width - width) / 2)
                y: Math.round((notice.contentHeight - implicitHeight) / 2)
                width: Math.min(notice.width - 40, 320)
                spacing: 10
                // The symbol gives way where the space is too low for it and the texts.
                IconLabel {
                    Layout.alignment: Qt.AlignHCenter
                    visible: notice.height >= implicitHeight + noticeColumn.spacing + noticeTexts.height + 20
                    name: boardModel.noticeIcon
                    size: 30
                    color: Theme.secondaryText
                    opacity: 0.5
                }
                // What the symbol is weighed against (the column's own height counts the symbol).
                QtObject {
                    id: noticeTexts
                    readonly property real height: noticeTitle.implicitHeight
                        + (noticeDetail.visible ? noticeColumn.spacing + noticeDetail.implicitHeight : 0)
                        + (historyButton.visible ? noticeColumn.spacing + historyButton.implicitHeight : 0)
                }
                Text {
                    id: noticeTitle
                    objectName: "noticeTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: boardModel.noticeTitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
                Text {
                    id: noticeDetail
                    objectName: "noticeDetail"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    text: boardModel.noticeDetail
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Theme.tertiaryText
                }
                ProminentButton {
                    id: historyButton
                    objectName: "showHistoryButton"
                    Layout.alignment: Qt.AlignHCenter
                    visible: boardModel.offerHistory
                    text: "Show History"
                    onClicked: view.historyRequested()
                }
            }
        }

        // The list
        ColumnLayout {
            objectName: "missedList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: boardModel.contentState === "list"
            spacing: 0
            onWidthChanged: boardModel.columns.containerWidth = width
            onVisibleChanged: if (visible) boardModel.refreshNameIndex()
            Component.onCompleted: if (visible) boardModel.refreshNameIndex()

            ColumnHeader { Layout.fillWidth: true; columns: boardModel.columns }

            ListView {
                id: list
                objectName: "missedRows"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: boardModel.rows
                onCountChanged: boardModel.refreshNameIndex()
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                // Offline the list is a picture of the last state: dimmed and inert.
                opacity: boardModel.offline ? 0.45 : 1
                enabled: !boardModel.offline
                topMargin: 4
                bottomMargin: 4
                delegate: Item {
                    id: cell
                    required property int index
                    required property string kind
                    required property QtObject entry
                    required property string sectionTitle
                    required property string sectionExtension
                    required property string sectionOpenText
                    required property string sectionPortal
                    width: ListView.view.width
                    height: kind === "header" ? sectionHeader.implicitHeight + 12 : rowItem.implicitHeight + 1

                    RowLayout {
                        id: sectionHeader
                        objectName: "sectionHeader_" + cell.sectionTitle
                        visible: cell.kind === "header"
                        x: 12
                        y: 8
                        width: parent.width - 24
                        spacing: 8
                        Text { text: cell.sectionTitle; textFormat: Text.PlainText; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
                        Rectangle {
                            visible: cell.sectionExtension.length > 0
                            radius: 8
                            color: Theme.grayTint(0.12)
                            implicitWidth: sectionBadge.implicitWidth + 12
                            implicitHeight: sectionBadge.implicitHeight + 4
                            Row {
                                id: sectionBadge
                                anchors.centerIn: parent
                                spacing: 3
                                IconLabel { name: "person.crop.circle"; size: 10; color: Theme.secondaryText }
                                Text { text: cell.sectionExtension; textFormat: Text.PlainText; font.pixelSize: 10; color: Theme.secondaryText }
                            }
                            HoverHandler { id: sectionBadgeHover }
                            PlainToolTip { visible: sectionBadgeHover.hovered; text: "Callbacks and holds in this section are recorded against this extension" }
                        }
                        Text { textFormat: Text.PlainText; visible: cell.sectionOpenText.length > 0; text: cell.sectionOpenText; font.pixelSize: 10; color: Theme.redText }
                        Item { Layout.fillWidth: true }
                        PlainButton {
                            visible: cell.sectionPortal.length > 0
                            iconName: "arrow.up.right.square"
                            iconSize: 9
                            fontSize: 10
                            foreground: Theme.accent
                            text: "Open portal"
                            onClicked: boardModel.openLink(cell.sectionPortal)
                            PlainToolTip { visible: parent.hovered; text: cell.sectionPortal }
                        }
                    }

                    Column {
                        id: rowItem
                        visible: cell.kind === "row"
                        x: 8
                        width: parent.width - 16
                        SmartMissedCallRow {
                            width: parent.width
                            entry: cell.kind === "row" ? cell.entry : null
                            board: boardModel
                            offline: boardModel.offline
                            widths: boardModel.columns.widths
                        }
                        Rectangle { x: 30; width: parent.width - 30; height: 1; color: Theme.separator }
                    }
                }
            }
        }
    }

    // The detail sheet of the selected entry.
    Popup {
        id: sheet
        objectName: "detailSheet"
        parent: Overlay.overlay
        modal: true
        visible: boardModel.detailEntry !== null
        x: Math.round(((parent ? parent.width : 400) - width) / 2)
        y: Math.round(((parent ? parent.height : 600) - height) / 2)
        padding: 0
        closePolicy: Popup.CloseOnEscape
        onClosed: boardModel.closeDetail()
        background: Rectangle { radius: 10; color: Theme.window; border.color: Theme.separator }
        contentItem: Loader {
            active: boardModel.detailEntry !== null
            sourceComponent: SmartMissedCallDetailView {
                entry: boardModel.detailEntry
                board: boardModel
            }
        }
    }
}
