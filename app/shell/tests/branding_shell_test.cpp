// What the administrator's provisioning shows in the application's windows: the firm's name and
// logo in the main window's header, and the policy's locks and refused keys in the settings
// window, which follow the policy while it is open.
#include "calls/testing/fakesipmanager.hpp"
#include "provisioning/adminpolicy.hpp"
#include "provisioning/branding.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/shellwindows.hpp"
#include "shell/tests/fakecalls.hpp"
#include "shell/tests/support.hpp"
#include "state/appstate.hpp"
#include "ui/testing/screenshot.hpp"

#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

using shelltest::findItem;
using shelltest::within;

TEST(ShellBranding, TheHeaderShowsTheFirmAsWrittenAndTheSettingsWindowFollowsThePolicy) {
    // A branding as provisioning delivers it (without a logo, so nothing is downloaded).
    const QString firm = QStringLiteral("Acme <i>Tools</i> & Co");
    BrandingManager::shared().receive(QJsonObject{{"version", "1"}, {"name", firm}}, std::nullopt);

    FakeCalls calls;
    FakeSIPManager sip;
    ShellWindows windows;
    windows.setCallControl(&sip);
    AppDelegate::Services services;
    services.calls = &calls;
    services.quitLoop = [] {};
    services.exitProcess = [] {};
    AppDelegate delegate(services);
    windows.show(delegate);
    QQuickWindow* main = windows.mainWindow();
    ASSERT_TRUE(within(3000, [&] { return findItem(main, "firmName") != nullptr; }));
    QQuickItem* name = findItem(main, "firmName");
    EXPECT_TRUE(name->isVisible());
    EXPECT_EQ(name->property("text").toString(), firm);
    EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    within(200, [] { return false; });
    talvane::uitest::saveScreenshot(*main, "branding", "main-window-header");

    // A policy that locks a network field and asks to stop checking certificates.
    SettingsManager& store = AppState::shared().settingsManager();
    AdminPolicyManager::shared().attachTo(&store);
    AdminPolicyManager::shared().receive(QJsonObject{
        {"version", "1"},
        {"settings", QJsonObject{{"network.local_sip_port", 5062}, {"network.tls_verify_certificate", false}}}});
    windows.openSettings();
    QQuickWindow* settings = windows.settingsWindow();
    ASSERT_TRUE(within(3000, [&] { return findItem(settings, "settingsView") != nullptr; }));
    QQuickItem* view = findItem(settings, "settingsView");
    view->property("windowModel").value<QObject*>()->setProperty("selectedTab", "Network");
    ASSERT_TRUE(within(3000, [&] { return findItem(settings, "localSipPort") != nullptr; }));
    EXPECT_FALSE(findItem(settings, "localSipPort")->isEnabled());
    EXPECT_TRUE(findItem(settings, "lockBanner")->isVisible());
    ASSERT_NE(findItem(settings, "policyWarning"), nullptr);
    EXPECT_TRUE(findItem(settings, "policyWarning")->property("text").toString().contains("certificates"));

    // The wipe while the window is open: the field is the user's again.
    AdminPolicyManager::shared().reset();
    ASSERT_TRUE(within(2000, [&] { return findItem(settings, "localSipPort")->isEnabled(); }));
    EXPECT_FALSE(findItem(settings, "lockBanner")->isVisible());
    EXPECT_EQ(findItem(settings, "policyWarning"), nullptr);

    // And the branding removed: the header is empty again.
    BrandingManager::shared().reset();
    EXPECT_TRUE(within(2000, [&] { return !findItem(main, "firmBranding")->isVisible(); }));
}

}  // namespace
