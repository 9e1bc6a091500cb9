#include "ui/plainmessagebox.hpp"

#include <QLabel>
#include <QMessageBox>

namespace plainbox {

void setTexts(QMessageBox& box, const QString& text, const QString& informative) {
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setInformativeText(informative);
    // The informative label keeps Qt's automatic format and external links whatever the
    // box's own format says: set both on each label the box has made.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box.findChild<QLabel*>(QLatin1String(name));
        if (!label) continue;
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
}

}  // namespace plainbox
