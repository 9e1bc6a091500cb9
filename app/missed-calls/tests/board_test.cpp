// The board state: status and list frames become published state, lists merge into the same
// entry objects, scopes order and combine, and the server's highlight lasts 4 s.
#include "boardsupport.hpp"

#include "state/appstate.hpp"

#include <QMetaMethod>
#include <QSignalSpy>

namespace smctest {
namespace {

using Reason = SMCDisabledReason;

// Every signal of the watched objects, counted together.
class AllSignals {
public:
    // Counting starts at this call, so an object is watched only after the set-up whose signals
    // should not count. Each signal gets its own spy, which lets names() tell later which ones
    // fired.
    void watch(QObject* o) {
        const QMetaObject* mo = o->metaObject();
        // A meta object numbers the methods of its base classes first, so starting at QObject's
        // count leaves out destroyed and objectNameChanged but keeps the signals of classes in
        // between.
        for (int i = QObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i)
            if (mo->method(i).methodType() == QMetaMethod::Signal)
                spies_.push_back(std::make_unique<QSignalSpy>(o, mo->method(i)));
    }
    // Adds up emissions, not signals: one signal that fires twice counts as 2.
    int count() const {
        int n = 0;
        for (const auto& s : spies_) n += static_cast<int>(s->count());
        return n;
    }
    // Gives a signal once however often it fired, in the order watched. The same signal fired by
    // two objects appears twice, since each object has its own spy.
    QStringList names() const {
        QStringList out;
        for (const auto& s : spies_)
            if (s->count()) out << QString::fromLatin1(s->signal());
        return out;
    }

private:
    // Held by pointer because a QSignalSpy is a QObject and can be neither copied nor moved when
    // the vector grows.
    std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

// One row of the table: the frames are fed in order to an empty board, then the published state is
// compared with the other fields. An empty optional is itself an expectation: the value must be
// absent.
struct FrameCase {
    const char* name;
    QList<QByteArray> frames;
    bool statusReceived;
    bool enabled;
    // Compared as a list, so the order of the entries counts as well as their ids.
    QList<qint64> ids;
    SMCStats stats;
    std::optional<QString> portal;
    std::optional<Reason> reason;
    std::optional<qint64> clientId;
};

class Board : public BoardTest {};

TEST_F(Board, WireFixturesMapToRecordsAndPublishedFlags) {
    // Shared first frame for the rows that check what survives a later bad one. Its still_open is
    // 2 although it holds three entries, so the expected figures must come from the stats block
    // and not from counting entries.
    const QByteArray list3 =
        R"({"type":"smc_list","entries":[{"id":1},{"id":2},{"id":3}],"stats":{"missed_today":4,"still_open":2,"resolution_rate":90},"portal_url":"https://portal.example/r/1"})";
    // The columns follow the fields of FrameCase, and {} for the stats means 0, 0, 0. In the row
    // with enabled as text, the list publishes 1, 2, 3 and a link; the status then clears both,
    // while the figures stay at 4, 2, 90. Among the ids, "6" is skipped for being text and 1e300
    // for lying beyond 2^53, which leaves 5, 4.
    const FrameCase cases[] = {
        {"a list before any status fills the entries, the board stays unknown", {list3}, false, false, {1, 2, 3}, {4, 2, 90},
         QString("https://portal.example/r/1"), {}, {}},
        {"status on with a top-level client id", {R"({"type":"smc_status","enabled":true,"client_id":9})", list3}, true, true,
         {1, 2, 3}, {4, 2, 90}, QString("https://portal.example/r/1"), {}, 9},
        {"enabled as text is off", {list3, R"({"type":"smc_status","enabled":"true","reason":"maintenance"})"}, true, false, {},
         {4, 2, 90}, {}, Reason{Reason::Kind::unknown, "maintenance"}, {}},
        {"off without reason", {R"({"type":"smc_status"})"}, true, false, {}, {}, {}, Reason{Reason::Kind::unknown, "unknown"}, {}},
        {"entries with a non-object member mean an empty list",
         {R"({"type":"smc_status","enabled":true})", R"({"type":"smc_list","entries":[{"id":1},"two",{"id":3}]})"}, true, true,
         {}, {}, {}, {}, {}},
        {"entries without a numeric id are skipped, the rest keep their order",
         {R"({"type":"smc_status","enabled":true})",
          R"({"type":"smc_list","entries":[{"id":5},{"caller_number":"1"},{"id":"6"},{"id":1e300},{"id":4}]})"},
         true, true, {5, 4}, {}, {}, {}, {}},
        {"an incomplete stats block keeps the previous figures",
         {list3, R"({"type":"smc_list","entries":[{"id":1}],"stats":{"missed_today":7,"still_open":7}})"}, false, false, {1},
         {4, 2, 90}, QString("https://portal.example/r/1"), {}, {}},
        {"huge figures count as an incomplete block",
         {list3, R"({"type":"smc_list","entries":[],"stats":{"missed_today":1e300,"still_open":1,"resolution_rate":1}})"},
         false, false, {}, {4, 2, 90}, QString("https://portal.example/r/1"), {}, {}},
        {"portal links other than http(s) with a host keep the previous link",
         {list3, R"x({"type":"smc_list","portal_url":"javascript:alert(1)"})x", R"({"type":"smc_list","portal_url":"ftp://portal.example/r"})",
          R"({"type":"smc_list","portal_url":"https://"})", R"({"type":"smc_list","portal_url":"file:///etc/passwd"})",
          R"({"type":"smc_list","portal_url":42})"},
         false, false, {}, {4, 2, 90}, QString("https://portal.example/r/1"), {}, {}},
        {"a scope without ids is the board without scope",
         {R"({"type":"smc_status","enabled":true,"scope":{"server_name":"X","client_id":"7"},"client_id":2})"}, true, true, {},
         {}, {}, {}, 2},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one manager, so without this reset the entries, figures and link of one
        // row would leak into the next.
        manager->resetSmcBoardState();
        for (const QByteArray& f : c.frames) feed(f);
        EXPECT_EQ(manager->smcStatusReceived(), c.statusReceived);
        EXPECT_EQ(manager->smcEnabled(), c.enabled);
        EXPECT_EQ(ids(), c.ids);
        EXPECT_EQ(manager->smcStats(), c.stats);
        // Presence is compared first, so a missing or surplus link is reported as such; the text
        // is read only when both sides have one.
        EXPECT_EQ(manager->smcPortalURL().has_value(), c.portal.has_value());
        if (c.portal && manager->smcPortalURL()) {
            EXPECT_EQ(manager->smcPortalURL()->toString(), *c.portal);
        }
        EXPECT_EQ(manager->smcDisabledReason(), c.reason);
        EXPECT_EQ(manager->smcClientId(), c.clientId);
    }
}

TEST_F(Board, AListRepeatedChangesNothingAndEntriesKeepTheirObjects) {
    // Entry 1 states its hold state and entry 2 leaves it out, which reads as open. The second
    // half of the test relies on that starting point.
    const QByteArray list =
        R"({"type":"smc_list","scope":{"server_id":3,"extension":"205"},"entries":[{"id":1,"caller_number":"0791110022","hold_state":"open","max_wait_seconds":45},{"id":2,"caller_number":"0442223344","last_missed_at":"2026-03-01T09:15:30Z"}],"stats":{"missed_today":4,"still_open":2,"resolution_rate":90},"portal_url":"https://portal.example/r/3"})";
    feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":3,"extension":"205"}})");
    feed(list);
    ASSERT_EQ(ids(), (QList<qint64>{1, 2}));
    // Plain pointers serve here to compare identity; they keep nothing alive, so first must not be
    // used once a list has dropped id 1.
    SMCEntry* first = entry(1).get();
    SMCEntry* second = entry(2).get();
    EXPECT_EQ(first->sectionOpenCount(), 2);
    // The scope has a server id but no client id, hence the "s" form of the key.
    EXPECT_EQ(first->scope()->key(), "s3");

