// The Messages tab over the real messaging client and the stand-in gateway: the two filters
// and the search pause, paging, the thread's merge and its reply choices, the bubbles'
// delivery texts, a reply that reaches the gateway and turns delivered; and pictures of the
// tab and a thread in build/screenshots/main-window/.
#include "main-window/accountpill.hpp"
#include "main-window/columns.hpp"
#include "main-window/composemodel.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/mainviewmodel.hpp"
#include "main-window/messageslist.hpp"
#include "messaging/tests/standin.hpp"
#include "support.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>
#include <QTimeZone>

namespace messagestest {

using mwtest::within;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

const QString kArea = QStringLiteral("main-window");

// The gateway's clock: seconds since 1970 of Bucharest's wall clock.
qint64 gatewayTime(const QDateTime& when) {
    static const QTimeZone bucharest("Europe/Bucharest");
    const QDateTime utc = when.toUTC();
    return utc.toSecsSinceEpoch() + bucharest.offsetFromUtc(utc);
}

QByteArray envelope(const QJsonArray& data) {
    return QJsonDocument(QJsonObject{{"status", 200}, {"message", "ok"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

QJsonObject sentSms(int id, const QString& to, const QString& text, const QString& status, const QDateTime& when,
                    const QString& code = {}) {
    QJsonObject o{{"id", id}, {"recipient", to}, {"message", text}, {"status", status}, {"created", gatewayTime(when)}};
    if (!code.isEmpty()) o.insert("status_code", code);
    return o;
}
QJsonObject receivedSms(int id, const QString& from, const QString& text, const QDateTime& when) {
    return {{"id", id}, {"sender", from}, {"message", text}, {"created", gatewayTime(when)}};
}
QJsonObject receivedWa(int id, const QString& from, const QString& text, const QDateTime& when) {
    return {{"id", id}, {"recipient", from}, {"message", text}, {"created", gatewayTime(when)}};
}

class MessagesTest : public mwtest::MainWindowTest {
protected:
    void SetUp() override {
        mwtest::MainWindowTest::SetUp();
        gateway.set("/get/devices", 200, envelope({QJsonObject{{"unique", "dev1"}, {"name", "Pixel"}}}));
        gateway.set("/get/wa.accounts", 200, envelope({QJsonObject{{"unique", "wa1"}, {"name", "Office"}}}));
        gateway.set("/get/subscription", 200, R"({"status":200,"data":{"name":"Pro","usage":{"sms":5}}})");
        for (const char* p : {"/get/sms.sent", "/get/sms.received", "/get/wa.sent", "/get/wa.received"})
            gateway.set(p, 200, envelope({}));
    }
    void TearDown() override {
        view_.reset();
        pill_.reset();
        main_.reset();
        list_.reset();
        MesvaniManager::setShared(nullptr);
        manager_.reset();
        mwtest::MainWindowTest::TearDown();
    }

    // The client, configured; its first round (devices, accounts, lists, plan) has ended.
    void start(const QString& lastUsedChannel = "SMS") {
        MesvaniManager::Seams s;
        s.baseURL = gateway.base();
        s.repeat = [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
        s.defaultsFile = home_.filePath("mesvani.ini");
        s.contactsGeneration = [] { return 1; };
        s.lookupContact = [](const QString& number, std::function<void(std::optional<QString>)> done) {
            if (number.endsWith("111222")) return done(QStringLiteral("Ana Popescu"));
            if (number.endsWith("1234567"))
                return done(QString::fromUtf8("Maximilian Alexandru Constantinescu-Popovici de la Compania Internațională"));
            done(std::nullopt);
        };
        manager_ = std::make_unique<MesvaniManager>(s);
        MesvaniSettings m;
        m.enabled = true;
        m.apiSecret = SecretText::fromString(QStringLiteral("k3y"));
        m.defaultDeviceId = "dev1";
        m.defaultWhatsAppAccount = "wa1";
        m.lastUsedChannelRawValue = lastUsedChannel;
        m.lastUsedSim = 2;
        manager_->configure(m);
        ASSERT_TRUE(within(10000, [&] { return manager_->subscription().has_value() && manager_->conversationsRevision() > 0; }));
    }
    void poll() {
        bool done = false;
        manager_->fetchAllMessages([&] { done = true; });
        ASSERT_TRUE(within(10000, [&] { return done; }));
        settle(5);
    }
    // The tab's model with the search pause driven by hand.
    void makeList() {
        list_ = std::make_unique<MessagesListModel>(manager_.get(), settings_.get());
        list_->setSchedule([this](int ms, std::function<void()> work) {
            EXPECT_EQ(ms, 300);
            pending_.push_back(std::move(work));
        });
        list_->appear();
    }
    void runPending() {
        auto work = std::move(pending_);
        pending_.clear();
        for (auto& w : work) w();
    }
    int filterRuns() const {
        return int(std::count_if(log_.lines_.begin(), log_.lines_.end(),
                                 [](const QString& l) { return l.startsWith("[Perf] messagesFilter="); }));
    }
    QStringList phones() const {
        QStringList out;
        for (int i = 0; i < list_->rowCount(); ++i) out << list_->data(list_->index(i), MessagesListModel::PhoneRole).toString();
        return out;
    }
    int rowOf(const QString& phone) const { return int(phones().indexOf(phone)); }

    // The main window on the Messages tab.
    void openWindow(QSize size = {600, 640}) {
        MesvaniManager::setShared(manager_.get());
        main_ = std::make_unique<MainViewModel>(&sip_, settings_.get());
        pill_ = std::make_unique<AccountPillModel>(&sip_, settings_.get());
        view_ = std::make_unique<OffscreenView>(size);
        ASSERT_TRUE(view_->load("import Talvane.MainWindow\nMainView {}",
                                {{"viewModel", QVariant::fromValue(main_.get())},
                                 {"pillModel", QVariant::fromValue(pill_.get())}}))
            << view_->errors().toStdString();
        main_->setSelectedTab(MainViewModel::MainTab::messages);
        settle(50);
    }
    QQuickItem* item(const QString& name) { return view_->find<QQuickItem>(name); }
    bool shown(const QString& name) {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->width() > 0 && i->height() > 0;
    }
    QStringList texts(const QString& objectName) {
        QStringList out;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (i->objectName() == objectName && i->isVisible()) out.push_back(i->property("text").toString());
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        // From the window's content item, so popups (in its overlay) are searched too.
        visit(visit, view_->window().contentItem());
        return out;
    }
    int visibleCount(const QString& objectName) { return int(texts(objectName).size()); }
    void save(const QString& name) { EXPECT_FALSE(view_->save(kArea, name).isEmpty()) << name.toStdString(); }

    standin::Gateway gateway;
    std::unique_ptr<MesvaniManager> manager_;
    std::unique_ptr<MessagesListModel> list_;
    std::unique_ptr<MainViewModel> main_;
    std::unique_ptr<AccountPillModel> pill_;
    std::unique_ptr<OffscreenView> view_;
    QList<std::function<void()>> pending_;
    QDateTime now_ = QDateTime::currentDateTime();
};

// Three quick keystrokes make one run after the pause of the last one; a pause item that
// brings the text already applied makes none; the header field narrows by number and name
// (any case) and by the key literally; both filters apply together.
TEST_F(MessagesTest, TheSearchPauseRunsOnceAndBothFiltersApply) {
    gateway.set("/get/sms.received", 200,
                envelope({receivedSms(1, "0722111222", "Meeting at noon", now_.addSecs(-60)),
                          receivedSms(2, "0733000000", "invoice attached", now_.addSecs(-120)),
                          receivedSms(3, "0744000000", "see you", now_.addSecs(-180))}));
    start();
    makeList();
    ASSERT_EQ(list_->rowCount(), 3);
    const int before = filterRuns();

    for (const char* text : {"m", "me", "mee"}) list_->setSearchText(text);
    EXPECT_EQ(pending_.size(), 3);
    EXPECT_EQ(filterRuns(), before) << "nothing runs before the pause";
    runPending();
    EXPECT_EQ(filterRuns(), before + 1) << "the first two items find the field changed";
    EXPECT_EQ(phones(), QStringList{"722111222"});

    // "me", "m", "me" within the pause: one item carries the applied text again.
    list_->setSearchText("me");
    list_->setSearchText("mee");
    runPending();
    EXPECT_EQ(filterRuns(), before + 1) << "the same text again runs nothing";

    list_->setSearchText("");
    runPending();
    EXPECT_EQ(list_->rowCount(), 3);

    const struct {
        const char* dial;
        QStringList expected;
    } dial[] = {{"ANA", {"722111222"}},        // the contact name, any case
                {"0733", {"733000000"}},       // the shown number
                {"744000000", {"744000000"}},  // the key, literally
                {"nobody", {}}};
    for (const auto& d : dial) {
        list_->setSearchFilter(d.dial);
        EXPECT_EQ(phones(), d.expected) << d.dial;
    }
    // With nothing shown and an empty search field the tab still says there are no messages.
    EXPECT_EQ(list_->emptyState(), "noMessages");

    list_->setSearchFilter("07");
    list_->setSearchText("INVOICE");
    runPending();
    EXPECT_EQ(phones(), QStringList{"733000000"});
    list_->setSearchFilter("0744");
    EXPECT_TRUE(phones().isEmpty());
    EXPECT_EQ(list_->emptyState(), "noResults");
}

// 120 conversations: 50, 100, then all 120 rows; a later filter that keeps 30 shows them all
// and the page size stays where it got to.
TEST_F(MessagesTest, PagingGrowsByFiftyAndNeverShrinks) {
    QJsonArray many;
    for (int i = 0; i < 120; ++i)
        many.push_back(receivedSms(i + 1, QStringLiteral("07%1").arg(10000000 + i), i < 30 ? "promo" : "hello",
                                   now_.addSecs(-60 * i)));
    gateway.set("/get/sms.received", 200, envelope(many));
    start();
    makeList();
    ASSERT_EQ(list_->filteredCount(), 120);
    const struct {
        int rows;
        bool more;
        const char* label;
    } steps[] = {{50, true, "Load more (50 of 120)"}, {100, true, "Load more (100 of 120)"}, {120, false, ""}};
    for (const auto& s : steps) {
        EXPECT_EQ(list_->rowCount(), s.rows);
        EXPECT_EQ(list_->canLoadMore(), s.more);
        if (s.more) {
            EXPECT_EQ(list_->loadMoreText(), s.label);
        }
        list_->loadMore();
    }
    EXPECT_EQ(list_->pageSize(), 150);
    list_->setSearchText("promo");
    runPending();
    EXPECT_EQ(list_->rowCount(), 30);
    EXPECT_EQ(list_->pageSize(), 150);
    EXPECT_FALSE(list_->canLoadMore());
}

// The thread holds the conversation's messages and the tracked sends to the same number,
// however the number is written, oldest first; opening it marks it read; the channel comes
// from the conversation, the SIM always from the last used one.
TEST_F(MessagesTest, TheThreadMergesTrackedSendsAndChoosesTheReplyChannel) {
    gateway.set("/get/sms.received", 200,
                envelope({receivedSms(1, "0722111222", "first", now_.addSecs(-600)),
                          receivedSms(2, "0733000000", "sms only", now_.addSecs(-500))}));
    gateway.set("/get/wa.received", 200,
                envelope({receivedWa(1, "+40722111222", "second", now_.addSecs(-300)),
                          receivedWa(2, "+40744000000", "wa only", now_.addSecs(-200))}));
    gateway.set("/send/sms", 200, R"({"status":200,"data":{"messageId":5}})");
    gateway.hold("/send/sms", 1);
    start("SMS");
    makeList();
    MessageThreadModel* thread = list_->thread();

    const struct {
        const char* phone;
        const char* channel;
    } channels[] = {{"722111222", "WhatsApp"},  // both channels: the last message's
                    {"733000000", "SMS"},
                    {"744000000", "WhatsApp"}};  // only WhatsApp, whatever was used last
    for (const auto& c : channels) {
        list_->select(rowOf(c.phone));
        EXPECT_EQ(thread->selectedChannel(), c.channel) << c.phone;
        EXPECT_EQ(thread->selectedSim(), 2);
        EXPECT_EQ(thread->selectedDeviceId(), "dev1");
        EXPECT_EQ(thread->selectedWhatsAppAccount(), "wa1");
        thread->close();
    }

    ASSERT_TRUE(within(5000, [&] {
        const auto all = manager_->conversations();
        return std::any_of(all.begin(), all.end(), [](const SMSConversation& c) { return c.contactName.has_value(); });
    }));
    const int row = rowOf("722111222");
    list_->select(row);
    EXPECT_TRUE(list_->data(list_->index(row), MessagesListModel::SelectedRole).toBool());
    EXPECT_EQ(thread->title(), "Ana Popescu");
    EXPECT_EQ(thread->subtitle(), "+40722111222") << "the number as the newest message wrote it";
    ASSERT_EQ(thread->rowCount(), 2);

    // A tracked send to the number written another way joins the thread at its end and
    // scrolls to it; a reply of blanks is sent as typed.
    int scrolls = 0;
    QObject::connect(thread, &MessageThreadModel::scrollToEnd, [&] { ++scrolls; });
    thread->setSelectedChannel("SMS");
    thread->setReplyText("  ");
    ASSERT_TRUE(thread->canSend());
    thread->send();
    EXPECT_EQ(thread->replyText(), "");
    manager_->sendMessageTracked(MessageChannel::whatsapp, "+40 (722) 111-222", "other way", "", 1, "wa1");
    ASSERT_TRUE(within(5000, [&] { return thread->rowCount() == 4; }));
    EXPECT_GE(scrolls, 1);
    QStringList order;
    for (const SMSMessage& m : thread->messages()) order << m.message;
    EXPECT_EQ(order, (QStringList{"first", "second", "  ", "other way"}));
    EXPECT_EQ(thread->messages()[2].delivery, SMSDelivery::sending);

    // An unchanged rebuild neither logs nor scrolls.
    const auto threadLines = [&] {
        return std::count_if(log_.lines_.begin(), log_.lines_.end(),
                             [](const QString& l) { return l.startsWith("[Perf] messagesThread="); });
    };
    const auto linesBefore = threadLines();
    const int scrollsBefore = scrolls;
    manager_->markConversationAsRead("722111222");
    EXPECT_EQ(threadLines(), linesBefore);
    EXPECT_EQ(scrolls, scrollsBefore);
    gateway.release();
}

// What the messaging service sends is shown through the one helper for outside text: a
// direction control (embedding, override, isolate or their ends) is a visible mark that turns
// nothing around, in the row and in the bubble; line breaks of every kind are line breaks,
// other control characters go, and what scripts and emoji need (direction marks, joiners)
// stays. Markup is text. Names of devices and accounts from the service go the same way.
TEST_F(MessagesTest, DirectionControlsFromTheServiceAreShownAsMarksInTheRowAndTheBubble) {
    const struct {
        const char* phone;
        QString sent;
        QString shown;
    } rows[] = {
        {"0744000001", QString::fromUtf8("\u202ERTL override"), "[U+202E]RTL override"},
        {"0744000002", QString::fromUtf8("a\u2067b\u2069c\u202Bd\u202Ce\u202Df\u2068g\u202Ah"),
         "a[U+2067]b[U+2069]c[U+202B]d[U+202C]e[U+202D]f[U+2068]g[U+202A]h"},
        {"0744000003", QString::fromUtf8("one\r\ntwo\rthree\u2028four\u2029five\ttab\u0007\u001B!"),
         "one\ntwo\nthree\nfour\nfive\ttab!"},
        {"0744000004", QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD\u200F ok\u200E \U0001F468\u200D\U0001F469\u200D\U0001F467 \u200Bx"),
         QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD\u200F ok\u200E \U0001F468\u200D\U0001F469\u200D\U0001F467 x")},
        {"0744000005", "<b>not bold</b> &amp;", "<b>not bold</b> &amp;"},
    };
    QJsonArray received;
    int id = 1;
    for (const auto& r : rows) received.push_back(receivedSms(id, r.phone, r.sent, now_.addSecs(-60 * id))), ++id;
    gateway.set("/get/sms.received", 200, envelope(received));
    gateway.set("/get/devices", 200, envelope({QJsonObject{{"unique", "dev1"}, {"name", QString::fromUtf8("Pixel\u202E2")}}}));
    start();
    openWindow({600, 900});
    ASSERT_TRUE(within(5000, [&] { return texts("conversationLastText").size() == int(std::size(rows)); }));
    const QStringList lastTexts = texts("conversationLastText");
    MessagesListModel* list = main_->messagesList();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.phone);
        EXPECT_TRUE(lastTexts.contains(r.shown)) << lastTexts.join(" | ").toStdString();
        const QString key = MesvaniManager::normalizedPhoneKey(r.phone);
        for (int i = 0; i < list->rowCount(); ++i)
            if (list->data(list->index(i), MessagesListModel::PhoneRole) == key) list->select(i);
        ASSERT_TRUE(within(2000, [&] { return texts("bubbleText").contains(r.shown); })) << texts("bubbleText").join(" | ").toStdString();
        main_->messagesList()->thread()->close();
        settle(20);
    }
    EXPECT_EQ(main_->messagesList()->thread()->devices().value(0).toMap().value("text").toString(), "Pixel2");
    save("messages-direction-marks");
}

// A sent message's delivery state as icon, colour, label and tooltip, by channel.
TEST_F(MessagesTest, EveryDeliveryStateReadsAsItShould) {
    const QString checking =
        "Accepted for sending. Checking whether it reached the phone, which takes about 20 minutes.";
    const QString smsFailed =
        "Not delivered, or only partly delivered: a long message may have arrived cut off after its first part.";
    const struct {
        SMSDelivery delivery;
        MessageChannel channel;
        std::optional<QString> reason;
        DeliveryLook look;
    } rows[] = {
        {SMSDelivery::none, MessageChannel::sms, {}, {"check", "secondary", "", ""}},
        {SMSDelivery::sending, MessageChannel::sms, {}, {"clock", "orange", "Sending\u2026", "Sending\u2026"}},
        {SMSDelivery::sending, MessageChannel::whatsapp, {}, {"clock", "orange", "", "Sending\u2026"}},
        {SMSDelivery::queued, MessageChannel::sms, {}, {"clock", "orange", "Queued", "Waiting to be sent"}},
        {SMSDelivery::queued, MessageChannel::whatsapp, {}, {"clock", "orange", "", "Waiting to be sent"}},
        {SMSDelivery::checking, MessageChannel::sms, {}, {"check", "secondary", "Checking delivery", checking}},
        {SMSDelivery::unconfirmed, MessageChannel::sms, {}, {"check", "secondary", "Not confirmed", "Sent. The mobile network did not confirm delivery."}},
        {SMSDelivery::delivered, MessageChannel::sms, {}, {"check-circle", "green", "Delivered", "Delivered. The mobile network confirmed it reached the phone."}},
        {SMSDelivery::failed, MessageChannel::sms, QString(""), {"alert-circle", "red", "Not delivered", smsFailed}},
        {SMSDelivery::failed, MessageChannel::whatsapp, {}, {"alert-circle", "red", "Not delivered", "Rejected by WhatsApp."}},
        {SMSDelivery::failed, MessageChannel::sms, QString("Invalid phone number."), {"alert-circle", "red", "Not delivered", "Invalid phone number."}},
        {SMSDelivery::whatsAppSent, MessageChannel::whatsapp, {}, {"check", "secondary", "", "Sent. Accepted by WhatsApp."}},
    };
    for (const auto& r : rows) {
        SMSMessage m;
        m.delivery = r.delivery;
        m.channel = r.channel;
        m.statusReason = r.reason;
        const DeliveryLook look = MessageThreadModel::deliveryLook(m);
        EXPECT_EQ(look.icon, r.look.icon) << int(r.delivery);
        EXPECT_EQ(look.tone, r.look.tone) << int(r.delivery);
        EXPECT_EQ(look.label, r.look.label) << int(r.delivery);
        EXPECT_EQ(look.tooltip, r.look.tooltip) << int(r.delivery);
        if (r.delivery == SMSDelivery::failed) {
            EXPECT_EQ(MessageThreadModel::failureNote(m), r.look.tooltip);
        }
    }

    // Dates: today the time, yesterday's last minute and older days the day and month.
    const QDateTime now(QDate(2026, 3, 10), QTime(0, 30));
    EXPECT_EQ(MessageThreadModel::formatTime(QDateTime(QDate(2026, 3, 10), QTime(0, 1)), now), "00:01");
    EXPECT_EQ(MessageThreadModel::formatTime(QDateTime(QDate(2026, 3, 9), QTime(23, 59)), now), "09/03 23:59");
    EXPECT_EQ(MessagesListModel::formatConversationDate(QDateTime(QDate(2026, 3, 10), QTime(0, 1)), now), "00:01");
    EXPECT_EQ(MessagesListModel::formatConversationDate(QDateTime(QDate(2026, 3, 9), QTime(23, 59)), now), "Yesterday");
    EXPECT_EQ(MessagesListModel::formatConversationDate(QDateTime(QDate(2026, 3, 8), QTime(12, 0)), now), "08/03");
}

// A reply typed in the thread reaches the gateway; when the gateway lists it as delivered,
// the bubble says so.
TEST_F(MessagesTest, AReplyReachesTheGatewayAndTurnsDelivered) {
    gateway.set("/get/sms.received", 200, envelope({receivedSms(1, "0733000000", "call me", now_.addSecs(-600))}));
    gateway.set("/send/sms", 200, R"({"status":200,"data":{"messageId":41}})");
    start();
    openWindow();
    ASSERT_TRUE(shown("conversationRows"));
    QQuickItem* row = item("conversationRow");
    ASSERT_TRUE(row);
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, row->mapToScene(QPointF(40, 10)).toPoint());
    ASSERT_TRUE(within(2000, [&] { return shown("threadView"); }));
    QQuickItem* field = item("threadReply");
    field->forceActiveFocus();
    for (char c : std::string("on my way")) QTest::keyClick(&view_->window(), c);
    QTest::keyClick(&view_->window(), Qt::Key_Return);
    ASSERT_TRUE(within(5000, [&] { return !gateway.requestsTo("/api/send/sms").isEmpty(); }));
    const standin::Request post = gateway.requestsTo("/api/send/sms").first();
    const QByteArray type = post.headers.value("content-type");
    const auto fields = standin::parseMultipart(post.body, type.mid(type.indexOf("boundary=") + 9));
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->contains(std::pair<QByteArray, QByteArray>{"message", "on my way"}));
    EXPECT_TRUE(fields->contains(std::pair<QByteArray, QByteArray>{"sim", "2"}));
    ASSERT_TRUE(within(5000, [&] { return texts("bubbleText").contains("on my way"); }));

    gateway.set("/get/sms.sent", 200,
                envelope({sentSms(41, "+40733000000", "on my way", "sent", QDateTime::currentDateTime(), "SMS_DELIVERED")}));
    poll();
    ASSERT_TRUE(within(5000, [&] { return texts("bubbleDeliveryLabel").contains("Delivered"); }));
    EXPECT_EQ(texts("bubbleText").count("on my way"), 1);
    save("messages-thread-delivered");
}

// The tab as a user sees it: the notice before messaging is configured, the empty list, rows
// with a long name, an unread count, both channels and an undelivered message, the hover
// buttons, and a thread with a bubble in every delivery state. Gateway text stays text.
TEST_F(MessagesTest, PicturesOfTheTabAndAThread) {
    // Not configured.
    manager_ = std::make_unique<MesvaniManager>(MesvaniManager::Seams{});
    openWindow();
    EXPECT_TRUE(shown("messagingNotConfigured"));
    EXPECT_FALSE(shown("conversationRows"));
    save("messages-not-configured");
    bool settingsAsked = false;
    QObject::connect(main_.get(), &MainViewModel::settingsRequested, [&] { settingsAsked = true; });
    QQuickItem* open = item("messagingOpenSettings");
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, open->mapToScene(QPointF(10, 5)).toPoint());
    EXPECT_TRUE(settingsAsked);
    view_.reset();
    main_.reset();

    // Configured, nothing yet.
    start();
    openWindow();
    EXPECT_TRUE(shown("messagesEmptyState"));
    EXPECT_EQ(texts("emptyText"), QStringList{"No messages yet"});
    EXPECT_TRUE(shown("messagesComposeHint"));
    save("messages-empty");
    view_.reset();
    main_.reset();

    const QDateTime old = now_.addDays(-3);
    gateway.set("/get/sms.received", 200,
                envelope({receivedSms(1, "0722111222", "Can we move the meeting to Thursday afternoon? The room is booked.", now_.addSecs(-120)),
                          receivedSms(2, "0733000000", "<b>not bold</b> &amp; <a href='x'>no link</a>", now_.addDays(-1)),
                          receivedSms(3, "0766000000", "Thanks!", old)}));
    gateway.set("/get/wa.received", 200, envelope({receivedWa(1, "+40722111222", "On WhatsApp too", now_.addSecs(-3000))}));
    gateway.set("/get/sms.sent", 200,
                envelope({sentSms(1, "0755000000", "Your order ships today", "failed", now_.addSecs(-900)),
                          sentSms(2, "0722111222", "Sending now", "sending", now_.addSecs(-7000)),
                          sentSms(3, "0722111222", "Queued one", "queued", now_.addSecs(-6900)),
                          sentSms(4, "0722111222", "Accepted, checking", "sent", now_.addSecs(-600)),
                          sentSms(5, "0722111222", "Old and unconfirmed", "sent", now_.addSecs(-6800)),
                          sentSms(6, "0722111222", "Reached the phone", "sent", now_.addSecs(-6700), "SMS_DELIVERED"),
                          sentSms(7, "0722111222", "This one did not arrive", "failed", now_.addSecs(-6600))}));
    gateway.set("/get/wa.sent", 200,
                envelope({QJsonObject{{"id", 1}, {"recipient", "+40722111222"}, {"message", "WhatsApp accepted"}, {"status", "sent"}, {"created", gatewayTime(now_.addSecs(-6500))}},
                          QJsonObject{{"id", 2}, {"recipient", "+40722111222"}, {"message", "WhatsApp refused"}, {"status", "failed"}, {"created", gatewayTime(now_.addSecs(-6400))}}}));
    start();
    // Two new messages after the first look: unread.
    gateway.set("/get/sms.received", 200,
                envelope({receivedSms(1, "0722111222", "Can we move the meeting to Thursday afternoon? The room is booked.", now_.addSecs(-120)),
                          receivedSms(2, "0733000000", "<b>not bold</b> &amp; <a href='x'>no link</a>", now_.addDays(-1)),
                          receivedSms(3, "0766000000", "Thanks!", old),
                          receivedSms(4, "07990000001234567", "A very long sender name follows", now_.addSecs(-60)),
                          receivedSms(5, "07990000001234567", "and a second line", now_.addSecs(-30))}));
    poll();
    // A name for one number.
    manager_->refreshContactNamesIfNeeded();
    ASSERT_TRUE(within(5000, [&] {
        const auto all = manager_->conversations();
        return std::any_of(all.begin(), all.end(), [](const SMSConversation& c) { return c.contactName.has_value(); });
    }));
    manager_->setLastError("Network error: <i>timed out</i>");
    openWindow();
    ASSERT_TRUE(shown("conversationRows"));
    EXPECT_TRUE(within(2000, [&] { return texts("conversationName").size() == 5; }));
    EXPECT_EQ(visibleCount("unreadBadge"), 1);
    const QStringList names = texts("conversationName");
    EXPECT_TRUE(names.contains("Ana Popescu")) << names.join(" | ").toStdString();
    EXPECT_TRUE(texts("conversationLastText").contains("<b>not bold</b> &amp; <a href='x'>no link</a>"));
    EXPECT_EQ(visibleCount("failureMark"), 2);
    EXPECT_TRUE(shown("messagesErrorBanner"));
    EXPECT_EQ(texts("messagesErrorText"), QStringList{"Network error: <i>timed out</i>"});
    EXPECT_TRUE(texts("conversationDate").contains("Yesterday"));
    save("messages-conversations");

    // The reply buttons under the pointer, in place of the marks.
    QQuickItem* first = item("conversationRow");
    QTest::mouseMove(&view_->window(), first->mapToScene(QPointF(first->width() / 2, 10)).toPoint());
    settle(50);
    EXPECT_TRUE(shown("replySMS"));
    EXPECT_TRUE(shown("replyWhatsApp"));
    save("messages-row-hover");
    QString composeTo, composeChannel;
    QObject::connect(main_->messagesList(), &MessagesListModel::composeRequested, [&](const QString& to, const QString& c) {
        composeTo = to;
        composeChannel = c;
    });
    QQuickItem* wa = item("replyWhatsApp");
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, wa->mapToScene(QPointF(9, 9)).toPoint());
    EXPECT_EQ(composeChannel, "WhatsApp");
    EXPECT_FALSE(composeTo.isEmpty());

    // A narrow window keeps the columns in their place.
    view_->resize({380, 600});
    settle(50);
    save("messages-conversations-narrow");
    view_->resize({600, 640});
    settle(30);

    // The thread of the conversation with every kind of bubble.
    MessagesListModel* list = main_->messagesList();
    for (int i = 0; i < list->rowCount(); ++i)
        if (list->data(list->index(i), MessagesListModel::PhoneRole) == "722111222") list->select(i);
    ASSERT_TRUE(within(2000, [&] { return shown("threadView"); }));
    view_->resize({600, 900});
    settle(50);
    QTest::mouseMove(&view_->window(), QPoint(5, 890));
    settle(30);
    QStringList labels;
    MessageThreadModel* thread = main_->messagesList()->thread();
    for (int i = 0; i < thread->rowCount(); ++i)
        labels << thread->data(thread->index(i), MessageThreadModel::DeliveryLabelRole).toString();
    for (const char* label : {"Sending\u2026", "Queued", "Checking delivery", "Not confirmed", "Delivered", "Not delivered"})
        EXPECT_TRUE(labels.contains(QString::fromUtf8(label))) << label << labels.join(" | ").toStdString();
    EXPECT_TRUE(texts("bubbleFailureNote").contains("Rejected by WhatsApp."));
    EXPECT_EQ(texts("threadTitle"), QStringList{"Ana Popescu"});
    save("messages-thread");
}

// One compose window: a second request while it is shown brings it forward and replaces the
// number and channel but keeps the text; an empty number only brings it forward.
TEST_F(MessagesTest, ASecondComposeReusesTheWindowAndKeepsTheText) {
    start("SMS");
    ComposeMessageModel compose(manager_.get());
    int raised = 0;
    QObject::connect(&compose, &ComposeMessageModel::raiseRequested, [&] { ++raised; });
    compose.showCompose("", "");
    EXPECT_TRUE(log_.lines_.contains("[Compose] Opened compose window (to: empty, channel: auto)"));
    EXPECT_TRUE(compose.isShown());
    EXPECT_EQ(compose.selectedChannel(), "SMS");
    EXPECT_EQ(compose.selectedDeviceId(), "dev1");
    EXPECT_EQ(compose.selectedSim(), 2);
    compose.setMessageText("half written");
    EXPECT_FALSE(compose.canSend()) << "no number yet";

    const auto opened = log_.lines_.size();
    compose.showCompose("0722111222", "WhatsApp");
    EXPECT_EQ(compose.phone(), "0722111222");
    EXPECT_EQ(compose.selectedChannel(), "WhatsApp");
    EXPECT_EQ(compose.selectedWhatsAppAccount(), "wa1");
    EXPECT_EQ(compose.messageText(), "half written");
    EXPECT_EQ(compose.sendLabel(), "Send WhatsApp");
    EXPECT_TRUE(compose.canSend());
    compose.showCompose("", "SMS");
    EXPECT_EQ(compose.phone(), "0722111222");
    EXPECT_EQ(compose.selectedChannel(), "WhatsApp");
    EXPECT_EQ(raised, 3);
    EXPECT_EQ(log_.lines_.size(), opened) << "a reused window logs nothing";

    // A new window after the old one closed starts afresh.
    compose.dismiss();
    compose.showCompose("0733000000", "SMS");
    EXPECT_EQ(compose.messageText(), "");
    EXPECT_TRUE(log_.lines_.contains("[Compose] Opened compose window (to: 0733000000, channel: SMS)"));
}

// The compose window names the contact who has the number, from the launch's contacts: on
// opening, when a second request retargets it, and as the number is typed; a number nobody
// has shows no name.
TEST_F(MessagesTest, ComposeNamesTheContactWhoHasTheNumber) {
    start("SMS");
    ContactsManager contacts(home_.path() + "/app", home_.path() + "/vcards");
    ContactsManager::setShared(&contacts);
    struct Unshare {
        ~Unshare() { ContactsManager::setShared(nullptr); }
    } unshare;
    contacts.loadLocalContacts();
    for (const auto& [id, name, number] : {std::tuple{"c1", "Ann <b>Archer</b>", "+40 722 111 222"},
                                           std::tuple{"c2", "Bea Brook", "0733 000 000"}}) {
        LocalContact c;
        c.id = QString::fromLatin1(id);
        c.name = QString::fromLatin1(name);
        c.phoneNumbers = {QString::fromLatin1(number)};
        ASSERT_EQ(contacts.addLocalContact(c), std::nullopt);
    }
    ComposeMessageModel compose(manager_.get());
    const auto named = [&](const char* name) { return within(2000, [&] { return compose.contactName() == name; }); };

    compose.showCompose("0722111222", "SMS");
    EXPECT_TRUE(named("Ann <b>Archer</b>")) << "the same number written another way";
    compose.showCompose("0733000000", "WhatsApp");
    EXPECT_TRUE(named("Bea Brook")) << "a retargeted window names the new number's contact";
    compose.setPhone("0799999999");
    EXPECT_TRUE(named("")) << "a typed number nobody has shows no name";
    compose.setPhone("0722 111 222");
    EXPECT_TRUE(named("Ann <b>Archer</b>"));

    view_ = std::make_unique<OffscreenView>(QSize{420, 420});
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nComposeMessageView {}",
                            {{"composeModel", QVariant::fromValue(&compose)}}))
        << view_->errors().toStdString();
    settle(50);
    EXPECT_EQ(texts("composeContactName"), QStringList{"Ann <b>Archer</b>"});
    save("compose-contact");
    view_.reset();

    // Answers come back out of order: only the answer for the number shown now is taken.
    compose.dismiss();
    QList<std::pair<QString, std::function<void(std::optional<QString>)>>> asked;
    compose.setLookup([&](const QString& n, std::function<void(std::optional<QString>)> done) { asked.push_back({n, std::move(done)}); });
    compose.showCompose("111", "SMS");
    compose.setPhone("222");
    ASSERT_EQ(asked.size(), 2);
    asked[1].second(QStringLiteral("Second"));
    asked[0].second(QStringLiteral("First"));
    EXPECT_EQ(compose.contactName(), "Second") << "a late answer for an earlier number named the wrong one";
}

