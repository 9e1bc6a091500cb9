import QtQuick
import QtQuick.Controls

// A tooltip whose text is shown as written. The attached `ToolTip.text` of the controls
// reads its text as rich text when it looks like markup, so a name or address from the
// network could draw images or fetch URLs; every tooltip with text that is not a literal
// uses this one instead.
ToolTip {
    id: tip
    contentItem: Text {
        objectName: "plainToolTipText"
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}
