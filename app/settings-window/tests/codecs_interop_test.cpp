// The audio page's codec order against a real far end: SIPp takes the phone's REGISTER and
// reads the offer of the next call after the order was changed on the page.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "audio/audio.hpp"
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "settings-window/audiopagemodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

namespace settingswindow_codecs_interop_test {

using kelvor::interop::SippProcess;
using testsupport::within;
using namespace talvane::interop;

class CodecsSipp : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        HomeTest::SetUp();
        // A call needs a microphone and a speaker: the application's virtual card where the
        // machine has none.
        platform::audio::use_virtual_card_if_none();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get()), "");
    }
    void TearDown() override { manager.stop(); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    Engine manager{within};
};

// The audio codecs of the first INVITE's offer in a SIPp message log, in offer order
// ("G722/8000", ...), telephone events left out.
QStringList offeredCodecs(const QString& log) {
    const qsizetype invite = log.indexOf(QStringLiteral("INVITE sip:"));
    if (invite < 0) return {};
    const qsizetype end = log.indexOf(QStringLiteral("-----"), invite);
    const QString message = log.mid(invite, end < 0 ? -1 : end - invite);
    const auto mline = QRegularExpression(QStringLiteral("m=audio \\d+ [A-Z/]+ ([0-9 ]+)")).match(message);
    if (!mline.hasMatch()) return {};
    QStringList out;
    for (const QString& pt : mline.captured(1).split(u' ', Qt::SkipEmptyParts)) {
        const auto map = QRegularExpression(QStringLiteral("a=rtpmap:") + pt + QStringLiteral(" ([^\\r\\n/]+/\\d+)")).match(message);
        const QString name = map.hasMatch() ? map.captured(1) : QStringLiteral("payload ") + pt;
        if (!name.startsWith(QStringLiteral("telephone-event"), Qt::CaseInsensitive)) out << name;
    }
    return out;
}

TEST_F(CodecsSipp, TheOrderG722ThenPCMUChosenOnThePageIsTheNextCallsOffer) {
    AudioPageModel page;
    page.setSettings(settings.get());
    page.setSip(manager.get());
    page.load();
    // Everything off, then G.722 and PCMU on, G.722 first.
    const auto rowOf = [&](const QString& prefix) {
        for (int i = 0; i < page.codecRows().size(); ++i)
            if (page.codecRows()[i].id.startsWith(prefix, Qt::CaseInsensitive)) return i;
        return -1;
    };
    ASSERT_GE(rowOf("G722"), 0) << "the engine offers no G.722";
    ASSERT_GE(rowOf("PCMU"), 0);
    for (int i = 0; i < page.codecRows().size(); ++i) page.setCodecEnabled(i, false);
    page.setCodecEnabled(rowOf("PCMU"), true);
    page.setCodecEnabled(rowOf("G722"), true);
    page.moveCodec(rowOf("PCMU"), 0);
    page.moveCodec(rowOf("G722"), 0);
    ASSERT_EQ(settings->audioSettings().preferredCodecs.size(), 2);

    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/offer_taker.xml", "-i", "127.0.0.1", "-p",
                                    std::to_string(*port), "-nostdin", "-timeout", "30s", "-trace_msg",
                                    "-message_file", "messages.log"},
                                   error);
    ASSERT_TRUE(sipp) << error;
    ASSERT_TRUE(manager.addAndRegister(loopbackAccount(QStringLiteral("300"), "pw300", *port))) << sipp->report();

    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    const QString logPath = QString::fromStdString(sipp->directory()) + QStringLiteral("/messages.log");
    QStringList offered;
    EXPECT_TRUE(within(10000, [&] {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly)) return false;
        offered = offeredCodecs(QString::fromUtf8(f.readAll()));
        return !offered.isEmpty();
    })) << sipp->report();
    EXPECT_EQ(offered, (QStringList{"G722/8000", "PCMU/8000"})) << sipp->report();
    within(3000, [&] { return manager->activeCalls().isEmpty(); });
    sipp->kill_now();
}

}  // namespace settingswindow_codecs_interop_test
