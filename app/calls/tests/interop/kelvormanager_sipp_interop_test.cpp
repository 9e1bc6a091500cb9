// KelvorManager against SIPp, with no server between them: a stranger's INVITE is refused
// with 403 before anything rings, also while the PBX's name does not resolve, a caller hears
// the phone ring at once, before anyone answers or declines, and a presence notifier turns a
// busy lamp through its states.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "sipp_process.hpp"
#include "testing/interop.hpp"

#include "audio/virtual.hpp"
#include "binding/tests/loopback_tap.hpp"
#include "binding/tests/tone.hpp"

#include "binding/stack/stack.hpp"
#include "calls/kelvormanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace kelvormanager_sipp_interop_test {

using namespace std::chrono_literals;
using binding_test::LoopbackTap;
using binding_test::sipKind;
using kelvor::interop::SippProcess;
using testsupport::within;

class KelvorSipp : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get(), {.neighbours = true}), "");
    }
    void TearDown() override { manager.stop(); }

    SIPAccount account(const QString& domain, int port) {
        SIPAccount a;
        a.username = QStringLiteral("300");
        a.password = SecretText::fromUtf8("pw300");
        a.domain = domain;
        a.port = port;
        a.transport = TransportType::udp;
        settings->addAccount(a);
        return a;
    }
    std::string stackAddress() { return manager->installedStacks().begin()->second->bindAddress(); }
    std::uint16_t stackPort() {
        const std::string address = stackAddress();
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    }

    // Runs SIPp to its end (bounded); its exit status, or none when it had to be killed.
    static std::optional<int> runToEnd(SippProcess& sipp, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto status = sipp.poll_exit()) return status;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        sipp.kill_now();
        return std::nullopt;
    }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    talvane::interop::Engine manager{within};
};

TEST_F(KelvorSipp, AStrangersInviteIsRefusedWith403AndNothingRings) {
    const struct {
        const char* name;
        const char* domain;
        const char* from;
    } rows[] = {
        {"the PBX named by its address", "127.0.0.1", "127.0.0.2"},
        {"the PBX's name does not resolve", "pbx.invalid", "127.0.0.2"},
        // Not knowing the PBX's address admits no address at all, loopback neither.
        {"the PBX's name does not resolve, a caller on loopback", "pbx.invalid", "127.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SIPAccount a = account(QString::fromLatin1(row.domain), 5060);
        ASSERT_TRUE(within(5000, [&] { return manager->inviteAccessList().screensSources; }));
        const std::string to = stackAddress();
        const auto port = kelvor::interop::free_udp_port();
        ASSERT_TRUE(port);
        std::string error;
        auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/stranger_invite.xml", "-i", row.from,
                                        "-p", std::to_string(*port), "-m", "1", "-timeout", "15s", "-timeout_error", "-nostdin", to},
                                       error);
        ASSERT_TRUE(sipp) << error;
        bool rang = false;
        const auto watch = QObject::connect(manager.get(), &SIPManager::incomingCallChanged,
                                            [&] { rang = rang || manager->incomingCall(); });
        const auto status = runToEnd(*sipp, 20s);
        QObject::disconnect(watch);
        EXPECT_EQ(status, 0) << sipp->report();
        EXPECT_FALSE(rang);
        EXPECT_TRUE(manager->activeCalls().isEmpty());
        settings->deleteAccount(a);
    }
}