// The counter counts what the user sees as characters; SMS above 160 shows its parts.
TEST_F(MessagesTest, TheCounterCountsCharactersAndSMSParts) {
    ComposeMessageModel compose(nullptr);
    compose.showCompose("1", "SMS");
    const struct {
        QString text;
        int count;
        int parts;
    } rows[] = {
        {QString::fromUtf8("e\u0301"), 1, 0},                                     // a letter and its accent
        {QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1, 0},  // one family emoji
        {QString(160, 'a'), 160, 0},
        {QString(161, 'a'), 161, 2},
        {QString(319, 'a'), 319, 2},
        {QString(320, 'a'), 320, 3},
    };
    for (const auto& r : rows) {
        compose.setMessageText(r.text);
        EXPECT_EQ(compose.characterCount(), r.count) << r.text.size();
        EXPECT_EQ(compose.smsParts(), r.parts) << r.text.size();
    }
    compose.setSelectedChannel("WhatsApp");
    EXPECT_EQ(compose.smsParts(), 0) << "WhatsApp shows no parts";
}

// A refused send shows the reason and keeps everything; an accepted one says so, empties
// the text and closes the window two seconds later.
TEST_F(MessagesTest, ComposeSendsThroughTheGatewayAndClosesAfterTwoSeconds) {
    gateway.set("/send/sms", 200, R"({"status":402,"message":"Not enough <b>credits</b>"})");
    start();
    ComposeMessageModel compose(manager_.get());
    QList<std::pair<int, std::function<void()>>> later;
    compose.setSchedule([&](int ms, std::function<void()> w) { later.push_back({ms, std::move(w)}); });
    compose.showCompose("0722 111 222", "SMS");
    compose.setMessageText("hello");
    compose.send();
    ASSERT_TRUE(within(5000, [&] { return !compose.resultText().isEmpty(); }));
    EXPECT_FALSE(compose.resultSuccess());
    EXPECT_TRUE(compose.resultText().contains("Not enough <b>credits</b>")) << compose.resultText().toStdString();
    EXPECT_EQ(compose.messageText(), "hello");
    EXPECT_TRUE(later.isEmpty());

    gateway.set("/send/sms", 200, R"({"status":200,"data":{"messageId":77}})");
    compose.send();
    ASSERT_TRUE(within(5000, [&] { return compose.resultSuccess(); }));
    EXPECT_EQ(compose.resultText(), "SMS sent! (ID: 77)");
    EXPECT_EQ(compose.messageText(), "");
    ASSERT_EQ(gateway.requestsTo("/api/send/sms").size(), 2);
    ASSERT_EQ(later.size(), 1);
    EXPECT_EQ(later[0].first, 2000);
    EXPECT_TRUE(compose.isShown());
    later[0].second();
    EXPECT_FALSE(compose.isShown());
}

