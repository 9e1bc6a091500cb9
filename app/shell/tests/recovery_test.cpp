// Sleep, wake and network changes: one full reconnection, after the last change that matters.
#include "shell/recovery.hpp"
#include "shell/systemwatch.hpp"
#include "shell/tests/fakecalls.hpp"
#include "shell/tests/support.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <csignal>

namespace {

using shelltest::LogLines;
using shelltest::within;

// Feeds Recovery by direct calls, by address changes in the kernel through NetlinkPathWatch, and
// by a D-Bus signal through LogindSleepWatch, while FakeCalls counts the pauses and recoveries
// that result. A loss, a sleep or a wake pauses at once; the reconnection comes after a delay and
// ends in reconnected with its reason. The tests wait for the first reason and then for longer
// than the delay, so that a second reconnection would show in the counts. The two watch tests skip
// where the system does not allow their setup.
NetworkPath path(NetworkPath::Status status, QStringList interfaces) {
    NetworkPath p;
    p.status = status;
    p.interfaces = std::move(interfaces);
    return p;
}
const auto kUp = NetworkPath::Status::satisfied;
const auto kDown = NetworkPath::Status::unsatisfied;

class RecoveryTest : public ::testing::Test {
protected:
    // The same behaviour on a shorter clock: 100 ms after a network change, 200 ms after a wake.
    RecoveryTest() : recovery_(&calls_, Recovery::Delays{100, 200}) {
        QObject::connect(&recovery_, &Recovery::reconnected, [this](const QString& reason) { reasons_ << reason; });
    }
    void settle(int ms) { within(ms, [] { return false; }); }

