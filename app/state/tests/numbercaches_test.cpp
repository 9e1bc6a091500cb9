// The per-number caches under a hand-turned clock: the key, caps and eviction order, CRM
// freshness and expiry, and what a call's end releases.
#include "settings/tests/support.hpp"
#include "state/numbercaches.hpp"
#include "state/tests/support.hpp"

namespace {

using statetest::HandClock;
using statetest::liveCall;
using testsupport::LogCapture;

// The key serves as both the id and the caller's number. The unique id stays "u1" unless a test
// passes another, so entries made for different numbers share it.
CallInfo infoFor(const QString& key, const QString& uniqueId = "u1") {
    CallInfo i;
    i.id = key;
    i.callerNumber = key;
    i.uniqueId = uniqueId;
    return i;
}

// The customer name is filled in either way, and what differs is the lead. The cache chooses an
// answer's lifetime by that: 1800 seconds with leads, 120 without.
CRMAnswers answers(bool withLead) {
    IntegrationData d;
    d.source = "Odoo";
    d.customerName = "Ada";
    if (withLead) d.leads.push_back(statetest::lead(1, "Renewal"));
    return {{"Odoo", d}};
}

// The order of the members matters: `caches` is built last, from `clock.fn()` and from functions
// that read `logging` and `live`. These read the members at the moment of each call, so a test
// changes what the caches see by assigning to them.
class NumberCachesTest : public ::testing::Test {
protected:
    HandClock clock;
    QList<ActiveCall> live;
    bool logging = false;
    NumberCaches caches{{clock.fn(), [this] { return logging; }, [this] { return live; }}};
};

TEST(PhoneKeyTest, TheKeyIsTheLastNineNumeralsBeforeTheAt) {
    struct Case {
        const char* raw;
        const char* key;
    } cases[] = {
        {"sip:+41 79 123 45 67@pbx.example", "791234567"},
        {"101", "101"},
        {"anonymous", ""},
        {"", ""},
        {"sip:anonymous@10.0.0.7", ""},  // digits of the host do not count
        {"0791234567", "791234567"},
        {"+٤١٧٩١٢٣٤٥٦٧", "٧٩١٢٣٤٥٦٧"},  // other numeric characters count as numbers
    };
    // "+41 79 123 45 67" has eleven digits, 41791234567, and its last nine are 791234567. The ten
    // digits of 0791234567 end in the same nine, so the international and the local way of writing
    // a number meet in one entry. A shorter number such as 101 is its own key.
    for (const Case& c : cases) EXPECT_EQ(NumberCaches::normalizePhoneKey(QString::fromUtf8(c.raw)), QString::fromUtf8(c.key)) << c.raw;
}

TEST_F(NumberCachesTest, EachCacheKeepsItsCapDroppingTheOldestStoreFirst) {
    // Keys 1000 to 1063 fill the cap exactly. The clock moves after each store so that no two
    // entries are equally old and the order of eviction is certain.
    for (int i = 0; i < 64; ++i) {
        caches.setCallData(infoFor(QString::number(1000 + i)), QString::number(1000 + i));
        clock.advance(1);
    }
    caches.setCallData(infoFor("1000"), "1000");  // re-stored: now the newest
    clock.advance(1);
    // This is the 65th key. Storing 1000 again has moved it to the newest place without adding an
    // entry, so 1001 is now the oldest and has to make room.
    caches.setCallData(infoFor("2000"), "2000");
    EXPECT_EQ(caches.callDataCount(), 64);
    EXPECT_TRUE(caches.callData("1000"));
    EXPECT_FALSE(caches.callData("1001"));  // the oldest store went
    EXPECT_TRUE(caches.callData("2000"));

    QStringList changed;
    caches.onPopupChanged = [&](const QString& id) { changed << id; };
    // The 33rd pop-up is one more than the cap of 32 and pushes out call-0. All share the number
    // "1", because pop-ups are kept by call id and not by number.
    for (int i = 0; i < 33; ++i) {
        caches.setActiveCallPopup(infoFor("1"), QString("call-%1").arg(i));
        clock.advance(1);
    }
    EXPECT_EQ(caches.popupCount(), 32);
    EXPECT_FALSE(caches.activeCallPopup("call-0"));
    EXPECT_TRUE(caches.activeCallPopup("call-32"));
    // The first 32 announcements are the stores of call-0 to call-31. From index 32 come the last
    // store's own announcement and then that of the pop-up it displaced, in this order.
    EXPECT_EQ(changed.mid(32), (QStringList{"call-32", "call-0"}));  // the eviction is announced

    // The answers carry leads on purpose. The loop takes 201 seconds, so an answer without leads
    // would already be stale at 120, and the missing 5000 would say nothing about the cap of 200.
    for (int i = 0; i < 201; ++i) {
        caches.setCRMData(answers(true), QString::number(5000 + i));
        clock.advance(1);
    }
    EXPECT_EQ(caches.crmCount(), 200);
    EXPECT_FALSE(caches.getCachedCRMData("5000"));
    EXPECT_TRUE(caches.getCachedCRMData("5200"));
}

TEST_F(NumberCachesTest, EvictionIsPrintedOnlyWhileTheLogIsCaptured) {
    LogCapture lines;
    // The clock stands still through these 65 stores, so the entries tie for oldest. One is
    // evicted all the same, but silently, as `logging` is still off.
    for (int i = 0; i < 65; ++i) caches.setCallData(infoFor(QString::number(i + 100)), QString::number(i + 100));
    EXPECT_FALSE(lines.anyStartsWith(" [Cache]"));
    logging = true;
    clock.advance(1);
    caches.setCallData(infoFor("999"), "999");
    // The key inside the brackets is left unchecked, since any of the entries stored at the same
    // moment may be the one to go.
    const QStringList evicted = lines.lines().filter(" [Cache] Evicted oldest callDataByPhone[");
    ASSERT_EQ(evicted.size(), 1);
    EXPECT_TRUE(evicted.first().endsWith("] (cap 64)")) << evicted.first().toStdString();
}

TEST_F(NumberCachesTest, CRMAnswersStayFreshFor1800SecondsWithLeadsAnd120Without) {
    struct Case {
        bool leads;
        double age;
        bool fresh;
    } cases[] = {
        {false, 0, true},     {false, 119.9, true},  {false, 120, false},  {false, 121, false},
        {true, 120, true},    {true, 1799.9, true},  {true, 1800, false},
    };
    // A clock and caches of its own for each case let the age count from zero and keep `crmCount`
    // at one. The limit itself already counts as stale: 119.9 is fresh, 120 is not.
    for (const Case& c : cases) {
        HandClock t;
        NumberCaches fresh{{t.fn(), {}, {}}};
        fresh.setCRMData(answers(c.leads), "791234567");
        t.advance(c.age);
        EXPECT_EQ(fresh.hasFreshCRMData("791234567"), c.fresh) << c.leads << " " << c.age;
        // The freshness check takes the key, while the getter takes the address as written and
        // derives the key itself. Both have to agree on the same entry.
        EXPECT_EQ(fresh.getCachedCRMData("+41 79 123 45 67").has_value(), c.fresh) << c.leads << " " << c.age;
        EXPECT_EQ(fresh.crmCount(), 1);  // a stale answer is hidden, not removed
    }
}

TEST_F(NumberCachesTest, ACallsEndReleasesItsPopupItsNumbersDataUnlessStillLiveAndExpiredCRM) {
    caches.setCallData(infoFor("791234567"), "791234567");
    caches.setActiveCallPopup(infoFor("791234567"), "c1");
    caches.setCRMData(answers(false), "791234567");
    // A second leg from the same number keeps the number's data.
    live = {liveCall("c1", "+41791234567", CallState::ended), liveCall("c2", "0791234567", CallState::connected)};
    // The answer without leads has been unreadable since second 120, but removal has its own
    // limit: an entry goes when it is more than 1800 seconds old.
    clock.advance(1800);
    // c1 has ended, but c2 is connected, and both addresses give the key 791234567. The pop-up
    // belongs to c1 alone and goes, while the number's data stays for c2.
    caches.releaseCallCaches("c1", "+41791234567");
    EXPECT_FALSE(caches.activeCallPopup("c1"));
    EXPECT_TRUE(caches.callData("791234567"));
    EXPECT_EQ(caches.crmCount(), 1);  // exactly 1800 s old: not yet expired
    clock.advance(1);
    // A number without digits touches nobody's data.
    caches.releaseCallCaches("c9", "anonymous");
    EXPECT_TRUE(caches.callData("791234567"));
    // The sweep of old CRM answers runs at any call's end, even one whose own number gives no key.
    EXPECT_EQ(caches.crmCount(), 0);  // 1801 s old: removed at this call end
    // The list must show c2 as ended before the release, because a live call from the number would
    // keep its data.
    live = {liveCall("c2", "0791234567", CallState::ended)};
    caches.releaseCallCaches("c2", "0791234567");
    EXPECT_FALSE(caches.callData("791234567"));
}

// Nothing belongs to the empty key: an address without digits never finds another
// caller's data, however the data got there.
TEST_F(NumberCachesTest, NothingIsStoredOrFoundUnderTheEmptyKey) {
    caches.setCallData(infoFor(""), "");
    caches.setCRMData(answers(true), "");
    EXPECT_EQ(caches.callDataCount(), 0);
    EXPECT_EQ(caches.crmCount(), 0);
    for (const char* raw : {"anonymous", "sip:anonymous@10.1.2.3", "", "Restricted"}) {
        EXPECT_FALSE(caches.getCachedCallInfo(raw)) << raw;
        EXPECT_FALSE(caches.getCachedCRMData(raw)) << raw;
    }
    // This call's own key is empty too. Without it the list would have nothing that a comparison
    // of empty keys could wrongly match.
    live = {liveCall("c1", "anonymous", CallState::connected)};
    EXPECT_FALSE(caches.activeCalls(""));
}

}  // namespace
