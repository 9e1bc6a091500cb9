// The main window's lists without a window: column widths and their stored proportions, the
// history list and its rows, the contact-name cache, the contacts tab and its edit overlay,
// and the busy-lamp grid.
#include "main-window/blfgrid.hpp"
#include "main-window/columns.hpp"
#include "main-window/contactslist.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/historylist.hpp"
#include "main-window/historynames.hpp"
#include "support.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QDir>

#include <array>
#include <cmath>
#include <deque>

namespace liststest {

using mwtest::MainWindowTest;
using mwtest::within;

// A contacts service whose look-ups and loads are counted and, when asked, held until the
// test releases them.
class CountingContacts : public ContactsManager {
public:
    using ContactsManager::ContactsManager;
    // Each number asked for, as written and in call order, so a test can check both how many
    // look-ups reached the store and which spelling was sent.
    QStringList lookups;
    // One entry per list request in the form "query limit", or "all limit" for the whole list. It
    // is written before the request runs, so a held load is counted too.
    QStringList searches;
    // While this is true, list loads and searches wait in held; contact look-ups are not affected
    // by it.
    bool hold = false;
    std::deque<std::function<void()>> held;

    // Counts the request and passes it straight on. Look-ups do not go through run(), so setting
    // hold does not delay them.
    void lookupContact(const QString& number, LookupDone done) override {
        lookups.push_back(number);
        ContactsManager::lookupContact(number, std::move(done));
    }
    // The arguments are captured by value because run() may keep the closure until after the
    // caller has returned.
    void getAllContacts(int limit, ListDone done) override {
        searches.push_back(QStringLiteral("all %1").arg(limit));
        run([this, limit, done] { ContactsManager::getAllContacts(limit, done); });
    }
    void searchContacts(const QString& query, int limit, ListDone done) override {
        searches.push_back(query + QStringLiteral(" %1").arg(limit));
        run([this, query, limit, done] { ContactsManager::searchContacts(query, limit, done); });
    }
    // Runs the newest held request first, so a test can make a later load answer before an earlier
    // one. The closure is moved out and removed before it is called, which leaves the queue
    // consistent if the call queues something more. At least one request must be held.
    void releaseLast() {
        auto f = std::move(held.back());
        held.pop_back();
        f();
    }

private:
    // The one place that decides between running now and queueing, shared by the two list
    // requests.
    void run(std::function<void()> f) {
        if (hold) held.push_back(std::move(f));
        else f();
    }
};

// Builds a contact with a fresh random id, so two contacts with the same name or number stay
// separate entries. An empty name or a missing company is allowed, and the naming tests rely on
// both.
LocalContact local(const QString& name, QStringList numbers, std::optional<QString> company = std::nullopt) {
    LocalContact c;
    c.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    c.name = name;
    c.phoneNumbers = std::move(numbers);
    c.company = std::move(company);
    return c;
}

// Compares within 1e-9 because the widths come from products of fractions. The size check ends
// just this helper when it fails, which keeps the loop from reading past the list; the calling
// test goes on.
void expectWidths(const QList<double>& got, std::initializer_list<double> want, const char* what) {
    ASSERT_EQ(got.size(), qsizetype(want.size())) << what;
    int i = 0;
    // The index has already moved on when the message is built, hence i - 1 for the failing
    // column.
    for (double w : want) EXPECT_NEAR(got[i++], w, 1e-9) << what << " column " << i - 1;
}

// ---------------------------------------------------------------- columns

TEST(ColumnsTest, WidthsFollowWeightsWithinMinimumsAndAddUpToTheSpace) {
    const auto& history = columnShapes(ColumnListID::history);
    // 600 pt less 456 leaves 144 pt that the table spends outside its four columns; the tests at
    // other widths build on the same difference.
    const double available = ColumnResolver::available(600, columnMetrics(ColumnListID::history), 4);
    EXPECT_DOUBLE_EQ(available, 456);
    // With nothing stored the weights are 0.30, 0.27, 0.24 and 0.19, so the name column gets 0.30
    // * 456 = 136.8.
    expectWidths(ColumnResolver::resolve(ColumnResolver::weights(std::nullopt, history), history, available),
                 {136.8, 123.12, 109.44, 86.64}, "defaults at 456");

    // Contacts in a 200 pt container: 54 pt available, below the minimums' 180.
    const auto& contacts = columnShapes(ColumnListID::contacts);
    EXPECT_DOUBLE_EQ(ColumnResolver::available(200, columnMetrics(ColumnListID::contacts), 2), 54);
    // Both columns stay at their 90 pt minimum although only 54 pt are there: minimums win over
    // the space, and the sum may then exceed it.
    expectWidths(ColumnResolver::resolve({0.55, 0.45}, contacts, 54), {90, 90}, "minimums");

    // A name column raised to its minimum takes its overflow from the others' slack.
    const auto raised = ColumnResolver::resolve({0.05, 0.55, 0.2, 0.2}, history, 300);
    // By weight the name column would get 0.05 * 300 = 15 pt. Raising it to 50 costs 35 pt, which
    // the other three give up without falling below their own minimums, so the sum is still 300.
    EXPECT_DOUBLE_EQ(raised[0], 50);
    EXPECT_NEAR(raised[0] + raised[1] + raised[2] + raised[3], 300, 1e-9);
    for (int i = 0; i < 4; ++i) EXPECT_GE(raised[i] + 1e-9, history[i].minWidth);

    // No columns gives no widths, whatever the space.
    EXPECT_TRUE(ColumnResolver::resolve({}, {}, 300).isEmpty());
    // One weight for four columns cannot be matched to them, so the default proportions are used
    // instead.
    expectWidths(ColumnResolver::resolve({1.0}, history, 456), {136.8, 123.12, 109.44, 86.64}, "wrong count");
}

// Each stored value is judged by itself: a bad one is replaced by that column's default and the
// good ones are kept. The accepted range includes its ends, 0.02 and 0.96.
TEST(ColumnsTest, StoredWeightsOutOfRangeFallBackColumnByColumn) {
    const auto& history = columnShapes(ColumnListID::history);
    const struct {
        const char* what;
        // Keyed by column id, as the settings store it. A column without an entry takes its
        // default weight.
        QMap<QString, double> stored;
        // In column order: name, number, duration, when.
        std::array<double, 4> raw;  // before scaling to 1
    } cases[] = {
        {"name only", {{"name", 0.5}}, {0.5, 0.27, 0.24, 0.19}},
        {"edges used", {{"name", 0.02}, {"when", 0.96}}, {0.02, 0.27, 0.24, 0.96}},
        {"0.97 and 0.01 ignored", {{"name", 0.97}, {"number", 0.01}}, {0.30, 0.27, 0.24, 0.19}},
        {"not numbers ignored", {{"name", std::nan("")}, {"when", INFINITY}}, {0.30, 0.27, 0.24, 0.19}},
        {"unknown id ignored", {{"caller", 0.5}}, {0.30, 0.27, 0.24, 0.19}},
    };
    for (const auto& c : cases) {
        // Weights are scaled to add up to 1 after the defaults are filled in. For "name only" the
        // sum is 0.5 + 0.27 + 0.24 + 0.19 = 1.20, so name ends at about 0.417 and number at 0.225.
        const double sum = c.raw[0] + c.raw[1] + c.raw[2] + c.raw[3];
        expectWidths(ColumnResolver::weights(c.stored, history),
                     {c.raw[0] / sum, c.raw[1] / sum, c.raw[2] / sum, c.raw[3] / sum}, c.what);
    }
}

TEST(ColumnsTest, DragsTradeWidthBetweenNeighboursOnly) {
    const auto& history = columnShapes(ColumnListID::history);
    // These widths add up to 456, the space they are resolved against below. The first two share
    // 273.6 pt, and a drag of handle 0 can only divide that amount anew.
    const QList<double> base{145.92, 127.68, 82.08, 100.32};
    const struct {
        double distance;
        // Expected widths of the two dragged neighbours. At -500 the name column stops at its
        // minimum of 50 and number gets 273.6 - 50 = 223.6; at 500 the number column stops at 56
        // and name gets 217.6.
        double name, number;
    } cases[] = {{40, 185.92, 87.68}, {-500, 50, 223.6}, {500, 217.6, 56}, {0, 145.92, 127.68}};
    for (const auto& c : cases) {
        // A drag returns weights, not widths, so the result is resolved again at the same 456 pt
        // to compare it in points. The last two columns must come back unchanged.
        const auto weights = ColumnResolver::drag(base, 0, c.distance, history);
        ASSERT_TRUE(weights) << c.distance;
        expectWidths(ColumnResolver::resolve(*weights, history, 456), {c.name, c.number, 82.08, 100.32}, "drag");
    }
    // Handle i sits between columns i and i + 1, so four columns have handles 0 to 2.
    EXPECT_FALSE(ColumnResolver::drag(base, 3, 10, history)) << "no handle after the last column";
    // A distance that is not a number yields no weights, which keeps it out of anything stored
    // later.
    EXPECT_FALSE(ColumnResolver::drag(base, 0, NAN, history));
    // Name and number are both at their minimums, 50 and 56, so neither can give width to the
    // other and the drag has no result.
    EXPECT_FALSE(ColumnResolver::drag({50, 56, 82.08, 100.32}, 0, 10, history)) << "nothing to trade";
}

TEST(ColumnsTest, AMeasuredTitleRaisesOnlyItsOwnColumnsMinimum) {
    // The history at a 400 pt window: 256 pt to share, "Duration" gets 61.44 by its weight.
    ColumnListModel header(ColumnListID::history, nullptr);
    // No settings object is passed here, so the header works from the default proportions.
    header.setContainerWidth(400);
    const QList<double> before = header.widths();
    EXPECT_DOUBLE_EQ(before[2], 61.44);

    const struct {
        const char* what;
        int index;
        double measured;
        // The least width the duration column may have after this row. The rows build on one
        // header, so the 71 reached by the second row must still hold in all that follow.
        double durationAtLeast;
    } cases[] = {
        {"narrower than the column: no change", 2, 30, 61.44},
        {"wider: the title's own width, in whole points", 2, 70.3, 71},
        {"a wider title on another column leaves duration alone", 0, 75, 71},
        {"not a number: ignored", 2, NAN, 71},
        {"outside the columns: ignored", 9, 80, 71},
    };
    for (const auto& c : cases) {
        // A measured title becomes a minimum for its column, rounded up to a whole point: 70.3
        // becomes 71. A title narrower than the column changes nothing visible, as 30 against
        // 61.44 shows.
        header.setTitleWidth(c.index, c.measured);
        const QList<double> w = header.widths();
        EXPECT_GE(w[2] + 1e-9, c.durationAtLeast) << c.what;
        EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 256, 1e-9) << c.what << ": the columns still fill the table";
        // The shapes are read from the header, not from columnShapes(), because the header's copy
        // carries the minimums raised by measured titles.
        for (int i = 0; i < 4; ++i) EXPECT_GE(w[i] + 1e-9, header.shapes()[i].minWidth) << c.what << " column " << i;
    }
    // The title width set on column 0 inside the loop is still in force, next to the one on
    // duration.
    EXPECT_GE(header.widths()[0], 75);

