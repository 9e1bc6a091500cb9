#include "ui/readablepalette.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace uipalette {

namespace {
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor mix(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t);
}

// A colour as it shows over a background (its alpha laid over it).
QColor over(const QColor& top, const QColor& below) { return mix(below, top, top.alphaF()); }

// `colour` moved toward `toward` in twentieths until it reads on every background; a
// translucent colour is judged as it shows on each, and kept translucent while it reads.
QColor readableOn(const QColor& colour, const QColor& toward, std::initializer_list<QColor> backgrounds) {
    const auto reads = [&](const QColor& c) {
        return std::all_of(backgrounds.begin(), backgrounds.end(), [&](const QColor& b) { return contrast(over(c, b), b) >= 4.5; });
    };
    if (reads(colour)) return colour;
    QColor opaque = colour;
    opaque.setAlphaF(1);
    for (int step = 0; step <= 20; ++step) {
        const QColor c = mix(opaque, toward, step / 20.0);
        if (reads(c)) return c;
    }
    return toward;
}
}  // namespace

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette readable(QPalette palette) {
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        const QColor text = palette.color(group, QPalette::Text);
        const QColor window = palette.color(group, QPalette::Window);
        const QColor base = palette.color(group, QPalette::Base);
        // The highlight goes darker under light highlighted text, lighter under dark.
        const QColor onHighlight = palette.color(group, QPalette::HighlightedText);
        const QColor away = luminance(onHighlight) > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
        palette.setColor(group, QPalette::Highlight, readableOn(palette.color(group, QPalette::Highlight), away, {onHighlight}));
        palette.setColor(group, QPalette::PlaceholderText,
                         readableOn(palette.color(group, QPalette::PlaceholderText), text, {base, window}));
        palette.setColor(group, QPalette::Link, readableOn(palette.color(group, QPalette::Link), text, {base, window}));
    }
    return palette;
}

void applyReadablePalette() {
    const QPalette now = QGuiApplication::palette();
    const QPalette made = readable(now);
    if (made != now) QGuiApplication::setPalette(made);
}

}  // namespace uipalette