// The caller hears the phone ring before anyone here acts: the 180 leaves within 50 ms of
// the INVITE's arrival, as a tap on the stack's port sees both, while the call is left
// alone; only then does the user answer (the caller's BYE ends the call) or decline (603).
// A caller that offers reliable provisionals gets its 180 once, not again at once behind
// itself. SIPp's scenarios fail without a 180 before the final answer.
TEST_F(KelvorSipp, ACallerHearsRingingWithin50msOfTheInviteBeforeTheUserActs) {
    const SIPAccount a = account(QStringLiteral("127.0.0.1"), 5060);
    ASSERT_TRUE(within(5000, [&] { return manager->inviteAccessList().screensSources; }));
    std::string error;
    const auto tap = LoopbackTap::open(stackPort(), error);
    if (!tap) GTEST_SKIP() << error;
    const struct {
        const char* name;
        const char* scenario;
        bool answer;
    } rows[] = {
        {"answered", "ringing_caller.xml", true},
        {"declined", "ringing_caller.xml", false},
        {"a reliable 180, answered", "reliable_ringing_caller.xml", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t from = tap->datagrams().size();
        const auto port = kelvor::interop::free_udp_port();
        ASSERT_TRUE(port);
        auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/" + row.scenario, "-s", "300", "-i",
                                        "127.0.0.1", "-p", std::to_string(*port), "-m", "1", "-timeout", "15s",
                                        "-timeout_error", "-nostdin", stackAddress()},
                                       error);
        ASSERT_TRUE(sipp) << error;
        // This call's datagrams, and the first of a kind that came or left.
        const auto since = [&] {
            const auto all = tap->datagrams();
            return std::vector<LoopbackTap::Datagram>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        };
        const auto first = [&](const char* kind, bool sent) -> std::optional<LoopbackTap::Datagram> {
            for (const auto& d : since())
                if ((d.fromPort == stackPort()) == sent && sipKind(d.firstLine()) == kind) return d;
            return std::nullopt;
        };
        ASSERT_TRUE(within(3000, [&] { return first("180", true).has_value(); }))
            << "no 180 left within 3 s of the call, nobody having acted:\n"
            << LoopbackTap::describe(since()) << sipp->report();
        const auto invite = first("INVITE", false);
        ASSERT_TRUE(invite);
        const auto ringing = *first("180", true);
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(ringing.at - invite->at);
        RecordProperty(std::string(row.name) + "_ringing_after_us", static_cast<int>(after.count()));
        EXPECT_LT(ringing.at - invite->at, 50ms) << LoopbackTap::describe(since());
        // The stack's loop rings the call before the main thread has shown it.
        ASSERT_TRUE(within(3000, [&] { return manager->incomingCall().has_value(); }));
        EXPECT_EQ(manager->incomingCall()->state, CallState::incoming);
        const QString id = manager->incomingCall()->id;
        if (row.answer) {
            ASSERT_TRUE(manager->answerCall().has_value());
        } else {
            ASSERT_TRUE(manager->declineCall().has_value());
        }
        EXPECT_EQ(runToEnd(*sipp, 20s), 0) << sipp->report() << LoopbackTap::describe(since());
        std::optional<LoopbackTap::Datagram> final;
        for (const auto& d : since())
            if (!final && d.fromPort == stackPort() && sipKind(d.firstLine()) == (row.answer ? "200" : "603") &&
                d.payload.find("CSeq: 1 INVITE") != std::string::npos)
                final = d;
        ASSERT_TRUE(final) << LoopbackTap::describe(since());
        EXPECT_GT(final->at, ringing.at);
        EXPECT_TRUE(LoopbackTap::repeats(since(), 250ms).empty()) << LoopbackTap::describe(since());
        EXPECT_TRUE(within(5000, [&] {
            const auto calls = manager->activeCalls();
            return std::none_of(calls.begin(), calls.end(), [&](const ActiveCall& c) {
                return c.id == id && c.state != CallState::ended;
            });
        }));
    }
}

// The Call-ID of a SIP message as it crossed the wire; empty when it has none.
std::string callIdOf(const std::string& message) {
    const auto at = message.find("\r\nCall-ID:");
    if (at == std::string::npos) return {};
    auto from = message.find_first_not_of(' ', at + 10);
    const auto end = message.find("\r\n", from);
    return from == std::string::npos || end == std::string::npos ? std::string() : message.substr(from, end - from);
}

