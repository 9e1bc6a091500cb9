#pragma once
// The desktop's palette made readable: the colours text is drawn with are moved, only as far
// as needed, until they read at 4.5:1 (WCAG AA) on what they are drawn on: the highlighted
// text on the highlight (a chosen item, a default button, a selected segment), the
// placeholder and links on a field's base and on the window. A palette that already reads is
// kept as it is. The theme reads its accent from this palette, and every window gives its
// controls the theme's accent and placeholder (Qt Quick's styles keep a palette of their own).
#include <QColor>
#include <QPalette>

namespace uipalette {

// WCAG's contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& a, const QColor& b);

QPalette readable(QPalette palette);

// Gives the application the readable form of its palette (once, at launch).
void applyReadablePalette();

}  // namespace uipalette
