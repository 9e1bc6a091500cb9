// Answered-elsewhere bookkeeping under a hand-turned clock: the cause test, the 30 s marks,
// the 600 s agent labels and their bounds, and the history rows a relay message marks.
#include "settings/tests/support.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/answeredelsewhere.hpp"
#include "state/appstate.hpp"
#include "state/tests/support.hpp"

#include <QSignalSpy>

namespace {

using statetest::HandClock;
using testsupport::LogCapture;

// The elsewhere wording counts anywhere in the text and in any letter case, but 26 only when it is
// the whole text once the blanks around it are gone: " 26 " passes, while "260" and
// "Q.850;cause=26" do not.
TEST(AnsweredElsewhereCauseTest, OnlyTheElsewhereTextsOrTheBareCause26Count) {
    struct Case {
        std::optional<QString> cause;
        bool expected;
    } cases[] = {
        {QString("Call Completed Elsewhere"), true},
        {QString("  \n call COMPLETED elsewhere\r\n"), true},
        {QString("SIP;cause=200;text=\"Call completed elsewhere\""), true},
        {QString("was answered elsewhere by 204"), true},
        {QString(" 26 "), true},
        {QString("Q.850;cause=26"), false},
        {QString("260"), false},
        {QString(""), false},
        {QString(" \n "), false},
        {std::nullopt, false},
        {QString("answered"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAnsweredElsewhereCause(c.cause), c.expected) << c.cause.value_or("<none>").toStdString();
}

class AnsweredElsewhereTest : public ::testing::Test {
protected:
    // The clock stands before `answered` because members are built in order and clock.fn() is
    // called while `answered` is built.
    HandClock clock;
    QStringList marked;  // "linked by" per history call
    int rowsChanged = 2;
    AnsweredElsewhere answered{{clock.fn(), [this](const QString& linked, const QString& by) {
                                    marked << linked + " " + by;
                                    return rowsChanged;
                                }}};
};

// Marks are stored under the short key and asked for in the form a call brings, so "+41 79 123 45
// 67" and "0791234567" both have to find 791234567. The age must be below 30 s: 29.9 still counts,
// 30 does not.
TEST_F(AnsweredElsewhereTest, AMarkIsUsedOnceWithinThirtySecondsUnderAnyFormOfTheNumber) {
    struct Case {
        const char* what;
        QStringList keys;
        double after;
        const char* asked;
        bool first;
        qsizetype remaining;  // marks left after asking
    } cases[] = {
        {"10 s later", {"791234567"}, 10, "+41 79 123 45 67", true, 0},
        {"national form", {"791234567"}, 29.9, "0791234567", true, 0},
        {"31 s later: stale, removed", {"791234567"}, 31, "0791234567", false, 0},
        {"exactly 30 s", {"791234567"}, 30, "0791234567", false, 0},
        {"empty key marks nothing", {""}, 1, "anonymous", false, 0},
        {"another number", {"791234567"}, 1, "0791234568", false, 1},
    };
    for (const Case& c : cases) {
        // A new object per case keeps marks out of the next one; the clock is shared and runs on,
        // but only the time since the mark counts.
        AnsweredElsewhere a{{clock.fn(), {}}};
        a.noteAnsweredElsewhere(c.keys);
        clock.advance(c.after);
        EXPECT_EQ(a.consumeAnsweredElsewhere(c.asked), c.first) << c.what;
        EXPECT_FALSE(a.consumeAnsweredElsewhere(c.asked)) << c.what;  // used or dropped on the way
        // Asking removes the number's own mark even when it is too old, but leaves a fresh mark of
        // another number: 791234567 is still there after asking for 0791234568.
        EXPECT_EQ(a.markCount(), c.remaining) << c.what;
    }
}

// The clean-up at a new mark drops only what is older than 30 s, so a mark of exactly 30 s is
// still counted although it can no longer be used. At 30.5 s the first mark goes, the second is
// 0.5 s old and stays, and the third brings the count back to 2.
TEST_F(AnsweredElsewhereTest, OldMarksGoAtTheNextMarkAndAFloodStaysBounded) {
    answered.noteAnsweredElsewhere({"111111111"});
    clock.advance(30);
    answered.noteAnsweredElsewhere({"222222222"});
    EXPECT_EQ(answered.markCount(), 2);  // exactly 30 s old stays
    clock.advance(0.5);
    answered.noteAnsweredElsewhere({"333333333"});
    EXPECT_EQ(answered.markCount(), 2);
    QStringList flood;
    for (int i = 0; i < 5000; ++i) flood << QString::number(100000000 + i);
    // All 5000 numbers come in one call, so the limit has to hold within a single list too, not
    // just from call to call.
    answered.noteAnsweredElsewhere(flood);
    EXPECT_LE(answered.markCount(), AnsweredElsewhere::kMaxEntries);

    // The clock stands still here, so no label grows old and the entry limit alone must hold the
    // count down; with equal times, the order of arrival has to decide which labels stay.
    for (int i = 0; i < 2000; ++i)
        answered.handleCallAnsweredElsewhere({{"linked_id", QString("L%1").arg(i)}, {"answered_by", "204"}});
    EXPECT_LE(answered.labelCount(), AnsweredElsewhere::kMaxEntries);
    EXPECT_EQ(answered.answeredBy(QString("L1999")), QString("204"));  // the newest survive
}

// The label is the number, followed by the name if that is a text and differs from the number. The
// name is cut to 64 characters, so 70 x's lose six and the markup behind them. Without a text
// linked_id and a non-empty answered_by, the message leaves no label, no history mark and no log
// line.
TEST_F(AnsweredElsewhereTest, TheRelayMessageLabelsTheAgentForSixHundredSecondsAndMarksTheHistory) {
    struct Case {
        QJsonObject fields;
        std::optional<QString> label;
    } cases[] = {
        {{{"linked_id", "A"}, {"answered_by", "204"}, {"answered_by_name", "Bea"}}, QString("204 Bea")},
        {{{"linked_id", "B"}, {"answered_by", "204"}, {"answered_by_name", "204"}}, QString("204")},
        {{{"linked_id", "C"}, {"answered_by", "204"}, {"answered_by_name", 7}}, QString("204")},
        // A name is kept short, its blanks at the ends trimmed: markup stays characters.
        {{{"linked_id", "H"}, {"answered_by", " 204 "}, {"answered_by_name", QString(70, u'x') + "<b>"}},
         QString("204 ") + QString(64, u'x')},
        {{{"linked_id", "I"}, {"answered_by", "204"}, {"answered_by_name", "<img src=\"http://x/t.png\"> Eve"}},
         QString("204 <img src=\"http://x/t.png\"> Eve")},
        {{{"answered_by", "204"}}, std::nullopt},
        {{{"linked_id", "E"}}, std::nullopt},
        {{{"linked_id", "F"}, {"answered_by", ""}}, std::nullopt},
        {{{"linked_id", 5}, {"answered_by", "204"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        LogCapture lines;
        marked.clear();
        answered.handleCallAnsweredElsewhere(c.fields);
        const QString linked = c.fields.value("linked_id").toString();
        EXPECT_EQ(answered.answeredBy(linked), c.label) << linked.toStdString();
        if (c.label) {
            EXPECT_EQ(marked, QStringList{linked + " " + *c.label});
            EXPECT_TRUE(lines.contains("[WS] call_answered_elsewhere linked_id=" + linked + " by=" + *c.label +
                                       " — 2 History row(s) updated"));
        } else {
            EXPECT_TRUE(marked.isEmpty());
            EXPECT_TRUE(lines.lines().isEmpty());
        }
    }
    // A label is given while it is younger than 600 s: at 599 it is there, at 600 it is not.
    clock.advance(599);
    EXPECT_EQ(answered.answeredBy(QString("A")), QString("204 Bea"));
    clock.advance(1);
    EXPECT_EQ(answered.answeredBy(QString("A")), std::nullopt);
    EXPECT_EQ(answered.answeredBy(std::nullopt), std::nullopt);
    // The five are A, B, C, H and I, the cases with a label, gathered in one object over the loop;
    // reading a stale one does not remove it.
    EXPECT_EQ(answered.labelCount(), 5);  // stale labels go at the next message only
    answered.handleCallAnsweredElsewhere({{"linked_id", "G"}, {"answered_by", "205"}});
    EXPECT_EQ(answered.labelCount(), 1);
}

// Through the hub: the relay's message reaches the stored history, in one write per mark.
TEST(AnsweredElsewhereHistoryTest, TheRelayMessageMarksTheLinkedRowsInOneHistoryWrite) {
    AppState& hub = AppState::shared();
    SettingsManager& store = hub.settingsManager();
    CallHistoryEntry missed;
    missed.remoteAddress = "0791234567";
    missed.direction = CallDirection::incoming;
    missed.wasAnswered = false;
    missed.linkedId = "1700000000.42";
    CallHistoryEntry other = missed;
    other.id = QUuid::createUuid();
    other.linkedId = "1700000000.99";
    store.addToHistory(missed, false);
    store.addToHistory(other, false);

    // Set up after both rows are stored, so the count covers the relay message alone.
    QSignalSpy changed(&store, &SettingsManager::callHistoryChanged);
    hub.handleCallAnsweredElsewhere({{"linked_id", "1700000000.42"}, {"answered_by", "204"}, {"answered_by_name", "Bea Ortiz"}});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(hub.answeredBy(QString("1700000000.42")), QString("204 Bea Ortiz"));
    int marked = 0;
    for (const CallHistoryEntry& e : store.callHistory()) {
        if (e.linkedId == QString("1700000000.42")) {
            ++marked;
            EXPECT_EQ(e.answeredBy, QString("204 Bea Ortiz"));
        } else if (e.linkedId == QString("1700000000.99")) {
            EXPECT_FALSE(e.answeredBy);
        }
    }
    EXPECT_EQ(marked, 1);
    // The same on disk, after one write.
    QFile file(store.historyURL());
    // The file is read straight after the call, without waiting, so the write must be finished
    // when handleCallAnsweredElsewhere returns.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("204 Bea Ortiz"));
}

}  // namespace