    // Watching begins after the first list, so the signals of filling the board are not counted
    // and the repeats must add exactly none.
    AllSignals all;
    all.watch(manager.get());
    all.watch(first);
    all.watch(second);
    feed(list);
    feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":3,"extension":"205"}})");
    EXPECT_EQ(all.count(), 0) << all.names().join(u' ').toStdString();
    EXPECT_EQ(entry(1).get(), first);
    EXPECT_EQ(entry(2).get(), second);

    // Only the hold state of entry 2 changes: the same objects, one notification, no new list.
    QByteArray held = list;
    // The pattern with its opening quote and comma matches only entry 2, not the server_id of the
    // scope. The frame otherwise stays byte for byte the same, so open to heldByMe is the single
    // difference.
    held.replace(R"("id":2,)", R"("id":2,"hold_state":"held_by_me",)");
    feed(held);
    // The count was 0 before this frame, so the one name belongs to it. A signal from the manager
    // or from entry 1 would add a second name.
    EXPECT_EQ(all.names(), QStringList{"holdStateChanged()"});
    EXPECT_EQ(entry(2).get(), second);
    EXPECT_EQ(second->holdState(), SMCHoldState::heldByMe);

    // A name found once survives later lists; an entry whose id leaves the list leaves the board.
    second->setResolvedName(QStringLiteral("Meier AG"));
    // Entry 2 comes without hold_state here. That resets it to open, because a list's fields are
    // copied in even when absent, whereas the resolved name is not among the copied fields.
    feed(R"({"type":"smc_list","scope":{"server_id":3,"extension":"205"},"entries":[{"id":2,"caller_number":"0442223344"},{"id":7}]})");
    EXPECT_EQ(ids(), (QList<qint64>{2, 7}));
    EXPECT_EQ(entry(2).get(), second);
    EXPECT_EQ(second->resolvedName(), QString("Meier AG"));
    EXPECT_EQ(second->holdState(), SMCHoldState::open);
}

TEST_F(Board, BoardsOrderByLowerCasedNameThenKeyAndTheirFiguresCombine) {
    feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":2,"server_name":"pbx 2"}})");
    feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":10,"server_name":"PBX 10"}})");
    // Both boards are on, but only this one has sent figures, so its rate of 90 stands alone. The
    // link is still withheld, since with two boards on it would speak for just one of them.
    feed(R"({"type":"smc_list","scope":{"server_id":2,"server_name":"pbx 2"},"entries":[{"id":21}],"stats":{"missed_today":4,"still_open":2,"resolution_rate":90},"portal_url":"https://p.example/2"})");
    EXPECT_EQ(manager->smcStats(), (SMCStats{4, 2, 90}));
    EXPECT_FALSE(manager->smcPortalURL());
    feed(R"({"type":"smc_list","scope":{"server_id":10,"server_name":"PBX 10"},"entries":[{"id":101},{"id":102}],"stats":{"missed_today":1,"still_open":1,"resolution_rate":50}})");
    // Names compare as text, not as numbers: "pbx 10" sorts before "pbx 2" because 1 comes before
    // 2.
    EXPECT_EQ(ids(), (QList<qint64>{101, 102, 21}));
    // The counts add up, 4 + 1 = 5 and 2 + 1 = 3, but 90 and 50 give no common rate, hence -1.
    EXPECT_EQ(manager->smcStats(), (SMCStats{5, 3, -1}));
    EXPECT_TRUE(manager->smcShowSections());
    // Board 2 has one entry yet shows 2: the section count is the board's own still_open figure,
    // not its number of entries.
    EXPECT_EQ(entry(21)->sectionOpenCount(), 2);
    EXPECT_EQ(entry(101)->sectionOpenCount(), 1);
    EXPECT_EQ(entry(21)->sectionPortalURL(), QUrl("https://p.example/2"));
    EXPECT_TRUE(log_.contains("[SMC] list: 3 entries across 2 windows (PBX 10 + pbx 2), stats today=5 open=3 rate=-1%"));

    // One board off: the other's own rate and link; a board on without figures changes nothing.
    feed(R"({"type":"smc_status","enabled":false,"scope":{"server_id":10,"server_name":"PBX 10"}})");
    // The published flag stays true as long as one board is on; only the entries of the board
    // switched off disappear.
    EXPECT_TRUE(manager->smcEnabled());
    EXPECT_EQ(ids(), (QList<qint64>{21}));
    EXPECT_EQ(manager->smcStats(), (SMCStats{4, 2, 90}));
    EXPECT_EQ(manager->smcPortalURL(), QUrl("https://p.example/2"));
    EXPECT_FALSE(manager->smcShowSections());
    // A board without figures must not count as zeros with a rate of 0, which would turn the
    // published rate into -1.
    feed(R"({"type":"smc_list","scope":{"server_id":4},"entries":[{"id":41}]})");
    EXPECT_EQ(manager->smcStats(), (SMCStats{4, 2, 90}));

    // Equal names order by key: c5 before s3.
    manager->resetSmcBoardState();
    // "Main" and "main" are equal once lower-cased, and s3 is fed first, so only the key can put 5
    // ahead of 3.
    feed(R"({"type":"smc_list","scope":{"server_id":3,"server_name":"Main"},"entries":[{"id":3}]})");
    feed(R"({"type":"smc_list","scope":{"client_id":5,"server_name":"main"},"entries":[{"id":5}]})");
    EXPECT_EQ(ids(), (QList<qint64>{5, 3}));

    // A message without scope discards the scoped boards, and the other way round.
    feed(R"({"type":"smc_list","entries":[{"id":9}]})");
    EXPECT_EQ(ids(), (QList<qint64>{9}));
    feed(R"({"type":"smc_list","scope":{"server_id":3},"entries":[{"id":3}]})");
    EXPECT_EQ(ids(), (QList<qint64>{3}));
}

