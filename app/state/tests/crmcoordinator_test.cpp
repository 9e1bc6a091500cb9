// CRM look-up coordination: one look-up while the answer is fresh, answers kept bounded and
// plain, and the display name picked from them.
#include "settings/tests/support.hpp"
#include "state/crmcoordinator.hpp"
#include "state/numbercaches.hpp"
#include "state/tests/support.hpp"

namespace {

using statetest::HandClock;

IntegrationData answer(std::optional<QString> customer, std::optional<QString> company, QStringList leads = {},
                       QMap<QString, QString> custom = {}) {
    IntegrationData d;
    d.source = "CRM";
    d.customerName = std::move(customer);
    d.companyName = std::move(company);
    for (const QString& l : leads) d.leads.push_back(statetest::lead(1, l));
    d.customFields = std::move(custom);
    return d;
}

class CRMCoordinatorTest : public ::testing::Test {
protected:
    HandClock clock;
    NumberCaches caches{{clock.fn(), {}, {}}};
    QStringList asked;
    std::vector<std::function<void(CRMLookupOutcome)>> pending;
    CRMCoordinator crm{caches, [this](const QString& number, std::function<void(CRMLookupOutcome)> done) {
                           asked << number;
                           pending.push_back(std::move(done));
                       }};
    void answerAll(const CRMAnswers& a) {
        auto now = std::move(pending);
        pending.clear();
        for (auto& done : now) done(a);
    }
};

TEST_F(CRMCoordinatorTest, AFreshAnswerIsNotAskedAgainAndAStaleOneIsReplaced) {
    crm.ensureCRMLookup("+41 79 123 45 67");
    EXPECT_EQ(asked, QStringList{"+41 79 123 45 67"});  // the number as given, not its key
    answerAll({{"Odoo", answer("Ada", {})}});
    clock.advance(119);
    crm.ensureCRMLookup("0791234567");
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(crm.crmDisplayName("0791234567"), QString("Ada"));

    clock.advance(2);  // 121 s: without leads the answer is stale
    EXPECT_EQ(crm.crmDisplayName("0791234567"), std::nullopt);
    crm.ensureCRMLookup("0791234567");
    EXPECT_EQ(asked.size(), 2);
    answerAll({});  // nothing found: the stale answer stays stored, still hidden
    EXPECT_EQ(caches.crmCount(), 1);
    EXPECT_EQ(crm.crmDisplayName("0791234567"), std::nullopt);

    crm.ensureCRMLookup("0791234567");
    answerAll({{"Odoo", answer("Bo", {}, {"Renewal"})}});
    clock.advance(1799);  // with leads: fresh for 1800 s
    crm.ensureCRMLookup("0791234567");
    EXPECT_EQ(asked.size(), 3);
    EXPECT_EQ(crm.crmDisplayName("0791234567"), QString("Bo"));
}

TEST_F(CRMCoordinatorTest, TheAwaitingFormReturnsAfterTheAnswerIsStored) {
    std::optional<QString> seen;
    bool done = false;
    crm.ensureCRMLookupAwaiting("0791234567", [&] {
        done = true;
        seen = crm.crmDisplayName("0791234567");
    });
    EXPECT_FALSE(done);
    answerAll({{"HubSpot", answer({}, QString("Acme AG"))}});
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, QString("Acme AG"));
    bool again = false;
    crm.ensureCRMLookupAwaiting("0791234567", [&] { again = true; });
    EXPECT_TRUE(again);  // fresh: nothing asked, done at once
    EXPECT_EQ(asked.size(), 1);
}

