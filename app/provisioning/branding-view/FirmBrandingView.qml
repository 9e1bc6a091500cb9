import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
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
    implicitWidth: shown ? row.implicitWidth : 0
    implicitHeight: shown ? row.implicitHeight : 0

    RowLayout {
        id: row
        spacing: 6
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width)
        BrandingLogo {
            objectName: "firmLogo"
            visible: root.shown && root.branding.hasLogo
            Binding on image { when: root.branding !== null; value: root.branding.logo }
            Layout.preferredWidth: root.logoSize
            Layout.preferredHeight: root.logoSize
        }
        Label {
            objectName: "firmName"
            text: root.shown ? root.branding.name : ""
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: Theme.fontCaption
            font.weight: Font.Medium
            color: Theme.secondaryText
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
        }
    }
    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "firmNameTip"
        visible: hover.hovered
        text: root.shown ? root.branding.name : ""
    }
}