    // Declared before recovery_, which is given its address: members are built in this order and
    // destroyed in reverse, so the pointer holds for the whole life of recovery_.
    FakeCalls calls_;
    Recovery recovery_;
    QStringList reasons_;
    LogLines log_;
};

TEST_F(RecoveryTest, ANetworkFlapGivesOneReconnectionAfterTheLastUsableChange) {
    // The first path is only taken as the starting state; it neither pauses nor schedules a
    // reconnection.
    recovery_.handlePath(path(kUp, {"eth0"}));
    EXPECT_TRUE(log_.contains("[Network] Initial state: satisfied via [\"eth0\"]"));
    EXPECT_EQ(calls_.pauses, 0);

    recovery_.handlePath(path(kDown, {}));
    EXPECT_EQ(calls_.pauses, 1);
    EXPECT_TRUE(log_.contains("[Network] Network lost - pausing SIP operations"));
    // This change would reconnect at about 100 ms. The one after settle(50) restarts the wait, so
    // the reconnection comes at about 150 ms, and the later 300 ms would reveal a second.
    recovery_.handlePath(path(kUp, {"eth0"}));
    settle(50);
    recovery_.handlePath(path(kUp, {"eth0", "wlan0"}));  // replaces the waiting recovery
    ASSERT_TRUE(within(2000, [&] { return !reasons_.isEmpty(); }));
    settle(300);
    EXPECT_EQ(reasons_, QStringList{"network change"});
    EXPECT_EQ(calls_.recoveries, 1);
    EXPECT_TRUE(log_.contains("[Recovery] Starting full reconnection (reason: network change)"));
    EXPECT_TRUE(log_.contains("[Recovery] Full reconnection complete"));
}

TEST_F(RecoveryTest, TheSamePathInAnotherOrderIsNoChange) {
    recovery_.handlePath(path(kUp, {"eth0", "wlan0"}));
    // Drops the line about the initial state, so that an empty log afterwards means the reordered
    // path was passed over.
    log_.clear();
    recovery_.handlePath(path(kUp, {"wlan0", "eth0"}));
    settle(300);
    EXPECT_TRUE(log_.lines().isEmpty());
    EXPECT_TRUE(reasons_.isEmpty());
}

TEST_F(RecoveryTest, SleepAndWakePauseTwiceAndReconnectOnceAfterTheWake) {
    recovery_.handleSleep();
    recovery_.handleWake();
    // Counted before the 200 ms delay has run out, since the start of the reconnection pauses once
    // more.
    EXPECT_EQ(calls_.pauses, 2);
    EXPECT_TRUE(log_.contains("[AppDelegate] System going to sleep - pausing all SIP operations"));
    EXPECT_TRUE(log_.contains(" [AppDelegate] System woke up - scheduling recovery"));
    ASSERT_TRUE(within(2000, [&] { return !reasons_.isEmpty(); }));
    settle(300);
    EXPECT_EQ(reasons_, QStringList{"system wake"});
    EXPECT_EQ(calls_.recoveries, 1);
}

TEST_F(RecoveryTest, ANetworkChangeAfterAWakeReplacesTheWakesRecovery) {
    recovery_.handlePath(path(kUp, {"eth0"}));
    recovery_.handleWake();
    settle(50);
    // The wake at 0 ms would reconnect at about 200 ms, this change at about 150 ms. The 400 ms
    // waited after the first reason run past both, so a wake recovery that was still pending would
    // add a second reason.
    recovery_.handlePath(path(kUp, {"wlan0"}));
    ASSERT_TRUE(within(2000, [&] { return !reasons_.isEmpty(); }));
    settle(400);
    EXPECT_EQ(reasons_, QStringList{"network change"});
    EXPECT_EQ(calls_.recoveries, 1);
}

// The kernel's own messages, in a network namespace the test makes for itself (so the
// interfaces it adds disturb no other program running beside it): an address added to an
// interface and removed again gives one loss and one recovery.
TEST(NetlinkWatchTest, AnAddressAddedAndRemovedIsSeenFromTheKernel) {
    // The test stays in the new namespace from here on, and the ip commands it starts inherit it,
    // so their interfaces appear there and not on the host.
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "needs to make a network namespace of its own (unshare: " << std::strerror(errno) << ')';
    const NetworkPath before = NetlinkPathWatch::currentPath();
    // A fresh namespace has no usable interface, so a non-empty list means it is not private, and
    // ip is then not run at all. A missing ip program also gives a non-zero result and skips.
    if (!before.interfaces.isEmpty() || QProcess::execute("ip", {"link", "add", "tvp0", "type", "veth", "peer", "name", "tvp1"}) != 0)
        GTEST_SKIP() << "needs a private network namespace of its own (unshare -n) where it may add interfaces";
    FakeCalls calls;
    Recovery recovery(&calls, Recovery::Delays{100, 200});
    QStringList reasons;
    QObject::connect(&recovery, &Recovery::reconnected, [&](const QString& r) { reasons << r; });
    NetlinkPathWatch watch;
    QList<NetworkPath> seen;
    QObject::connect(&watch, &NetlinkPathWatch::pathChanged, [&](const NetworkPath& p) {
        seen << p;
        recovery.handlePath(p);
    });
    ASSERT_TRUE(watch.start());
    // The watch reports the state at its start as the first path. It is unsatisfied here, which
    // makes the address added below a change from down to up.
    ASSERT_TRUE(within(2000, [&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.last().status, kDown);

    // A veth end has a carrier only while its peer is up too, so both ends are raised before the
    // address is added.
    EXPECT_EQ(QProcess::execute("ip", {"link", "set", "tvp1", "up"}), 0);
    EXPECT_EQ(QProcess::execute("ip", {"link", "set", "tvp0", "up"}), 0);
    EXPECT_EQ(QProcess::execute("ip", {"addr", "add", "192.0.2.10/24", "dev", "tvp0"}), 0);
    ASSERT_TRUE(within(3000, [&] { return !reasons.isEmpty(); }));
    // tvp1 is up as well but was given no address, and must not be listed.
    EXPECT_EQ(seen.last().interfaces, QStringList{"tvp0"});
    EXPECT_EQ(QProcess::execute("ip", {"addr", "del", "192.0.2.10/24", "dev", "tvp0"}), 0);
    ASSERT_TRUE(within(3000, [&] { return calls.pauses >= 2; }));  // one in the recovery, one at the loss
    EXPECT_EQ(seen.last().status, kDown);
    // Longer than the 100 ms delay: the loss must pause without bringing a reconnection of its
    // own.
    within(400, [] { return false; });
    EXPECT_EQ(reasons, QStringList{"network change"});
    EXPECT_EQ(calls.recoveries, 1);
    // Removing one end of a veth pair removes the other with it.
    QProcess::execute("ip", {"link", "del", "tvp0"});
}

}  // namespace

namespace {

// logind's PrepareForSleep, sent on a private bus that stands in for the system bus by a
// service of the test's that owns logind's name. The watch is given its own connection to
// that bus: the process's system bus is made once, by whichever test touched it first.
TEST(LogindWatchTest, PrepareForSleepFromLogindGivesSleepThenWakeAndOneRecovery) {
    QProcess bus;
    // --nofork keeps the bus as the direct child, so that its process id can be signalled at the
    // end; --print-address=1 writes the address to standard output, where it is read below.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    {
        QDBusConnection logind = QDBusConnection::connectToBus(address, "fake-logind");
        ASSERT_TRUE(logind.isConnected());
        // Owning this name is what lets a signal from this connection count as logind's for a
        // listener that names the service as sender.
        ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
        QDBusConnection system = QDBusConnection::connectToBus(address, "watched-system-bus");
        ASSERT_TRUE(system.isConnected());

        FakeCalls calls;
        Recovery recovery(&calls, Recovery::Delays{100, 200});
        QStringList reasons;
        QObject::connect(&recovery, &Recovery::reconnected, [&](const QString& r) { reasons << r; });
        LogindSleepWatch watch;
        QObject::connect(&watch, &LogindSleepWatch::sleeping, &recovery, &Recovery::handleSleep);
        QObject::connect(&watch, &LogindSleepWatch::woke, &recovery, &Recovery::handleWake);
        ASSERT_TRUE(watch.start(system));
        LogLines log;
        // ASSERT_TRUE returns from the lambda only, not from the test, so a failed send shows up
        // again in the waits that follow.
        const auto send = [&](bool goingToSleep) {
            QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                             "PrepareForSleep");
            signal << goingToSleep;
            ASSERT_TRUE(logind.send(signal));
        };
        send(true);
        // The wake is sent only after the sleep has been counted; sent together, the two could
        // take the count past 1 before it is checked.
        ASSERT_TRUE(within(3000, [&] { return calls.pauses == 1; }));
        EXPECT_TRUE(log.contains("[AppDelegate] System going to sleep - pausing all SIP operations"));
        send(false);
        ASSERT_TRUE(within(3000, [&] { return !reasons.isEmpty(); }));
        within(400, [] { return false; });
        EXPECT_EQ(reasons, QStringList{"system wake"});
        EXPECT_EQ(calls.recoveries, 1);
        EXPECT_EQ(calls.pauses, 3);  // sleep, wake, and the start of the reconnection
    }
    // The block above has ended by now, so the watch and both connection handles are gone before
    // the names are released and the bus is stopped.
    QDBusConnection::disconnectFromBus("fake-logind");
    QDBusConnection::disconnectFromBus("watched-system-bus");
    ::kill(static_cast<pid_t>(bus.processId()), SIGTERM);
    // Lets the daemon exit before bus is destroyed, as a QProcess destroyed while running kills
    // its child.
    bus.waitForFinished(3000);
}

}  // namespace