TEST_F(CRMCoordinatorTest, TheDisplayNameIsTheFirstNonBlankOfNameCompanyLeadAndCustomField) {
    struct Case {
        const char* what;
        IntegrationData d;
        std::optional<QString> name;
    } cases[] = {
        {"customer", answer(QString(" Ada Lovelace\n"), QString("Acme")), QString("Ada Lovelace")},
        {"blank customer gives the company", answer(QString("  "), QString("Acme AG")), QString("Acme AG")},
        {"then the first lead", answer({}, QString(""), {" Renewal 2026", "Other"}), QString("Renewal 2026")},
        {"then the custom field", answer({}, {}, {}, {{"opportunity", "Upsell"}}), QString("Upsell")},
        {"nothing usable", answer(QString(" "), {}, {}, {{"city", "Bern"}}), std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString number = QString("07912345%1").arg(n++, 2, 10, QChar('0'));
        crm.ensureCRMLookup(number);
        answerAll({{"CRM", c.d}});
        EXPECT_EQ(crm.crmDisplayName(number), c.name) << c.what;
    }
    EXPECT_EQ(crm.crmDisplayName(""), std::nullopt);
}

// A CRM system is a peer: what it answers is kept plain and bounded.
TEST_F(CRMCoordinatorTest, AnswersAreKeptPlainAndBounded) {
    CRMAnswers flood;
    for (int i = 0; i < 100; ++i) {
        IntegrationData d = answer(QString("\u202EtsiL\u0007\u2028 ") + QString(5000, 'x'), QString("Acme\r\n\u2029X"));
        for (int j = 0; j < 100; ++j) {
            d.leads.push_back(statetest::lead(j, "Lead"));
            d.customFields.insert(QString("f%1").arg(j), "v");
            d.displayFields.push_back({"l", "v", std::nullopt, std::nullopt});
        }
        flood.insert(QString("src%1").arg(i, 3, 10, QChar('0')), d);
    }
    crm.ensureCRMLookup("0791234567");
    answerAll(flood);
    const auto kept = caches.getCachedCRMData("0791234567");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), CRMCoordinator::kMaxSources);
    const IntegrationData& first = kept->first();
    EXPECT_EQ(first.leads.size(), CRMCoordinator::kMaxItems);
    EXPECT_EQ(first.customFields.size(), CRMCoordinator::kMaxItems);
    EXPECT_EQ(first.displayFields.size(), CRMCoordinator::kMaxItems);
    EXPECT_TRUE(first.customerName->startsWith("tsiL x"));
    EXPECT_LE(first.customerName->size(), 1024);
    EXPECT_EQ(first.companyName, QString("Acme X"));  // the line breaks between words are a blank
}

