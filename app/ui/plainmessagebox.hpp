#pragma once
// A message box whose every text is shown as written. QMessageBox reads its informative text
// as rich text when it looks like markup and opens the links it draws with the desktop's
// handler; a server's answer or a file name in such a box could then draw markup or start a
// program. Every box of the application sets its texts through here.
#include <QString>

class QMessageBox;

namespace plainbox {

// Sets the box's text and informative text (none when empty) as plain text: markup shows as
// its characters, nothing in them is a link, and the texts can still be selected and copied.
void setTexts(QMessageBox& box, const QString& text, const QString& informative = {});

}  // namespace plainbox
