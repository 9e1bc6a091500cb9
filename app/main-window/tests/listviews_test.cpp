// The History and Contacts tabs and the busy-lamp grid rendered offscreen in the main window:
// rows, long names, empty states, the edit overlay and the five lamp states. Pictures go to
// build/screenshots/main-window/.
#include "main-window/accountpill.hpp"
#include "main-window/blfgrid.hpp"
#include "main-window/contactslist.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/historylist.hpp"
#include "main-window/mainviewmodel.hpp"
#include "support.hpp"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QQuickItem>
#include <QTest>

namespace listviewstest {

using mwtest::within;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;
using namespace Qt::StringLiterals;

const QString kArea = QStringLiteral("main-window");

// Fixture for every test below. The base supplies the SIP fake, the settings and the temporary
// home; nothing of the window exists until a test calls open(). That lets a test seed history,
// lamp states or UI settings first and see them at start-up, or seed them afterwards and see the
// live update. The helpers below that look items up dereference view_, so they need open() to have
// run.
class ListViewsTest : public mwtest::MainWindowTest {
protected:
    // The view goes first because its QML holds bare pointers to both models, and the models go
    // before the base's sip_ and settings_, whose addresses they were given.
    void TearDown() override {
        view_.reset();
        pill_.reset();
        model_.reset();
    }
    // The default size is wide enough for the history columns; tests about cutting and narrow
    // layouts pass or resize to a smaller one. The closing settle() gives bindings and delegates
    // time to finish before the first lookup.
    void open(QSize size = {600, 640}) {
        model_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
        pill_ = std::make_unique<AccountPillModel>(&sip_, settings_.get());
        view_ = std::make_unique<OffscreenView>(size);
        // The models reach QML as plain pointers wrapped in QVariant, so ownership stays with
        // model_ and pill_ and both must outlive the loaded view.
        ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                                {{"viewModel", QVariant::fromValue(model_.get())},
                                 {"pillModel", QVariant::fromValue(pill_.get())}}))
            << view_->errors().toStdString();
        settle(30);
    }
    QQuickItem* item(const QString& name) { return view_->find<QQuickItem>(name); }
    // isVisible() is the effective state in Qt Quick, so an item under a hidden parent counts as
    // not shown, and so does one laid out at zero size. Opacity and being scrolled out of sight
    // are not looked at. An unknown name also gives false, so a negative check passes just as well
    // when an objectName has been renamed in the QML.
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->width() > 0 && i->height() > 0;
    }
    // Checks that a picture was written, not what is in it: there is no comparison with a stored
    // image, so what matters needs its own expectation beside the call.
    void save(const QString& name) { EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString(); }
    int visibleCount(const QString& objectName) {
        int n = 0;
        // A lambda cannot name itself, so it is handed to itself as the first argument. The
        // explicit void return type is needed because the body calls itself before a return type
        // could be deduced.
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) ++n;
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return n;
    }
    // Walks the visual tree parent first, siblings in childItems() order. Tests compare the result
    // with the order of rows or keys and pair two such lists by index, so the walk order matters.
    QList<QQuickItem*> items(const QString& objectName) {
        QList<QQuickItem*> out;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) out.push_back(i);
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return out;
    }
    // Same walk as items(), reading the text property. An elided Text still reports its full
    // string there, so this proves what a cell was given and not that it fits; the cut is read
    // from the truncated property instead.
    QStringList texts(const QString& objectName) {
        QStringList out;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) out.push_back(i->property("text").toString());
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return out;
    }
    // Stores one call. The defaults are set before edit runs so that the lambda can override any
    // of them, the timestamp included, and answeredElsewhere is read only after it, so setting the
    // flag in the lambda also sets the second argument.
    void addCall(const QString& number, const QString& name, std::function<void(CallHistoryEntry&)> edit) {
        CallHistoryEntry e;
        e.remoteAddress = number;
        e.displayName = name;
        e.timestamp = QDateTime::currentDateTime().addSecs(-600);
        edit(e);
        settings_->addToHistory(e, e.answeredElsewhere);
    }

    // Members are destroyed in reverse order of declaration, so the view also goes before the
    // models when TearDown() has not reset them.
    std::unique_ptr<MainViewModel> model_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
};