// Callers ring at once however busy the main thread is with the calls before theirs: here
// each new call holds it for 300 ms, as building its pop-up may, and SIPp's callers all call
// within a few milliseconds. A tap on the stack's port sees every caller's 180 leave within
// 50 ms of its INVITE; each call is then declined (603) once it is shown.
TEST_F(KelvorSipp, EveryCallerOfABurstHearsRingingWithin50msWhileTheMainThreadIsBusy) {
    const SIPAccount a = account(QStringLiteral("127.0.0.1"), 5060);
    ASSERT_TRUE(within(5000, [&] { return manager->inviteAccessList().screensSources; }));
    // The callers come from the account's server, as a PBX's do, so the engine's limit on
    // INVITEs from any one stranger does not thin the burst out. Nobody answers the
    // REGISTER; the account is held all the same.
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(5000, [&] { return manager->engineAccountHandle(a.id).has_value(); }));
    std::string error;
    const auto tap = LoopbackTap::open(stackPort(), error);
    if (!tap) GTEST_SKIP() << error;
    constexpr auto busyPerCall = 300ms;
    const struct {
        const char* name;
        int callers;
    } rows[] = {
        {"one caller", 1},
        {"thirty callers at once", 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t from = tap->datagrams().size();
        const auto since = [&] {
            const auto all = tap->datagrams();
            return std::vector<LoopbackTap::Datagram>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        };
        // Each call's INVITE as it came, and its first 180 as it left.
        using Seen = std::map<std::string, std::chrono::nanoseconds>;
        const auto firsts = [&](const char* kind, bool sent) {
            Seen seen;
            for (const auto& d : since())
                if ((d.fromPort == stackPort()) == sent && sipKind(d.firstLine()) == kind)
                    seen.emplace(callIdOf(d.payload), d.at);
            return seen;
        };
        const auto busy = QObject::connect(manager.get(), &SIPManager::incomingCallChanged, [&] {
            if (manager->incomingCall()) std::this_thread::sleep_for(busyPerCall);
        });
        const auto port = kelvor::interop::free_udp_port();
        ASSERT_TRUE(port);
        const std::string callers = std::to_string(row.callers);
        auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/ringing_caller.xml", "-s", "300", "-i",
                                        "127.0.0.1", "-p", std::to_string(*port), "-m", callers, "-l", callers, "-r",
                                        "1000", "-timeout", "60s", "-timeout_error", "-nostdin", stackAddress()},
                                       error);
        ASSERT_TRUE(sipp) << error;
        const auto size = static_cast<std::size_t>(row.callers);
        // Bounded by what the busy main thread takes, so a late 180 is measured, not lost.
        const int limit = static_cast<int>(5000 + row.callers * 2 * busyPerCall.count());
        ASSERT_TRUE(within(limit, [&] { return firsts("180", true).size() == size; }))
            << LoopbackTap::describe(since()) << sipp->report();
        const Seen invites = firsts("INVITE", false);
        const Seen ringing = firsts("180", true);
        ASSERT_EQ(invites.size(), size) << LoopbackTap::describe(since());
        std::vector<std::int64_t> afterUs;
        for (const auto& [callId, at] : invites) {
            const auto rung = ringing.find(callId);
            ASSERT_NE(rung, ringing.end()) << callId;
            const auto after = std::chrono::duration_cast<std::chrono::microseconds>(rung->second - at);
            afterUs.push_back(after.count());
            EXPECT_LT(after, 50ms) << "the 180 of " << callId;
        }
        std::sort(afterUs.begin(), afterUs.end());
        RecordProperty(std::string(row.name) + "_ringing_after_us_median", static_cast<int>(afterUs[afterUs.size() / 2]));
        RecordProperty(std::string(row.name) + "_ringing_after_us_max", static_cast<int>(afterUs.back()));

        ASSERT_TRUE(within(limit, [&] {
            const auto calls = manager->activeCalls();
            return std::count_if(calls.begin(), calls.end(), [](const ActiveCall& c) {
                       return c.state == CallState::incoming;
                   }) == row.callers;
        }));
        QObject::disconnect(busy);
        for (const ActiveCall& call : manager->activeCalls()) {
            if (call.state != CallState::incoming) continue;
            EXPECT_TRUE(manager->declineCall(call).has_value());
        }
        EXPECT_EQ(runToEnd(*sipp, 30s), 0) << sipp->report();
        EXPECT_TRUE(within(5000, [&] {
            const auto calls = manager->activeCalls();
            return std::all_of(calls.begin(), calls.end(), [](const ActiveCall& c) { return c.state == CallState::ended; });
        }));
    }
}