// Requests for a number under way share its look-up; a few numbers are asked at once, a few
// more wait, and beyond that the request waiting longest is dropped unasked.
TEST_F(CRMCoordinatorTest, ANumberIsAskedOnceAtATimeAndLookUpsInFlightAndWaitingAreBounded) {
    const auto number = [](int i) { return QString("0791%1").arg(i, 6, 10, QChar('0')); };
    const auto key = [&](int i) { return NumberCaches::normalizePhoneKey(number(i)); };
    std::map<QString, int> heard;  // key -> how many requesters heard the end, with what
    std::map<QString, CRMCoordinator::Outcome> stored;
    const auto request = [&](int i) {
        crm.lookUp(number(i), key(i), [&, k = key(i)](CRMCoordinator::Outcome n) {
            ++heard[k];
            stored[k] = n;
        });
    };
    constexpr int kNumbers = CRMCoordinator::kMaxInFlight + CRMCoordinator::kMaxQueued + 5;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kNumbers; ++i) request(i);

    // The first four are asked, once each, whatever the rounds repeated.
    ASSERT_EQ(asked.size(), CRMCoordinator::kMaxInFlight);
    for (int i = 0; i < CRMCoordinator::kMaxInFlight; ++i) EXPECT_EQ(asked.at(i), number(i));
    EXPECT_EQ(crm.lookupsInFlight(), CRMCoordinator::kMaxInFlight);
    EXPECT_EQ(crm.lookupsQueued(), CRMCoordinator::kMaxQueued);
    // The oldest waiting were dropped as newer came: their requesters heard at once that the
    // look-up failed (not that it found nothing), and a request that came for one again after
    // its drop waits anew.
    for (int i = CRMCoordinator::kMaxInFlight; i < kNumbers - CRMCoordinator::kMaxQueued; ++i) {
        EXPECT_FALSE(crm.isLookingUp(number(i))) << i;
        EXPECT_EQ(heard[key(i)], 3) << i;
        ASSERT_FALSE(stored[key(i)].has_value()) << i;
        EXPECT_EQ(stored[key(i)].error(), "too many lookups waiting") << i;
        EXPECT_EQ(crm.lookupFailure(number(i)), QString("too many lookups waiting")) << i;
    }
    EXPECT_TRUE(crm.isLookingUp(number(kNumbers - 1)));
    EXPECT_EQ(heard.count(key(0)), 0u);

    // Each answer lets the next waiting number in, oldest first, and every requester of the
    // answered number hears it.
    std::vector<std::function<void(CRMLookupOutcome)>> first = std::move(pending);
    pending.clear();
    first.front()(CRMAnswers{{"Odoo", answer(QString("Ada"), {})}});
    EXPECT_EQ(heard[key(0)], 3);
    EXPECT_EQ(stored[key(0)], CRMCoordinator::Outcome(1));
    EXPECT_EQ(crm.crmDisplayName(number(0)), QString("Ada"));
    ASSERT_EQ(asked.size(), CRMCoordinator::kMaxInFlight + 1);
    EXPECT_EQ(asked.last(), number(kNumbers - CRMCoordinator::kMaxQueued));
    EXPECT_EQ(crm.lookupsInFlight(), CRMCoordinator::kMaxInFlight);

    // Answering everything drains the queue; no number was ever asked twice at once.
    for (std::size_t i = 1; i < first.size(); ++i) first[i](CRMAnswers{});
    while (!pending.empty()) answerAll({});
    EXPECT_EQ(crm.lookupsInFlight(), 0);
    EXPECT_EQ(crm.lookupsQueued(), 0);
    EXPECT_EQ(asked.size(), CRMCoordinator::kMaxInFlight + CRMCoordinator::kMaxQueued);
    EXPECT_EQ(QSet<QString>(asked.begin(), asked.end()).size(), asked.size());
    for (int i = 0; i < kNumbers; ++i) EXPECT_EQ(heard[key(i)], 3) << i;
}

// The number a screen shows is asked on slots of its own: a background flood neither delays
// nor drops it, and its request takes over a background one of the same number still waiting.
TEST_F(CRMCoordinatorTest, TheNumberOnScreenIsAskedBeforeAndNeverDroppedForBackgroundWork) {
    const auto number = [](int i) { return QString("0791%1").arg(i, 6, 10, QChar('0')); };
    const auto background = [&](int i) { crm.lookUp(number(i), NumberCaches::normalizePhoneKey(number(i)), {}); };
    for (int i = 0; i < CRMCoordinator::kMaxInFlight + 3; ++i) background(i);
    // A waiting background number comes on screen: it is asked now, not after the queue.
    const QString waiting = number(CRMCoordinator::kMaxInFlight + 1);
    bool shown = false;
    crm.ensureCRMLookupAwaiting(waiting, [&] { shown = true; });
    EXPECT_EQ(asked.size(), CRMCoordinator::kMaxInFlight + 1);
    EXPECT_EQ(asked.last(), waiting);
    // The flood goes on: the background queue overflows and drops, the screen's look-up stays.
    for (int i = 100; i < 100 + 3 * CRMCoordinator::kMaxQueued; ++i) background(i);
    EXPECT_TRUE(crm.isLookingUp(waiting));
    EXPECT_FALSE(shown);
    const std::vector<std::function<void(CRMLookupOutcome)>> first = pending;
    first.back()(CRMAnswers{{"Desk", answer(QString("Ada"), {})}});
    EXPECT_TRUE(shown);
    EXPECT_EQ(crm.crmDisplayName(waiting), QString("Ada"));
    EXPECT_FALSE(crm.lookupFailure(waiting));
}