// One window is kept through the whole test: rows are added after open(), then the same rows are
// measured at 600, 440 and 380 wide. Later steps depend on the calls added by earlier ones.
TEST_F(ListViewsTest, HistoryShowsOutcomesRecordingsAndLongNamesInItsColumns) {
    open();
    EXPECT_TRUE(shown("historyEmptyState"));
    EXPECT_EQ(texts("emptyText"), QStringList{"No call history"});
    save("history-empty");

    addCall("101", "Desk 101", [](CallHistoryEntry& e) { e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::incoming; });
    addCall("+44 20 7946 0018", "Maximilian Alexander Vuzi-Duzakowski of the Northern Accounts Department",
            [](CallHistoryEntry& e) { e.duration = 125, e.recordingPaths = {"/tmp/rec/call-1.wav"}; });
    addCall("anonymous", "", [](CallHistoryEntry& e) { e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing; });
    addCall("204", "Queue", [](CallHistoryEntry& e) { e.duration = 0, e.answeredElsewhere = true, e.answeredBy = "Vizu Duza"; });
    addCall("+1 555 0100 2233 4455 6677 8899", "<b>Bold</b> peer", [](CallHistoryEntry& e) {
        e.duration = 3725, e.direction = CallDirection::incoming;
        e.timestamp = QDateTime::currentDateTime().addDays(-3);
    });
    settle(30);
    EXPECT_FALSE(shown("historyEmptyState"));
    // The call added last comes first. The "<b>Bold</b> peer" call is dated three days back and
    // still leads, so the order follows insertion and not the timestamp. The call without a
    // display name shows its address, "anonymous", in the name column.
    EXPECT_EQ(texts("historyName"),
              (QStringList{"<b>Bold</b> peer", "Queue", "anonymous",
                           "Maximilian Alexander Vuzi-Duzakowski of the Northern Accounts Department", "Desk 101"}));
    // Talk time is minutes and seconds without hours: 3725 s is 62 × 60 + 5, so "62:05", and 125 s
    // is "2:05". Calls of zero length show an outcome instead: "missed" for the unanswered
    // incoming one, "no answer" for the outgoing one, and the first word of answeredBy for the one
    // taken elsewhere.
    EXPECT_EQ(texts("historyDuration"), (QStringList{"62:05", "by Vizu", "no answer", "2:05", "missed"}));
    EXPECT_EQ(visibleCount("recordedMark"), 1);
    save("history-rows");

    // A row's copy, call and message buttons are made under the pointer and go with it, so a
    // long list holds no buttons for rows nobody points at, shown or hidden.
    const auto made = [&] {
        int n = 0;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            // Unlike visibleCount() this leaves out isVisible(), so buttons that exist but are
            // hidden are counted too. The two counts of 3 under the pointer then show that the
            // buttons are both made and visible.
            if (i->objectName() == "historyRowAction") ++n;
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, view_->root());
        return n;
    };
    EXPECT_EQ(made(), 0);
    const QQuickItem* firstName = items("historyName").value(0);
    ASSERT_NE(firstName, nullptr);
    // The mouse event needs window coordinates, hence mapToScene(). The point is 4 px into the
    // name and at half its height, which is inside the first row whatever the length of the name.
    QTest::mouseMove(&view_->window(), firstName->mapToScene(QPointF(4, firstName->height() / 2)).toPoint());
    settle(50);
    EXPECT_EQ(made(), 3);
    EXPECT_EQ(items("historyRowAction").size(), 3);
    save("history-row-hover");
    QTest::mouseMove(&view_->window(), QPoint(2, 2));
    settle(50);
    EXPECT_EQ(made(), 0);

    // At the window's first width the longest outcomes and a name with its own brackets read
    // whole, not "unavail…", "no resp…" or "Bob (Sal…".
    addCall("0726000000", "Bob (Sales)", [](CallHistoryEntry& e) {
        // The row shows a short form of the failure reason: "480 Temporarily Unavailable" becomes
        // "unavailable", and the "no response — INVITE timed out" of the next call becomes "no
        // response". These are the strings the loop below looks for.
        e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing, e.failureReason = "480 Temporarily Unavailable";
    });
    addCall("0727000000", "Ann [Support]", [](CallHistoryEntry& e) {
        e.duration = 0, e.wasAnswered = false, e.direction = CallDirection::outgoing,
        e.failureReason = "no response — INVITE timed out";
    });
    view_->resize({440, 600});
    settle(30);
    save("history-rows-first-width");
    // Counts the cells actually checked. Without it a changed wording would match nothing and the
    // loop would pass without testing; the expected 4 are two outcomes and two names.
    int whole = 0;
    for (const char* name : {"historyDuration", "historyName"})
        for (QQuickItem* i : items(QString::fromLatin1(name))) {
            const QString text = i->property("text").toString();
            // Other rows are skipped since very long names may be cut at this width.
            if (text != "unavailable" && text != "no response" && text != "Bob (Sales)" && text != "Ann [Support]") continue;
            ++whole;
            EXPECT_FALSE(i->property("truncated").toBool()) << text.toStdString() << " is cut to " << i->width() << " pt";
        }
    EXPECT_EQ(whole, 4);

    // A call to a SIP address without a name keeps the address as its name: where the Name or
    // Number column cuts it, the pointer on it reads it whole.
    addCall("bob@127.0.0.1", "bob@127.0.0.1", [](CallHistoryEntry& e) { e.duration = 42, e.direction = CallDirection::outgoing; });
    settle(30);
    for (const char* column : {"historyName", "historyNumber"}) {
        QQuickItem* cell = nullptr;
        for (QQuickItem* i : items(QString::fromLatin1(column)))
            if (i->property("text").toString() == "bob@127.0.0.1") cell = i;
        ASSERT_NE(cell, nullptr) << column;
        // The tooltip is found among the cell's own QObject children by the column's name plus
        // "ToolTip", so each column's cell needs a tooltip named that way.
        QObject* tip = cell->findChild<QObject*>(QString::fromLatin1(column) + "ToolTip");
        ASSERT_NE(tip, nullptr) << column << " has no tooltip";
        QTest::mouseMove(&view_->window(), cell->mapToScene(QPointF(cell->width() / 2, cell->height() / 2)).toPoint());
        const bool cut = cell->property("truncated").toBool();
        // Whether the address fits depends on the font and the column width, so the expectation
        // follows the cell: a cut cell must open its tooltip, a whole one must have it closed. The
        // wait leaves time for a delayed tooltip.
        EXPECT_TRUE(within(3000, [&] { return tip->property("opened").toBool() == cut; })) << column << " cut: " << cut;
        EXPECT_EQ(tip->property("text").toString(), "bob@127.0.0.1") << column;
        if (cut) save(QStringLiteral("history-sip-address-tip-") + QString::fromLatin1(column));
        // The pointer leaves the cell so that this tooltip is closed before the next column is
        // tried.
        QTest::mouseMove(&view_->window(), QPoint(2, 2));
        EXPECT_TRUE(within(3000, [&] { return !tip->property("opened").toBool(); })) << column;
    }

    view_->resize({380, 600});
    settle(30);
    save("history-rows-narrow");
    // At a narrower width every column title still reads whole.
    for (const char* id : {"name", "number", "duration", "when"}) {
        QQuickItem* title = item(QStringLiteral("columnTitle-") + id);
        ASSERT_NE(title, nullptr) << id;
        EXPECT_FALSE(title->property("truncated").toBool()) << id << " is cut to " << title->width() << " pt";
    }
    // Each row's outcome or talk time stays inside its column, short of the When column.
    const auto durations = items("historyDuration");
    const auto whens = items("historyWhen");
    // The loop pairs both lists by index, taking entry i of each as the same row, which needs
    // equal lengths.
    ASSERT_EQ(durations.size(), whens.size());
    for (qsizetype i = 0; i < durations.size(); ++i) {
        const QQuickItem* d = durations[i];
        const double right = d->mapToScene(QPointF(d->width(), 0)).x();
        // Counts the drawn width back from the right edge, as for right-aligned text. For example,
        // a cell from x 200 to 250 holding text 60 wide has drawnLeft at 190, and 190.5 is less
        // than 200, so the check fails although the item itself is inside its column. The 0.5
        // allows for fractional positions.
        const double drawnLeft = d->mapToScene(QPointF(d->width() - d->property("contentWidth").toDouble(), 0)).x();
        const double when = whens[i]->mapToScene(QPointF(0, 0)).x();
        EXPECT_LE(right, when + 0.5) << d->property("text").toString().toStdString();
        EXPECT_GE(drawnLeft + 0.5, d->mapToScene(QPointF(0, 0)).x()) << d->property("text").toString().toStdString() << " spills out of its column";
    }

    // The dialled text also filters the history. It matches no call here, and the empty text must
    // differ from the "No call history" of a history without entries.
    model_->setDialNumber("zzz");
    settle(30);
    EXPECT_EQ(texts("emptyText"), QStringList{"No results"});
}

