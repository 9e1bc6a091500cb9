// How the board's JSON members become records, and the records' display texts.
#include "missed-calls/smcrecords.hpp"
#include "settings/tests/support.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <cmath>

namespace {

// Text that does not parse gives an empty object, so a typing slip in a literal shows up as
// missing members and not as a parse error.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// For an object that must be refused, `made` is false and the columns after it are not compared.
struct EntryCase {
    const char* name;
    QJsonObject wire;
    bool made;
    qint64 id;
    std::optional<QString> dial;
    int missed;
    std::optional<int> wait;
    SMCHoldState hold;
};

// The id alone decides whether a record is made. Any other unusable member falls back: the count
// to 1, the wait and the number to dial to nothing. An absent or non-text hold state becomes open,
// while an unrecognised text becomes unknown.
TEST(SMCRecords, EntryObjectsBecomeRecordsWithEveryMalformedMemberAtItsDefault) {
    // Built member by member because JSON text has no way to write infinity or NaN.
    QJsonObject infinite{{"id", 5}, {"missed_count", qInf()}, {"max_wait_seconds", std::nan("")}};
    // Sizes matter in the count cases: 4294967296 is 2^32, which would turn into 0 if cut down to
    // 32 bits, so it has to be treated as absent and give 1. An id of 41.9 is cut to 41.
    const EntryCase cases[] = {
        {"whole entry", obj(R"({"id":41,"caller_number":"079 111 00 22","dial_number":"+41791110022","missed_count":3,
                             "max_wait_seconds":125,"hold_state":"held_by_me"})"),
         true, 41, QString("+41791110022"), 3, 125, SMCHoldState::heldByMe},
        {"no id", obj(R"({"caller_number":"0791110022"})"), false, 0, {}, 1, {}, SMCHoldState::open},
        {"id as text", obj(R"({"id":"41"})"), false, 0, {}, 1, {}, SMCHoldState::open},
        {"id beyond exact integers", obj(R"({"id":1e300})"), false, 0, {}, 1, {}, SMCHoldState::open},
        {"id just beyond 2^53", obj(R"({"id":18014398509481984})"), false, 0, {}, 1, {}, SMCHoldState::open},
        {"fractional id keeps its integer part", obj(R"({"id":41.9})"), true, 41, {}, 1, {}, SMCHoldState::open},
        {"huge and non-finite counts are absent", infinite, true, 5, {}, 1, {}, SMCHoldState::open},
        {"count beyond int is absent", obj(R"({"id":6,"missed_count":4294967296,"max_wait_seconds":1e12})"), true, 6, {}, 1,
         {}, SMCHoldState::open},
        {"members of other types are absent", obj(R"({"id":7,"dial_number":700,"missed_count":"3","hold_state":1})"), true,
         7, {}, 1, {}, SMCHoldState::open},
        {"empty dial number", obj(R"({"id":8,"dial_number":""})"), true, 8, {}, 1, {}, SMCHoldState::open},
        {"dial number with a line break", obj(R"({"id":9,"dial_number":"0791110022\r\nX-Evil: 1"})"), true, 9, {}, 1, {},
         SMCHoldState::open},
        {"dial number with NUL", obj(R"({"id":10,"dial_number":"0791\u0000110022"})"), true, 10, {}, 1, {},
         SMCHoldState::open},
        {"zero and negative waits", obj(R"({"id":11,"max_wait_seconds":0})"), true, 11, {}, 1, {}, SMCHoldState::open},
        {"negative wait", obj(R"({"id":12,"max_wait_seconds":-4})"), true, 12, {}, 1, {}, SMCHoldState::open},
        {"upper-case hold state", obj(R"({"id":13,"hold_state":"HELD_BY_ME"})"), true, 13, {}, 1, {}, SMCHoldState::unknown},
        {"empty hold state", obj(R"({"id":14,"hold_state":""})"), true, 14, {}, 1, {}, SMCHoldState::unknown},
        {"the unknown wire text", obj(R"({"id":15,"hold_state":"__unknown__"})"), true, 15, {}, 1, {}, SMCHoldState::unknown},
        {"awaiting", obj(R"({"id":16,"hold_state":"awaiting_confirmation"})"), true, 16, {}, 1, {},
         SMCHoldState::awaitingConfirmation},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = SMCEntry::init(c.wire);
        ASSERT_EQ(e != nullptr, c.made);
        // A refused object has given a null pointer, and there is nothing more to read from it.
        if (!e) continue;
        EXPECT_EQ(e->id(), c.id);
        EXPECT_EQ(e->dialNumber(), c.dial);
        EXPECT_EQ(e->missedCount(), c.missed);
        EXPECT_EQ(e->maxWaitSeconds(), c.wait);
        EXPECT_EQ(e->holdState(), c.hold);
        EXPECT_FALSE(e->isHighlighted());
        EXPECT_FALSE(e->scope());
    }
}

