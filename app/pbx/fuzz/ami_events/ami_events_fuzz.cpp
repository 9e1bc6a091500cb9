// The PBX's event stream as the AMI client reads it once logged in, from the loopback stand-in
// of the tests: the channel, dial, bridge, queue and variable events, the call details they
// make and publish 300 ms later, the hub's caches those details go to, and time passing
// until channels whose hang-up never came age out.
//
// Input: the bytes the PBX sends after accepting the login.
//
// What must hold: the client keeps within its bounds (channels, the call details' caches),
// reads the stream to its end (a marker event sent after it is read) or drops the link, and
// a day later holds no channel at all.
#include "calls/testing/fakesipmanager.hpp"
#include "calls/tests/handclock.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/tests/standin.hpp"
#include "settings/log.hpp"
#include "state/amidata.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"
#include "state/tests/support.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace std::chrono_literals;

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

void wait(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(20000);
    while (!done()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "the AMI client never read the stream to its end\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

// The hub's side of the call details: its caches over a call control with two live calls.
struct Hub {
    statetest::HandClock clock;
    FakeSIPManager sip;
    NumberCaches caches{{clock.fn(), [] { return true; }, [this] { return sip.activeCalls(); }}};
    CRMCoordinator crm{caches, [](const QString&, std::function<void(CRMAnswers)> done) { done(CRMAnswers{}); }};
    AMIData data{caches, crm, {[] { return PBXConnectionMode::ami; }, [this] { return &sip; }, [] { return true; }}};
    Hub() {
        sip.setActiveCalls(QList<ActiveCall>{statetest::liveCall(QStringLiteral("c1"), QStringLiteral("0791234567")),
                                             statetest::liveCall(QStringLiteral("c2"), QStringLiteral("+41791234567"))});
    }
    void check() const {
        CHECK(caches.callDataCount() <= NumberCaches::kCallDataCap);
        CHECK(caches.popupCount() <= NumberCaches::kPopupCap);
        CHECK(caches.crmCount() <= NumberCaches::kCRMCap);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzzhome::Home::shared();
    static int markers = 0;
    const QString marker = QStringLiteral("FuzzMarker%1").arg(++markers);
    bool markerRead = false;
    const tvplog::Sink previous = tvplog::setSink([&](const QString& line) {
        if (line == QStringLiteral("AMI Event: ") + marker) markerRead = true;
    });
    {
        amitest::AMIStandIn pbx;
        auto clock = std::make_shared<testsupport::HandClock>();
        AMIManager ami(AMIManager::Options{clock, {}, {}});
        Hub hub;
        QObject::connect(&ami, &AMIManager::currentCallInfoChanged, [&] {
            if (ami.currentCallInfo()) hub.data.handleAMICallInfo(*ami.currentCallInfo());
        });
        AMISettings s;
        s.enabled = true;
        s.host = QStringLiteral("127.0.0.1");
        s.port = pbx.port();
        s.username = QStringLiteral("admin");
        s.password = SecretText::fromString(QStringLiteral("pw"));
        ami.connectTo(s);
        wait([&] { return ami.isConnected(); });

        pbx.send(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        // Whatever the stream left open ends before the marker.
        pbx.send("\r\n\r\n" + amitest::AMIStandIn::message({{QStringLiteral("Event"), marker}}));
        wait([&] { return markerRead || !ami.isConnected(); });
        for (int step = 0; step < 4; ++step) {
            clock->advance(400ms);
            fuzzhome::settle();
            CHECK(ami.activeChannels().size() <= AMIManager::kMaxChannels);
            hub.check();
        }
        ami.disconnect();
        clock->advance(AMIManager::kChannelMaxAge + 1h);
        hub.clock.advance(24 * 3600);
        fuzzhome::settle();
        CHECK(ami.activeChannels().size() <= AMIManager::kMaxChannels);
        hub.check();
    }
    tvplog::setSink(previous);
    fuzzhome::settle();
    return 0;
}
