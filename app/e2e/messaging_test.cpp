// The Messages tab through the running application's real windows under Xvfb and openbox,
// with real X input: this program is built with the messaging gateway at a fixed address on
// the loopback, where the test serves a stand-in over TLS under an authority it makes itself.
// Messaging is configured, the tab lists the stand-in's conversation, a click on its row
// opens the thread (a direction override in a message shows as a mark), a reply typed there
// and sent with Return reaches the stand-in, and its bubble turns delivered once the stand-in
// reports the delivery; the plan popover opens and closes with Escape, and the compose window
// takes a number and a text.
#include "calls/sipmanager.hpp"
#include "e2e/driver.hpp"
#include "messaging/mesvanimanager.hpp"
#include "messaging/tests/standin.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "shell/appdelegate.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "state/appstate.hpp"
#include "testing/testpki.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QSslKey>
#include <QTest>
#include <QTimeZone>

#include <memory>

namespace messaging_e2e_test {

using namespace talvane::e2e;
using talvane::interop::TestPki;

// The test's authority and the stand-in's certificate for 127.0.0.1, made with openssl in the
// folder this program was built to trust.
TestPki gatewayPki() {
    return {QStringLiteral(TALVANE_MESVANI_E2E_PKI), QStringLiteral("Messaging Test CA"), QStringLiteral("server"),
            "subjectAltName=IP:127.0.0.1\n"};
}

// The gateway's clock: seconds since 1970 of Bucharest's wall clock.
qint64 gatewayTime(const QDateTime& when) {
    static const QTimeZone bucharest("Europe/Bucharest");
    const QDateTime utc = when.toUTC();
    return utc.toSecsSinceEpoch() + bucharest.offsetFromUtc(utc);
}
QByteArray envelope(const QJsonArray& data) {
    return QJsonDocument(QJsonObject{{"status", 200}, {"message", "ok"}, {"data", data}}).toJson(QJsonDocument::Compact);
}
QByteArray sentList(const QString& status, const QString& code) {
    return envelope({QJsonObject{{"id", 41},
                                 {"recipient", "+40733000000"},
                                 {"message", "on my way"},
                                 {"status", status},
                                 {"status_code", code},
                                 {"created", gatewayTime(QDateTime::currentDateTime())}}});
}

// Every shown text of items with this object name in the main window.
QStringList shownTexts(QQuickWindow& window, const QString& objectName) {
    QStringList out;
    const auto visit = [&](auto&& self, QQuickItem* i) -> void {
        if (!i->isVisible()) return;
        if (i->objectName() == objectName) out << i->property("text").toString();
        for (QQuickItem* c : i->childItems()) self(self, c);
    };
    visit(visit, window.contentItem());
    return out;
}

// A click once the item has stayed where it is for a moment: banners that come up after the
// launch (no sound card, ...) move what is under them.
void clickWhenStill(QQuickItem& item) {
    QPoint last = onScreen(item);
    int still = 0;
    waitFor([&] {
        const QPoint now = onScreen(item);
        still = now == last ? still + 1 : 0;
        last = now;
        QTest::qWait(50);
        return still >= 6;
    }, 5000);
    click(item);
}

class MessagingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(realInput()) << "the driver has no X display with XTEST: the test runs under xvfb-run";
        QString error;
        ASSERT_EQ(SingleInstance::claim(&error), SingleInstance::Claim::first) << error.toStdString();
    }
    void TearDown() override {
        if (!app) return;
        app->callControl().shutdown();
        app.reset();
        QTest::qWait(100);
    }
    QQuickWindow* main() const { return app ? app->windows().mainWindow() : nullptr; }

    std::unique_ptr<Application> app;
};

