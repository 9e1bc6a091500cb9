// The shared look: the icon map and font held in the theme alone, and the three button styles' hover and press
// looks, driven with real pointer and key events on an offscreen window.
#include "ui/readablepalette.hpp"
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <utility>

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;
using talvane::uitest::settleUntil;

// Holds the one application object that the windows of these tests need. The registration below
// runs during static initialisation, before any test, and GoogleTest takes ownership of the
// pointer. The application is destroyed in TearDown, not left to static destruction, when parts of
// Qt it relies on may already be gone.
class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = talvane::uitest::makeOffscreenApplication("talvane-ui-tests"); }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QGuiApplication> app_;
};
::testing::Environment* const kUiEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// Calls a function written in QML, whose parameters and result all travel as QVariant. When the
// call cannot be made, the result stays an invalid QVariant, which reads as an empty string.
QVariant call(QObject* object, const char* method, const QVariant& arg) {
    QVariant result;
    QMetaObject::invokeMethod(object, method, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arg));
    return result;
}

TEST(ThemeTest, IconNamesMapToTheFontsCodePointsAndTheFontLoads) {
    OffscreenView view({200, 100});
    ASSERT_TRUE(view.load(R"(import QtQuick
import Talvane.UI
Item {
    property var theme: Theme
    IconLabel { objectName: "icon"; name: "phone-hangup" }
})")) << view.errors().toStdString();
    // The theme is a QML object with no C++ type here, so the root hands it out through a property
    // and the test reads it by property and function name.
    QObject* theme = view.root()->property("theme").value<QObject*>();
    ASSERT_NE(theme, nullptr);

    // One map for every window: the main window's names, the pop-up's, the tray menu's symbol
    // names and the settings window's.
    const struct { const char* name; char16_t glyph; } cases[] = {
        {"phone", 0xF3F2}, {"phone-hangup", 0xF3F5}, {"backspace", 0xF06E}, {"cog", 0xF493},
        {"refresh", 0xF450}, {"close", 0xF156}, {"bell-off", 0xF09B}, {"chevron-down", 0xF140},
        {"hangup", 0xF3F5}, {"close-circle", 0xF159}, {"folder-open", 0xF256}, {"server.rack", 0xF48B},
        {"phone.fill", 0xF3F2}, {"mic.slash.fill", 0xF36D}, {"rectangle.on.rectangle", 0xF5B2},
        {"key", 0xF306}, {"lan", 0xF317},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(theme, "icon", QString::fromLatin1(c.name)).toString(), QString(QChar(c.glyph))) << c.name;
    // An unknown name gives no glyph at all. The table above must pass as well for this to mean
    // anything, since a failed call would read as an empty string too.
    EXPECT_EQ(call(theme, "icon", QStringLiteral("no-such-icon")).toString(), QString());

    // The font is found by its family through the font database (fontconfig), wherever it is
    // installed; without it every glyph would be a box.
    EXPECT_TRUE(theme->property("iconsAvailable").toBool());
    EXPECT_EQ(theme->property("iconFamily").toString(), QStringLiteral("Material Design Icons"));
    EXPECT_TRUE(QFontDatabase::families().contains(theme->property("iconFamily").toString()));
    // The label must draw with the very family the theme names: a label with another font could
    // show a box for a glyph that the map has right.
    EXPECT_EQ(view.find("icon")->property("font").value<QFont>().family(), theme->property("iconFamily").toString());
}

// The look is held in Theme.qml alone: no other QML file carries a glyph map, an icon font of
// its own, a font file's path, or the neutral gray as a literal colour.
TEST(ThemeTest, NoOtherQmlFileKeepsItsOwnGlyphsFontOrGray) {
    const QRegularExpression own(QStringLiteral(R"(\\u[fF][0-9a-fA-F]{3}|FontLoader|/usr/share/fonts|)"
                                                R"(Qt\.rgba\(\s*0\.56\s*,\s*0\.56\s*,\s*0\.58|"#8e8e93"|"#2e9d44")"));
    QStringList found;
    int files = 0;
    for (const char* root : {"app", "platform"}) {
        QDirIterator it(QStringLiteral(TALVANE_SOURCE_ROOT "/") + QLatin1String(root), {QStringLiteral("*.qml")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The theme's own file is left out before the counter, so it does not add to the
            // number of files checked.
            if (path.endsWith(QLatin1String("/ui/Theme.qml"))) continue;
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (own.match(lines[i]).hasMatch()) found << QStringLiteral("%1:%2: %3").arg(path).arg(i + 1).arg(lines[i].trimmed());
            ++files;
        }
    }
    // With a wrong source root no file would be read and the list of finds would be empty as well.
    // The floor on the count makes that case fail.
    EXPECT_GT(files, 40);
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

// Every pair of text colour and background the windows draw from the theme, and from the
// palette the controls draw with, reads at 4.5:1: on the light palette the tests run with (the
// desktop's Fusion palette, whose status tints read at 1.9:1 to 3.6:1 as they are) and on a
// dark one. The figures are printed, so a change shows what it does to them.
TEST(ThemeTest, EveryTextColourReadsAtFourAndAHalfToOneOnWhatItIsDrawnOn) {
    QPalette light;
    light.setColor(QPalette::Window, QColor("#efefef"));
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::AlternateBase, QColor("#f7f7f7"));
    light.setColor(QPalette::Text, Qt::black);
    light.setColor(QPalette::Highlight, QColor("#308cc6"));
    light.setColor(QPalette::HighlightedText, Qt::white);
    light.setColor(QPalette::PlaceholderText, QColor("#7f7f7f"));
    light.setColor(QPalette::Link, QColor("#0000ff"));
    // The dark palette starts as a copy, so a role not set below keeps its light value. The link
    // stays #0000ff, which reads at only about 1.7:1 on the #2a2a2a window, so readable() has to
    // move it toward the text colour.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor("#2a2a2a"));
    dark.setColor(QPalette::WindowText, QColor("#eeeeee"));
    dark.setColor(QPalette::Base, QColor("#1e1e1e"));
    dark.setColor(QPalette::AlternateBase, QColor("#262626"));
    dark.setColor(QPalette::Text, QColor("#eeeeee"));
    dark.setColor(QPalette::Highlight, QColor("#3daee9"));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor("#5a5a5a"));
    // The application's palette is shared by every test in the program, so it is kept here and put
    // back after both passes.
    const QPalette before = QGuiApplication::palette();
    for (const auto& [name, desktop] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        SCOPED_TRACE(name);
        // The palette the application gives its controls.
        const QPalette made = uipalette::readable(desktop);
        const struct {
            const char* pair;
            QPalette::ColorRole text, on;
        } roles[] = {{"highlighted text on the highlight", QPalette::HighlightedText, QPalette::Highlight},
                     {"placeholder on a field", QPalette::PlaceholderText, QPalette::Base},
                     {"placeholder on the window", QPalette::PlaceholderText, QPalette::Window},
                     {"link on the window", QPalette::Link, QPalette::Window}};
        for (const auto& r : roles) {
            const double ratio = uipalette::contrast(made.color(r.text), made.color(r.on));
            std::cout << name << ": " << r.pair << " " << made.color(r.text).name().toStdString() << " on "
                      << made.color(r.on).name().toStdString() << " " << ratio << ":1\n";
            EXPECT_GE(ratio, 4.5) << r.pair;
        }
        // Proves that the light pass exercises the change: white on #308cc6 reads at about 3.7:1,
        // so readable() must have darkened the highlight to reach 4.5:1 above.
        if (desktop == light) {
            EXPECT_LT(uipalette::contrast(desktop.color(QPalette::HighlightedText), desktop.color(QPalette::Highlight)), 4.5)
                << "the desktop's own pair was to be one that needs the change";
        }
        // A second pass must change nothing: each colour it looks at already reads and is returned
        // untouched. applyReadablePalette() compares palettes in the same way to decide whether to
        // set one.
        EXPECT_EQ(uipalette::readable(made), made) << "a readable palette is kept as it is";

        // The theme over that palette: each status tint's text form on the window, the lists'
        // base and alternate rows; white on each banner fill; the accent as text.
        QGuiApplication::setPalette(made);
        OffscreenView view({100, 100});
        ASSERT_TRUE(view.load("import QtQuick\nimport Talvane.UI\nItem { property var theme: Theme }")) << view.errors().toStdString();
        QObject* theme = view.root()->property("theme").value<QObject*>();
        ASSERT_NE(theme, nullptr);
        const auto colour = [&](const char* property) { return theme->property(property).value<QColor>(); };
        // Ten inks on four grounds make forty pairs for each palette. Three grounds are theme
        // colours; "panel" is no property but a name for the one worked out below.
        for (const char* text : {"redText", "orangeText", "greenText", "blueText", "grayText", "purpleText", "accentInk",
                                 "text", "secondaryText", "tertiaryText"})
            for (const char* on : {"window", "base", "alternateBase", "panel"}) {
                QColor ink = colour(text);
                // A settings panel: the control fill laid over the window.
                const QColor fill = colour("controlFill");
                // contrast() takes opaque colours, so a translucent fill is first laid over the
                // window, channel by channel: fill * alpha + window * (1 - alpha). Black at alpha
                // 0.1 over #efefef, for example, gives 0.937 * 0.9, about 0.843.
                const QColor ground = QString::fromLatin1(on) != QLatin1String("panel")
                                          ? colour(on)
                                          : QColor::fromRgbF(fill.redF() * fill.alphaF() + colour("window").redF() * (1 - fill.alphaF()),
                                                             fill.greenF() * fill.alphaF() + colour("window").greenF() * (1 - fill.alphaF()),
                                                             fill.blueF() * fill.alphaF() + colour("window").blueF() * (1 - fill.alphaF()));
                // The ink is blended with the ground just worked out, so on a panel two layers are
                // resolved in order: fill over window, then ink over both. The same translucent
                // ink therefore has a different ratio on each ground.
                if (ink.alphaF() < 1)  // laid over what it is drawn on
                    ink = QColor::fromRgbF(ink.redF() * ink.alphaF() + ground.redF() * (1 - ink.alphaF()),
                                           ink.greenF() * ink.alphaF() + ground.greenF() * (1 - ink.alphaF()),
                                           ink.blueF() * ink.alphaF() + ground.blueF() * (1 - ink.alphaF()));
                const double ratio = uipalette::contrast(ink, ground);
                std::cout << name << ": " << text << " " << ink.name().toStdString() << " on " << on << " "
                          << ground.name().toStdString() << " " << ratio << ":1\n";
                EXPECT_GE(ratio, 4.5) << text << " on " << on;
            }
        {
            // The prominent button's fill, also as the pointer brightens it.
            const QColor fill = colour("prominentFill");
            // The step of 0.07 a channel, capped at 1, is the hover look ButtonStyleTest checks on
            // the prominent button. Under a white label the brighter fill has the lower contrast,
            // so this is the harder case; the press look darkens the fill and raises the ratio. A
            // change to the button's hover step belongs here too.
            const QColor hovered = QColor::fromRgbF(std::min(1.0, fill.redF() + 0.07), std::min(1.0, fill.greenF() + 0.07),
                                                    std::min(1.0, fill.blueF() + 0.07));
            for (const QColor& under : {fill, hovered}) {
                const double ratio = uipalette::contrast(colour("onTint"), under);
                std::cout << name << ": white on the prominent fill " << under.name().toStdString() << " " << ratio << ":1\n";
                EXPECT_GE(ratio, 4.5) << "white on the prominent button's fill " << under.name().toStdString();
            }
        }
        for (const char* fill : {"redFill", "orangeFill", "greenFill", "blueFill"}) {
            const double ratio = uipalette::contrast(colour("onTint"), colour(fill));
            std::cout << name << ": white on " << fill << " " << colour(fill).name().toStdString() << " " << ratio << ":1\n";
            EXPECT_GE(ratio, 4.5) << "white on " << fill;
        }
        // The tints themselves are what needed the text forms.
        if (desktop == light) {
            EXPECT_LT(uipalette::contrast(colour("orange"), colour("window")), 2.0);
            EXPECT_LT(uipalette::contrast(colour("red"), colour("window")), 3.5);
        }
    }
    QGuiApplication::setPalette(before);
}

// A window with one button of each style, each at a known place.
class ButtonStyleTest : public ::testing::Test {
protected:
    // Each test gets a fresh fixture and so a fresh window, with no hover, press or focus left
    // from the test before. A failed load here is fatal, and GoogleTest then skips the test body,
    // which can count on a loaded view.
    void SetUp() override {
        ASSERT_TRUE(view.load(R"(import QtQuick
import Talvane.UI
Rectangle {
    color: Theme.window
    property var theme: Theme
    Column {
        x: 20; y: 20; spacing: 20
        PlainButton { objectName: "plain"; text: "Plain"; iconName: "cog"; padding: 6 }
        FilledButton { objectName: "filled"; text: "Filled"; fill: Theme.green; cornerRadius: 9 }
        ProminentButton { objectName: "prominent"; text: "Prominent"; tint: Theme.fillUnderHover(Theme.blue, Theme.onTint) }
    }
})")) << view.errors().toStdString();
    }
    // Null when no object has that name or when the one found is not an item, so the tests assert
    // the pointer before using it.
    QQuickItem* button(const char* name) { return view.find<QQuickItem>(QString::fromLatin1(name)); }
    // Pointer events take window coordinates, while the buttons sit inside a Column. An item
    // scales about its centre by default, so this point stays under the pointer while a button
    // shrinks or grows.
    QPoint centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }
    // Reads the colour as drawn at this moment. During an animation that is a value in between,
    // which is why the checks come after a wait.
    QColor backgroundOf(QQuickItem* item) {
        return item->property("background").value<QQuickItem*>()->property("color").value<QColor>();
    }
    // Each move or press is followed by a wait for the look it leads to (its animations run
    // their course), at most a few seconds; the checks after it say what was not reached.
    void hover(QQuickItem* item, const std::function<bool()>& settled) {
        QTest::mouseMove(&view.window(), centreOf(item));
        settleUntil(settled);
    }
    void leave(const std::function<bool()>& settled) {
        // A point inside the 380 by 240 window, close to its far corner and away from the column
        // that starts at 20, 20. The window still gets the move and can tell the button that the
        // pointer has gone.
        QTest::mouseMove(&view.window(), QPoint(370, 230));
        settleUntil(settled);
    }
    // Scales and opacities are compared within 1e-6, in effect at the end of their animation.
    // Colour channels are given 0.01, a little over two steps of an 8-bit channel (1/255 is about
    // 0.004).
    static bool near(double value, double wanted, double within = 1e-6) { return std::abs(value - wanted) <= within; }
    OffscreenView view{{380, 240}};
};

// Walks one button through rest, hover, press, release and leave, then presses it by key. The two
// presses together separate the looks: shrinking follows the press however it is made, the fill
// follows the pointer alone.
TEST_F(ButtonStyleTest, PlainShowsItsFillOnlyUnderThePointerAndShrinksAndFadesWhilePressed) {
    QQuickItem* plain = button("plain");
    ASSERT_NE(plain, nullptr);
    // The expected fill is read from the button, so the test fixes its strength at about 8 percent
    // and leaves its hue to the theme.
    const QColor hoverFill = plain->property("hoverFill").value<QColor>();
    EXPECT_NEAR(hoverFill.alphaF(), 0.08, 0.01);
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);
    EXPECT_DOUBLE_EQ(plain->scale(), 1.0);

    hover(plain, [&] { return backgroundOf(plain) == hoverFill; });
    EXPECT_TRUE(plain->property("isHovering").toBool());
    EXPECT_EQ(backgroundOf(plain), hoverFill);
    EXPECT_DOUBLE_EQ(plain->scale(), 1.0);

    // The pointer has not moved since the hover, so the press adds to that look: the fill must
    // stay as it was while scale and opacity drop.
    QTest::mousePress(&view.window(), Qt::LeftButton, {}, centreOf(plain));
    settleUntil([&] { return near(plain->scale(), 0.96) && near(plain->opacity(), 0.8); });
    EXPECT_EQ(backgroundOf(plain), hoverFill);
    EXPECT_NEAR(plain->scale(), 0.96, 1e-6);
    EXPECT_NEAR(plain->opacity(), 0.8, 1e-6);
    view.save(QStringLiteral("ui"), QStringLiteral("plain-pressed"));
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(plain));
    // After the release the pointer is still over the button, which keeps the fill; only moving
    // away clears it.
    leave([&] { return backgroundOf(plain).alpha() == 0; });
    EXPECT_FALSE(plain->property("isHovering").toBool());
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);

    // A key press with the pointer elsewhere: pressed look, but no fill.
    plain->forceActiveFocus(Qt::TabFocusReason);
    // Space is held down, not clicked, so the pressed look lasts through the checks until the
    // release at the end. The key goes to the item with the focus, hence the focus taken just
    // before.
    QTest::keyPress(&view.window(), Qt::Key_Space);
    settleUntil([&] { return near(plain->scale(), 0.96); });
    EXPECT_TRUE(plain->property("down").toBool());
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);
    EXPECT_NEAR(plain->scale(), 0.96, 1e-6);
    QTest::keyRelease(&view.window(), Qt::Key_Space);
}

