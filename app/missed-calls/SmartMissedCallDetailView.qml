import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvane.UI
import Talvane.MissedCalls
import Talvane.Popups

// The detail sheet of one missed caller: title, number and state, the blocker sentence, the
// call's details, the CRM block, and Close / Claim or Unclaim / Call back.
Item {
    id: sheet
    property QtObject entry
    property QtObject board
    readonly property alias model: detail

    objectName: "detailView"
    implicitWidth: 400
    implicitHeight: layout.implicitHeight

    MissedDetailModel { id: detail; entry: sheet.entry; board: sheet.board }
    SmcTint { id: tint }
    Component.onCompleted: detail.loadCRMIfNeeded()

    ColumnLayout {
        id: layout
        width: 400
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 10
            IconLabel { Layout.alignment: Qt.AlignTop; name: "phone.arrow.down.left.fill"; size: 20; color: Theme.orange }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "detailTitle"
                    Layout.fillWidth: true
                    text: detail.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Row {
                    spacing: 6
                    TextEdit {
                        objectName: "detailNumber"
                        visible: detail.showNumber
                        readOnly: true
                        selectByMouse: true
                        text: detail.callerNumber
                        textFormat: TextEdit.PlainText
                        font.pixelSize: 12
                        font.family: "monospace"
                        color: Theme.secondaryText
                    }
                    PlainButton {
                        objectName: "copyNumber"
                        visible: detail.showCopy
                        iconName: detail.copied ? "checkmark.circle.fill" : "doc.on.doc"
                        iconSize: 11
                        foreground: detail.copied ? Theme.green : Theme.secondaryText
                        onClicked: detail.copyNumber()
                        PlainToolTip { visible: parent.hovered; text: "Copy number" }
                    }
                }
            }
            Rectangle {
                objectName: "statePill"
                Layout.alignment: Qt.AlignTop
                radius: 8
                color: tint.fillOf(detail.pillColor)
                implicitWidth: pillText.implicitWidth + 16
                implicitHeight: pillText.implicitHeight + 6
                Text {
                    textFormat: Text.PlainText
                    id: pillText
                    anchors.centerIn: parent
                    text: detail.pillLabel
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: Theme.onTint
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(body.implicitHeight + 24, 380)
            contentHeight: body.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ColumnLayout {
                id: body
                x: 12
                y: 12
                width: scroller.width - 24
                spacing: 12

                Rectangle {
                    objectName: "blockerBanner"
                    Layout.fillWidth: true
                    visible: detail.blockerText.length > 0
                    radius: 6
                    color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.1)
                    implicitHeight: blockerRow.implicitHeight + 16
                    RowLayout {
                        id: blockerRow
                        x: 8
                        y: 8
                        width: parent.width - 16
                        spacing: 6
                        IconLabel { Layout.alignment: Qt.AlignTop; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.orange }
                        Text {
                            objectName: "blockerText"
                            Layout.fillWidth: true
                            text: detail.blockerText
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 11
                            color: Theme.secondaryText
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        spacing: 6
                        IconLabel { name: "server.rack"; size: 11; color: Theme.purple }
                        Text { text: "Call"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.purpleText }
                    }
                    Repeater {
                        model: detail.detailRows
                        RowLayout {
                            required property var modelData
                            objectName: "detailRow_" + modelData.label
                            Layout.fillWidth: true
                            spacing: 8
                            IconLabel { Layout.preferredWidth: 16; Layout.alignment: Qt.AlignTop; name: modelData.icon; size: 11; color: tint.of(modelData.color) }
                            Text { textFormat: Text.PlainText; Layout.preferredWidth: 76; Layout.alignment: Qt.AlignTop; text: modelData.label; font.pixelSize: 11; color: Theme.secondaryText }
                            Text {
                                objectName: "value"
                                Layout.fillWidth: true
                                text: modelData.value
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                font.weight: Font.Medium
                                color: Theme.text
                            }
                        }
                    }
                }

                Item {
                    objectName: "crmSection"
                    Layout.fillWidth: true
                    visible: detail.showCRM
                    implicitHeight: detail.crmState === "results" ? crmBlock.implicitHeight : crmLine.implicitHeight
                    CRMDataView {
                        id: crmBlock
                        width: parent.width
                        visible: detail.crmState === "results"
                        sections: detail.crmSections
                        onOpenLink: (address) => sheet.board.openLink(address)
                    }
                    Row {
                        id: crmLine
                        visible: detail.crmState !== "results"
                        spacing: 6
                        BusyIndicator { visible: detail.crmState === "looking"; running: visible; width: 14; height: 14 }
                        IconLabel { visible: detail.crmState === "none"; name: "building.2"; size: 11; color: Theme.secondaryText }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "crmLineText"
                            text: detail.crmState === "looking" ? "Looking up CRM…" : "No CRM match for this number."
                            font.pixelSize: 11
                            color: Theme.secondaryText
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            PlainButton {
                objectName: "closeButton"
                text: "Close"
                onClicked: sheet.board.closeDetail()
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "thirdButton"
                text: detail.thirdButton
                iconName: detail.thirdButton === "Unclaim" ? "arrow.uturn.backward" : "hand.raised.fill"
                enabled: detail.thirdEnabled
                opacity: enabled ? 1 : 0.4
                onClicked: detail.pressThird()
                HoverHandler { id: thirdHover }
                PlainToolTip { visible: thirdHover.hovered; text: detail.thirdTooltip }
            }
            ProminentButton {
                objectName: "callBackButton"
                text: "Call back"
                iconName: "phone.fill"
                enabled: detail.callBackEnabled
                opacity: enabled ? 1 : 0.4
                onClicked: detail.callBack()
                HoverHandler { id: callHover }
                PlainToolTip { visible: callHover.hovered; text: detail.callBackTooltip }
            }
        }
    }
}