// The relay's names and labels reach the board as one plain line each: line breaks are
// blanks, direction controls and other invisible characters are gone, markup stays text.
TEST(SMCRecords, TheRelaysTextsAreOnePlainLine) {
    // The raw literals keep the escapes as written, and the JSON parser makes the characters. A
    // carriage return with its line feed becomes one blank, as in "exe Admin"; the NUL and the
    // zero-width space in the queue go without leaving one, so "q" and "1" join up.
    const auto e = SMCEntry::init(obj(R"({"id":1,"caller_name":"Eve\u202Egpj.exe\r\nAdmin","caller_number":"07\u2066911\n1",)"
                                      R"("did":"0215550100\nAction: Hangup","route_label":"<b>Sales</b>\u2028Desk",)"
                                      R"("last_queue":"q\u0000\u200B1"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->callerName(), "Evegpj.exe Admin");
    EXPECT_EQ(e->displayTitle(), "Evegpj.exe Admin");
    EXPECT_EQ(e->callerNumber(), "07911 1");
    EXPECT_EQ(e->did(), "0215550100 Action: Hangup");
    EXPECT_EQ(e->routeLabel(), "<b>Sales</b> Desk");
    EXPECT_EQ(e->lastQueue(), "q1");
    // The trailing line break leaves no blank at the end, so the cleaned name is trimmed as well.
    const auto scope = SMCScope::init(obj(R"({"server_id":3,"server_name":"PBX\u202E one\n"})"));
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->displayName(), "PBX one");
}

// An upper-case spelling counts as unrecognised because the match is exact. Absent and empty texts
// pass without a line, so a server that sends no hold state does not fill the log.
TEST(SMCRecords, OnlyAnUnrecognisedNonEmptyHoldStateIsLogged) {
    testsupport::LogCapture log;
    parseSMCHoldState(QString());
    parseSMCHoldState(std::nullopt);
    parseSMCHoldState(QStringLiteral("held_by_other"));
    parseSMCHoldState(QStringLiteral("HELD_BY_ME"));
    EXPECT_EQ(log.lines(),
              QStringList{"[SMC] Unrecognised hold_state 'HELD_BY_ME' — row shown but not actionable"});
}

// The T between date and time and a zone are both required: without a zone the moment would depend
// on the phone's own. Month 13 has the right form but is no date.
TEST(SMCRecords, TimestampsInTheInternetFormOnly) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"2026-03-01T09:15:30.123Z", true},      {"2026-03-01T09:15:30Z", true},
                 {"2026-03-01T09:15:30.123456+02:00", true}, {"2026-03-01T09:15:30-05:30", true},
                 {"2026-03-01 09:15:30Z", false},          {"2026-03-01T09:15:30", false},
                 {"2026-13-01T09:15:30Z", false},          {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SMCEntry::parseTimestamp(QString::fromLatin1(c.text)).has_value(), c.valid);
    }
    // The half second is read as 500 ms, and 09:15 at two hours ahead of UTC is 07:15 UTC.
    EXPECT_EQ(*SMCEntry::parseTimestamp(QStringLiteral("2026-03-01T09:15:30.5+02:00")),
              QDateTime(QDate(2026, 3, 1), QTime(7, 15, 30, 500), Qt::UTC));
}

