// The firm's name and logo as the windows show them, from a branding manager that starts with
// a cached branding; one picture per state under build/screenshots/branding/.
#include "provisioning/branding.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickItem>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using talvane::uitest::OffscreenView;

// Initialised before main, so the environment is registered before the tests run. GoogleTest owns
// the object and deletes it.
inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-branding-view-tests"));

// A logo a person can recognise in the picture: a blue-to-green square with a white disc.
QByteArray logoPng() {
    QImage image(64, 64, QImage::Format_ARGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 64, 64);
    g.setColorAt(0, QColor(30, 90, 220));
    g.setColorAt(1, QColor(40, 180, 110));
    p.fillRect(image.rect(), g);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(32, 32), 14, 14);
    // Ended before the image is encoded, so that all drawing has reached it.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each test gets its own fixture and so its own temporary directory. A test calls held first to
// write the stored state and build a manager from it, then open to show that manager.
class BrandingViewTest : public ::testing::Test {
protected:
    // A manager that starts with this branding held (and the logo cached when `withLogo`).
    std::unique_ptr<BrandingManager> held(const QString& name, bool withLogo) {
        const QString defaults = dir.path() + "/defaults.ini";
        const QString logo = dir.path() + "/branding-logo.png";
        // A second call within one test would otherwise find the logo of the first, and `withLogo`
        // false would not mean none.
        QFile::remove(logo);
        if (withLogo) {
            QFile f(logo);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(logoPng());
        }
        // This temporary is destroyed at the end of the statement, which writes the file out
        // before the manager below opens the same path.
        QSettings(defaults, QSettings::IniFormat)
            .setValue(BrandingManager::storageKey,
                      QJsonDocument(QJsonObject{{"version", "1"}, {"name", name}, {"logoSha256", ""}}).toJson(QJsonDocument::Compact));
        BrandingManager::Options o;
        // The path is captured by value because the manager keeps this function after held has
        // returned.
        o.store = [defaults] { return std::make_unique<QSettings>(defaults, QSettings::IniFormat); };
        o.logoPath = logo;
        return std::make_unique<BrandingManager>(o);
    }
    // The view in a header-like strip of the given width.
    void open(OffscreenView& view, BrandingManager& branding, int width = 380) {
        // The view gets at most the strip's width less 24: 356 of the usual 380, 216 of 240. QML
        // receives a bare pointer to the manager, so the tests declare the manager before the view
        // and it is destroyed after it. The return type is void because ASSERT_TRUE requires it.
        view.resize({width, 40});
        ASSERT_TRUE(view.load("import QtQuick\nimport Talvane.UI\nimport Talvane.Branding\n"
                              "Rectangle { color: Theme.window; property QtObject branding\n"
                              "  FirmBrandingView { anchors.centerIn: parent; width: Math.min(implicitWidth, parent.width - 24);"
                              " branding: parent.branding } }",
                              {{"branding", QVariant::fromValue<QObject*>(&branding)}}))
            << view.errors().toStdString();
        talvane::uitest::settle(100);
    }
    static QQuickItem* item(OffscreenView& view, const char* name) { return view.find<QQuickItem>(name); }

    QTemporaryDir dir;
};

TEST_F(BrandingViewTest, TheNameBesideTheLogoAndMarkupShownAsWritten) {
    const QString markup = "<b>Acme</b> & <i>Sons</i> <img src=\"x.png\">";
    auto branding = held(markup, true);
    // Checked on the manager first, so a logo that was not loaded is told apart from one that is
    // not shown.
    ASSERT_TRUE(branding->logo().has_value());
    OffscreenView view;
    open(view, *branding);
    ASSERT_TRUE(item(view, "firmBranding")->isVisible());
    EXPECT_TRUE(item(view, "firmLogo")->isVisible());
    EXPECT_EQ(item(view, "firmLogo")->width(), 18);
    QQuickItem* name = item(view, "firmName");
    EXPECT_EQ(name->property("text").toString(), markup);
    // The text property reads the same however it is drawn, so the format is checked too:
    // PlainText is what keeps the tags from being interpreted.
    EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(name->property("truncated").toBool()) << "cut short with room to spare";
    EXPECT_EQ(view.find<QObject>("firmNameTip")->property("text").toString(), markup);
    view.save("branding", "name-with-logo-markup-literal");
}

// The name is far wider than the 216 left for it, so it must be cut short; the tooltip is then the
// place where it can be read whole.
TEST_F(BrandingViewTest, ALongNameStaysOnOneLineAndIsWholeInTheTooltip) {
    const QString longName = "Consolidated Northern Hemisphere Widget Manufacturing and Distribution Company Limited";
    auto branding = held(longName, true);
    OffscreenView view;
    open(view, *branding, 240);
    QQuickItem* name = item(view, "firmName");
    EXPECT_TRUE(name->property("truncated").toBool());
    EXPECT_EQ(name->property("lineCount").toInt(), 1);
    EXPECT_LE(item(view, "firmBranding")->width(), 240 - 24);
    EXPECT_EQ(view.find<QObject>("firmNameTip")->property("text").toString(), longName);
    view.save("branding", "long-name-cut-short");
}

// Covers a change while the view is open as well as the state at the start: the same view is
// looked at before and after the null block arrives.
TEST_F(BrandingViewTest, TheViewFollowsTheBranding) {
    auto branding = held("Acme Tools", false);
    OffscreenView view;
    open(view, *branding);
    EXPECT_TRUE(item(view, "firmBranding")->isVisible());
    EXPECT_FALSE(item(view, "firmLogo")->isVisible()) << "no logo: the name alone";
    view.save("branding", "name-without-logo");

    // The administrator removes the branding: nothing is drawn any more.
    branding->receive(QJsonValue(QJsonValue::Null), std::nullopt);
    // Lets the view take up the change before its visibility is read.
    talvane::uitest::settle(50);
    EXPECT_FALSE(item(view, "firmBranding")->isVisible());

    // A logo without a name is not shown either.
    auto logoOnly = held("", true);
    // A new view over a new manager. The call to held rewrote the files the first manager started
    // from, which is fine here because the checks on that one are done.
    OffscreenView second;
    open(second, *logoOnly);
    EXPECT_FALSE(item(second, "firmBranding")->isVisible());
}

}  // namespace
