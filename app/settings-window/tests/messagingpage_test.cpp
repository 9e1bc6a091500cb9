// The Messaging page over the real messaging client and the stand-in gateway: nothing is
// stored before the page was shown, outside changes are taken over only when they change
// the secret or the switch, and a test uses the secret as typed without storing it.
#include "support.hpp"

#include "messaging/tests/standin.hpp"
#include "settings-window/messagingpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings/log.hpp"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

using swtest::StoreTest;
using swtest::within;

class MessagingPageTest : public StoreTest {
protected:
    void SetUp() override {
        // The base set-up comes first because home_ and store_ are used further down.
        StoreTest::SetUp();
        gateway.set("/get/devices", 200, R"({"status":200,"data":[{"unique":"dev1","name":"Pixel","online":true}]})");
        gateway.set("/get/wa.accounts", 200, R"({"status":200,"data":[{"unique":"wa1","name":"Office"}]})");
        gateway.set("/get/subscription", 200, R"({"status":200,"data":{"name":"Pro","usage":{}}})");
        MesvaniManager::Seams s;
        s.baseURL = gateway.base();
        // Takes the place of the repeating timer: the callback is dropped, so no periodic poll
        // adds requests to those the tests list and count. The returned function does nothing but
        // is not empty, since calling an empty std::function would throw.
        s.repeat = [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
        s.defaultsFile = home_.filePath("mesvani.ini");
        manager = std::make_unique<MesvaniManager>(s);
        page.setManager(manager.get());
        page.setSettings(store_.get());
        page.setWindow(&window);
        // The sink captures this fixture, and the one it replaces is kept so that TearDown can put
        // it back.
        previous_ = tvplog::setSink([this](const QString& l) { lines.push_back(l); });
    }
    void TearDown() override {
        // Has to happen before the fixture is destroyed. A later log line would otherwise be
        // appended to a "lines" that no longer exists.
        tvplog::setSink(std::move(previous_));
        StoreTest::TearDown();
    }
    // Sets only these three fields and leaves the rest, the polling interval among them, at their
    // defaults. The default device is the one phone that SetUp's gateway lists.
    static MesvaniSettings stored(const QString& secret, bool enabled, const QString& device = "dev1") {
        MesvaniSettings m;
        m.enabled = enabled;
        m.apiSecret = SecretText::fromString(secret);
        m.defaultDeviceId = device;
        return m;
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // page goes before the window and the client it was given pointers to, and the client goes
    // before the gateway it talks to.
    standin::Gateway gateway;
    std::unique_ptr<MesvaniManager> manager;
    SettingsWindowModel window;
    MessagingPageModel page;
    QStringList lines;
    tvplog::Sink previous_;
};

TEST_F(MessagingPageTest, NothingIsSavedBeforeTheLoadAndOutsideChangesAreTakenOverOnlyForTheSecretOrSwitch) {
    // The setters and the apply come before page.load() here, so neither the typed secret nor the
    // switch may reach the store.
    page.setEnabled(true);
    page.setApiSecret("typed");
    window.apply();
    // The condition is never true, so this only lets 50 ms pass, time in which a delayed save
    // would show up.
    within(50, [] { return false; });
    EXPECT_FALSE(store_->mesvaniSettings().enabled) << "not shown yet: nothing stored";
    EXPECT_TRUE(store_->mesvaniSettings().apiSecret.isEmpty());

    store_->setMesvaniSettings(stored("k1", false));
    page.load();
    EXPECT_TRUE(page.hasSecret());
    // The stored secret is handed over and the lists come in, devices first.
    ASSERT_TRUE(within(5000, [&] { return manager->subscription().has_value(); }));
    EXPECT_EQ(manager->apiSecret().toString(), "k1");
    EXPECT_EQ(page.devices().size(), 2) << "the empty choice and the device";
    // The client asks for the subscription last, so once it has arrived the requests for both
    // lists are already recorded. The recorded paths carry the "/api" prefix that gateway.set()
    // leaves out.
    QStringList order;
    for (const auto& r : gateway.requests) order << r.path;
    EXPECT_EQ(order, (QStringList{"/api/get/devices", "/api/get/wa.accounts", "/api/get/subscription"}));

    // Edits that are not applied make the page differ from the store, so that a takeover from
    // outside can be told from none.
    page.setDefaultDeviceId("dev2");
    page.setPollingInterval(120);
    // The rows build on each other. The first keeps secret k1 and the switch off, so the page
    // stays on dev2. The second turns the switch on, and the page takes devY along with it. The
    // third changes k1 to k2 and brings devZ. In another order the differences between neighbours
    // would not be the ones named.
    const struct {
        const char* what;
        MesvaniSettings outside;
        QString device;  // what the page shows after it
    } changes[] = {
        {"another device only", stored("k1", false, "devX"), "dev2"},
        {"the switch", stored("k1", true, "devY"), "devY"},
        {"the secret", stored("k2", true, "devZ"), "devZ"},
    };
    for (const auto& c : changes) {
        store_->setMesvaniSettings(c.outside);
        EXPECT_EQ(page.defaultDeviceId(), c.device) << c.what;
    }

    // The page shows devZ after the last row, so this is a real change for the apply to store. The
    // save may come a little later, hence the wait.
    page.setDefaultDeviceId("dev1");
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return store_->mesvaniSettings().defaultDeviceId == "dev1"; }));
    EXPECT_EQ(relaunch()->mesvaniSettings().defaultDeviceId, "dev1");
    EXPECT_TRUE(manager->isEnabled());
    // The interval of 120 typed above is gone: taking over the switch replaced all of the page's
    // values, and stored() leaves the interval at its default, so the line says 30s.
    EXPECT_TRUE(lines.contains(QString::fromUtf8("[Messaging] Settings saved — enabled=true, device=dev1, sim=1, wa=, poll=30s")))
        << lines.join("\n").toStdString();
}