// A scope needs a usable client or server id; a name and an extension alone do not make one. With
// both ids given, the client's makes the key, so server 3 under client 7 has the key "c7".
TEST(SMCRecords, ScopesStatisticsAndReasons) {
    const auto s3 = SMCScope::init(obj(R"({"server_id":3})"));
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->key(), "s3");
    EXPECT_EQ(s3->displayName(), "PBX 3");
    const auto c7 = SMCScope::init(obj(R"({"client_id":7,"server_id":3,"server_name":"Main","extension":"205"})"));
    ASSERT_TRUE(c7);
    EXPECT_EQ(c7->key(), "c7");
    EXPECT_EQ(c7->displayName(), "Main");
    // Without a server name the display name is built from the id.
    EXPECT_EQ(SMCScope::init(obj(R"({"client_id":7})"))->displayName(), "Client 7");
    EXPECT_FALSE(SMCScope::init(obj("{}")));
    EXPECT_FALSE(SMCScope::init(obj(R"({"server_name":"Main","extension":"205"})")));
    EXPECT_FALSE(SMCScope::init(obj(R"({"client_id":1e300})")));
    EXPECT_FALSE(SMCScope::init(std::nullopt));

    EXPECT_EQ(SMCStats::init(obj(R"({"missed_today":4,"still_open":2,"resolution_rate":90})")), (SMCStats{4, 2, 90}));
    // Statistics come whole or not at all: one figure that is missing, of another type or out of
    // range drops the other two with it.
    EXPECT_FALSE(SMCStats::init(obj(R"({"missed_today":4,"still_open":2})")));
    EXPECT_FALSE(SMCStats::init(obj(R"({"missed_today":4,"still_open":"2","resolution_rate":90})")));
    EXPECT_FALSE(SMCStats::init(obj(R"({"missed_today":1e300,"still_open":2,"resolution_rate":90})")));

    using K = SMCDisabledReason::Kind;
    // An absent reason gets the text "unknown"; an unrecognised one keeps its own text, so that it
    // can be shown to the user.
    EXPECT_EQ(SMCDisabledReason::parse(std::nullopt), (SMCDisabledReason{K::unknown, "unknown"}));
    EXPECT_EQ(SMCDisabledReason::parse(QStringLiteral("not_active")).kind, K::notActive);
    EXPECT_EQ(SMCDisabledReason::parse(QStringLiteral("suspended")).kind, K::suspended);
    EXPECT_EQ(SMCDisabledReason::parse(QStringLiteral("no_client")).kind, K::noClient);
    EXPECT_EQ(SMCDisabledReason::parse(QStringLiteral("maintenance")), (SMCDisabledReason{K::unknown, "maintenance"}));
}

TEST(SMCRecords, DisplayTexts) {
    SMCEntry e(1);
    // Under a minute the text counts seconds, from 60 on minutes and seconds. Minutes do not roll
    // over into hours: 3725 s is 62 × 60 + 5 and reads 62:05.
    const struct {
        std::optional<int> wait;
        std::optional<QString> text;
    } waits[] = {{std::nullopt, std::nullopt}, {59, "waited 59s"}, {60, "waited 1:00"}, {125, "waited 2:05"},
                 {3725, "waited 62:05"}};
    for (const auto& w : waits) {
        e.setMaxWaitSeconds(w.wait);
        EXPECT_EQ(e.waitedText(), w.text);
    }
    // A wait of zero gives no text at all, not "waited 0s".
    e.setMaxWaitSeconds(0);
    EXPECT_FALSE(e.waitedText());

    // The title takes the first of resolved name, caller name and number that has something in it,
    // and "Unknown caller" when none does. The steps below fill them in from the last choice to
    // the first.
    EXPECT_EQ(e.displayTitle(), "Unknown caller");
    e.setCallerNumber(QStringLiteral(" 0791110022"));
    // The number is shown as it came, with its leading blank, whereas the names below are trimmed.
    EXPECT_EQ(e.displayTitle(), " 0791110022");
    e.setCallerName(QStringLiteral("\tAnna Meier "));
    // Made of blanks only, so it must be passed over in favour of the caller's name.
    e.setResolvedName(QStringLiteral(" \t "));
    EXPECT_EQ(e.displayTitle(), "Anna Meier");
    e.setResolvedName(QStringLiteral("Meier AG"));
    EXPECT_EQ(e.displayTitle(), "Meier AG");

    // A count of zero gives an empty text, not "0 open".
    EXPECT_EQ(e.sectionOpenText(), "");
    e.setSectionOpenCount(3);
    EXPECT_EQ(e.sectionOpenText(), "3 open");
}

// The day is the calendar day and not a span of 24 hours: 23:59 on the 9th is less than 15 hours
// before 14:30 on the 10th and still reads as yesterday.
TEST(SMCRecords, StampsFollowTheLocalDay) {
    const QDateTime now(QDate(2026, 3, 10), QTime(14, 30));
    EXPECT_EQ(SMCFormat::longStamp(now.addSecs(-600), now), "Today 14:20");
    EXPECT_EQ(SMCFormat::longStamp(QDateTime(QDate(2026, 3, 9), QTime(23, 59)), now), "Yesterday 23:59");
    EXPECT_EQ(SMCFormat::longStamp(QDateTime(QDate(2026, 3, 8), QTime(8, 5)), now), "03/08 08:05");
    // With no time the long stamp gives a dash to show, while the short one gives no value and
    // leaves the choice to its caller.
    EXPECT_EQ(SMCFormat::longStamp(std::nullopt, now), "—");
    EXPECT_EQ(SMCFormat::shortStamp(now.addSecs(-600), now), "14:20");
    EXPECT_EQ(SMCFormat::shortStamp(QDateTime(QDate(2026, 3, 9), QTime(23, 59)), now), "03/09 23:59");
    EXPECT_FALSE(SMCFormat::shortStamp(std::nullopt, now));
}

}  // namespace