TEST_F(KelvorSipp, APresenceNotifierTurnsTheLampThroughItsStates) {
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/presence_notifier.xml", "-i", "127.0.0.1",
                                    "-p", std::to_string(*port), "-nostdin", "-timeout", "60s",
                                    "-trace_msg", "-message_file", "messages.log", "-trace_err", "-error_file", "errors.log"},
                                   error);
    ASSERT_TRUE(sipp) << error;
    std::vector<BLFStatus> lamps;
    manager->onBLFStateChanged = [&](const QString& extension, BLFStatus lamp) {
        if (extension == u"201") lamps.push_back(lamp);
    };
    const SIPAccount a = account(QStringLiteral("127.0.0.1"), *port);
    BLFEntry key;
    key.extension_ = QStringLiteral("201");
    key.displayName = QStringLiteral("Bob");
    settings->setBlfEntries({key});
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    // The account's arrival at the engine subscribes the stored key.
    const bool allSeen = within(20000, [&] {
        return lamps.size() >= 3 && lamps.back() == BLFStatus::offline;
    });
    EXPECT_TRUE(allSeen) << sipp->report();
    EXPECT_EQ(lamps, (std::vector<BLFStatus>{BLFStatus::available, BLFStatus::busy, BLFStatus::offline}));
    sipp->kill_now();
}

// A callee that rings without early media is heard ringing here, 425 Hz for a second then
// quiet, on the output device; its answer stops the ringback.
TEST_F(KelvorSipp, RingingWithoutEarlyMediaPlaysTheLocalRingbackUntilTheAnswer) {
    namespace virt = platform::audio::virt;
    virt::reset();
    virt::DeviceSetup setup;
    setup.name = "Speakers";
    setup.uid = "speakers";
    setup.input_buffers = {1};
    setup.output_buffers = {1};
    const auto card = virt::add_device(setup);
    virt::set_default(false, card);
    virt::set_default(true, card);
    const auto port = kelvor::interop::free_udp_port();
    ASSERT_TRUE(port);
    std::string error;
    auto sipp = SippProcess::start({"-sf", std::string(TEST_DATA_DIR) + "/ringing_callee.xml", "-i", "127.0.0.1", "-p",
                                    std::to_string(*port), "-nostdin", "-timeout", "30s"},
                                   error);
    ASSERT_TRUE(sipp) << error;
    const SIPAccount a = account(QStringLiteral("127.0.0.1"), *port);
    ASSERT_TRUE(manager->registerAccount(a).has_value());
    ASSERT_TRUE(within(10000, [&] {
        const auto all = manager->accountStatuses();
        const auto it = all.find(a.id);
        return it != all.end() && it->state == RegistrationState::ok;
    })) << sipp->report();

    testsupport::LogCapture log;
    const auto call = manager->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    const QString on = QStringLiteral("[Ringback] ") + call->id + QStringLiteral(": 180 without early media — local ringback on");
    ASSERT_TRUE(within(5000, [&] { return log.contains(on); })) << sipp->report();
    (void)virt::take_recorded(card);
    for (int i = 0; i < 50; ++i) virt::advance(160);  // one second of the card's clock
    const auto ringing = virt::take_recorded(card);
    ASSERT_GE(ringing.size(), 8000u);
    EXPECT_NEAR(binding_test::medianFrequencyOf(ringing, 8000), 425.0, 5.0);

    const QString off = QStringLiteral("[Ringback] ") + call->id + QStringLiteral(": local ringback off");
    EXPECT_TRUE(within(8000, [&] {
        const auto calls = manager->activeCalls();
        return log.contains(off) && !calls.isEmpty() && calls.first().state == CallState::connected;
    })) << "the answer did not stop the ringback";
    EXPECT_EQ(log.count(on), 1);
    ASSERT_TRUE(manager->hangup(manager->activeCalls().value(0)).has_value());
    sipp->kill_now();
    virt::reset();
}