    // A drag cannot squeeze a measured title either.
    header.dragHandle(2, -500);
    EXPECT_GE(header.widths()[2] + 1e-9, 71);
    header.endDrag();

    // A huge title font cannot claim more than a column may ever have.
    header.setTitleWidth(3, 1e6);
    // The minimum taken from a title is capped at 240, so an absurd measurement of 1e6 cannot push
    // the other columns out.
    EXPECT_EQ(header.shapes()[3].minWidth, 240);
}

TEST_F(MainWindowTest, ADraggedHeaderStoresItsProportionsAndTheNextLaunchReadsThem) {
    ColumnListModel header(ColumnListID::history, settings_.get());
    header.setContainerWidth(600);
    header.dragHandle(0, 10);
    // Distances count from the start of the drag and are not added up. The name column ends at
    // 136.8 + 40 = 176.8; adding both steps would give 186.8.
    header.dragHandle(0, 40);  // changes restart from the frozen widths: no drift
    // Ending the drag is what stores the proportions; the log line and the reload below depend on
    // it.
    header.endDrag();
    expectWidths(header.widths(), {176.8, 83.12, 109.44, 86.64}, "after the drag");
    // Stops the test here if nothing was logged, because last() needs a list that is not empty.
    ASSERT_FALSE(log_.lines_.isEmpty());
    // The log gives the stored weights by id in alphabetical order, rounded to two places: 176.8 /
    // 456 is 0.39 and 83.12 / 456 is 0.18. The saved values are finer than that, as the widths
    // read back match to 1e-9.
    EXPECT_EQ(log_.lines_.last(), "[Columns] history widths saved: duration=0.24 name=0.39 number=0.18 when=0.19");

    // A second settings object over the same store stands for the next start. It has nothing in
    // memory from the first, so matching widths must have come from what was written.
    SettingsManager again(secure_.get());
    again.loadSettings();
    ColumnListModel reopened(ColumnListID::history, &again);
    reopened.setContainerWidth(600);
    expectWidths(reopened.widths(), {176.8, 83.12, 109.44, 86.64}, "read back");

    // A press without movement stores the current proportions of another table, and keeps history's.
    ColumnListModel contacts(ColumnListID::contacts, &again);
    contacts.setContainerWidth(400);
    // A distance of zero still begins a drag, so endDrag() has something to save.
    contacts.dragHandle(0, 0);
    contacts.endDrag();
    EXPECT_EQ(again.columnWidths.weights.value("contacts").size(), 2);
    // The contacts table is saved beside history's entry: a save must replace its own table's
    // weights and leave the others as loaded.
    EXPECT_EQ(again.columnWidths.weights.value("history").size(), 4);
}

// ---------------------------------------------------------------- contact-name cache

class NamesTest : public MainWindowTest {
protected:
    // Neither the cache nor the index is filled here. The vCard folder is not made either; tests
    // that need it create it, since its absence is a state some of them check.
    void SetUp() override {
        MainWindowTest::SetUp();
        contacts_ = std::make_unique<CountingContacts>(home_.path() + "/app", home_.path() + "/vcards");
        cache_ = std::make_unique<HistoryContactNameCache>(contacts_.get());
    }
    // Waits for the cache's answer and returns it. The outer optional tells whether an answer
    // came, the inner one whether it holds a name, so "no name" is not mistaken for "no answer
    // yet". A timeout fails the test and returns no name.
    std::optional<QString> resolve(const QString& number) {
        std::optional<std::optional<QString>> got;
        cache_->resolveName(number, [&](std::optional<QString> name) { got = name; });
        EXPECT_TRUE(within(2000, [&] { return got.has_value(); })) << number.toStdString();
        return got.value_or(std::nullopt);
    }
    // Timing lines end in a measured time, so tests match the part up to "=" and count the lines
    // instead of comparing them whole.
    QStringList perfLines(const QString& prefix) {
        QStringList out;
        for (const QString& l : log_.lines_)
            if (l.startsWith(prefix)) out.push_back(l);
        return out;
    }
    // Declared before the cache, which holds a plain pointer to it: members are destroyed in
    // reverse order, so the cache goes first.
    std::unique_ptr<CountingContacts> contacts_;
    std::unique_ptr<HistoryContactNameCache> cache_;
};