// The answers of the integrations that answered first are stored while the others are asked.
TEST(CRMCoordinatorPartials, TheFirstAnswersAreStoredAsTheyCome) {
    statetest::HandClock clock;
    NumberCaches caches{{clock.fn(), {}, {}}};
    CRMCoordinator::Partial partial;
    std::function<void(CRMLookupOutcome)> done;
    CRMCoordinator crm(caches, CRMCoordinator::PartialLookupCaller(
                                   [&](const QString&, CRMCoordinator::Partial p, std::function<void(CRMLookupOutcome)> d) {
                                       partial = std::move(p);
                                       done = std::move(d);
                                   }));
    int parts = 0;
    bool over = false;
    crm.ensureCRMLookupAwaiting("0791234567", [&] { over = true; }, [&] { ++parts; });
    ASSERT_TRUE(partial);
    partial({{"Desk", answer(QString("Ada"), {})}});
    EXPECT_EQ(parts, 1);
    EXPECT_FALSE(over);
    EXPECT_EQ(crm.crmDisplayName("0791234567"), QString("Ada"));
    EXPECT_TRUE(crm.isLookingUp("0791234567"));
    done(CRMAnswers{{"Desk", answer(QString("Ada"), {})}, {"Odoo", answer({}, QString("Acme"))}});
    EXPECT_TRUE(over);
    EXPECT_EQ(caches.getCachedCRMData("0791234567")->size(), 2);
}

// A look-up that failed is heard as a failure with its reason, which is kept for the number
// until a later look-up answers (nothing found included); the reasons kept are bounded.
TEST_F(CRMCoordinatorTest, AFailedLookUpIsToldAsAFailureAndRememberedUntilOneAnswers) {
    std::optional<CRMCoordinator::Outcome> heard;
    crm.lookUp("0791234567", "791234567", [&](CRMCoordinator::Outcome o) { heard = o; });
    ASSERT_EQ(pending.size(), 1u);
    pending.front()(std::unexpected(QString("Desk: HTTP 429: Too many requests (retry after 30 s)")));
    pending.clear();
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, CRMCoordinator::Outcome(std::unexpected(QString("Desk: HTTP 429: Too many requests (retry after 30 s)"))));
    EXPECT_EQ(crm.lookupFailure("+41 79 123 45 67"), QString("Desk: HTTP 429: Too many requests (retry after 30 s)"));
    EXPECT_EQ(caches.crmCount(), 0);

    crm.ensureCRMLookup("0791234567");  // nothing fresh: asked again
    ASSERT_EQ(pending.size(), 1u);
    answerAll({});
    EXPECT_EQ(crm.lookupFailure("0791234567"), std::nullopt);

    for (int i = 0; i < CRMCoordinator::kMaxFailures + 10; ++i) {
        crm.ensureCRMLookup(QString("0792%1").arg(i, 6, 10, QChar('0')));
        for (auto& done : std::exchange(pending, {})) done(std::unexpected(QString("Desk: Server error")));
    }
    EXPECT_EQ(crm.lookupFailure("0792000000"), std::nullopt);  // the oldest forgotten
    EXPECT_EQ(crm.lookupFailure(QString("0792%1").arg(CRMCoordinator::kMaxFailures + 9, 6, 10, QChar('0'))),
              QString("Desk: Server error"));
}

TEST_F(CRMCoordinatorTest, AnAnswerArrivingAfterTheCoordinatorIsGoneIsDropped) {
    std::function<void(CRMAnswers)> late;
    {
        CRMCoordinator shortLived{caches, [&](const QString&, std::function<void(CRMAnswers)> done) { late = std::move(done); }};
        shortLived.ensureCRMLookup("0791234567");
    }
    ASSERT_TRUE(late);
    late({{"CRM", answer(QString("Ada"), {})}});
    EXPECT_EQ(caches.crmCount(), 0);
}

}  // namespace