// The two styles show their state by different means: the filled button through a veil, a separate
// item whose colour and alpha change, and the prominent one by changing its own background colour.
// Both are hovered first and pressed without moving the pointer, so both states hold at once and
// the press look has to replace the hover look.
TEST_F(ButtonStyleTest, FilledAndProminentLetAPressWinOverTheHoverLook) {
    QQuickItem* filled = button("filled");
    QQuickItem* prominent = button("prominent");
    ASSERT_TRUE(filled && prominent);
    const QColor tint = prominent->property("tint").value<QColor>();
    // Searches the whole view for the first object called "veil", not just the filled button. A
    // second object of that name earlier in the tree would be found instead.
    auto veilOf = [&] { return view.find<QQuickItem>(QStringLiteral("veil")); };
    ASSERT_NE(veilOf(), nullptr);

    EXPECT_EQ(veilOf()->property("color").value<QColor>().alpha(), 0);
    EXPECT_EQ(backgroundOf(prominent), tint);

    const auto veilColor = [&] { return veilOf()->property("color").value<QColor>(); };
    // rgb() leaves the alpha out, so hue and strength are tested apart. All three conditions must
    // hold together, since the colour and the scale may finish their animations at different
    // times.
    hover(filled, [&] {
        return veilColor().rgb() == QColor(Qt::white).rgb() && near(veilColor().alphaF(), 0.16, 0.01) &&
               near(filled->scale(), 1.02);
    });
    const QColor hoverVeil = veilOf()->property("color").value<QColor>();
    EXPECT_EQ(hoverVeil.rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(hoverVeil.alphaF(), 0.16, 0.01);
    EXPECT_NEAR(filled->scale(), 1.02, 1e-6);
    QTest::mousePress(&view.window(), Qt::LeftButton, {}, centreOf(filled));
    // The veil goes from white at 0.16 to black at 0.2, and the scale from 1.02 down past 1 to
    // 0.95, so a leftover of the hover look cannot pass for the press look.
    settleUntil([&] {
        return veilColor().rgb() == QColor(Qt::black).rgb() && near(veilColor().alphaF(), 0.2, 0.01) &&
               near(filled->scale(), 0.95);
    });
    const QColor pressVeil = veilOf()->property("color").value<QColor>();
    EXPECT_EQ(pressVeil.rgb(), QColor(Qt::black).rgb());
    EXPECT_NEAR(pressVeil.alphaF(), 0.2, 0.01);
    EXPECT_NEAR(filled->scale(), 0.95, 1e-6);
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(filled));

    // Whether each channel is the resting tint shifted by `by`, positive for hover and negative
    // for press, within 0 to 1. With -0.13 a channel of 0.60 is expected at 0.47, and one of 0.05
    // at 0 and not at -0.08.
    const auto brightened = [&](double by) {
        const QColor c = backgroundOf(prominent);
        return near(c.redF(), std::clamp(tint.redF() + by, 0.0, 1.0), 0.01) &&
               near(c.greenF(), std::clamp(tint.greenF() + by, 0.0, 1.0), 0.01) &&
               near(c.blueF(), std::clamp(tint.blueF() + by, 0.0, 1.0), 0.01);
    };
    // Unlike the filled button, this one does not grow under the pointer: its scale has to stay at
    // 1 while the fill brightens.
    hover(prominent, [&] { return brightened(0.07) && near(prominent->scale(), 1.0); });
    QColor brighter = backgroundOf(prominent);
    EXPECT_NEAR(brighter.redF(), std::min(1.0, tint.redF() + 0.07), 0.01);
    EXPECT_NEAR(brighter.blueF(), std::min(1.0, tint.blueF() + 0.07), 0.01);
    EXPECT_DOUBLE_EQ(prominent->scale(), 1.0);
    QTest::mousePress(&view.window(), Qt::LeftButton, {}, centreOf(prominent));
    settleUntil([&] { return brightened(-0.13) && near(prominent->scale(), 0.96); });
    QColor darker = backgroundOf(prominent);
    EXPECT_NEAR(darker.greenF(), std::max(0.0, tint.greenF() - 0.13), 0.01);
    EXPECT_NEAR(darker.blueF(), std::max(0.0, tint.blueF() - 0.13), 0.01);
    EXPECT_NEAR(prominent->scale(), 0.96, 1e-6);
    // The button is still held here. save() lets another 250 ms pass before taking the picture, so
    // a release any earlier would put the resting look in it.
    view.save(QStringLiteral("ui"), QStringLiteral("prominent-pressed"));
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(prominent));
    // Waits for both buttons, so that the picture of the resting state shows neither of them part
    // way through an animation.
    leave([&] { return backgroundOf(prominent) == tint && near(prominent->scale(), 1.0) && near(filled->scale(), 1.0); });
    view.save(QStringLiteral("ui"), QStringLiteral("buttons-rest"));
}

}  // namespace