TEST_F(ListViewsTest, HistoryPagesWithALoadMoreButton) {
    // One call more than the 50 rows of the first page, so that exactly one is left to load. The
    // number is padded to two digits: i = 7 gives "307", i = 50 gives "350".
    for (int i = 0; i < 51; ++i)
        addCall(QStringLiteral("3%1").arg(i, 2, 10, QChar('0')), QStringLiteral("Caller %1").arg(i),
                [](CallHistoryEntry& e) { e.duration = 30; });
    open();
    auto* list = item("historyRows");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 50);
    // The button is at the end of the rows, so the list is scrolled there before it is looked for.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    settle(30);
    ASSERT_TRUE(shown("historyLoadMore"));
    save("history-load-more");
    model_->historyList()->loadMore();
    settle(30);
    EXPECT_EQ(list->property("count").toInt(), 51);
}

// Builds a small PNG in memory for the vCard's PHOTO line, so the test needs no picture file on
// disk.
QByteArray pngPicture() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor("#5b8def"));
    QPainter p(&image);
    p.setBrush(QColor("#ffd166"));
    p.setPen(Qt::NoPen);
    p.drawEllipse(16, 10, 32, 32);
    p.drawRect(8, 46, 48, 18);
    // Painting has to be finished before the image is encoded; the painter would otherwise still
    // be active on it during save().
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

