import QtQuick
import QtQuick.Controls
import Talvane.UI

// The incoming-call window's content: header, caller, the exchange's details, the CRM cards
// and the call buttons (or the ended footer). 350 wide, 400 to 600 high.
Rectangle {
    id: root
    required property var model

    color: Theme.window
    implicitWidth: 350
    implicitHeight: Math.max(400, Math.min(600, header.height + footerBox.height + 2 + scrollContent.implicitHeight))

    Rectangle {
        id: header
        objectName: "header"
        width: parent.width
        height: 40
        color: Theme.base
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 10; height: 10; radius: 5; color: root.model.dotColor }
            Text {
                objectName: "title"
                anchors.verticalCenter: parent.verticalCenter
                text: root.model.title
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontBody + 1
                font.weight: Font.DemiBold
                color: Theme.text
            }
        }
        PlainButton {
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 20
            implicitHeight: 20
            contentItem: PopupIcon { name: "xmark.circle.fill"; size: 16; color: Theme.secondaryText }
            onClicked: root.model.close()
        }
    }
    Rectangle { id: topRule; anchors.top: header.bottom; width: parent.width; height: 1; color: Theme.separator }

    Flickable {
        id: scroll
        anchors.top: topRule.bottom
        anchors.bottom: bottomRule.top
        width: parent.width
        contentHeight: scrollContent.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroll.contentHeight > scroll.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

        Column {
            id: scrollContent
            width: scroll.width
            spacing: 16
            bottomPadding: 12

            // Caller
            Column {
                objectName: "callerBlock"
                width: parent.width
                topPadding: 12
                spacing: 8
                PopupIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "person.circle.fill"; size: 60; color: Qt.rgba(0.557, 0.557, 0.576, 0.5) }
                Text {
                    objectName: "callerName"
                    visible: !root.model.nameIsJustTheNumber
                    width: parent.width - 24
                    anchors.horizontalCenter: parent.horizontalCenter
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: root.model.displayName
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontHeadline
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 6
                    TextEdit {
                        objectName: "callerNumber"
                        anchors.verticalCenter: parent.verticalCenter
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        text: root.model.displayNumber
                        textFormat: TextEdit.PlainText
                        font.pixelSize: root.model.nameIsJustTheNumber ? Theme.fontHeadline : Theme.fontTitle
                        font.weight: root.model.nameIsJustTheNumber ? Font.DemiBold : Font.Normal
                        color: root.model.nameIsJustTheNumber ? Theme.text : Theme.secondaryText
                    }
                    PlainButton {
                        objectName: "copyButton"
                        visible: root.model.displayNumber.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 16
                        implicitHeight: 16
                        ToolTip.visible: hovered; ToolTip.delay: 600
                        ToolTip.text: "Copy number"
                        contentItem: PopupIcon {
                            name: root.model.copiedPhone ? "checkmark.circle.fill" : "doc.on.doc"
                            size: 12
                            color: root.model.copiedPhone ? Theme.green : Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
                        }
                        onClicked: root.model.copyNumber()
                    }
                }
            }
            Rectangle { width: parent.width; height: 1; color: Theme.separator }

            // Details
            Column {
                objectName: "details"
                x: 16
                width: parent.width - 32
                spacing: 12
                Repeater {
                    model: root.model.detailRows
                    Row {
                        required property var modelData
                        objectName: "detail-" + modelData.title
                        property string value: modelData.value
                        spacing: 12
                        width: parent.width
                        Item { width: 24; height: 18; PopupIcon { anchors.centerIn: parent; name: modelData.icon; size: 14; color: Theme.blue } }
                        Column {
                            width: parent.width - 36
                            spacing: 2
                            Text { text: modelData.title; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
                            TextEdit {
                                width: parent.width
                                readOnly: true
                                selectByMouse: true
                                activeFocusOnPress: false
                                wrapMode: TextEdit.Wrap
                                text: modelData.value
                                textFormat: TextEdit.PlainText
                                font.pixelSize: Theme.fontBody
                                color: Theme.text
                            }
                        }
                    }
                }
            }

            // CRM
            Column {
                objectName: "crmBlock"
                visible: root.model.integrationCards.length > 0
                width: parent.width
                spacing: 12
                Rectangle { width: parent.width; height: 1; color: Theme.separator }
                Text {
                    x: 16
                    text: "Customer Information"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontBody + 1
                    font.weight: Font.DemiBold
                    color: Theme.secondaryText
                }
                Repeater {
                    model: root.model.integrationCards
                    Rectangle {
                        id: card
                        required property var modelData
                        objectName: "integrationCard-" + modelData.source
                        x: 16
                        width: scrollContent.width - 32
                        height: cardColumn.implicitHeight + 20
                        radius: 8
                        color: Qt.rgba(0.557, 0.557, 0.576, 0.1)
                        Column {
                            id: cardColumn
                            x: 10
                            y: 10
                            width: parent.width - 20
                            spacing: 8
                            Item {
                                width: parent.width
                                height: 18
                                Row {
                                    spacing: 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: card.modelData.symbol; size: 14; color: card.modelData.color }
                                    Text { anchors.verticalCenter: parent.verticalCenter; text: card.modelData.source; textFormat: Text.PlainText; font.pixelSize: Theme.fontSmall + 1; font.weight: Font.Medium; color: Theme.text }
                                }
                                LinkIcon {
                                    objectName: "cardLink"
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    link: card.modelData.link
                                    linkText: card.modelData.linkText
                                    onOpen: (address) => root.model.openLink(address)
                                }
                            }
                            Repeater {
                                model: [{ key: "name", icon: "person.fill" }, { key: "company", icon: "building.2.fill" }, { key: "email", icon: "envelope.fill" }]
                                Row {
                                    required property var modelData
                                    visible: card.modelData[modelData.key] !== undefined
                                    spacing: 6
                                    Item { width: 20; height: 16; PopupIcon { anchors.centerIn: parent; name: modelData.icon; size: 12; color: Theme.secondaryText } }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: cardColumn.width - 26
                                        elide: Text.ElideRight
                                        text: card.modelData[modelData.key] || ""
                                        textFormat: Text.PlainText
                                        font.pixelSize: Theme.fontBody
                                        color: Theme.text
                                    }
                                }
                            }
                            Repeater {
                                model: card.modelData.customLines
                                Row {
                                    required property var modelData
                                    spacing: 6
                                    Item { width: 20; height: 14; PopupIcon { anchors.centerIn: parent; name: "tag.fill"; size: 11; color: Theme.secondaryText } }
                                    Text { anchors.verticalCenter: parent.verticalCenter; width: cardColumn.width - 26; elide: Text.ElideRight; text: modelData; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.text }
                                }
                            }
                            Column {
                                visible: card.modelData.notes !== undefined
                                width: parent.width
                                spacing: 4
                                Text { text: "Notes"; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption; color: Theme.secondaryText }
                                Text { width: parent.width; text: card.modelData.notes || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap; maximumLineCount: 3; elide: Text.ElideRight; font.pixelSize: Theme.fontCaption; color: Theme.text }
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle { id: bottomRule; anchors.bottom: footerBox.top; width: parent.width; height: 1; color: Theme.separator }
    Rectangle {
        id: footerBox
        objectName: "footer"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 64
        color: Theme.base
        Row {
            objectName: "callButtons"
            visible: root.model.footer !== "ended"
            anchors.centerIn: parent
            spacing: 20
            FilledButton { objectName: "declineButton"; visible: root.model.footer === "incoming"; text: "Decline"; iconName: "phone-hangup"; fill: Theme.red; onClicked: root.model.decline() }
            FilledButton { objectName: "answerButton"; visible: root.model.footer === "incoming"; text: "Answer"; iconName: "phone"; fill: Theme.green; onClicked: root.model.answer() }
            FilledButton { objectName: "hangUpButton"; visible: root.model.footer === "live"; text: "Hang Up"; iconName: "phone-hangup"; fill: Theme.red; onClicked: root.model.hangUp() }
        }
        Column {
            objectName: "endedFooter"
            visible: root.model.footer === "ended"
            anchors.centerIn: parent
            spacing: 6
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 18; color: Theme.gray }
                Text { anchors.verticalCenter: parent.verticalCenter; text: "Call Ended"; textFormat: Text.PlainText; font.pixelSize: Theme.fontBody; color: Theme.secondaryText }
            }
            Text {
                objectName: "closesIn"
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.model.closesInText
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontCaption
                color: Theme.secondaryText
            }
        }
    }
}