// SIPp, talking to the phone directly, sees the screen's refusals: a source that is not the
// PBX gets 403, a user that is not ours 404, and our own user 486 while do-not-disturb is on,
// while the caller is blocked and while new calls are refused; nothing rings, and no 180
// comes before the 486. The scenario is the stranger's, with the called user and the awaited
// status written in for each row.
TEST_F(KelvorSipp, TheScreensRefusalsAsSippSeesThem) {
    const QString scenario = QString::fromUtf8(readAll(QStringLiteral(TEST_DATA_DIR "/stranger_invite.xml")));
    ASSERT_FALSE(scenario.isEmpty());
    const SIPAccount a = account(QStringLiteral("127.0.0.1"), 5060);
    ASSERT_TRUE(within(5000, [&] { return !manager->inviteAccessList().extensions.empty(); }));
    const struct {
        const char* name;
        const char* from;
        const char* user;
        bool dnd;
        bool blocked;
        bool refuseAll;
        const char* status;
    } rows[] = {
        {"a source that is not the PBX", "127.0.0.2", "300", false, false, false, "403"},
        {"a user that is not ours", "127.0.0.1", "999", false, false, false, "404"},
        {"do-not-disturb", "127.0.0.1", "300", true, false, false, "486"},
        {"a blocked caller", "127.0.0.1", "300", false, true, false, "486"},
        {"new calls refused", "127.0.0.1", "300", false, false, true, "486"},
    };
    BlockedNumber caller;
    caller.pattern = QStringLiteral("9999");
    bool rang = false;
    QObject::connect(manager.get(), &SIPManager::incomingCallChanged, [&] { rang = rang || manager->incomingCall(); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        settings->setDndAccounts(row.dnd ? UuidSet{a.id} : UuidSet{});
        settings->setBlockedNumbers(row.blocked ? QList<BlockedNumber>{caller} : QList<BlockedNumber>{});
        manager->setRejectNewCalls(row.refuseAll);
        QString text = scenario;
        text.replace(QStringLiteral("sip:300@"), QStringLiteral("sip:%1@").arg(QLatin1String(row.user)));
        text.replace(QStringLiteral("<recv response=\"403\"/>"),
                     QStringLiteral("<recv response=\"%1\"/>").arg(QLatin1String(row.status)));
        const QString path = home_.filePath(QStringLiteral("screen-%1.xml").arg(QLatin1String(row.status)));
        writeAll(path, text.toUtf8());
        const auto port = kelvor::interop::free_udp_port();
        ASSERT_TRUE(port);
        std::string error;
        auto sipp = SippProcess::start({"-sf", path.toStdString(), "-i", row.from, "-p", std::to_string(*port), "-m", "1",
                                        "-timeout", "15s", "-timeout_error", "-nostdin", stackAddress()},
                                       error);
        ASSERT_TRUE(sipp) << error;
        EXPECT_EQ(runToEnd(*sipp, 20s), 0) << sipp->report();
    }
    EXPECT_FALSE(rang);
    EXPECT_TRUE(manager->activeCalls().isEmpty());
}

}  // namespace kelvormanager_sipp_interop_test
