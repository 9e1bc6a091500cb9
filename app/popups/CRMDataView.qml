import QtQuick
import Talvane.UI

// The "CRM" box: one section per source (already in order), each with its lead cards or its
// contact record, the agent and the source's own display fields.
Rectangle {
    id: box
    property var sections: []
    signal openLink(string address)

    implicitWidth: 330
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: Qt.rgba(0, 0.478, 1, 0.08)

    Column {
        id: column
        x: 12
        y: 12
        width: box.width - 24
        spacing: 10
        Row {
            spacing: 6
            PopupIcon { anchors.verticalCenter: parent.verticalCenter; name: "building.2.fill"; size: 13; color: Theme.blueText }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "CRM"
                textFormat: Text.PlainText
                font.pixelSize: Theme.fontSmall + 1
                font.weight: Font.DemiBold
                color: Theme.blueText
            }
        }
        Repeater {
            model: box.sections
            Column {
                id: section
                required property var modelData
                objectName: "crmSection-" + modelData.source
                width: column.width
                spacing: 8
                Item {
                    width: parent.width
                    height: Math.max(title.implicitHeight, contactLink.implicitHeight)
                    Text {
                        id: title
                        objectName: "crmSourceTitle"
                        anchors.left: parent.left
                        anchors.right: contactLink.left
                        anchors.rightMargin: 6
                        text: section.modelData.source
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.fontSmall + 1
                        font.weight: Font.DemiBold
                        color: Theme.blueText
                    }
                    LinkIcon {
                        id: contactLink
                        objectName: "openContact"
                        anchors.right: parent.right
                        link: section.modelData.link
                        linkText: section.modelData.linkText
                        caption: "Open contact"
                        tip: section.modelData.linkTip
                        onOpen: (address) => box.openLink(address)
                    }
                }
                Text {
                    objectName: "countLine"
                    visible: section.modelData.countLine.length > 0
                    text: section.modelData.countLine
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                }
                Repeater {
                    model: section.modelData.leads
                    Column {
                        id: card
                        required property var modelData
                        required property int index
                        objectName: "leadCard"
                        width: section.width
                        spacing: 6
                        Rectangle {
                            visible: card.index > 0
                            width: parent.width
                            height: 5
                            color: "transparent"
                            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: Theme.separator }
                        }
                        Item {
                            width: parent.width
                            height: Math.max(opportunity.implicitHeight, 18)
                            Item {
                                id: star
                                width: 20
                                height: 18
                                PopupIcon { anchors.centerIn: parent; name: "star.fill"; size: Theme.fontBody; color: "#ffcc00" }
                            }
                            Text {
                                id: opportunity
                                objectName: "opportunity"
                                anchors.left: star.right
                                anchors.leftMargin: 8
                                anchors.right: leadLink.left
                                anchors.rightMargin: 6
                                text: card.modelData.opportunity
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font.pixelSize: Theme.fontBody
                                font.weight: Font.DemiBold
                                color: Theme.text
                            }
                            LinkIcon {
                                id: leadLink
                                objectName: "leadLink"
                                anchors.right: parent.right
                                link: card.modelData.link
                                linkText: card.modelData.linkText
                                tip: "Open this opportunity in Odoo"
                                onOpen: (address) => box.openLink(address)
                            }
                        }
                        Repeater {
                            model: card.modelData.rows
                            CRMFieldRow { required property var modelData; field: modelData; width: card.width }
                        }
                    }
                }
                Repeater {
                    model: section.modelData.contactRows
                    CRMFieldRow { required property var modelData; objectName: "contactRow"; field: modelData; width: section.width }
                }
                Text {
                    objectName: "contactOnlyNote"
                    visible: section.modelData.contactOnly
                    topPadding: 2
                    width: section.width
                    wrapMode: Text.Wrap
                    text: "Contact record only — no opportunity carries this number."
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontCaption
                    color: Theme.secondaryText
                }
                Loader {
                    active: section.modelData.agentRow !== undefined && section.modelData.agentRow !== null
                    width: section.width
                    sourceComponent: CRMFieldRow { field: section.modelData.agentRow; width: section.width }
                }
                Rectangle {
                    visible: section.modelData.displayFields.length > 0
                    width: section.width
                    height: 5
                    color: "transparent"
                    Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: Theme.separator }
                }
                Repeater {
                    model: section.modelData.displayFields
                    Row {
                        required property var modelData
                        objectName: "displayField"
                        spacing: 8
                        width: section.width
                        Item {
                            width: 20
                            height: fieldColumn.implicitHeight
                            PopupIcon {
                                anchors.centerIn: parent
                                name: modelData.symbol
                                size: Theme.fontBody
                                color: modelData.color.valid ? modelData.color : Theme.secondaryText
                            }
                        }
                        Column {
                            id: fieldColumn
                            width: parent.width - 28
                            spacing: 1
                            Text { text: modelData.label; textFormat: Text.PlainText; font.pixelSize: Theme.fontCaption - 1; color: Theme.captionText; width: parent.width; elide: Text.ElideRight }
                            Text {
                                text: modelData.value
                                textFormat: Text.PlainText
                                width: parent.width
                                wrapMode: Text.Wrap
                                maximumLineCount: 3
                                elide: Text.ElideRight
                                font.pixelSize: Theme.fontSmall + 1
                                color: Theme.text
                            }
                        }
                    }
                }
            }
        }
    }
}