// Two spellings of a number meet when their keys are equal. "+44 20 7946 0018" and "02079460018"
// both end in 079460018, so the country code and the leading zero do not matter; eight digits are
// still kept whole under "s:". Text without digits has no key, and digits of other scripts stay as
// written instead of turning into 0 to 9.
TEST(HistoryNamesKeyTest, KeysKeepNumeralsAndTheLastNineOfLongNumbers) {
    const struct {
        const char* number;
        std::optional<QString> key;
    } cases[] = {
        {"+44 20 7946 0018", "9:079460018"}, {"02079460018", "9:079460018"}, {"101", "s:101"},
        {"anonymous", std::nullopt},         {"", std::nullopt},           {"(12) 345-678", "s:12345678"},
        {"\u0661\u0660\u0661", QString::fromUtf8("s:\u0661\u0660\u0661")},
    };
    for (const auto& c : cases) EXPECT_EQ(HistoryContactNameCache::cacheKey(QString::fromUtf8(c.number)), c.key) << c.number;
}

TEST_F(NamesTest, TheIndexNamesNumbersByTheFirstContactMetInListOrder) {
    // This contact and "Remote Anna" share the key 9:079460018. Local contacts come before remote
    // ones, so the row is named "Anna".
    contacts_->addLocalContact(local("Anna", {"+44 20 7946 0018"}));
    // Without a name or a company the contact goes by its first number, so 102 is shown as "101"
    // as well.
    contacts_->addLocalContact(local("", {"101", "102"}));
    // Without a name the company is used, ahead of the number.
    contacts_->addLocalContact(local("", {"103"}, QStringLiteral("Front Desk")));
    contacts_->setRemoteContacts({local("Remote Anna", {"020 7946 0018"}), local("Remote", {"200"})});
    cache_->rebuildIndexIfNeeded();
    const struct {
        const char* number;
        std::optional<QString> name;
    } cases[] = {{"0207 946 0018", "Anna"}, {"101", "101"}, {"102", "101"}, {"103", "Front Desk"}, {"200", "Remote"},
                 {"999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(cache_->cachedName(c.number), c.name) << c.number;
    // One build served all six reads above; a second line would mean that reading a name rebuilds
    // the index.
    EXPECT_EQ(perfLines("[Perf] historyNameIndexBuild(5)=").size(), 1);

    // A rename keeps every list's length; the contacts' change signal still rebuilds the index.
    auto list = contacts_->localContacts();
    // The copy keeps the contact's id, so this is a change to the same contact and the number of
    // contacts stays as it was.
    list[0].name = "Anna Renamed";
    contacts_->updateLocalContact(list[0]);
    // Read straight after the update, with no call to rebuild, so the cache has to notice the
    // change by itself.
    EXPECT_EQ(cache_->cachedName("02079460018"), "Anna Renamed");
    contacts_->addLocalContact(local("Bea", {"300"}));
    EXPECT_EQ(cache_->cachedName("300"), "Bea");
}

TEST_F(NamesTest, RowsAskingForOneUnknownNumberShareOneStoreLookUp) {
    // A system contact the index does not hold until the cache is filled.
    QDir().mkpath(home_.path() + "/vcards");
    QFile card(home_.path() + "/vcards/a.vcf");
    ASSERT_TRUE(card.open(QIODevice::WriteOnly));
    card.write("BEGIN:VCARD\nFN:Vuzi\nN:Vuzi;Duza;;;\nTEL:+1 555 0100\nEND:VCARD\n");
    // Closing writes out the buffered bytes, so the look-up below finds the whole card on disk.
    card.close();
    int answered = 0;
    std::optional<QString> last;
    // All ten requests are made before the event loop runs again, so nine of them arrive while the
    // first look-up is still open. They must join it, and all ten must be answered.
    for (int i = 0; i < 10; ++i)
        cache_->resolveName("+15550100", [&](std::optional<QString> name) { ++answered, last = name; });
    ASSERT_TRUE(within(2000, [&] { return answered == 10; }));
    // The name is put together from the structured N field, given name before family name, and not
    // taken from FN, which holds only "Vuzi".
    EXPECT_EQ(last, "Duza Vuzi");
    EXPECT_EQ(contacts_->lookups, QStringList{"+15550100"});
    EXPECT_EQ(perfLines("[Perf] historyNameStoreLookups(1)=").size(), 1);
}

TEST_F(NamesTest, TenUnknownNumbersAreLookedUpOneAfterAnotherAndReportedOnce) {
    int answered = 0;
    // The numbers are 500 to 509, so order in the look-up list shows that requests were served
    // first come, first served.
    for (int i = 0; i < 10; ++i)
        cache_->resolveName(QStringLiteral("50%1").arg(i), [&](std::optional<QString>) { ++answered; });
    ASSERT_TRUE(within(3000, [&] { return answered == 10; }));
    EXPECT_EQ(contacts_->lookups.size(), 10);
    EXPECT_EQ(contacts_->lookups.first(), "500");
    EXPECT_EQ(contacts_->lookups.last(), "509");
    // One report covers the whole run of ten. A line for every look-up would flood the log when a
    // long history is opened.
    EXPECT_EQ(perfLines("[Perf] historyNameStoreLookups(").size(), 1);
    EXPECT_TRUE(perfLines("[Perf] historyNameStoreLookups(").value(0).startsWith("[Perf] historyNameStoreLookups(10)="));

    // A missed number answers nothing without asking again, until a list's length changes.
    EXPECT_EQ(resolve("500"), std::nullopt);
    // The miss for 500 is remembered, so the count stays at ten.
    EXPECT_EQ(contacts_->lookups.size(), 10);
    // The new contact has nothing to do with 500, but it changes the length of the local list, and
    // that alone makes remembered misses worth asking again.
    contacts_->addLocalContact(local("Unrelated", {"777"}));
    EXPECT_EQ(resolve("500"), std::nullopt);
    EXPECT_EQ(contacts_->lookups.size(), 11);
    EXPECT_EQ(resolve("anonymous"), std::nullopt);
    // A caller without digits has no cache key and is answered with no name at once, so the count
    // stays at 11.
    EXPECT_EQ(contacts_->lookups.size(), 11);
}

// ---------------------------------------------------------------- history list and rows

class HistoryTest : public NamesTest {
protected:
    // Stores an entry that by default lasted 65 s, shown as "1:05". The edit runs last and can
    // override any field, including the number and the name passed in. New entries appear at row
    // 0.
    void add(const QString& number, const QString& name, std::function<void(CallHistoryEntry&)> edit = {}) {
        CallHistoryEntry e;
        e.remoteAddress = number;
        e.displayName = name;
        e.duration = 65;
        if (edit) edit(e);
        settings_->addToHistory(e, e.answeredElsewhere);
    }
    // Makes a new model over the fixture's shared settings and name cache, so several lists can
    // show the same history side by side.
    std::unique_ptr<HistoryListModel> makeList() {
        auto list = std::make_unique<HistoryListModel>(&sip_, settings_.get(), cache_.get());
        return list;
    }
    QString text(HistoryListModel& m, int row, int role) { return m.data(m.index(row), role).toString(); }
    // Relies on the block item being the last one in the menu.
    QString lastMenuItem(HistoryListModel& m, int row) { return m.contextMenu(row).last().toMap().value("text").toString(); }
};

TEST_F(HistoryTest, TheSearchNarrowsByNumberAsWrittenOrStoredNameAndSaysWhyItIsEmpty) {
    auto list = makeList();
    EXPECT_TRUE(list->isEmpty());
    EXPECT_EQ(list->emptyText(), "No call history");
    // With a filter set the text speaks of results, even though the history itself is empty.
    list->setSearchFilter("x");
    EXPECT_EQ(list->emptyText(), "No results");
    list->setSearchFilter("");

    add("+44 20 7946 0018", "ANNA Duza");
    add("101", "Desk");
    const struct {
        // Matching ignores letter case for names but takes the number as written: "20 7946" is
        // found in "+44 20 7946 0018", while "2079460018" is not, because spaces are not skipped.
        const char* filter;
        int matches;
    } cases[] = {{"anna", 1}, {"20 7946", 1}, {"2079460018", 0}, {"10", 1}, {"desk", 1}, {"zzz", 0}, {"", 2}};
    for (const auto& c : cases) {
        list->setSearchFilter(c.filter);
        EXPECT_EQ(list->rowCount(), c.matches) << c.filter;
    }
    // A contact's name shown in a row does not make the entry match.
    contacts_->addLocalContact(local("Zed Contact", {"101"}));
    list->setSearchFilter("Zed");
    EXPECT_EQ(list->rowCount(), 0);
}

// Typing on narrows the last result and typing back reuses earlier ones: every step must
// list what a fresh search for the same text lists, letters in any case included.
TEST_F(HistoryTest, TypingOnAndBackListsWhatAFreshSearchLists) {
    // All eight numbers differ, so comparing addresses is enough to compare entries. Several are
    // close to each other on purpose, such as 20, 201 and 2071, and so are the names, in mixed
    // case.
    const char* numbers[] = {"+44 20 7946 0018", "2071", "201", "0207 946", "720", "*72#", "1020", "20"};
    const char* names[] = {"ANNA Duza", "Anna", "", "Zed Ann", "", "Star", "hanna d", ""};
    for (int i = 0; i < 8; ++i) add(numbers[i], names[i]);
    auto typing = makeList();
    // The steps mix three moves: a text that contains the last one ("72" to "*72", grown at the
    // front), a return to a shorter one ("207" to "20"), and a jump where neither contains the
    // other ("*72" to "72#"). Only the first may be answered from the last result.
    const char* steps[] = {"2", "20", "207", "20", "2", "", "7", "72", "*72", "72#", "", "a", "an", "ANN",
                           "ann", "nna d", "NNA DU", "nna", "*", "#", "0 7", ""};
    for (const char* step : steps) {
        typing->setSearchFilter(QString::fromUtf8(step));
        // A new model has no earlier result to reuse, so its list is the reference for this step.
        auto fresh = makeList();
        fresh->setSearchFilter(QString::fromUtf8(step));
        QStringList got, want;
        for (const auto& e : typing->filteredHistory()) got << e.remoteAddress;
        for (const auto& e : fresh->filteredHistory()) want << e.remoteAddress;
        EXPECT_EQ(got, want) << step;
        EXPECT_EQ(typing->rowCount(), fresh->rowCount()) << step;
    }
    // A new call's entry is found by the search typed before it came.
    typing->setSearchFilter("72");
    // Two entries match here, 720 and *72#. The new call must make it three, which fails if an
    // earlier result for "72" is reused without regard to the changed history.
    const int before = typing->rowCount();
    add("5572", "New");
    EXPECT_EQ(typing->rowCount(), before + 1);
    EXPECT_EQ(text(*typing, 0, HistoryListModel::NumberRole), "5572");
}

TEST_F(HistoryTest, PagesOfFiftyGrowAndSurviveASearch) {
    // The numbers run from 200 to 250, one more than a page holds, and "250" as a filter fits
    // exactly one of them.
    for (int i = 0; i < 51; ++i) add(QStringLiteral("2%1").arg(i, 2, 10, QChar('0')), {});
    auto list = makeList();
    EXPECT_EQ(list->rowCount(), 50);
    ASSERT_TRUE(list->canLoadMore());
    EXPECT_EQ(list->loadMoreText(), "Load more (50 of 51)");
    list->loadMore();
    EXPECT_EQ(list->rowCount(), 51);
    EXPECT_FALSE(list->canLoadMore());
    list->setSearchFilter("250");
    EXPECT_EQ(list->rowCount(), 1);
    list->setSearchFilter("");
    EXPECT_EQ(list->rowCount(), 51);
    // The page size grew by fifty with loadMore() and is kept through the search, so clearing the
    // filter shows all 51 rows again and not just the first 50.
    EXPECT_EQ(list->pageSize(), 100);
}

TEST_F(HistoryTest, TenRowsWithOneUnknownNumberCauseOneStoreLookUp) {
    // These nine get contacts below and are named from the index. The unknown number is added last
    // and so sits in row 0.
    for (int i = 0; i < 9; ++i) add(QStringLiteral("30%1").arg(i), {});
    add("+15550100", {});
    for (int i = 0; i < 9; ++i) contacts_->addLocalContact(local(QStringLiteral("Known %1").arg(i), {QStringLiteral("30%1").arg(i)}));
    auto list = makeList();
    ASSERT_EQ(list->rowCount(), 10);
    // The test has not read any row yet: the list asks for missing names on its own. Waiting for
    // the log line makes sure the look-up is over before it is counted.
    ASSERT_TRUE(within(2000, [&] { return !perfLines("[Perf] historyNameStoreLookups(").isEmpty(); }));
    EXPECT_EQ(contacts_->lookups, QStringList{"+15550100"});
    // Row 9 is the oldest entry, number 300, whose contact is "Known 0".
    EXPECT_EQ(text(*list, 9, HistoryListModel::NameRole), "Known 0");
}

TEST_F(HistoryTest, RowsShowNameNumberOutcomeAndCompactDate) {
    // A fixed clock keeps "today" and "yesterday" from depending on when the test runs.
    const QDateTime now(QDate(2026, 1, 2), QTime(10, 0));
    const struct {
        const char* what;
        // Changes the default entry, an answered 65 s call from 101 at 09:05 on the day of the
        // fixed clock.
        std::function<void(CallHistoryEntry&)> edit;
        const char* name;
        // Talk time is in minutes and whole seconds without hours: 3725.9 s is 62 * 60 + 5, shown
        // as "62:05" with the fraction dropped. A call that never connected shows a word here
        // instead.
        const char* duration;
        // Orange marks an outgoing call that did not get through, red a missed one, and
        // "secondary" the rest, among them a call the user rejected.
        const char* colour;
        const char* tooltip;
        // The day is judged by the calendar, not by hours passed: 23:59 on 1 January is only about
        // ten hours before the clock's 10:00 and still reads "Yesterday". Older days show month
        // and day.
        const char* when;
    } cases[] = {
        {"talk time", [](CallHistoryEntry& e) { e.duration = 3725.9; }, "Stored", "62:05", "secondary", "", "09:05"},
        {"answered 0 s", [](CallHistoryEntry& e) { e.duration = 0; }, "Stored", "--:--", "secondary", "", "09:05"},
        {"no answer",
         [](CallHistoryEntry& e) { e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing; },
         "Stored", "no answer", "orange", "", "09:05"},
        {"missed",
         [](CallHistoryEntry& e) { e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::internal; },
         "Stored", "missed", "red", "", "09:05"},
        // A failed call says why, in a word, and the whole reason under the pointer.
        {"busy",
         [](CallHistoryEntry& e) {
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing, e.failureReason = "486 Busy Here";
         },
         "Stored", "busy", "orange", "486 Busy Here", "09:05"},
        {"not found",
         [](CallHistoryEntry& e) {
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing, e.failureReason = "404 Not Found";
         },
         "Stored", "not found", "orange", "404 Not Found", "09:05"},
        {"declined",
         [](CallHistoryEntry& e) {
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing, e.failureReason = "603 Decline";
         },
         "Stored", "declined", "orange", "603 Decline", "09:05"},
        {"timed out",
         [](CallHistoryEntry& e) {
             // This reason has no status code in front, so the word has to come from its text.
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing,
             e.failureReason = "no response — INVITE timed out";
         },
         "Stored", "no response", "orange", "no response — INVITE timed out", "09:05"},
        {"could not be placed",
         [](CallHistoryEntry& e) {
             // A reason that fits none of the known words falls back to "failed"; the tooltip
             // still carries the full text.
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing,
             e.failureReason = "the network is unreachable";
         },
         "Stored", "failed", "orange", "the network is unreachable", "09:05"},
        {"rejected",
         [](CallHistoryEntry& e) {
             // Without wasRejected an unanswered call of this kind would count as missed. The
             // rejection must be looked at first.
             e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::incoming, e.wasRejected = true;
         },
         "Stored", "rejected", "secondary", "Rejected", "09:05"},
        {"by agent",
         [](CallHistoryEntry& e) { e.duration = 0, e.answeredElsewhere = true, e.answeredBy = "  Vizu Duza "; },
         "Stored", "by Vizu", "secondary", "Answered by   Vizu Duza ", "09:05"},
        {"elsewhere", [](CallHistoryEntry& e) { e.duration = 0, e.answeredElsewhere = true; }, "Stored", "elsewhere",
         "secondary", "Answered elsewhere", "09:05"},
        {"yesterday", [](CallHistoryEntry& e) { e.timestamp = QDateTime(QDate(2026, 1, 1), QTime(23, 59)); }, "Stored",
         "1:05", "secondary", "", "Yesterday"},
        {"across the year", [](CallHistoryEntry& e) { e.timestamp = QDateTime(QDate(2025, 12, 31), QTime(8, 0)); },
         "Stored", "1:05", "secondary", "", "12/31"},
        {"the number written another way", [](CallHistoryEntry& e) { e.displayName = "(1) 01"; }, "\u2014", "1:05",
         "secondary", "", "09:05"},
        // A name that holds the number beside words is the far end's name, shown as given.
        {"a name holding the number", [](CallHistoryEntry& e) { e.displayName = "Desk 101"; }, "Desk 101", "1:05",
         "secondary", "", "09:05"},
        {"empty name", [](CallHistoryEntry& e) { e.displayName.clear(); }, "\u2014", "1:05", "secondary", "", "09:05"},
        {"anonymous",
         [](CallHistoryEntry& e) { e.displayName.clear(), e.remoteAddress = "anonymous"; },
         "anonymous", "1:05", "secondary", "", "09:05"},
    };
    // Entries pile up from case to case. Each new one lands in row 0 even when its timestamp is
    // older than the rest, as in "yesterday", so the checks can always read row 0.
    for (const auto& c : cases) {
        add("101", "Stored", [&](CallHistoryEntry& e) {
            // Set before the case's own edit, so cases that test dates can replace it.
            e.timestamp = QDateTime(QDate(2026, 1, 2), QTime(9, 5));
            c.edit(e);
        });
        auto list = makeList();
        // The clock is set after the model is built, so the date text has to be worked out when
        // the role is read.
        list->setClock([now] { return now; });
        EXPECT_EQ(text(*list, 0, HistoryListModel::NameRole), QString::fromUtf8(c.name)) << c.what;
        EXPECT_EQ(text(*list, 0, HistoryListModel::DurationTextRole), c.duration) << c.what;
        EXPECT_EQ(text(*list, 0, HistoryListModel::DurationColourRole), c.colour) << c.what;
        EXPECT_EQ(text(*list, 0, HistoryListModel::DurationTooltipRole), c.tooltip) << c.what;
        EXPECT_EQ(text(*list, 0, HistoryListModel::WhenRole), c.when) << c.what;
    }
    // A contact for the number wins over the stored name.
    contacts_->addLocalContact(local("Front Desk", {"101"}));
    cache_->rebuildIndexIfNeeded();
    auto list = makeList();
    // Row 1 is the "empty name" entry for 101, which showed a dash until this contact existed.
    EXPECT_EQ(text(*list, 1, HistoryListModel::NameRole), "Front Desk");  // row 0 is the anonymous caller
}

// Saving a contact for a number the list shows as a dash names that row at once; editing the
// name renames it.
TEST_F(HistoryTest, ASavedOrEditedContactRenamesItsRowsAtOnce) {
    // A stored name equal to the number tells nothing new, so the row shows a dash in its place.
    add("0771234567", "0771234567");
    auto list = makeList();
    EXPECT_EQ(text(*list, 0, HistoryListModel::NameRole), QString::fromUtf8("\u2014"));
    // The spy has to exist before the contact is saved. It shows that the same model announces the
    // change, without a new list being made.
    QSignalSpy changed(list.get(), &QAbstractItemModel::dataChanged);
    // Written with other spacing than the history entry; both reduce to the last nine digits,
    // 771234567, and so meet in the index.
    LocalContact ann = local("Ann", {"077 123 45 67"});
    contacts_->addLocalContact(ann);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(text(*list, 0, HistoryListModel::NameRole), "Ann");
    ann.name = "Ann Lee";
    // The edited copy keeps its id, so this renames the contact made above.
    contacts_->updateLocalContact(ann);
    EXPECT_EQ(text(*list, 0, HistoryListModel::NameRole), "Ann Lee");
}

TEST_F(HistoryTest, TheBlockItemSaysWhatItsActionDoes) {
    add("+15550100", "Caller");
    auto list = makeList();
    const auto rule = [](const char* pattern, BlockedNumberMatchType type, bool enabled = true) {
        BlockedNumber b;
        b.pattern = pattern;
        b.matchType = type;
        b.enabled = enabled;
        return b;
    };
    const struct {
        const char* what;
        // Rules in force for the case. They replace the ones left by the case before, including
        // any the last action added.
        QList<BlockedNumber> rules;
        // An exact rule in force offers to unblock. A prefix or regex rule is only named, because
        // removing it would free other numbers too. A disabled rule or a regex that cannot be
        // compiled blocks nothing, so the item offers to block.
        const char* label;
        // Whether some rule matches the number after the item was chosen. For a prefix or regex
        // rule it stays true: choosing "Blocked by rule" does not lift the block.
        bool blockedAfter;
    } cases[] = {
        {"none", {}, "Block +15550100", true},
        {"exact", {rule("+15550100", BlockedNumberMatchType::exact)}, "Unblock +15550100", false},
        {"prefix", {rule("+1555", BlockedNumberMatchType::prefix)}, "Blocked by rule +1555", true},
        {"regex", {rule("^\\+1", BlockedNumberMatchType::regex)}, "Blocked by rule ^\\+1", true},
        {"bad regex", {rule("(", BlockedNumberMatchType::regex)}, "Block +15550100", true},
        {"disabled exact", {rule("+15550100", BlockedNumberMatchType::exact, false)}, "Block +15550100", true},
        {"disabled before enabled",
         {rule("+15550100", BlockedNumberMatchType::exact, false), rule("+15550100", BlockedNumberMatchType::exact)},
         "Unblock +15550100", false},
    };
    for (const auto& c : cases) {
        settings_->setBlockedNumbers(c.rules);
        EXPECT_EQ(lastMenuItem(*list, 0), c.label) << c.what;
        // The action is taken from the menu and handed back as it is, the way a view would do it,
        // so label and action are tested as one pair.
        const QString action = list->contextMenu(0).last().toMap().value("action").toString();
        list->trigger(0, action);
        bool blocked = false;
        // Asks the rules themselves whether they match, which checks the effect on a call and not
        // the form in which the rule was stored.
        for (const BlockedNumber& b : settings_->blockedNumbers()) blocked = blocked || b.matches("+15550100");
        EXPECT_EQ(blocked, c.blockedAfter) << c.what;
    }
}

TEST_F(HistoryTest, RowActionsCallCopyAndListRecordings) {
    add("+15550100", "Caller", [](CallHistoryEntry& e) { e.recordingPaths = {"/rec/a.wav", "/rec/b.wav"}; });
    auto list = makeList();
    EXPECT_TRUE(list->data(list->index(0), HistoryListModel::RecordedRole).toBool());
    // The second argument says that a double-click caused the call; it leads to the log line
    // checked below.
    list->callBack(0, true);
    ASSERT_EQ(sip_.makeCallRequests.size(), 1);
    EXPECT_EQ(sip_.makeCallRequests[0].to, "+15550100");
    // No account is chosen for a call-back, so the choice is left to the calling side.
    EXPECT_FALSE(sip_.makeCallRequests[0].account);
    EXPECT_TRUE(log_.lines_.contains("[HistoryRow] Double-click - calling back: +15550100"));
    // Makes the next call attempt fail, to show that the row action copes with a refusal and later
    // actions still work.
    sip_.nextMakeCall = SIPError::notInitialized();
    list->callBack(0);  // a refused call-back is dropped silently
    list->copyNumber(0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "+15550100");
    // The empty texts in the expected list are the menu's separators. Recordings are listed by
    // file name without their folder, and the block item closes the menu.
    QStringList texts;
    for (const QVariant& item : list->contextMenu(0)) texts.push_back(item.toMap().value("text").toString());
    EXPECT_EQ(texts, (QStringList{"Copy Number", "Call +15550100", "Message +15550100", "", "Show Details", "",
                                  "Play Recording: a.wav", "Play Recording: b.wav", "Show Recordings in Folder", "",
                                  "Block +15550100"}));
}

// ---------------------------------------------------------------- contacts tab

class ContactsTest : public NamesTest {
protected:
    // The tab model is made first because the list model is given a pointer to it. The members are
    // declared in the same order, so the list is destroyed before the tab it uses.
    void SetUp() override {
        NamesTest::SetUp();
        tab_ = std::make_unique<ContactsTabModel>(contacts_.get());
        list_ = std::make_unique<ContactsListModel>(&sip_, contacts_.get(), tab_.get(), settings_.get());
    }
    // Loads finish through the event loop, so tests call this before they read rows. A timeout is
    // reported as a failure but does not stop the calling test.
    void settleLoads() { ASSERT_TRUE(within(2000, [&] { return !tab_->isLoading(); })); }
    std::unique_ptr<ContactsTabModel> tab_;
    std::unique_ptr<ContactsListModel> list_;
};

TEST_F(ContactsTest, RowsAreReusedWhileTheKeyHoldsAndReloadedWhenItChanges) {
    contacts_->addLocalContact(local("Ann", {"101"}));
    // The key joins the search text as typed with the local contact count and further state. Equal
    // keys mean the rows on screen are still right.
    EXPECT_EQ(tab_->stateKey("ann"), "ann|1|0|0|false");
    tab_->load("ann", false);
    settleLoads();
    // Same key as before, so nothing is searched and the reuse is logged at once; there is no load
    // to wait for.
    tab_->load("ann", false);
    EXPECT_TRUE(log_.lines_.contains("[Perf] contactsTabReuse(1)=0ms"));
    // The key is case-sensitive, so "Ann" is a new search even though it finds the same contacts.
    tab_->load("Ann", false);
    settleLoads();
    // The second argument forces a reload although the key has not changed.
    tab_->load("Ann", true);
    settleLoads();
    contacts_->addLocalContact(local("Anna", {"102"}));
    tab_->load("Ann", false);
    settleLoads();
    QDir().mkpath(home_.path() + "/vcards");  // access granted
    tab_->load("Ann", false);
    settleLoads();
    // Five searches for six loads, the reused one being absent: one for "ann", then "Ann" for the
    // changed text, the forced reload, the added contact and the new vCard folder. Each asks for
    // at most 150 rows.
    EXPECT_EQ(contacts_->searches, (QStringList{"ann 150", "Ann 150", "Ann 150", "Ann 150", "Ann 150"}));
    EXPECT_EQ(tab_->contacts().size(), 2);
}

TEST_F(ContactsTest, ASlowOlderLoadNeverReplacesTheRowsOfTheNewerOne) {
    contacts_->addLocalContact(local("Ann", {"101"}));
    contacts_->addLocalContact(local("Andy", {"102"}));
    // Set after the contacts are added and before the loads, so that both searches wait in the
    // queue.
    contacts_->hold = true;
    tab_->load("an", false);
    tab_->load("ann", false);
    ASSERT_EQ(contacts_->held.size(), 2u);
    contacts_->releaseLast();  // "ann" answers first
    settleLoads();
    contacts_->releaseLast();  // then the slow "an"
    // The condition is never true, so this simply lets events run for 50 ms and gives the late
    // answer its chance to do damage.
    mwtest::within(50, [] { return false; });
    // The search for "an" finds both contacts, so two rows here would mean that the older answer
    // replaced the newer one.
    ASSERT_EQ(tab_->contacts().size(), 1);
    EXPECT_EQ(tab_->contacts()[0].name, "Ann");
    EXPECT_EQ(tab_->stateKey("ann"), "ann|2|0|0|false");
}

TEST_F(ContactsTest, HundredTwentyContactsPageFiftyHundredAndAll) {
    // Names are padded to three digits, C000 to C119, so that alphabetical order is also the order
    // of creation.
    for (int i = 0; i < 120; ++i) contacts_->addLocalContact(local(QStringLiteral("C%1").arg(i, 3, 10, QChar('0')), {QStringLiteral("4%1").arg(i)}));
    list_->appear();
    settleLoads();
    const struct {
        int rows;
        const char* more;
    } pages[] = {{50, "Load more (50 of 120)"}, {100, "Load more (100 of 120)"}, {120, ""}};
    for (const auto& p : pages) {
        EXPECT_EQ(list_->rowCount(), p.rows);
        EXPECT_EQ(list_->canLoadMore() ? list_->loadMoreText() : QString(), p.more);
        // Called after the last page as well, where nothing is left to load.
        list_->loadMore();
    }
    list_->call(0);
    ASSERT_EQ(sip_.makeCallRequests.size(), 1);
    // Row 0 is C000, whose number is 4 followed by 0.
    EXPECT_EQ(sip_.makeCallRequests[0].to, "40");
}

TEST_F(ContactsTest, TheEmptyStateTellsLoadingNothingFoundAndMissingAccessApart) {
    // The vCard folder is named where a macOS phone would ask for a permission.
    EXPECT_EQ(list_->emptyText(), "No contacts yet. Add one with +, or put vCard files in " + home_.path() + "/vcards");
    EXPECT_TRUE(list_->showOpenSettings());
    QDir().mkpath(home_.path() + "/vcards");
    // The text is worked out when asked for. With the folder in place and no load finished yet, it
    // cannot claim that nothing was found.
    EXPECT_EQ(list_->emptyText(), "Loading...");
    list_->setSearchFilter("nobody");
    settleLoads();
    EXPECT_EQ(list_->emptyText(), "No contacts found");
    EXPECT_FALSE(list_->showOpenSettings());
}

TEST_F(ContactsTest, TheOverlayNeedsANameOrANumberAndKeepsAFailedSaveOpen) {
    const struct {
        const char* name;
        const char* phone;
        // Any text counts, even a single blank, so the check is for an empty field and not for a
        // trimmed one.
        bool canSave;
    } cases[] = {{"", "", false}, {"", "101", true}, {"Ann", "", true}, {" ", "", true}};
    for (const auto& c : cases) {
        list_->newContact();
        list_->setEditName(c.name);
        list_->setEditPhone(c.phone);
        EXPECT_EQ(list_->canSave(), c.canSave) << c.name << "/" << c.phone;
        list_->cancelEdit();
    }
    // Cancelling must leave nothing behind, not even for the cases that could have been saved.
    EXPECT_TRUE(contacts_->localContacts().isEmpty());

    list_->newContact();
    EXPECT_EQ(list_->editTitle(), "New Contact");
    list_->setEditName("Ann");
    list_->setEditCompany("Vuzi");
    // Typing a company and clearing it again must store no company at all, not an empty text; the
    // check after the retry looks at exactly this.
    list_->setEditCompany("");
    contacts_->setFailWrites(true);
    list_->save();
    EXPECT_TRUE(list_->isEditing());
    EXPECT_TRUE(list_->editError().contains("could not be saved")) << list_->editError().toStdString();
    // The contact is already in memory after the failed save, yet for the user it is still a new
    // one, so the title must not change to "Edit Contact".
    EXPECT_EQ(list_->editTitle(), "New Contact");
    contacts_->setFailWrites(false);
    list_->save();  // the retry updates the contact kept in memory instead of adding a second
    EXPECT_FALSE(list_->isEditing());
    ASSERT_EQ(contacts_->localContacts().size(), 1);
    EXPECT_FALSE(contacts_->localContacts()[0].company.has_value());

    // Editing a contact with two numbers replaces the first and keeps the second.
    contacts_->updateLocalContact([&] { auto c = contacts_->localContacts()[0]; c.phoneNumbers = {"101", "102"}; return c; }());
    // Reloads the rows, because edit() below goes by row number and needs the contact in the list.
    list_->appear();
    settleLoads();
    list_->edit(0);
    EXPECT_EQ(list_->editTitle(), "Edit Contact");
    EXPECT_EQ(list_->editPhone(), "101");
    list_->setEditPhone("201");
    list_->save();
    EXPECT_EQ(contacts_->localContacts()[0].phoneNumbers, (QStringList{"201", "102"}));
}

// The address book is one of the application folder's files: one that cannot be read whole is
// kept aside as it is read, the log names where and the notice is told; what could be read of
// it is in use at once and written in its place (private, whole), and a change adds to it.
TEST_F(ContactsTest, AnAddressBookThatCannotBeReadWholeIsKeptAsideAtOnceAndWhatReadIsInUse) {
    // Two complete contacts on one line, so the cuts below can be counted in bytes from the end.
    const QByteArray two =
        R"([{"id":"a1","name":"Ann","phoneNumbers":["101"],"emails":[]},{"id":"b2","name":"Bob","phoneNumbers":["102"],"emails":[]}])";
    const struct {
        const char* what;
        QByteArray bytes;
        // Entries that are whole are used even if the file is not. Cutting nine bytes breaks Bob's
        // entry inside "emails" and leaves Ann; cutting one removes just the closing bracket and
        // leaves both. An entry without an id is left out, while missing number and mail lists are
        // accepted.
        int readable;  // contacts still read from it
    } cases[] = {
        {"cut inside its last contact", two.left(two.size() - 9), 1},
        {"cut after its last contact", two.left(two.size() - 1), 2},
        {"an object, not a list", R"({"id":"a1","name":"Ann"})", 0},
        {"one entry without an id", R"([{"id":"a1","name":"Ann"},{"name":"Bob"}])", 1},
    };
    const QString folder = home_.path() + "/app";
    const QString file = folder + "/address_book.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from an empty folder, since a copy kept aside by the case before would spoil the
        // count of one below.
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.bytes);
        }
        // The file starts out readable by group and others. Finding 0600 later therefore proves
        // that it was written anew with private permissions.
        ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        ContactsManager contacts(folder, home_.path() + "/vcards");
        QStringList told;
        // Connected before loading, because the signal is sent during loadLocalContacts().
        QObject::connect(&contacts, &ContactsManager::fileKeptAside, [&](const QString& path) { told << path; });
        contacts.loadLocalContacts();
        EXPECT_EQ(contacts.localContacts().size(), c.readable);
        if (c.readable > 0) {
            EXPECT_EQ(contacts.localContacts().value(0).name, "Ann");
        }

        // The end of the name varies, so the file is found by its fixed beginning.
        const QStringList aside = QDir(folder).entryList({"address_book.json.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << "not kept aside as it was read";
        QFile kept(folder + "/" + aside[0]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The copy must hold the damaged bytes unchanged, as it is the only place where the unread
        // part survives.
        EXPECT_EQ(kept.readAll(), c.bytes);
        EXPECT_EQ(told, QStringList{folder + "/" + aside[0]});
        EXPECT_TRUE(log_.lines_.contains("[Settings] Kept the unreadable address_book.json aside as " + folder + "/" + aside[0]))
            << log_.lines_.join('\n').toStdString();
        if (c.readable > 0) {
            // What was read is the address book on disk now.
            ContactsManager again(folder, home_.path() + "/vcards");
            again.loadLocalContacts();
            EXPECT_EQ(again.localContacts().size(), c.readable);
            // Qt reports the rights of the owner and of the current user separately; for a file of
            // one's own both pairs are set at 0600.
            EXPECT_EQ(QFile::permissions(file), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);  // 0600
        }

        LocalContact carol;
        carol.id = "c3";
        carol.name = "Carol";
        carol.phoneNumbers = {"103"};
        // No value returned means no error. The save must succeed even where nothing could be read
        // from the old file.
        EXPECT_EQ(contacts.addLocalContact(carol), std::nullopt);
        EXPECT_EQ(QFile::permissions(file), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);  // 0600

        ContactsManager reread(folder, home_.path() + "/vcards");
        reread.loadLocalContacts();
        ASSERT_EQ(reread.localContacts().size(), c.readable + 1);
        EXPECT_EQ(reread.localContacts().last().name, "Carol");
        // A readable file is not moved aside again.
        EXPECT_EQ(reread.addLocalContact(carol), std::nullopt);
        // Still the single copy from the first load: neither the second load nor the save after it
        // made another.
        EXPECT_EQ(QDir(folder).entryList({"address_book.json.unreadable-*"}, QDir::Files).size(), 1);
    }
}

// A contact's name is cut where it is read, as a history name is: a 5 MB name in the address
// book (which may hold 8 MB) or a 3 MB one in a vCard file (at most 4 MB) comes in as 64
// characters without its line breaks, the rest of the contact as written.
TEST_F(ContactsTest, AHugeNameFromTheAddressBookOrAVCardIsCutWhereItIsRead) {
    const QString folder = home_.path() + "/app";
    const QString cards = home_.path() + "/vcards";
    // Tells whether every byte was written, so a full disk fails the set-up and is not taken for a
    // reading error.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const struct {
        const char* source;
        qsizetype length;
        // Writes the given name into the case's kind of file, next to a plain contact "Ann" that
        // must come through untouched.
        std::function<bool(const QString& name)> put;
    } cases[] = {
        {"address_book.json", 5 * 1024 * 1024,
         [&](const QString& name) {
             const QJsonArray rows{QJsonObject{{"id", "h1"}, {"name", name}, {"phoneNumbers", QJsonArray{"101"}}, {"emails", QJsonArray{}}},
                                   QJsonObject{{"id", "a2"}, {"name", "Ann"}, {"phoneNumbers", QJsonArray{"102"}}, {"emails", QJsonArray{}}}};
             return write(folder + "/address_book.json", QJsonDocument(rows).toJson(QJsonDocument::Compact));
         }},
        {"a vCard file", 3 * 1024 * 1024,
         [&](const QString& name) {
             // A vCard value has no raw line break: the break comes escaped, as the format writes it.
             QString escaped = name;
             escaped.replace("\n", "\\n");
             return write(cards + "/huge.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + escaped.toUtf8() + "\r\nTEL:101\r\nEND:VCARD\r\n") &&
                    write(cards + "/ann.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nTEL:102\r\nEND:VCARD\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        QDir(folder).removeRecursively();
        QDir(cards).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(cards));
        // Far longer than the limit but still within the file size that is accepted, so the name
        // is cut and the file not refused.
        const QString huge(c.length, u'W');
        ASSERT_TRUE(c.put("  Line\none " + huge));
        ContactsManager contacts(folder, cards);
        // Reads the address book; the vCard files are read by getAllContacts() on its way to the
        // list.
        contacts.loadLocalContacts();
        QList<ContactResult> all;
        bool done = false;
        contacts.getAllContacts(-1, [&](const QList<ContactResult>& list) {
            all = list;
            done = true;
        });
        // Megabytes read on the pool: the bound only stops a hang, a busy machine takes seconds.
        ASSERT_TRUE(within(30000, [&] { return done; }));
        ASSERT_EQ(all.size(), 2);
        // The list is sorted by name: "Ann" precedes "Line one ...", although the address book
        // holds them the other way round.
        EXPECT_EQ(all[0].name, "Ann");
        EXPECT_EQ(all[1].name.size(), 64);
        // The leading blanks are gone and the line break has become a space. "Line one " takes 9
        // characters, which leaves room for 55 of the W's.
        EXPECT_EQ(all[1].name.left(65), ("Line one " + huge).left(64));  // a failure prints 65 characters, not megabytes
        EXPECT_EQ(all[1].phone, "101");
    }
}

TEST_F(ContactsTest, ADeleteCanBeUndone) {
    contacts_->addLocalContact(local("Ann", {"101"}));
    contacts_->addLocalContact(local("Bea", {"102"}));
    list_->appear();
    settleLoads();
    list_->remove(0);
    // Removing reloads the rows, so the count below is read after that load has ended.
    settleLoads();
    EXPECT_EQ(list_->undoText(), "Deleted Ann");
    EXPECT_EQ(list_->rowCount(), 1);
    list_->undoDelete();
    settleLoads();
    EXPECT_EQ(list_->rowCount(), 2);
    // Undoing uses up the offer; the text is empty again and the delete cannot be undone twice.
    EXPECT_EQ(list_->undoText(), "");
}

// ---------------------------------------------------------------- BLF grid

TEST_F(MainWindowTest, LampsFollowTheStateAndTheMenuGainsSupervisionWhileBusy) {
    BLFEntry key;
    key.extension_ = "204";
    key.displayName = "Vizu";
    BLFEntry same;
    same.extension_ = "205";
    same.displayName = "205";
    settings_->setBlfEntries({key, same});
    BLFGridModel grid(&sip_, settings_.get());
    // Menus and actions find a key by this id, written without braces, and not by its extension.
    const QString id = key.id.toString(QUuid::WithoutBraces);
    const auto menuTexts = [&] {
        QStringList out;
        for (const QVariant& item : grid.menu(id)) out.push_back(item.toMap().value("text").toString());
        return out;
    };
    const QStringList supervision{"Call 204", "", "Pickup Call", "Listen", "Whisper", "Barge in"};
    const struct {
        // The status the server sends for the case. The first case sends none and has to come
        // first, since a status once set stays for those after it.
        std::optional<BLFStatus> state;
        const char* word;
        // Pickup, listen, whisper and barge need a call to act on, so they are offered while the
        // extension is busy or ringing and not otherwise.
        QStringList menu;
    } cases[] = {{std::nullopt, "unknown", {"Call 204"}},          {BLFStatus::available, "available", {"Call 204"}},
                 {BLFStatus::busy, "busy", supervision},           {BLFStatus::ringing, "ringing", supervision},
                 {BLFStatus::offline, "offline", {"Call 204"}},    {BLFStatus::unknown, "unknown", {"Call 204"}}};
    for (const auto& c : cases) {
        if (c.state) sip_.setBlfStatus("204", *c.state);
        // Asked for anew in each case, because keys() returns a snapshot of the state.
        const QVariantMap first = grid.keys().value(0).toMap();
        EXPECT_EQ(first.value("status").toString(), c.word);
        // A grey key says why it is grey: the server has given no state for it.
        const QString why = qstrcmp(c.word, "unknown") == 0
                                ? QStringLiteral("\nThe server has not said this extension's state yet.")
                                : QString();
        EXPECT_EQ(first.value("tooltip").toString(), QStringLiteral("Vizu (204) - ") + c.word + why);
        EXPECT_EQ(menuTexts(), c.menu) << c.word;
    }
    EXPECT_EQ(grid.keys().value(1).toMap().value("name").toString(), "") << "a name equal to the extension is one line";

    // The last case left the extension at unknown, so a call has to ring again before pickup makes
    // sense.
    sip_.setBlfStatus("204", BLFStatus::ringing);
    grid.activate(id, "pickup");
    ASSERT_EQ(sip_.makeCallRequests.size(), 1);
    // The feature code goes in front of the extension in the dialled number, while the supervision
    // target keeps the bare extension.
    EXPECT_EQ(sip_.makeCallRequests[0].to, "**204");
    EXPECT_EQ(sip_.makeCallRequests[0].supervision, CallSupervisionMode::pickup);
    EXPECT_EQ(sip_.makeCallRequests[0].supervisionTarget, "204");

    FeatureCodes codes = settings_->featureCodes();
    // Clearing a code takes its item out of the menu: there would be nothing to dial.
    codes.whisper.clear();
    codes.barge.clear();
    settings_->setFeatureCodes(codes);
    EXPECT_EQ(menuTexts(), (QStringList{"Call 204", "", "Pickup Call", "Listen"}));

    UISettings ui = settings_->uiSettings();
    ui.hideOfflineBLF = true;
    settings_->setUiSettings(ui);
    // The key that stays is 204, still ringing; 205 never got a status and is treated like an
    // offline one here.
    EXPECT_EQ(grid.keys().size(), 1) << "the key without a state is left out";
}

// A card's picture is decoded small, and one that claims a vast size is not decoded at all.
TEST(ContactPictures, DecodedPicturesAreSizeCapped) {
    const auto png = [](const QImage& img) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        img.save(&buffer, "PNG");
        return bytes;
    };
    QImage wide(2400, 1200, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    const QImage small = ContactThumbnailCache::image(QStringLiteral("wide"), png(wide));
    // The picture is scaled to fit a square of kMaxSide and keeps its shape: 2400 by 1200 is 2 to
    // 1, so the height is half the width.
    EXPECT_EQ(small.size(), QSize(ContactThumbnailCache::kMaxSide, ContactThumbnailCache::kMaxSide / 2));
    // No bytes are given this time, so the picture must be found under its id from the decoding
    // above.
    EXPECT_FALSE(ContactThumbnailCache::url(QStringLiteral("wide"), {}).isEmpty());

    // A tiny file whose header claims 60000 x 60000 pixels.
    QImage dot(1, 1, QImage::Format_RGB32);
    dot.fill(Qt::red);
    // A valid small picture is changed in place, so its size fields and their checksum are the
    // parts that differ from a normal file.
    QByteArray bomb = png(dot);
    // PNG stores numbers with the highest byte first: 60000 is 0xEA60 and is written as 00 00 EA
    // 60.
    const auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) bomb[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
    };
    // The signature takes 8 bytes, the chunk length 4 and "IHDR" 4, so the width starts at byte 16
    // and the height at byte 20.
    put32(16, 60000);
    put32(20, 60000);
    // The checksum has to fit the changed header. With the old one a decoder could refuse the file
    // as damaged, and the size limit would not be tested at all.
    quint32 crc = 0xFFFFFFFFu;  // the header chunk's CRC over "IHDR" and its 13 bytes
    // Bytes 12 to 28 are the 4 of the chunk name and the 13 of its data; the checksum itself
    // follows at 29.
    for (int i = 12; i < 29; ++i) {
        crc ^= quint8(bomb[i]);
        // The bracket is all ones when the lowest bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    EXPECT_TRUE(ContactThumbnailCache::image(QStringLiteral("bomb"), bomb).isNull());
    EXPECT_TRUE(ContactThumbnailCache::url(QStringLiteral("bomb"), bomb).isEmpty());
    EXPECT_TRUE(ContactThumbnailCache::image(QStringLiteral("huge"), QByteArray(ContactThumbnailCache::kMaxBytes + 1, 'x')).isNull());
}

}  // namespace liststest