TEST_F(Board, TheServersHighlightLastsFourSecondsFromItsFirstMessage) {
    feed(R"({"type":"smc_list","entries":[{"id":1},{"id":2}]})");
    feed(R"({"type":"smc_entry","id":2})");  // no "entry" member: the message itself is read
    // An id that is not on the board is ignored and adds no entry, and the next frame's id is
    // text, so it does not reach entry 1.
    feed(R"({"type":"smc_entry","entry":{"id":99}})");
    feed(R"({"type":"smc_entry","entry":{"id":"1"}})");
    EXPECT_TRUE(entry(2)->isHighlighted());
    EXPECT_FALSE(entry(1)->isHighlighted());
    EXPECT_EQ(ids(), (QList<qint64>{1, 2}));
    time.advance(2000);
    // This repeat arrives at 2000 ms. If it restarted the wait, the highlight would last until
    // 6000; the steps below find it on at 3999 and off at 4000.
    feed(R"({"type":"smc_entry","entry":{"id":2}})");
    time.advance(1999);
    EXPECT_TRUE(entry(2)->isHighlighted());
    time.advance(1);
    EXPECT_FALSE(entry(2)->isHighlighted());
    // A highlight outlived by its entry does nothing when it ends.
    feed(R"({"type":"smc_entry","id":1})");
    // The list removes entry 1 while its highlight is still running. Moving time past 4 s then
    // runs whatever is still scheduled, with the entry already gone from the board.
    feed(R"({"type":"smc_list","entries":[]})");
    time.advance(5000);
}

