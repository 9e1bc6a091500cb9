// The shared look: the icon map and font held in the theme alone, and the three button styles' hover and press
// looks, driven with real pointer and key events on an offscreen window.
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;
using talvane::uitest::settleUntil;

class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = talvane::uitest::makeOffscreenApplication("talvane-ui-tests"); }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QGuiApplication> app_;
};
::testing::Environment* const kUiEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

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
    EXPECT_EQ(call(theme, "icon", QStringLiteral("no-such-icon")).toString(), QString());

    // The font is found by its family through the font database (fontconfig), wherever it is
    // installed; without it every glyph would be a box.
    EXPECT_TRUE(theme->property("iconsAvailable").toBool());
    EXPECT_EQ(theme->property("iconFamily").toString(), QStringLiteral("Material Design Icons"));
    EXPECT_TRUE(QFontDatabase::families().contains(theme->property("iconFamily").toString()));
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
            if (path.endsWith(QLatin1String("/ui/Theme.qml"))) continue;
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (own.match(lines[i]).hasMatch()) found << QStringLiteral("%1:%2: %3").arg(path).arg(i + 1).arg(lines[i].trimmed());
            ++files;
        }
    }
    EXPECT_GT(files, 40);
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

// A window with one button of each style, each at a known place.
class ButtonStyleTest : public ::testing::Test {
protected:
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
        ProminentButton { objectName: "prominent"; text: "Prominent"; tint: Theme.blue }
    }
})")) << view.errors().toStdString();
    }
    QQuickItem* button(const char* name) { return view.find<QQuickItem>(QString::fromLatin1(name)); }
    QPoint centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }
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
        QTest::mouseMove(&view.window(), QPoint(370, 230));
        settleUntil(settled);
    }
    static bool near(double value, double wanted, double within = 1e-6) { return std::abs(value - wanted) <= within; }
    OffscreenView view{{380, 240}};
};

TEST_F(ButtonStyleTest, PlainShowsItsFillOnlyUnderThePointerAndShrinksAndFadesWhilePressed) {
    QQuickItem* plain = button("plain");
    ASSERT_NE(plain, nullptr);
    const QColor hoverFill = plain->property("hoverFill").value<QColor>();
    EXPECT_NEAR(hoverFill.alphaF(), 0.08, 0.01);
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);
    EXPECT_DOUBLE_EQ(plain->scale(), 1.0);

    hover(plain, [&] { return backgroundOf(plain) == hoverFill; });
    EXPECT_TRUE(plain->property("isHovering").toBool());
    EXPECT_EQ(backgroundOf(plain), hoverFill);
    EXPECT_DOUBLE_EQ(plain->scale(), 1.0);

    QTest::mousePress(&view.window(), Qt::LeftButton, {}, centreOf(plain));
    settleUntil([&] { return near(plain->scale(), 0.96) && near(plain->opacity(), 0.8); });
    EXPECT_EQ(backgroundOf(plain), hoverFill);
    EXPECT_NEAR(plain->scale(), 0.96, 1e-6);
    EXPECT_NEAR(plain->opacity(), 0.8, 1e-6);
    view.save(QStringLiteral("ui"), QStringLiteral("plain-pressed"));
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(plain));
    leave([&] { return backgroundOf(plain).alpha() == 0; });
    EXPECT_FALSE(plain->property("isHovering").toBool());
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);

    // A key press with the pointer elsewhere: pressed look, but no fill.
    plain->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyPress(&view.window(), Qt::Key_Space);
    settleUntil([&] { return near(plain->scale(), 0.96); });
    EXPECT_TRUE(plain->property("down").toBool());
    EXPECT_EQ(backgroundOf(plain).alpha(), 0);
    EXPECT_NEAR(plain->scale(), 0.96, 1e-6);
    QTest::keyRelease(&view.window(), Qt::Key_Space);
}

TEST_F(ButtonStyleTest, FilledAndProminentLetAPressWinOverTheHoverLook) {
    QQuickItem* filled = button("filled");
    QQuickItem* prominent = button("prominent");
    ASSERT_TRUE(filled && prominent);
    const QColor tint = prominent->property("tint").value<QColor>();
    auto veilOf = [&] { return view.find<QQuickItem>(QStringLiteral("veil")); };
    ASSERT_NE(veilOf(), nullptr);

    EXPECT_EQ(veilOf()->property("color").value<QColor>().alpha(), 0);
    EXPECT_EQ(backgroundOf(prominent), tint);

    const auto veilColor = [&] { return veilOf()->property("color").value<QColor>(); };
    hover(filled, [&] {
        return veilColor().rgb() == QColor(Qt::white).rgb() && near(veilColor().alphaF(), 0.16, 0.01) &&
               near(filled->scale(), 1.02);
    });
    const QColor hoverVeil = veilOf()->property("color").value<QColor>();
    EXPECT_EQ(hoverVeil.rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(hoverVeil.alphaF(), 0.16, 0.01);
    EXPECT_NEAR(filled->scale(), 1.02, 1e-6);
    QTest::mousePress(&view.window(), Qt::LeftButton, {}, centreOf(filled));
    settleUntil([&] {
        return veilColor().rgb() == QColor(Qt::black).rgb() && near(veilColor().alphaF(), 0.2, 0.01) &&
               near(filled->scale(), 0.95);
    });
    const QColor pressVeil = veilOf()->property("color").value<QColor>();
    EXPECT_EQ(pressVeil.rgb(), QColor(Qt::black).rgb());
    EXPECT_NEAR(pressVeil.alphaF(), 0.2, 0.01);
    EXPECT_NEAR(filled->scale(), 0.95, 1e-6);
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(filled));

    const auto brightened = [&](double by) {
        const QColor c = backgroundOf(prominent);
        return near(c.redF(), std::clamp(tint.redF() + by, 0.0, 1.0), 0.01) &&
               near(c.greenF(), std::clamp(tint.greenF() + by, 0.0, 1.0), 0.01) &&
               near(c.blueF(), std::clamp(tint.blueF() + by, 0.0, 1.0), 0.01);
    };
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
    view.save(QStringLiteral("ui"), QStringLiteral("prominent-pressed"));
    QTest::mouseRelease(&view.window(), Qt::LeftButton, {}, centreOf(prominent));
    leave([&] { return backgroundOf(prominent) == tint && near(prominent->scale(), 1.0) && near(filled->scale(), 1.0); });
    view.save(QStringLiteral("ui"), QStringLiteral("buttons-rest"));
}

}  // namespace