TEST_F(ListViewsTest, ContactsFromAVCardFolderWithAThumbnailAndTheEditOverlay) {
    open();
    model_->setSelectedTab(MainViewModel::MainTab::contacts);
    settle(30);
    ASSERT_TRUE(within(2000, [&] { return shown("contactsEmptyState"); }));
    ASSERT_EQ(texts("emptyText").size(), 1);
    // The sentence goes on with a folder path that depends on the test's temporary home, so only
    // the part up to the first slash is compared.
    EXPECT_TRUE(texts("emptyText").first().startsWith("No contacts yet. Add one with +, or put vCard files in /"))
        << texts("emptyText").join(u'|').toStdString();
    EXPECT_TRUE(shown("openContactsSettings"));
    save("contacts-no-access");

    const QString folder = home_.path() + "/data/contacts";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile vcf(folder + "/people.vcf");
    ASSERT_TRUE(vcf.open(QIODevice::WriteOnly));
    // Three cards, each for one case: a base64 picture for the thumbnail, a very long name and
    // number, and an empty FN where ORG is the only name given.
    vcf.write("BEGIN:VCARD\nVERSION:3.0\nN:Duza;Anna;;;\nFN:Anna Duza\nTEL;TYPE=cell:+44 20 7946 0018\n"
              "PHOTO;ENCODING=b;TYPE=PNG:" + pngPicture().toBase64() + "\nEND:VCARD\n"
              "BEGIN:VCARD\nVERSION:3.0\nFN:Bartholomew Maximilian Vuzi-Duzakowski the Third\nN:Vuzi-Duzakowski the Third;Bartholomew Maximilian;;;\n"
              "TEL:+1 555 0100 2233 4455 6677\nEND:VCARD\n"
              "BEGIN:VCARD\nVERSION:3.0\nFN:\nORG:Reception\nTEL:100\nEND:VCARD\n");
    vcf.close();
    LocalContact room;
    room.id = "A1";
    room.name = "Room 101";
    room.phoneNumbers = {"101"};
    model_->contactsManager()->addLocalContact(room);
    LocalContact nameOnly;
    nameOnly.id = "A2";
    nameOnly.name = "Carol (no number)";
    model_->contactsManager()->addLocalContact(nameOnly);
    ASSERT_TRUE(within(2000, [&] { return shown("contactRows"); }));
    settle(50);
    auto* rows = item("contactRows");
    // Three vCard contacts and two local ones share one list, so the row indexes used below count
    // across both sources.
    EXPECT_EQ(rows->property("count").toInt(), 5);
    EXPECT_TRUE(shown("contactThumbnail"));
    save("contacts-rows");
    // The add button's glyph sits in the middle of its round fill, not against its leading edge.
    QQuickItem* add = item("addContactButton");
    ASSERT_NE(add, nullptr);
    auto* content = add->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content && !content->childItems().isEmpty());
    QQuickItem* glyph = content->childItems().first();
    // The glyph's centre is mapped into the button's own coordinates, so it can be compared with
    // half the button's width and height, wherever the button sits in the window.
    const QPointF middle = glyph->mapToItem(add, QPointF(glyph->width() / 2, glyph->height() / 2));
    EXPECT_NEAR(middle.x(), add->width() / 2, 1);
    EXPECT_NEAR(middle.y(), add->height() / 2, 1);

    // A double click on a contact calls its number.
    model_->contactsList()->call(0);
    // last() on an empty list is undefined, so the test stops here if no call was requested.
    ASSERT_FALSE(sip_.makeCallRequests.isEmpty());
    EXPECT_EQ(sip_.makeCallRequests.last().to, "+44 20 7946 0018");

    QMetaObject::invokeMethod(model_->contactsList(), "newContact");
    settle(30);
    ASSERT_TRUE(shown("contactEditOverlay"));
    EXPECT_FALSE(item("contactSave")->isEnabled());
    model_->contactsList()->setEditName("Dana Vuzi");
    model_->contactsList()->setEditPhone("+44 20 7946 0999");
    settle(20);
    EXPECT_TRUE(item("contactSave")->isEnabled());
    // Makes the manager's writes fail, so save() has to report the error while the overlay still
    // holds what was typed.
    model_->contactsManager()->setFailWrites(true);
    model_->contactsList()->save();
    settle(30);
    EXPECT_TRUE(shown("contactEditError"));
    save("contacts-edit-failed");

    // A delete goes at once and the bar under the rows offers it back.
    model_->contactsManager()->setFailWrites(false);
    // Writes work again and the edit is dropped before the deletion, which would otherwise run
    // against the forced failure.
    model_->contactsList()->cancelEdit();
    EXPECT_FALSE(shown("contactsUndoBar"));
    settle(30);
    // Taken before the deletion as the reference for both waits: 5 rows, then 4 after remove(),
    // then 5 again after the undo.
    const int listed = rows->property("count").toInt();
    model_->contactsList()->remove(2);  // Carol, a contact of the local book
    ASSERT_TRUE(within(2000, [&] { return rows->property("count").toInt() == listed - 1 && shown("contactsUndoBar"); }));
    settle(30);
    EXPECT_EQ(model_->contactsList()->undoText(), "Deleted Carol (no number)");
    EXPECT_TRUE(shown("contactsUndo"));
    save("contacts-deleted-undo");
    QQuickItem* undo = item("contactsUndo");
    const QPoint press = undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2)).toPoint();
    // A real click through the window, so the button's own wiring is tested along with the model's
    // undo.
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, press);
    ASSERT_TRUE(within(2000, [&] { return rows->property("count").toInt() == listed; }));
    EXPECT_FALSE(shown("contactsUndoBar"));
}