TEST_F(Board, AFloodOfEntriesIsCutAtTheBound) {
    QByteArray list = R"({"type":"smc_list","entries":[)";
    // Ids start at 0, so an id equals its position in the list. The bound has to stay below 5000
    // for this list to reach it.
    for (int i = 0; i < 5000; ++i) list += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i) + "}";
    list += "]}";
    feed(list);
    EXPECT_EQ(manager->smcEntries().size(), ProvisioningManager::smcMaxEntriesPerList);
    // The last id being one below the bound shows that the front of the list is kept and the tail
    // dropped.
    EXPECT_EQ(manager->smcEntries().last()->id(), ProvisioningManager::smcMaxEntriesPerList - 1);
}

TEST_F(Board, AFloodOfScopesIsCutAtTheBound) {
    // Each scope brings exactly one entry with an id of its own, so the number of entries equals
    // the number of boards kept.
    for (int i = 1; i <= 1000; ++i) {
        const QByteArray scope = R"("scope":{"server_id":)" + QByteArray::number(i) + "}";
        feed(R"({"type":"smc_status","enabled":true,)" + scope + "}");
        feed(R"({"type":"smc_list",)" + scope + R"(,"entries":[{"id":)" + QByteArray::number(i) + "}]}");
    }
    EXPECT_EQ(manager->smcEntries().size(), ProvisioningManager::smcMaxBoards);
    // The boards kept go on taking their messages.
    feed(R"({"type":"smc_list","scope":{"server_id":1},"entries":[{"id":1},{"id":5000}]})");
    EXPECT_EQ(manager->smcEntries().size(), ProvisioningManager::smcMaxBoards + 1);
}

