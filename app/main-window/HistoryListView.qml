import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI

// The History tab: the header of resizable columns over the rows, a "Load more" button while
// entries remain, or the empty state.
Item {
    id: view
    required property var listModel
    objectName: "historyList"

    ListEmptyState {
        objectName: "historyEmptyState"
        anchors.fill: parent
        visible: view.listModel.isEmpty
        iconName: "clock"
        text: view.listModel.emptyText
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: !view.listModel.isEmpty
        onWidthChanged: view.listModel.columns.containerWidth = width

        ColumnHeader { Layout.fillWidth: true; columns: view.listModel.columns }

        ListView {
            id: list
            objectName: "historyRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: view.listModel
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            // A new search shows its first rows (the rows' items are kept, not made again).
            Connections {
                target: view.listModel
                function onSearchFilterChanged() { list.positionViewAtBeginning() }
            }
            delegate: Column {
                required property int index
                required property var model
                width: ListView.view.width
                HistoryRow {
                    x: 8
                    width: parent.width - 16
                    listModel: view.listModel
                    index: parent.index
                    name: parent.model.name
                    nameIsPlaceholder: parent.model.nameIsPlaceholder
                    number: parent.model.number
                    incoming: parent.model.incoming
                    hasTalkTime: parent.model.hasTalkTime
                    durationText: parent.model.durationText
                    durationColour: parent.model.durationColour
                    durationTooltip: parent.model.durationTooltip
                    recorded: parent.model.recorded
                    when: parent.model.when
                    widths: view.listModel.columns.widths
                    onMenuRequested: (i, at) => { menu.row = i; menu.items = view.listModel.contextMenu(i); menu.showAt(at) }
                }
                Rectangle { x: 36; width: parent.width - 44; height: 1; color: Theme.separator }
            }
            footer: LoadMoreButton {
                objectName: "historyLoadMore"
                visible: view.listModel.canLoadMore
                width: list.width
                height: visible ? implicitHeight : 0
                label: view.listModel.loadMoreText
                onClicked: view.listModel.loadMore()
            }
        }
    }

    ModelMenu {
        id: menu
        property int row: -1
        onChosen: action => view.listModel.trigger(row, action)
    }
}
