// The BLF page and its add sheet against a real presence notifier: SIPp takes the phone's
// REGISTER and the key's SUBSCRIBE, and its NOTIFYs say open, "On the phone", then closed.
// The key added on the sheet is subscribed through the real Kelvor adapter, and its row on
// the page shows Available, Busy, then Offline as the NOTIFYs arrive.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "settings-window/blfpagemodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

namespace settingswindow_blf_interop_test {

using kelvor::interop::SippProcess;
using testsupport::within;
using namespace talvane::interop;

class BLFPageSipp : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get()), "");
    }
    void TearDown() override { manager.stop(); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    Engine manager{within};
};

TEST_F(BLFPageSipp, AKeyAddedOnTheSheetShowsAvailableBusyThenOfflineFromTheNotifier) {
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(SIPP_SCENARIOS) + "/presence_notifier.xml", "-i", "127.0.0.1",
                                    "-p", std::to_string(*port), "-nostdin", "-timeout", "60s", "-trace_msg",
                                    "-message_file", "messages.log"},
                                   error);
    ASSERT_TRUE(sipp) << error;
    ASSERT_TRUE(manager.addAndRegister(loopbackAccount(QStringLiteral("300"), "pw300", *port))) << sipp->report();

    BLFPageModel page;
    page.setSettings(settings.get());
    page.setSip(manager.get());
    // Every label the key's row shows, in order.
    QStringList labels;
    QObject::connect(&page, &BLFPageModel::entriesChanged, &page, [&] {
        const QVariantList rows = page.entries();
        if (rows.isEmpty()) return;
        const QString label = rows[0].toMap().value("statusLabel").toString();
        if (labels.isEmpty() || labels.last() != label) labels << label;
    });

    BLFEntrySheetModel sheet;
    sheet.setSettings(settings.get());
    sheet.setSip(manager.get());
    sheet.beginAdd();
    sheet.setExtension(QStringLiteral("201"));
    sheet.setDisplayName(QStringLiteral("Bob"));
    sheet.confirm();
    ASSERT_EQ(settings->blfEntries().size(), 1);

    EXPECT_TRUE(within(20000, [&] { return labels.contains(QStringLiteral("Offline")); }))
        << labels.join(u',').toStdString() << "\n" << sipp->report();
    EXPECT_EQ(labels, (QStringList{"Unknown", "Available", "Busy", "Offline"})) << sipp->report();
    sipp->kill_now();
}

}  // namespace settingswindow_blf_interop_test
