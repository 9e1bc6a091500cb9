import QtQuick
import QtQuick.Controls
import Talvane.UI
import Talvane.Branding

// The company's name, with its logo before it when there is one, from the branding that
// provisioning delivered; nothing at all without a name. The name is shown as written (never
// as markup) on one line, cut short when space runs out, and whole in the tooltip.
Item {
    id: root
    objectName: "firmBranding"
    // The branding manager: name, hasName, logo, hasLogo.
    property QtObject branding: null
    property real logoSize: 18
    readonly property bool shown: root.branding !== null && root.branding.hasName

    visible: shown
    implicitWidth: shown ? (logo.visible ? root.logoSize + row.spacing : 0) + name.implicitWidth : 0
    implicitHeight: shown ? Math.max(logo.visible ? root.logoSize : 0, name.implicitHeight) : 0

    Row {
        id: row
        spacing: 6
        anchors.centerIn: parent
        BrandingLogo {
            id: logo
            objectName: "firmLogo"
            visible: root.shown && root.branding.hasLogo
            Binding on image { when: root.branding !== null; value: root.branding.logo }
            width: root.logoSize
            height: root.logoSize
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            id: name
            objectName: "firmName"
            text: root.shown ? root.branding.name : ""
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: Theme.fontCaption
            font.weight: Font.Medium
            color: Theme.secondaryText
            // As wide as the name, or what is left of the view beside the logo.
            width: Math.max(0, Math.min(implicitWidth, root.width - (logo.visible ? root.logoSize + row.spacing : 0)))
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "firmNameTip"
        visible: hover.hovered
        text: root.shown ? root.branding.name : ""
    }
}