// Testing a typed secret hands it to the client and stores nothing; the client keeps it
// after a Cancel. The secret appears in no log line and no shown text.
TEST_F(MessagingPageTest, TestingATypedSecretUsesItWithoutStoringIt) {
    // No secret is stored at this point, so whatever the client holds later can only come from the
    // typing below.
    page.load();
    EXPECT_FALSE(page.subscriptionShown());
    page.setApiSecret("Typed-S3cret");
    EXPECT_TRUE(page.subscriptionShown());
    page.testConnection();
    // The flag has to be up as soon as testConnection() returns. The wait below would otherwise
    // end at once, before any answer.
    EXPECT_TRUE(page.isTesting());
    ASSERT_TRUE(within(5000, [&] { return !page.isTesting(); }));
    EXPECT_TRUE(page.testSuccess());
    EXPECT_EQ(page.testResult(), "Connected! Plan: Pro");
    // A successful test makes the client fetch its lists as well. Waiting for the subscription,
    // the last of them, keeps those requests out of the count taken further down.
    ASSERT_TRUE(within(5000, [&] { return manager->subscription().has_value(); }));
    window.cancel();
    EXPECT_TRUE(store_->mesvaniSettings().apiSecret.isEmpty());
    EXPECT_EQ(manager->apiSecret().toString(), "Typed-S3cret");
    for (const QString& l : lines) EXPECT_FALSE(l.contains("Typed-S3cret")) << l.toStdString();

    // The HTTP code stays 200 and the refusal is only in the body's "status", so success has to be
    // judged from the JSON.
    gateway.set("/get/subscription", 200, R"({"status":401,"message":"Unauthorized"})");
    const qsizetype before = gateway.requests.size();
    page.testConnection();
    ASSERT_TRUE(within(5000, [&] { return !page.isTesting(); }));
    EXPECT_FALSE(page.testSuccess());
    EXPECT_EQ(page.testResult(), "Connection failed: Unauthorized");
    // Leaves time for a stray list request to arrive. The one extra request that is allowed is the
    // test's own.
    within(100, [] { return false; });
    EXPECT_EQ(gateway.requests.size(), before + 1) << "no list is fetched after a failed test";
}

