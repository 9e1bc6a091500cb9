import QtQuick
import QtQuick.Controls
import Talvane.UI

// The transfer panel: the target field, Blind / Attended (and the exchange's Cancel code),
// or Complete / Cancel while a consultation call is up, and the last failure.
Column {
    id: panel
    required property var model

    spacing: 8

    Row {
        id: fieldRow
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        TextField {
            objectName: "transferField"
            width: 160
            placeholderText: "Extension/Number"
            placeholderTextColor: Theme.tertiaryText
            text: panel.model.transferTarget
            onTextEdited: panel.model.transferTarget = text
            onAccepted: panel.model.performBlindTransfer()
        }
        PlainButton {
            objectName: "transferClose"
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 22
            implicitHeight: 22
            contentItem: PopupIcon { name: "close-circle"; size: 16; color: Theme.secondaryText }
            onClicked: panel.model.closeTransferPanel()
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        visible: !panel.model.consulting
        FilledButton {
            objectName: "blindButton"
            text: "Blind"
            fill: Theme.controlFill
            foreground: Theme.text
            fontSize: Theme.fontSmall
            enabled: panel.model.transferTarget.length > 0
            opacity: enabled ? 1 : 0.45
            // Over the call's buttons, above the number field: under the transfer buttons it
            // would cover the Cancel code and the failure text, beside them it has no room for
            // its words. Where it stands is read each time it shows.
            PlainToolTip {
                objectName: "blindTip"
                visible: parent.hovered
                delay: 600
                text: panel.model.blindHelp
                width: Math.min(implicitWidth, panel.width - 24)
                x: (visible, parent.mapFromItem(panel, (panel.width - width) / 2, 0).x)
                y: (visible, parent.mapFromItem(fieldRow, 0, 0).y) - height - 6
            }
            onClicked: panel.model.performBlindTransfer()
        }
        ProminentButton {
            objectName: "attendedButton"
            text: "Attended"
            fontSize: Theme.fontSmall
            enabled: panel.model.transferTarget.length > 0
            opacity: enabled ? 1 : 0.45
            PlainToolTip {
                objectName: "attendedTip"
                visible: parent.hovered
                delay: 600
                text: panel.model.attendedHelp
                width: Math.min(implicitWidth, panel.width - 24)
                x: (visible, parent.mapFromItem(panel, (panel.width - width) / 2, 0).x)
                y: (visible, parent.mapFromItem(fieldRow, 0, 0).y) - height - 6
            }
            onClicked: panel.model.performAttendedTransfer()
        }
    }
    // The exchange's Cancel code has a line of its own, so Blind and Attended stand where they
    // are whichever transfer method is chosen. The line is kept when the method has no Cancel
    // code: the pop-up keeps its height. Its help stands beside it, level with its top.
    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        visible: !panel.model.consulting
        width: cancelCode.implicitWidth
        height: cancelCode.implicitHeight
        FilledButton {
            id: cancelCode
            objectName: "cancelCodeButton"
            visible: panel.model.cancelCodeShown
            text: "Cancel"
            fill: Theme.controlFill
            foreground: Theme.redText
            fontSize: Theme.fontSmall
            PlainToolTip {
                objectName: "cancelCodeTip"
                visible: parent.hovered
                delay: 600
                text: panel.model.cancelTooltip
                readonly property real room: (visible, parent.x, parent.Window.width
                                              - parent.mapToItem(null, parent.width, 0).x) - 6 - margins - 1
                width: Math.min(implicitWidth, Math.max(72, room))
                x: parent.width + 6
                y: 0
            }
            onClicked: panel.model.cancelAttendedTransfer()
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        visible: panel.model.consulting
        ProminentButton {
            objectName: "completeButton"
            text: "Complete transfer"
            fontSize: Theme.fontSmall
            ToolTip.visible: hovered; ToolTip.delay: 600
            ToolTip.text: "Connect the two calls and drop out"
            onClicked: panel.model.completeAttendedTransfer()
        }
        FilledButton {
            objectName: "cancelConsultButton"
            text: "Cancel"
            fill: Theme.controlFill
            foreground: Theme.redText
            fontSize: Theme.fontSmall
            PlainToolTip { visible: parent.hovered; delay: 600; text: panel.model.cancelTooltip }
            onClicked: panel.model.cancelAttendedTransfer()
        }
    }

    Text {
        objectName: "transferNote"
        visible: panel.model.transferNote.length > 0
        width: panel.width
        text: panel.model.transferNote
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 11
        color: Theme.secondaryText
    }

    Text {
        objectName: "transferError"
        visible: panel.model.transferError.length > 0
        width: panel.width
        text: panel.model.transferError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 11
        color: Theme.redText
    }
}
