// The WebSocket frames of the maker's relay and of the portal as the application reads them:
// the provisioning relay's messages (authentication, calls, subscriptions, the missed-calls
// board, suspension) on a computer with two provisioned sessions, their call data through the
// hub's relay handler; the hub's relay link frames straight into that handler; and the
// portal's presence commands (force logout, wipes), with time moved past every wait they start.
//
// Input: byte 0 picks the reader (bits 0-1): 0 the provisioning relay, 1 the hub's relay link,
// 2 and 3 the portal's presence channel; the rest is the frames, one a line.
//
// What must hold: the relay's settings stay within their bounds, the board and the caches keep
// within their caps, and what is stored of the provisioning afterwards reads back as it was
// (and names a trusted relay address).
#include "calls/testing/fakesipmanager.hpp"
#include "maintenance/presencemanager.hpp"
#include "provisioning/fuzz/provisioningworld.hpp"
#include "state/answeredelsewhere.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"
#include "state/relaydata.hpp"
#include "state/tests/support.hpp"

#include <QList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using provfuzz::World;

// The hub's relay handler over its caches, with a call control holding two live calls.
struct Hub {
    statetest::HandClock clock;
    FakeSIPManager sip;
    std::vector<std::function<void(CRMAnswers)>> lookups;
    NumberCaches caches{{clock.fn(), [] { return true; }, [this] { return sip.activeCalls(); }}};
    AnsweredElsewhere answered{{clock.fn(), [](const QString&, const QString&) { return 1; }}};
    CRMCoordinator crm{caches, [this](const QString&, std::function<void(CRMAnswers)> done) { lookups.push_back(std::move(done)); }};
    RelayData relay{caches, answered, crm,
                    {[] { return PBXConnectionMode::agent; }, [] { return QList<SIPAccount>{}; }, [this] { return &sip; },
                     [](const QString&) { return AMICachedPBXData{QStringLiteral("100"), QStringLiteral("Sales"), {}}; },
                     [] { return true; }, clock.fn()}};

    Hub() {
        sip.setActiveCalls(QList<ActiveCall>{statetest::liveCall(QStringLiteral("c1"), QStringLiteral("+4930123456")),
                                             statetest::liveCall(QStringLiteral("c2"), QStringLiteral("sip:201@pbx.example"),
                                                                 CallState::connected, CallDirection::outgoing)});
    }
    // Every CRM look-up asked so far answers (with nothing), and a minute passes.
    void turn() {
        for (auto& done : std::exchange(lookups, {})) done(CRMAnswers{});
        clock.advance(60);
        CHECK(caches.callDataCount() <= NumberCaches::kCallDataCap);
        CHECK(caches.popupCount() <= NumberCaches::kPopupCap);
        CHECK(caches.crmCount() <= NumberCaches::kCRMCap);
        CHECK(answered.markCount() <= AnsweredElsewhere::kMaxEntries);
        CHECK(answered.labelCount() <= AnsweredElsewhere::kMaxEntries);
    }
};

ProvisionedSession session(const QString& extension, int minutes) {
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-") + extension);
    s.sipExtension = extension;
    s.isActive = true;
    s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, minutes), Qt::UTC);
    return s;
}

void storeTwoSessions() {
    KeychainManager secure(QString(), provfuzz::keychain());
    ProvisioningConfig c;
    c.sessions = {session(QStringLiteral("201"), 0), session(QStringLiteral("202"), 5)};
    c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
    CHECK(secure.saveSecureCodable(c, ProvisioningManager::storageKey));
}

QList<QByteArray> frames(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
}

void checkRelay(ProvisioningManager& m) {
    CHECK(m.wsHeartbeatInterval() >= 5 && m.wsHeartbeatInterval() <= 3600);
    CHECK(m.wsInitialReconnectDelay() >= 1 && m.wsInitialReconnectDelay() <= 3600);
    CHECK(m.wsMaxReconnectDelay() >= 1 && m.wsMaxReconnectDelay() <= 3600);
    CHECK(m.smcEntries().size() <= qsizetype(ProvisioningManager::smcMaxEntriesPerList) * ProvisioningManager::smcMaxBoards);
    CHECK(m.smcCrmAskedCount() <= ProvisioningManager::smcMaxCrmAsked);
}