// The page as a user sees it: with no secret, then loaded with a secret and its lists, a
// device chosen and a failed test whose text comes from the gateway.
TEST_F(MessagingPageTest, PicturesOfThePage) {
    // The page made from QML has a model of its own, not the fixture's "page", and that model gets
    // its client through the shared pointer.
    MesvaniManager::setShared(manager.get());
    // A destructor clears the pointer on each way out, a failed ASSERT included, before the
    // fixture destroys the client it points to.
    struct Unshare {
        ~Unshare() { MesvaniManager::setShared(nullptr); }
    } unshare;
    // A failed ASSERT returns from this lambda only, so a failure in the first picture does not
    // keep the second from being taken.
    const auto show = [&](const QString& name) {
        talvane::uitest::OffscreenView view({640, 720});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nMessagingPage {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"windowModel", QVariant::fromValue(&window)}}))
            << view.errors().toStdString();
        auto* vm = view.root()->property("model").value<MessagingPageModel*>();
        ASSERT_NE(vm, nullptr);
        if (vm->hasSecret()) {
            ASSERT_TRUE(within(5000, [&] { return manager->subscription().has_value(); }));
            // The refusal is set only after the plan has arrived. Set earlier, it would also
            // answer the page's own fetch, and the wait above would run out.
            gateway.set("/get/subscription", 200, R"({"status":401,"message":"Invalid <b>key</b>"})");
            vm->testConnection();
            ASSERT_TRUE(within(5000, [&] { return !vm->isTesting(); }));
            talvane::uitest::settle(50);
            QStringList shown;
            // A lambda cannot name itself, so it is passed in as "self". The return type has to be
            // written out, because it cannot be deduced while the body calls itself.
            const auto visit = [&](auto&& self, QQuickItem* i) -> void {
                if (i->objectName() == "messagingTestResult" && i->isVisible()) shown << i->property("text").toString();
                for (QQuickItem* c : i->childItems()) self(self, c);
            };
            visit(visit, view.root());
            // Comparing the whole list proves two things: just one result line is visible, and the
            // gateway's markup reaches it unchanged.
            EXPECT_EQ(shown, QStringList{"Connection failed: Invalid <b>key</b>"});
        }
        EXPECT_FALSE(view.save("settings-window", name).isEmpty());
    };
    // The empty picture has to come first, as both calls share one store and one client, and the
    // secret stored below stays.
    show("messaging-empty");
    MesvaniSettings m = stored("k1", true);
    m.pollingIntervalSeconds = 120;
    store_->setMesvaniSettings(m);
    show("messaging-loaded");
}