TEST_F(ListViewsTest, TheBLFGridShowsEachLampState) {
    QList<BLFEntry> entries;
    const struct {
        const char* ext;
        const char* name;
        // An empty optional means that no status is set for the key at all, which is a different
        // input from a status of unknown.
        std::optional<BLFStatus> state;
    } keys[] = {{"201", "Anna", BLFStatus::available},
                {"202", "Reception desk with a very long name", BLFStatus::busy},
                {"203", "Vizu", BLFStatus::ringing},
                {"204", "204", BLFStatus::offline},
                {"205", "", std::nullopt}};
    for (const auto& k : keys) {
        BLFEntry e;
        e.extension_ = k.ext;
        e.displayName = k.name;
        entries.push_back(e);
        // The states are set before the window opens, so the grid must pick up what is already
        // known and not only later changes.
        if (k.state) sip_.setBlfStatus(k.ext, *k.state);
    }
    settings_->setBlfEntries(entries);
    open({600, 640});
    settle(30);
    for (const auto& k : keys) EXPECT_TRUE(shown(QStringLiteral("blfKey_") + k.ext)) << k.ext;
    save("blf-grid-states");
    const QVariantList keysShown = model_->blfGrid()->keys();
    QStringList states;
    for (const QVariant& k : keysShown) states.push_back(k.toMap().value("status").toString());
    // The states come in the order of the entries; the fifth key, for which nothing was reported,
    // reads "unknown".
    EXPECT_EQ(states, (QStringList{"available", "busy", "ringing", "offline", "unknown"}));
}