TEST_F(MessagingE2E, AReplyTypedInAThreadReachesTheGatewayAndItsBubbleTurnsDelivered) {
    const TestPki pki = gatewayPki();
    ASSERT_TRUE(pki.make()) << "openssl could not make the test's certificates";
    standin::Gateway gateway(pki.server(), TALVANE_MESVANI_E2E_PORT);
    ASSERT_TRUE(gateway.listening()) << "port " << TALVANE_MESVANI_E2E_PORT << " is taken";
    gateway.set("/get/devices", 200, envelope({QJsonObject{{"unique", "dev1"}, {"name", "Pixel"}, {"online", true}}}));
    gateway.set("/get/wa.accounts", 200, envelope({}));
    gateway.set("/get/subscription", 200, R"({"status":200,"data":{"name":"Pro","usage":{"sms_sent":{"used":12,"limit":100}}}})");
    gateway.set("/get/sms.received", 200,
                envelope({QJsonObject{{"id", 7},
                                      {"sender", "0733000000"},
                                      {"message", "Are you coming <b>today</b>?"},
                                      {"created", gatewayTime(QDateTime::currentDateTime().addSecs(-600))}},
                          QJsonObject{{"id", 6},
                                      {"sender", "0733000000"},
                                      {"message", QString::fromUtf8("\u202ERTL override")},
                                      {"created", gatewayTime(QDateTime::currentDateTime().addSecs(-900))}}}));
    for (const char* p : {"/get/sms.sent", "/get/wa.sent", "/get/wa.received"}) gateway.set(p, 200, envelope({}));
    gateway.set("/send/sms", 200, R"({"status":200,"data":{"messageId":41}})");

    // Messaging was set up at an earlier run: the launch reads it from the secure store.
    MesvaniSettings settings;
    settings.enabled = true;
    settings.apiSecret = SecretText::fromString(QStringLiteral("e2e-secret"));
    settings.defaultDeviceId = QStringLiteral("dev1");
    settings.pollingIntervalSeconds = 30;
    KeychainManager& secure = KeychainManager::shared();
    (void)secure.saveSecureCodable(settings, QStringLiteral("mesvaniSettings"));
    ASSERT_TRUE(waitFor([&] { return !secure.keyBeingRead(); }, 240000)) << "the secure store's key did not come";
    ASSERT_TRUE(secure.saveSecureCodable(settings, QStringLiteral("mesvaniSettings")));

    // The build's gateway: its address and authority are this program's compiled-in constants.
    MesvaniManager::setBuildGateway({QStringLiteral(TALVANE_MESVANI_E2E_URL),
                                     QSslCertificate::fromPath(QStringLiteral(TALVANE_MESVANI_E2E_PKI "/ca.pem"))});
    app = std::make_unique<Application>(QStringList());
    ASSERT_TRUE(waitFor([&] { return main() && main()->isExposed(); }, 10000)) << "the main window did not come up";
    ASSERT_TRUE(waitFor([] { return AppDelegate::appInitialized(); }, 30000)) << "the launch did not finish";

    // The launch asks for every list once: the plan is asked for last in a round, and a second
    // round would have asked for the devices before that.
    const QStringList lists = {"/api/get/devices",  "/api/get/wa.accounts", "/api/get/sms.sent", "/api/get/sms.received",
                               "/api/get/wa.sent", "/api/get/wa.received", "/api/get/subscription"};
    ASSERT_TRUE(waitFor([&] { return !gateway.requestsTo("/api/get/subscription").isEmpty(); }, 20000))
        << "the launch's round did not reach the plan";
    for (const QString& path : lists) EXPECT_EQ(gateway.requestsTo(path).size(), 1) << path.toStdString();

    QQuickItem* tab = waitForItem(QStringLiteral("tab_Messages"));
    ASSERT_TRUE(tab);
    // A banner that comes up just then can take the click: a person clicks again.
    for (int attempt = 0; attempt < 3 && !find(QStringLiteral("messagesView")); ++attempt) {
        clickWhenStill(*tab);
        waitForItem(QStringLiteral("messagesView"), 2000);
    }
    ASSERT_TRUE(find(QStringLiteral("messagesView")))
        << "a click on the tab at " << onScreen(*tab).x() << "," << onScreen(*tab).y() << " did not show the Messages tab";
    QQuickItem* row = waitForItem(QStringLiteral("conversationRow"), 15000);
    if (!row) screenshot(*main(), QStringLiteral("messages-tab-without-rows"));
    const auto asked = [&] {
        QStringList paths;
        for (const standin::Request& r : gateway.requests) paths << r.path;
        return paths.join(QLatin1Char(' ')).toStdString();
    };
    ASSERT_TRUE(row) << "the tab lists no conversation from the gateway; it was asked for: " << asked()
                     << "; the client's error: " << MesvaniManager::shared()->lastError().toStdString();
    EXPECT_TRUE(waitFor([&] { return shownTexts(*main(), "conversationLastText").contains("Are you coming <b>today</b>?"); }, 5000));
    EXPECT_FALSE(gateway.requestsTo("/api/get/sms.received").isEmpty());
    screenshot(*main(), QStringLiteral("messages-tab"));

    clickWhenStill(*row);
    QQuickItem* reply = waitForItem(QStringLiteral("threadReply"));
    ASSERT_TRUE(reply) << "a click on the row opened no thread";
    ASSERT_TRUE(waitFor([&] { return shownTexts(*main(), "bubbleText").contains("Are you coming <b>today</b>?"); }, 5000));
    // A direction override from the service is a visible mark and turns nothing around.
    EXPECT_TRUE(shownTexts(*main(), "bubbleText").contains("[U+202E]RTL override"))
        << shownTexts(*main(), "bubbleText").join(" | ").toStdString();

    // The send is answered once the stand-in lists the message as sent, not yet delivered.
    gateway.hold("/send/sms", 1);
    typeInto(*reply, QStringLiteral("on my way"));
    press(*main(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return gateway.heldCount() == 1; }, 10000)) << "Return sent nothing to the gateway";
    const standin::Request post = gateway.requestsTo("/api/send/sms").first();
    const QByteArray type = post.headers.value("content-type");
    const auto fields = standin::parseMultipart(post.body, type.mid(type.indexOf("boundary=") + 9));
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->contains(std::pair<QByteArray, QByteArray>{"message", "on my way"}));
    EXPECT_TRUE(fields->contains(std::pair<QByteArray, QByteArray>{"device", "dev1"}));
    gateway.set("/get/sms.sent", 200, sentList("sent", "SMS_SENT"));
    gateway.release();

    ASSERT_TRUE(waitFor([&] { return shownTexts(*main(), "bubbleText").contains("on my way"); }, 10000));
    EXPECT_FALSE(shownTexts(*main(), "bubbleDeliveryLabel").contains("Delivered"));
    screenshot(*main(), QStringLiteral("messages-thread-sent"));

    // A later refresh (the client's own after a send, or its poll every 30 s) brings the delivery.
    gateway.set("/get/sms.sent", 200, sentList("sent", "SMS_DELIVERED"));
    ASSERT_TRUE(waitFor([&] { return shownTexts(*main(), "bubbleDeliveryLabel").contains("Delivered"); }, 45000))
        << "the bubble did not turn delivered";
    EXPECT_EQ(shownTexts(*main(), "bubbleText").count("on my way"), 1);
    screenshot(*main(), QStringLiteral("messages-thread-delivered"));

    // Back in the list: the plan popover, then the compose window.
    QQuickItem* back = waitForItem(QStringLiteral("threadBack"));
    ASSERT_TRUE(back);
    clickWhenStill(*back);
    QQuickItem* plan = waitForItem(QStringLiteral("messagesPlan"));
    ASSERT_TRUE(plan) << "the thread did not close";
    clickWhenStill(*plan);
    ASSERT_TRUE(waitFor([&] { return shownTexts(*main(), "planName").contains("Pro"); }, 5000)) << "the plan popover did not open";
    screenshot(*main(), QStringLiteral("messages-plan-popover"));
    press(*main(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return shownTexts(*main(), "planName").isEmpty(); }, 3000)) << "Escape left the popover open";

    QQuickItem* compose = waitForItem(QStringLiteral("messagesCompose"));
    ASSERT_TRUE(compose);
    clickWhenStill(*compose);
    QQuickItem* phone = waitForItem(QStringLiteral("composePhone"));
    ASSERT_TRUE(phone) << "the compose window did not open";
    typeInto(*phone, QStringLiteral("0733000000"));
    QQuickItem* text = waitForItem(QStringLiteral("composeText"));
    ASSERT_TRUE(text);
    typeInto(*text, QStringLiteral("See you at ten"));
    ASSERT_TRUE(waitFor([&] { return text->property("text").toString() == "See you at ten"; }, 3000));
    screenshot(*phone->window(), QStringLiteral("messages-compose"));
}

}  // namespace messaging_e2e_test

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    Application::nameProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