// Opens links in the test instead of a browser.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    LinkCatcher() {
        // Handlers are registered for the whole process and called by slot name, so "open" has to
        // remain a slot known to the meta-object system.
        for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~LinkCatcher() override {
        // Without this, Qt would go on sending links of the process to this handler after the
        // test.
        for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// The account box's and the API box's links open the gateway site's pages; with a stored
// secret the "Subscription" box shows at once with the loading line, then the plan's name and
// a line per resource once the client has it. Without a secret and a plan the box is hidden.
TEST_F(MessagingPageTest, TheAccountLinksOpenTheSitesPagesAndTheSubscriptionBoxFollowsThePlan) {
    MesvaniManager::setShared(manager.get());
    struct Unshare {
        ~Unshare() { MesvaniManager::setShared(nullptr); }
    } unshare;
    gateway.set("/get/subscription", 200,
                R"({"status":200,"data":{"name":"Pro <i>plus</i>","usage":{"sms_sent":{"used":95,"limit":100},"whatsapp_messages":{"used":3,"limit":-1}}}})");
    LinkCatcher links;
    const QString site = QStringLiteral("http://localhost:%1").arg(gateway.port());
    // Collects the text of visible items of that name below "under" and does not descend into
    // hidden branches.
    const auto shownText = [](QQuickItem* under, const QString& name) {
        QStringList out;
        const auto visit = [&](auto&& self, QQuickItem* i) -> void {
            if (!i->isVisible()) return;
            if (i->objectName() == name) out << i->property("text").toString();
            for (QQuickItem* c : i->childItems()) self(self, c);
        };
        visit(visit, under);
        return out;
    };
    {
        // This view has its own block so that it is gone before the second one loads. Otherwise
        // two pages would be working against the same store and gateway while requests are held
        // and counted.
        talvane::uitest::OffscreenView view({640, 900});
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nMessagingPage {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"windowModel", QVariant::fromValue(&window)}}))
            << view.errors().toStdString();
        auto* box = view.find<QQuickItem>("messagingSubscription");
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isVisible()) << "no secret and no plan: no Subscription box";
        const struct {
            const char* link;
            QString url;
        } table[] = {
            {"messagingSignUp", site + "/dashboard/auth/register"},
            {"messagingSite", site},
            {"messagingApiKeys", site + "/dashboard/tools/api-keys"},
        };
        for (const auto& row : table) {
            auto* link = view.find<QQuickItem>(QLatin1String(row.link));
            ASSERT_NE(link, nullptr) << row.link;
            EXPECT_TRUE(link->isVisible()) << row.link;
            // Emptied for each row, so the comparison sees the link of this click alone.
            links.opened.clear();
            // Emits the signal directly instead of moving a mouse. That would work on a hidden
            // link too, which is why visibility is checked separately.
            QMetaObject::invokeMethod(link, "clicked");
            EXPECT_EQ(links.opened, QList<QUrl>{QUrl(row.url)}) << row.link;
        }
        EXPECT_EQ(view.find<QQuickItem>("messagingSite")->property("text").toString(), "localhost");
    }

    gateway.set("/get/devices", 200,
                R"({"status":200,"data":[{"unique":"dev1","name":"Pixel","online":true},{"unique":"dev2","name":"Galaxy","online":false},{"unique":"dev3","name":"Moto"}]})");
    store_->setMesvaniSettings(stored("k1", true));
    // Holding back the one subscription answer keeps the page in its loading state for as long as
    // the checks below need. It must be set before the view loads and sends the request.
    gateway.hold("/get/subscription", 1);
    talvane::uitest::OffscreenView view({640, 1000});
    ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nMessagingPage {}",
                          {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                           {"windowModel", QVariant::fromValue(&window)}}))
        << view.errors().toStdString();
    auto* box = view.find<QQuickItem>("messagingSubscription");
    // Once the request is held, the page has asked for the plan and cannot have it yet.
    ASSERT_TRUE(within(5000, [&] { return gateway.heldCount() == 1; }));
    talvane::uitest::settle(50);
    EXPECT_TRUE(box->isVisible()) << "a stored secret shows the box before the plan is known";
    EXPECT_TRUE(view.find<QQuickItem>("planLoading")->isVisible());
    EXPECT_TRUE(shownText(box, "planName").isEmpty());
    view.save("settings-window", "messaging-plan-loading");

    gateway.release();
    ASSERT_TRUE(within(5000, [&] { return manager->subscription().has_value(); }));
    talvane::uitest::settle(50);
    EXPECT_FALSE(view.find<QQuickItem>("planLoading")->isVisible());
    EXPECT_EQ(shownText(box, "planName"), QStringList{"Pro <i>plus</i>"});
    QList<QQuickItem*> usage;
    const auto collect = [&](auto&& self, QQuickItem* i) -> void {
        if (i->objectName() == "planUsage" && i->isVisible()) usage << i;
        for (QQuickItem* c : i->childItems()) self(self, c);
    };
    collect(collect, box);
    // One line for each of the two entries in the plan's "usage".
    ASSERT_EQ(usage.size(), 2);
    links.opened.clear();
    auto* manage = view.find<QQuickItem>("planManage");
    QMetaObject::invokeMethod(manage, "clicked");
    EXPECT_EQ(links.opened, QList<QUrl>{QUrl(site + "/dashboard")});

    // The device picker marks only the phone the gateway says is online.
    auto* devicePicker = view.find<QQuickItem>("messagingDevice");
    ASSERT_NE(devicePicker, nullptr);
    auto* popup = devicePicker->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    // The list is opened first, because its entries are looked up by visibility below.
    QMetaObject::invokeMethod(popup, "open");
    talvane::uitest::settle(100);
    QStringList online;
    const auto dots = [&](auto&& self, QQuickItem* i) -> void {
        if (!i->isVisible()) return;
        // The dot is searched for inside each entry, and the name is then read from that entry's
        // modelData. Galaxy says "online": false and Moto has no "online" at all; neither may get
        // a mark.
        if (i->objectName() == "messagingDeviceChoice")
            for (QQuickItem* c : i->findChildren<QQuickItem*>("messagingDeviceOnline"))
                if (c->isVisible()) online << i->property("modelData").toMap().value("text").toString();
        for (QQuickItem* c : i->childItems()) self(self, c);
    };
    // Qt Quick Controls shows a popup in the window's overlay, not below the page, so the walk has
    // to start at the window's content item.
    dots(dots, view.window().contentItem());
    EXPECT_EQ(online, QStringList{"Pixel"});
    view.save("settings-window", "messaging-devices");
    QMetaObject::invokeMethod(popup, "close");
    talvane::uitest::settle(50);

    // A refresh of the phones alone (nothing else changes) still shows the chosen one.
    gateway.set("/get/devices", 200,
                R"({"status":200,"data":[{"unique":"dev0","name":"Nokia"},{"unique":"dev1","name":"Pixel","online":true}]})");
    // Pixel was the first of three phones and is now the second of two, after Nokia. A picker that
    // kept its position in the list instead of the device's id would show the wrong phone.
    auto* pageModel = view.root()->property("model").value<MessagingPageModel*>();
    pageModel->fetchDevices();
    // The client held three phones until now, so a count of two can only be the new list.
    ASSERT_TRUE(within(5000, [&] { return manager->devices().size() == 2; }));
    talvane::uitest::settle(50);
    EXPECT_EQ(pageModel->defaultDeviceId(), "dev1");
    EXPECT_EQ(devicePicker->property("currentText").toString(), "Pixel") << "the picker lost the chosen phone";

    // No WhatsApp account known: the link to the site's WhatsApp page.
    auto* whatsapp = view.find<QQuickItem>("messagingWhatsAppLink");
    gateway.set("/get/wa.accounts", 200, R"({"status":200,"data":[]})");
    auto* vm = view.root()->property("model").value<MessagingPageModel*>();
    vm->fetchAccounts();
    // SetUp's list had one account, "Office", so an empty list means that the new answer has come
    // in.
    ASSERT_TRUE(within(5000, [&] { return manager->whatsAppAccounts().isEmpty(); }));
    talvane::uitest::settle(50);
    EXPECT_TRUE(whatsapp->isVisible());
    EXPECT_EQ(whatsapp->property("text").toString(), "Link at localhost");
    links.opened.clear();
    QMetaObject::invokeMethod(whatsapp, "clicked");
    EXPECT_EQ(links.opened, QList<QUrl>{QUrl(site + "/dashboard/whatsapp")});
    view.save("settings-window", "messaging-plan");
}

}  // namespace

#include "messagingpage_test.moc"