TEST_F(Board, NamesComeFromTheNewestHistoryEntryThenTheCRMOnce) {
    // Builds a history entry whose age in minutes decides which name counts as the newest.
    auto history = [](const QString& remote, const QString& name, int minutesAgo) {
        CallHistoryEntry h;
        h.remoteAddress = remote;
        h.displayName = name;
        h.timestamp = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
        return h;
    };
    // The first two entries are the same caller in national and international form, 30 and 5
    // minutes old, so the match must bridge both spellings and take the later name. The third has
    // only its own number as display name, which does not count as a name.
    settings->addToHistory(history("sip:0791110022@pbx", "Old Name", 30), false);
    settings->addToHistory(history("sip:+41791110022@pbx", "Anna Meier", 5), false);
    settings->addToHistory(history("sip:0442223344@pbx", "+41 44 222 33 44", 1), false);
    ASSERT_TRUE(waitFor(3000, [&] { return settings->callHistory().size() == 3; }));
    // The history is complete before this frame because names are looked up in it as the list is
    // taken in; no separate request is made for entries 1 and 2.
    feed(R"({"type":"smc_list","entries":[{"id":1,"caller_number":"079 111 00 22","dial_number":"+41791110022"},{"id":2,"caller_number":"0442223344"},{"id":3,"caller_number":"0443334455"}]})");
    EXPECT_EQ(entry(1)->resolvedName(), QString("Anna Meier"));
    EXPECT_FALSE(entry(2)->resolvedName());

    int lookups = 0;
    // Answers at once with nothing found, so each call counted is one question that reached the
    // CRM.
    AppState::shared().setCRMLookup([&](const QString&, std::function<void(CRMAnswers)> done) {
        ++lookups;
        done({});
    });
    CallPopupSettings popup = settings->callPopupSettings();
    // With integration data off, the CRM must not be asked, and the number must not be remembered
    // as asked either, or the request after switching it on would be dropped.
    popup.showIntegrationData = false;
    settings->setCallPopupSettings(popup);
    manager->ensureSmcCallerName(entry(3));
    EXPECT_EQ(lookups, 0);
    popup.showIntegrationData = true;
    settings->setCallPopupSettings(popup);
    bool done = false;
    manager->ensureSmcCallerName(entry(3), [&] { done = true; });
    ASSERT_TRUE(waitFor(3000, [&] { return done; }));
    // The first answer was empty, yet the number still counts as asked, so the total stays at 1.
    manager->ensureSmcCallerName(entry(3));
    EXPECT_EQ(lookups, 1);
    // The lookup lives in shared application state and refers to local variables of this test, so
    // it has to be removed before they go out of scope.
    AppState::shared().setCRMLookup({});
}

// The numbers already asked of the CRM come from the relay: a flood of distinct callers keeps
// that memory bounded, and the newest number is still asked only once.
TEST_F(Board, AFloodOfDistinctCallersKeepsTheNumbersAskedOfTheCRMBounded) {
    int lookups = 0;
    AppState::shared().setCRMLookup([&](const QString&, std::function<void(CRMAnswers)> done) {
        ++lookups;
        done({});
    });
    CallPopupSettings popup = settings->callPopupSettings();
    popup.showIntegrationData = true;
    settings->setCallPopupSettings(popup);
    // Twice the bound and 10 more, so the memory has to make room repeatedly and not just once.
    const int callers = ProvisioningManager::smcMaxCrmAsked * 2 + 10;
    for (int i = 0; i < callers; ++i) {
        // These entries never join the board; each has its own number, so each one calls for a new
        // lookup.
        auto e = SMCEntry::init(QJsonObject{{"id", i + 1}, {"caller_number", QString::number(700000000 + i)}});
        ASSERT_TRUE(e);
        manager->ensureSmcCallerName(std::shared_ptr<SMCEntry>(std::move(e)));
        // Checked after every call, so even a brief overshoot is caught, not just a wrong size at
        // the end.
        ASSERT_LE(manager->smcCrmAskedCount(), ProvisioningManager::smcMaxCrmAsked);
    }
    // Making room must not swallow a request: every distinct number still gets its own lookup.
    EXPECT_TRUE(waitFor(5000, [&] { return lookups == callers; })) << lookups;
    // A new object with the number of the last loop pass, callers - 1. It shows that the memory
    // goes by number and not by object, and that making room spares the newest number.
    auto last = SMCEntry::init(QJsonObject{{"id", callers}, {"caller_number", QString::number(700000000 + callers - 1)}});
    manager->ensureSmcCallerName(std::shared_ptr<SMCEntry>(std::move(last)));
    EXPECT_EQ(lookups, callers) << "the newest number was asked twice";
    AppState::shared().setCRMLookup({});
}

}  // namespace
}  // namespace smctest