void provisioningRelay(const QList<QByteArray>& lines) {
    storeTwoSessions();
    World w;
    Hub hub;
    ProvisioningManager& m = *w.provisioning;
    m.setSipManager(&hub.sip);
    m.hooks().wsSendSeam = [](const QJsonObject&) { return true; };
    m.hooks().attemptStatusRecovery = [](std::function<void(bool)> done) { done(true); };
    QObject::connect(&m, &ProvisioningManager::provisioningIncomingCall, [&](const QJsonObject& d) { hub.relay.handleWSCallData(d, false); });
    QObject::connect(&m, &ProvisioningManager::provisioningCallUpdate, [&](const QJsonObject& d) { hub.relay.handleWSCallData(d, false); });
    QObject::connect(&m, &ProvisioningManager::provisioningCallEnd, [&](const QJsonObject& d) { hub.relay.handleWSCallData(d, true); });
    QObject::connect(&m, &ProvisioningManager::callAnsweredElsewhere,
                     [&](const QJsonObject& d) { hub.answered.handleCallAnsweredElsewhere(d); });
    for (const QByteArray& line : lines) {
        m.handleWSMessage(QString::fromUtf8(line));
        hub.turn();
        w.clock->advance(std::chrono::minutes(10));
        fuzzhome::settle();
        checkRelay(m);
    }
    w.checkStored();
}

void relayLink(const QList<QByteArray>& lines) {
    Hub hub;
    for (const QByteArray& line : lines) {
        (void)hub.relay.handleFrame(line);
        hub.turn();
    }
}

// The presence channel's clock and timers, moved on by hand.
struct Timers {
    struct Timer {
        qint64 due;
        qint64 period;  // 0: once
        std::function<void()> fire;
        bool cancelled = false;
    };
    qint64 now = 0;
    std::vector<std::shared_ptr<Timer>> timers;

    PresenceManager::Cancel add(qint64 ms, qint64 period, std::function<void()> fire) {
        timers.push_back(std::make_shared<Timer>(Timer{now + ms, period, std::move(fire)}));
        std::weak_ptr<Timer> t = timers.back();
        return [t] {
            if (auto timer = t.lock()) timer->cancelled = true;
        };
    }
    void advance(qint64 by) {
        const qint64 until = now + by;
        for (;;) {
            fuzzhome::settle();
            std::shared_ptr<Timer> next;
            for (const auto& t : timers)
                if (!t->cancelled && t->due <= until && (!next || t->due < next->due)) next = t;
            if (!next) break;
            now = next->due;
            if (next->period > 0)
                next->due += next->period;
            else
                next->cancelled = true;
            next->fire();
        }
        now = until;
        std::erase_if(timers, [](const auto& t) { return t->cancelled; });
    }
};

void presence(const QList<QByteArray>& lines) {
    storeTwoSessions();
    World w;
    Timers timers;
    PresenceManager::Seams seams;
    seams.presenceWsUrl = QUrl(QStringLiteral("wss://127.0.0.1:9/ws/presence"));
    seams.nowMs = [&] { return timers.now; };
    seams.after = [&](qint64 ms, std::function<void()> fire) { return timers.add(ms, 0, std::move(fire)); };
    seams.repeat = [&](qint64 ms, std::function<void()> fire) { return timers.add(ms, ms, std::move(fire)); };
    seams.jitterFactor = [] { return 0.75; };
    seams.machineId = [] { return QStringLiteral("0123456789abcdef0123456789abcdef"); };
    seams.provisioning = w.provisioning.get();
    seams.consumeInProgress = [] { return false; };
    seams.isInitialized = [] { return true; };
    PresenceManager channel(seams);
    for (const QByteArray& line : lines) {
        channel.handleIncomingMessage(QString::fromUtf8(line));
        // Past the longest a wipe waits for the application.
        timers.advance(PresenceManager::wipeWaitBoundMs + 1000);
    }
    w.checkStored();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home::shared().clear();
    const QList<QByteArray> lines = frames(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0: provisioningRelay(lines); break;
        case 1: relayLink(lines); break;
        default: presence(lines); break;
    }
    fuzzhome::settle();
    return 0;
}