// A key the server refused to watch (403) stays unknown, and "Show only extensions that are
// online" hides it like every key without a reported state; when the filter leaves nothing to
// show the pane says so instead of standing blank. A key that becomes available shows under the
// filter. With the filter off a refused key looks and reads like a key never reported.
TEST_F(ListViewsTest, RefusedKeysAreHiddenByTheOnlineFilterAndShowAsUnknownWithoutIt) {
    QList<BLFEntry> entries;
    for (const auto& [ext, name] : {std::pair{"201", "Bob"}, std::pair{"298", "Nobody at the reception desk of the north wing"},
                                    std::pair{"205", ""}}) {
        BLFEntry e;
        e.extension_ = QString::fromLatin1(ext);
        e.displayName = QString::fromLatin1(name);
        entries.push_back(e);
    }
    settings_->setBlfEntries(entries);
    // A local copy is changed and stored as a whole. It is kept so that the filter alone can be
    // switched off further down with the other settings unchanged.
    UISettings ui = settings_->uiSettings();
    ui.hideOfflineBLF = true;
    settings_->setUiSettings(ui);
    // What a 403 leaves: both lamps unknown; 205 was never reported.
    sip_.setBlfStatus(QStringLiteral("201"), BLFStatus::unknown);
    sip_.setBlfStatus(QStringLiteral("298"), BLFStatus::unknown);
    open({380, 600});
    // The lamps share one objectName, so the right one is found by its ancestor key. Only visible
    // lamps are searched, and the result is null when the key or its lamp is not there; callers
    // assert it before reading properties.
    const auto lampOf = [&](const char* ext) -> QQuickItem* {
        QQuickItem* key = item(QStringLiteral("blfKey_") + ext);
        if (!key) return nullptr;
        for (QQuickItem* lamp : items(QStringLiteral("lamp")))
            if (key->isAncestorOf(lamp)) return lamp;
        return nullptr;
    };
    const auto noteShown = [&] {
        QQuickItem* hint = item(QStringLiteral("blfAllHiddenHint"));
        return shown("blfAllHidden") && hint &&
               hint->property("text").toString() == QStringLiteral("Only online extensions are shown (Settings → BLF)");
    };
    for (const char* ext : {"201", "298", "205"}) EXPECT_FALSE(shown(QStringLiteral("blfKey_") + ext)) << ext;
    // The filter works on the model's list itself, so filtered keys are absent from keys() and not
    // merely invisible in the grid.
    EXPECT_TRUE(model_->blfGrid()->keys().isEmpty());
    EXPECT_TRUE(noteShown());
    EXPECT_FALSE(shown("blfEmptyState")) << "keys exist: the pane must not say none are monitored";
    save("blf-all-hidden-by-filter");

    // 201 taken on a later try and available: shown under the filter with a green lamp; the
    // note goes. Offline again: hidden, and the note is back.
    sip_.setBlfStatus(QStringLiteral("201"), BLFStatus::available);
    settle(30);
    EXPECT_TRUE(shown("blfKey_201"));
    EXPECT_FALSE(shown("blfKey_298"));
    EXPECT_FALSE(shown("blfAllHidden"));
    ASSERT_TRUE(lampOf("201"));
    EXPECT_EQ(lampOf("201")->property("color").value<QColor>(), QColor("#34c759"));
    sip_.setBlfStatus(QStringLiteral("201"), BLFStatus::offline);
    settle(30);
    EXPECT_FALSE(shown("blfKey_201"));
    EXPECT_TRUE(noteShown());

    // The filter off: every key; the refused 298 has the grey lamp at half opacity and the
    // tooltip of 205, which was never reported.
    sip_.setBlfStatus(QStringLiteral("201"), BLFStatus::unknown);
    ui.hideOfflineBLF = false;
    settings_->setUiSettings(ui);
    settle(30);
    for (const char* ext : {"201", "298", "205"}) EXPECT_TRUE(shown(QStringLiteral("blfKey_") + ext)) << ext;
    EXPECT_FALSE(shown("blfAllHidden"));
    for (const char* ext : {"298", "205"}) {
        SCOPED_TRACE(ext);
        QQuickItem* lamp = lampOf(ext);
        ASSERT_TRUE(lamp);
        const QColor colour = lamp->property("color").value<QColor>();
        // name() gives the colour as #rrggbb without alpha, so the half opacity needs the separate
        // check after it. The tolerance covers rounding, as in 128/255 = 0.502.
        EXPECT_EQ(colour.name(), QStringLiteral("#8e8e93"));
        EXPECT_NEAR(colour.alphaF(), 0.5, 0.01);
    }
    // A Rectangle's border is a grouped object, so its width and colour are read from that object.
    // It dereferences the lamp without a check and relies on the loop above having asserted both.
    const auto borderOf = [&](const char* ext) {
        QObject* border = lampOf(ext)->property("border").value<QObject*>();
        return std::pair{border->property("width").toReal(), border->property("color").value<QColor>()};
    };
    EXPECT_EQ(borderOf("298"), borderOf("205")) << "a refused key's lamp is drawn apart from an unreported one";
    const QVariantList keys = model_->blfGrid()->keys();
    ASSERT_EQ(keys.size(), 3);
    const QString unreported = QStringLiteral("\nThe server has not said this extension's state yet.");
    EXPECT_EQ(keys[1].toMap().value("tooltip").toString(),
              QStringLiteral("Nobody at the reception desk of the north wing (298) - unknown") + unreported);
    // With an empty display name the extension takes the name's place, hence "205 (205)".
    EXPECT_EQ(keys[2].toMap().value("tooltip").toString(), QStringLiteral("205 (205) - unknown") + unreported);
    // The long name stays within its key.
    EXPECT_LE(item(QStringLiteral("blfKey_298"))->width(), 110.5);
    save("blf-refused-without-filter");
}