// The compose window as a user sees it, with a failure and with a long SMS.
TEST_F(MessagesTest, PictureOfTheComposeWindow) {
    start();
    ComposeMessageModel compose(manager_.get());
    compose.showCompose("0722111222", "SMS");
    compose.setMessageText(QString("Please call me back about the <b>invoice</b> &amp; the delivery date. ").repeated(3));
    view_ = std::make_unique<OffscreenView>(QSize{420, 420});
    ASSERT_TRUE(view_->load("import Talvane.MainWindow\nComposeMessageView {}",
                            {{"composeModel", QVariant::fromValue(&compose)}}))
        << view_->errors().toStdString();
    settle(50);
    EXPECT_EQ(texts("composeParts"), QStringList{"(2 SMS)"});
    EXPECT_TRUE(item("composeSend")->isEnabled());
    save("compose-sms");
    compose.send();
    ASSERT_TRUE(within(5000, [&] { return !compose.resultText().isEmpty(); }));
    settle(30);
    EXPECT_EQ(texts("composeResultText"), QStringList{compose.resultText()});
    compose.setSelectedChannel("WhatsApp");
    settle(30);
    save("compose-whatsapp-failed");
    view_.reset();
}

// The plan's usage lines: the cells' texts and colours and the bar, by limit and use.
TEST_F(MessagesTest, PlanUsageColoursFollowTheLimit) {
    const QString inf = QString::fromUtf8("\u221E");
    const struct {
        qint64 limit, used;
        PlanUsageRow row;
    } rows[] = {
        {-1, 50, {"", inf, "50", inf, "primary", "green", false, false, 0, ""}},
        {0, 50, {"", inf, "50", inf, "primary", "green", false, false, 0, ""}},
        {100, 50, {"", "100", "50", "50", "primary", "green", true, true, 0.5, "accent"}},
        {100, 80, {"", "100", "80", "20", "orange", "orange", true, true, 0.8, "orange"}},
        {100, 90, {"", "100", "90", "10", "orange", "orange", true, true, 0.9, "orange"}},
        {100, 95, {"", "100", "95", "5", "red", "orange", true, true, 0.95, "red"}},
        {100, 120, {"", "100", "120", "0", "red", "red", true, true, 1.0, "red"}},
        {-5, 3, {"", "-5", "3", "0", "primary", "red", true, false, 0, ""}},
    };
    for (const auto& r : rows) {
        PlanUsageRow expected = r.row;
        expected.name = "Whatsapp Messages";
        EXPECT_EQ(planUsageRow({"whatsapp_messages", r.used, r.limit}), expected) << r.limit << " " << r.used;
    }
}

// The plan button opens the popover at once and asks for the plan while none is known.
TEST_F(MessagesTest, ThePlanPopoverOpensAtOnceAndShowsTheUsage) {
    gateway.set("/get/subscription", 200,
                R"({"status":200,"data":{"name":"Business <i>Pro</i>","usage":{"sms_sent":{"used":95,"limit":100},"whatsapp_messages":{"used":40,"limit":100},"devices":{"used":2,"limit":-1}}}})");
    start();
    openWindow();
    QQuickItem* button = item("messagesPlan");
    QTest::mouseClick(&view_->window(), Qt::LeftButton, {}, button->mapToScene(QPointF(5, 5)).toPoint());
    settle(50);
    EXPECT_TRUE(main_->messagesList()->planShown());
    EXPECT_EQ(texts("planName"), QStringList{"Business <i>Pro</i>"});
    EXPECT_EQ(main_->messagesList()->planRows().size(), 3);
    save("messages-plan");
}

}  // namespace messagestest