// Names and extensions in blf.json are anyone's text: a direction override, embedding or isolate
// cannot turn a key's label around, markup shows as the characters it is, and a name of
// hundreds of characters is cut where the file is read.
TEST_F(ListViewsTest, HostileNamesInTheKeyFileShowAsPlainTextOnTheKeys) {
    const struct {
        QString extension, name;  // as in the file
        QString shownExtension, shownName;
    } keys[] = {
        {"201", u"Sales \u202EDESK"_s, "201", "Sales DESK"},
        {"202", u"\u202AAnna\u202C \u202BB\u202C"_s, "202", "Anna B"},
        {"203", u"\u2067Bob\u2069 \u2066C\u2069 \u2068D\u2069"_s, "203", "Bob C D"},
        {"204", "<b>Carol</b> <img src=\"x\">", "204", "<b>Carol</b> <img src=\"x\">"},
        {"205", QString(300, u'W'), "205", QString(64, u'W')},
        {u"2\u202E06"_s, u"\u200BDave\u200E"_s, "206", "Dave"},
    };
    QJsonArray file;
    // The JSON names must be the ones the settings read, including the trailing underscore of
    // extension_.
    for (const auto& k : keys)
        file.push_back(QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                   {"extension_", k.extension},
                                   {"displayName", k.name}});
    QFile out(settings_->blfURL());
    // Opening a file for writing does not create its folder, so the folder is made first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(out).absolutePath()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(file).toJson());
    out.close();
    // The entries go through the file and not through setBlfEntries(), because reading is where
    // the names are cleaned and cut. The file is closed beforehand so that all of it has been
    // written.
    settings_->loadBLFEntries();
    // Cleaning removes characters and never a whole key: all six entries must still be there.
    ASSERT_EQ(settings_->blfEntries().size(), std::size(keys));
    open({600, 640});
    settle(30);
    QStringList wantExtensions, wantNames;
    for (const auto& k : keys) {
        EXPECT_TRUE(shown(QStringLiteral("blfKey_") + k.shownExtension)) << k.shownExtension.toStdString();
        wantExtensions << k.shownExtension;
        wantNames << k.shownName;
    }
    // Compares the strings character by character, so an invisible control character left in a
    // label fails here even where the picture would look right.
    EXPECT_EQ(texts("blfKeyExtension"), wantExtensions);
    EXPECT_EQ(texts("blfKeyName"), wantNames);
    save("blf-grid-hostile-names");
}

// A busy key's menu (call, pickup, listen, whisper, barge in) opened by a right click on a key
// at the bottom of the window lies whole inside it, its last item included, and Escape closes it.
TEST_F(ListViewsTest, ABusyKeysMenuOpensWholeInsideTheWindowNearItsBottomEdge) {
    BLFEntry entry;
    entry.extension_ = QStringLiteral("201");
    entry.displayName = QStringLiteral("Bob");
    sip_.setBlfStatus(QStringLiteral("201"), BLFStatus::busy);
    settings_->setBlfEntries({entry});
    open({380, 600});
    settle(30);
    QQuickItem* key = item(QStringLiteral("blfKey_201"));
    ASSERT_TRUE(key && shown(QStringLiteral("blfKey_201")));
    QQuickWindow& window = view_->window();
    // Two pixels above the key's lower edge, so a menu that simply dropped down from the pointer
    // would have little room below it.
    const QPointF at = key->mapToScene(QPointF(key->width() / 2, key->height() - 2));
    QTest::mouseClick(&window, Qt::RightButton, Qt::NoModifier, at.toPoint());
    settle(200);
    // Looked up as a plain QObject because a Qt Quick Controls popup is not itself an Item, so
    // item() would not find it.
    QObject* menu = view_->findObject(QStringLiteral("blfMenu"));
    ASSERT_TRUE(menu && menu->property("opened").toBool()) << "a right click on the key opened no menu";
    save("blf-key-menu-near-bottom");
    for (const char* text : {"Call 201", "Pickup Call", "Listen", "Whisper", "Barge in"}) {
        QQuickItem* entryItem = item(QStringLiteral("menuItem_") + QString::fromLatin1(text));
        ASSERT_TRUE(entryItem) << text << " is not in the menu";
        // Item positions are relative to the menu, so each rectangle is mapped to the scene before
        // it is compared with the window. contains() asks for the whole rectangle, so an item cut
        // by the edge fails; one that just touches the edge passes.
        const QRectF rect = entryItem->mapRectToScene(QRectF(0, 0, entryItem->width(), entryItem->height()));
        EXPECT_TRUE(QRectF(0, 0, window.width(), window.height()).contains(rect))
            << text << " lies at " << rect.y() << ".." << rect.bottom() << " in a window " << window.height() << " high";
    }
    QTest::keyClick(&window, Qt::Key_Escape);
    settle(200);
    EXPECT_FALSE(menu->property("opened").toBool()) << "Escape left the menu open";
}

}  // namespace listviewstest
