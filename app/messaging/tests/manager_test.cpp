// The messaging client against a stand-in gateway on the loopback: polling, the last-good
// lists, the read and failure marks across a restart, sending, tracked sends, the connection
// test, overlapping polls, the wipe, and the secret kept out of every log line and text.
#include "messaging/mesvanimanager.hpp"
#include "settings/log.hpp"
#include "standin.hpp"
#include "testing/refusingport.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTimeZone>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "talvane-messaging-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    // What the last test handed to deleteLater (network access managers with their HTTP
    // threads) goes before the application, not into the exit handlers.
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
    }

private:
    std::unique_ptr<QCoreApplication> app_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop until `done`, ten seconds at most.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

const QString kSecret = QStringLiteral("S3cr3t+K/y&z=");

// The gateway's clock: seconds since 1970 of Bucharest's wall clock.
qint64 gatewayTime(const QDateTime& utc) {
    static const QTimeZone bucharest("Europe/Bucharest");
    return utc.toSecsSinceEpoch() + bucharest.offsetFromUtc(utc);
}

QByteArray envelope(const QJsonArray& data, int status = 200) {
    return QJsonDocument(QJsonObject{{"status", status}, {"message", "ok"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

}  // namespace

struct MesvaniManagerTest : ::testing::Test {
    QTemporaryDir dir;
    QDateTime clock = QDateTime(QDate(2024, 5, 1), QTime(12, 0), QTimeZone::utc());
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
    QStringList logLines;
    QList<MesvaniSettings> stored;
    QList<std::pair<MessageChannel, int>> received;
    int lookups = 0;
    standin::Gateway gateway;

    void SetUp() override {
        tvplog::setSink([this](const QString& line) { logLines.push_back(line); });
        gateway.set("/get/devices", 200, envelope({QJsonObject{{"unique", "dev1"}, {"name", "Pixel"}}}));
        gateway.set("/get/wa.accounts", 200, envelope({QJsonObject{{"unique", "wa1"}}}));
        gateway.set("/get/subscription", 200, R"({"status":200,"data":{"name":"Pro","usage":{"sms":5}}})");
        for (const char* p : {"/get/sms.sent", "/get/sms.received", "/get/wa.sent", "/get/wa.received"}) gateway.set(p, 200, envelope({}));
    }
    void TearDown() override { tvplog::setSink({}); }

    MesvaniManager::Seams seams(const QString& base = {}) {
        MesvaniManager::Seams s;
        s.baseURL = base.isEmpty() ? gateway.base() : base;
        s.now = [this] { return clock; };
        s.repeat = [this](std::chrono::milliseconds p, std::function<void()> t) {
            period = p;
            tick = std::move(t);
            return std::function<void()>([this] { tick = {}; });
        };
        s.defaultsFile = dir.filePath("defaults.ini");
        s.contactsGeneration = [] { return 1; };
        s.lookupContact = [this](const QString& number, std::function<void(std::optional<QString>)> done) {
            ++lookups;
            done(number.endsWith("222") ? std::optional<QString>("Ana") : std::nullopt);
        };
        s.countReceived = [this](MessageChannel c, int n) { received.push_back({c, n}); };
        s.loadStoredSettings = [this] { return stored.isEmpty() ? MesvaniSettings{} : stored.last(); };
        s.storeSettings = [this](const MesvaniSettings& m) { stored.push_back(m); };
        return s;
    }

    static MesvaniSettings settings(int interval = 30) {
        MesvaniSettings m;
        m.enabled = true;
        m.apiSecret = SecretText::fromString(kSecret);
        m.defaultDeviceId = "dev1";
        m.defaultSim = 2;
        m.defaultWhatsAppAccount = "wa1";
        m.pollingIntervalSeconds = interval;
        return m;
    }

    // One poll of the message lists, to its end.
    void poll(MesvaniManager& m) {
        bool done = false;
        m.fetchAllMessages([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        QCoreApplication::processEvents();
    }

    static int unseenFailures(const MesvaniManager& m) {
        int n = 0;
        for (const auto& c : m.conversations()) n += c.unseenFailedCount;
        return n;
    }
};

namespace {

QJsonObject sentSms(int id, const QString& to, const QString& text, const QString& status, const QDateTime& when) {
    return {{"id", id}, {"recipient", to}, {"message", text}, {"status", status}, {"created", gatewayTime(when)}};
}
QJsonObject receivedSms(int id, const QString& from, const QDateTime& when) {
    return {{"id", id}, {"sender", from}, {"message", "in"}, {"created", gatewayTime(when)}};
}

}  // namespace

// A fresh installation against an account with history: nothing old is unread, only the
// last day's failures count; an unchanged poll rebuilds nothing; a new message is unread
// until its conversation is opened; the marks survive a restart.
TEST_F(MesvaniManagerTest, FirstPollSeesHistoryAndMarksSurviveARestart) {
    gateway.set("/get/sms.received", 200, envelope({receivedSms(1, "0722111222", clock.addDays(-2)), receivedSms(2, "0733000000", clock.addSecs(-600))}));
    gateway.set("/get/wa.received", 200, envelope({QJsonObject{{"id", 1}, {"recipient", "+40722111222"}, {"created", gatewayTime(clock.addDays(-1))}}}));
    gateway.set("/get/sms.sent", 200,
                envelope({sentSms(1, "0744000000", "old", "failed", clock.addDays(-3)), sentSms(2, "0755000000", "new", "failed", clock.addSecs(-3600))}));
    {
        MesvaniManager m(seams());
        m.configure(settings(10));
        ASSERT_TRUE(waitFor([&] { return m.subscription().has_value() && m.conversationsRevision() > 0; }));
        EXPECT_EQ(period, std::chrono::seconds(30));
        EXPECT_TRUE(logLines.contains("[Mesvani] Polling started (interval: 30.0s)"));
        EXPECT_EQ(m.devices().size(), 1);
        EXPECT_EQ(m.whatsAppAccounts().size(), 1);
        EXPECT_EQ(m.conversations().size(), 4);
        EXPECT_EQ(m.unreadCount(), 0);
        EXPECT_EQ(unseenFailures(m), 1);
        EXPECT_TRUE(received.isEmpty());
        // Names came from the contacts, once per conversation.
        ASSERT_TRUE(waitFor([&] { return !logLines.filter("messagesContactNames").isEmpty(); }));
        EXPECT_EQ(m.conversations()[0].contactName, std::nullopt);
        EXPECT_EQ(lookups, 4);

        // Every GET carries the secret first, then its items.
        const auto asked = gateway.requestsTo("/api/get/sms.sent");
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked[0].rawQuery, "secret=S3cr3t%2BK%2Fy%26z%3D&limit=200&page=1");
        EXPECT_EQ(asked[0].headers.value("content-type"), "application/json");

        // The timer's tick over unchanged lists skips the rebuild.
        const int revision = m.conversationsRevision();
        ASSERT_TRUE(tick);
        tick();
        ASSERT_TRUE(waitFor([&] { return logLines.contains("[Perf] messagesGroup=0ms (payload unchanged, rebuild skipped)"); }));
        EXPECT_EQ(m.conversationsRevision(), revision);

        // A new message is unread and counted, until its conversation is opened.
        gateway.set("/get/sms.received", 200,
                    envelope({receivedSms(1, "0722111222", clock.addDays(-2)), receivedSms(2, "0733000000", clock.addSecs(-600)),
                              receivedSms(3, "0766000000", clock.addSecs(-5))}));
        poll(m);
        EXPECT_EQ(m.unreadCount(), 1);
        EXPECT_EQ(received, (QList<std::pair<MessageChannel, int>>{{MessageChannel::sms, 1}}));
        m.markConversationAsRead("766000000");
        m.acknowledgeFailures("755000000");
        EXPECT_EQ(m.unreadCount(), 0);
        EXPECT_EQ(unseenFailures(m), 0);
    }
    // The next launch: same lists, nothing unread, no failure unseen.
    logLines.clear();
    MesvaniManager again(seams());
    again.configure(settings());
    ASSERT_TRUE(waitFor([&] { return again.conversationsRevision() > 0; }));
    EXPECT_EQ(again.unreadCount(), 0);
    EXPECT_EQ(unseenFailures(again), 0);
}

// The lists are asked for once per round and a round starts only when polling starts or the
// secret or the interval changes: the same settings again (the launch hands them over more
// than once, a save of other fields) ask for nothing until the timer's tick.
TEST_F(MesvaniManagerTest, TheSameSettingsAgainAskForNoListBeforeTheTick) {
    const QStringList lists = {"/api/get/devices",  "/api/get/wa.accounts", "/api/get/sms.sent", "/api/get/sms.received",
                               "/api/get/wa.sent", "/api/get/wa.received", "/api/get/subscription"};
    const auto counts = [&] {
        QList<int> out;
        for (const QString& path : lists) out << int(gateway.requestsTo(path).size());
        return out;
    };
    const auto each = [&](int n) { return QList<int>(lists.size(), n); };
    MesvaniManager m(seams());
    m.configure(settings());
    ASSERT_TRUE(waitFor([&] { return m.subscription().has_value(); }));
    EXPECT_EQ(counts(), each(1));

    struct Row {
        const char* name;
        std::function<void(MesvaniSettings&)> change;
        bool newRound;
    };
    const Row rows[] = {
        {"the same settings", [](MesvaniSettings&) {}, false},
        {"another default device", [](MesvaniSettings& s) { s.defaultDeviceId = "dev2"; }, false},
        {"another last-used channel", [](MesvaniSettings& s) { s.lastUsedChannelRawValue = "WhatsApp"; }, false},
        {"an interval below the floor is the floor", [](MesvaniSettings& s) { s.pollingIntervalSeconds = 5; }, false},
        {"another secret", [](MesvaniSettings& s) { s.apiSecret = SecretText::fromString("0therS3cret"); }, true},
        {"another interval", [](MesvaniSettings& s) { s.pollingIntervalSeconds = 60; }, true},
    };
    int rounds = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MesvaniSettings changed = settings();
        row.change(changed);
        m.configure(changed);
        if (row.newRound) {
            ++rounds;
            ASSERT_TRUE(waitFor([&] { return gateway.requestsTo("/api/get/subscription").size() == rounds; }));
        }
        // A round starts with its log line and asks for the devices first: a poll's answers
        // come after that request would have gone out.
        EXPECT_EQ(logLines.filter("[Mesvani] Polling started").size(), rounds);
        poll(m);
        EXPECT_EQ(gateway.requestsTo("/api/get/devices").size(), rounds);
        EXPECT_EQ(gateway.requestsTo("/api/get/subscription").size(), rounds);
        m.configure(settings());  // back, for the next row
        if (row.newRound) {
            ++rounds;
            ASSERT_TRUE(waitFor([&] { return gateway.requestsTo("/api/get/subscription").size() == rounds; }));
        }
    }
    EXPECT_EQ(logLines.filter("[Mesvani] Polling started").size(), rounds);
    ASSERT_TRUE(tick);
    EXPECT_EQ(period, std::chrono::seconds(30));
}

// One list that fails keeps its last good copy while the others update; a 200 answer whose
// list holds a bad record empties that list.
TEST_F(MesvaniManagerTest, AFailingListKeepsItsLastGoodCopy) {
    gateway.set("/get/wa.sent", 200, envelope({QJsonObject{{"id", 1}, {"recipient", "0711000000"}, {"status", "sent"}, {"created", gatewayTime(clock)}}}));
    gateway.set("/get/sms.sent", 200, envelope({sentSms(1, "0722000000", "a", "sent", clock)}));
    MesvaniManager m(seams());
    m.setApiSecret(SecretText::fromString(kSecret));
    poll(m);
    ASSERT_EQ(m.conversations().size(), 2);

    gateway.set("/get/wa.sent", 500, "oops");
    gateway.set("/get/sms.sent", 200, envelope({sentSms(1, "0722000000", "a", "sent", clock), sentSms(2, "0733000000", "b", "sent", clock)}));
    poll(m);
    EXPECT_EQ(m.conversations().size(), 3);
    EXPECT_TRUE(logLines.contains("[Mesvani] fetchWhatsAppSentMessages failed: Network error: HTTP 500 — keeping the previous list"));

    gateway.set("/get/wa.sent", 200, envelope({QJsonObject{{"id", "1"}}}));
    gateway.set("/get/sms.sent", 200, R"({"status":401,"message":"no"})");
    poll(m);
    EXPECT_EQ(m.conversations().size(), 2);
    EXPECT_TRUE(logLines.contains("[Mesvani] fetchSMSSentMessages: status 401 no — keeping the previous list"));
}

// A gateway that fails is said on the Messages tab, not only in the log, and the next poll
// that gets every list takes the notice away.
TEST_F(MesvaniManagerTest, AFailingGatewayIsSaidUntilAPollGetsEveryList) {
    MesvaniManager m(seams());
    m.setApiSecret(SecretText::fromString(kSecret));
    poll(m);
    EXPECT_EQ(m.lastError(), "");
    const struct {
        const char* what;
        int status;
        QByteArray body;
        const char* shown;
    } cases[] = {
        {"an error page", 200, "<!DOCTYPE html><html>maintenance</html>",
         "Messages could not be updated — Mesvani: Server returned an error page instead of JSON. Check platform configuration."},
        {"a server error", 500, "oops", "Messages could not be updated — Network error: HTTP 500"},
        {"a refusal in the answer", 200, R"({"status":401,"message":"no"})", "Messages could not be updated — the gateway refused (status 401)"},
        {"an answer cut short", 200, R"({"status":200,"data":[{"id":1,"recip)", "Messages could not be updated — the gateway's answer could not be read"},
    };
    for (const auto& c : cases) {
        gateway.set("/get/sms.sent", c.status, c.body);
        poll(m);
        EXPECT_EQ(m.lastError(), c.shown) << c.what;
    }
    gateway.set("/get/sms.sent", 200, envelope({}));
    poll(m);
    EXPECT_EQ(m.lastError(), "");
}

// An answer that grows past the bound is cut off while it downloads.
TEST_F(MesvaniManagerTest, AnOversizedAnswerIsRefused) {
    gateway.set("/get/devices", 200, "{\"status\":200,\"data\":[" + QByteArray(mesvani::kMaxBodyBytes + 1024, ' ') + "]}");
    MesvaniManager m(seams());
    m.setApiSecret(SecretText::fromString(kSecret));
    bool done = false;
    m.fetchDevices([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(logLines.contains("[Mesvani] fetchDevices unavailable (leaving device list empty): Network error: the answer is too large"))
        << logLines.join('\n').toStdString();
}

// New numbers keep coming from the gateway; the names cached for them do not grow without end:
// past the bound the cache starts again, and a number seen long ago is looked up anew.
TEST_F(MesvaniManagerTest, TheNameCacheIsBoundedAgainstAFloodOfNumbers) {
    MesvaniManager m(seams());
    m.setApiSecret(SecretText::fromString(kSecret));
    const auto numbers = [&](int round) {
        QJsonArray list;
        for (int i = 0; i < 200; ++i) list.append(receivedSms(round * 1000 + i, QStringLiteral("07%1").arg(round * 1000 + i, 8, 10, QLatin1Char('0')), clock));
        return envelope(list);
    };
    const int rounds = int(MesvaniManager::kMaxCachedNames / 200) + 1;
    for (int round = 0; round <= rounds; ++round) {
        gateway.set("/get/sms.received", 200, numbers(round));
        const qsizetype before = logLines.filter("messagesContactNames").size();
        poll(m);
        ASSERT_TRUE(waitFor([&] { return logLines.filter("messagesContactNames").size() == before + 1; })) << round;
    }
    EXPECT_EQ(lookups, (rounds + 1) * 200);
    // The first round's numbers again: the cache was started again, so they are looked up again.
    gateway.set("/get/sms.received", 200, numbers(0));
    poll(m);
    ASSERT_TRUE(waitFor([&] { return lookups == (rounds + 2) * 200; })) << lookups;
}

// One seen message, and none, are read back as they were stored.
TEST_F(MesvaniManagerTest, SeenSetsOfOneAndNoneSurviveARestart) {
    gateway.set("/get/sms.received", 200, envelope({receivedSms(4, "0722111222", clock)}));
    {
        MesvaniManager m(seams());
        m.setApiSecret(SecretText::fromString(kSecret));
        poll(m);
        EXPECT_EQ(m.seenReceivedIds(), (MessageKeySet{{MessageKind::smsReceived, 4}}));
        EXPECT_TRUE(m.seenFailedIds().isEmpty());
    }
    gateway.set("/get/sms.received", 200, envelope({receivedSms(4, "0722111222", clock), receivedSms(5, "0722111222", clock)}));
    gateway.set("/get/sms.sent", 200, envelope({sentSms(1, "0744000000", "old", "failed", clock.addDays(-3))}));
    MesvaniManager again(seams());
    EXPECT_EQ(again.seenReceivedIds(), (MessageKeySet{{MessageKind::smsReceived, 4}}));
    again.setApiSecret(SecretText::fromString(kSecret));
    poll(again);
    EXPECT_EQ(again.unreadCount(), 1);
    // The failure baseline was taken (empty) at the first launch: an old failure now is unseen.
    EXPECT_EQ(unseenFailures(again), 1);
}

// A poll whose answers come back after a later poll's have been applied changes nothing.
TEST_F(MesvaniManagerTest, AnOverlappingOlderPollIsDropped) {
    gateway.set("/get/sms.sent", 200, envelope({sentSms(1, "0722000000", "old", "sent", clock)}));
    MesvaniManager m(seams());
    m.setApiSecret(SecretText::fromString(kSecret));
    gateway.hold("/get/sms.sent", 1);
    bool firstDone = false;
    m.fetchAllMessages([&] { firstDone = true; });
    ASSERT_TRUE(waitFor([&] { return gateway.heldCount() == 1; }));
    gateway.set("/get/sms.sent", 200, envelope({sentSms(1, "0722000000", "old", "sent", clock), sentSms(2, "0733000000", "new", "sent", clock)}));
    poll(m);
    ASSERT_EQ(m.conversations().size(), 2);
    EXPECT_TRUE(m.isLoadingMessages());
    // The names of the newer lists are looked up after their poll ends, a turn of the event loop
    // at a time: the revision is taken once they are in.
    ASSERT_TRUE(waitFor([&] { return !logLines.filter("messagesContactNames").isEmpty(); }));
    const int revision = m.conversationsRevision();
    gateway.release();
    ASSERT_TRUE(waitFor([&] { return firstDone; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(m.conversations().size(), 2);
    EXPECT_EQ(m.conversationsRevision(), revision);
    EXPECT_FALSE(m.isLoadingMessages());
    // The next poll starts from the newer lists: the sent list fails and keeps its copy.
    gateway.set("/get/sms.sent", 500, "");
    gateway.set("/get/sms.received", 200, envelope({receivedSms(1, "0744000000", clock)}));
    poll(m);
    EXPECT_EQ(m.conversations().size(), 3);
}

// The multipart body, field by field and byte by byte, and the send answers.
TEST_F(MesvaniManagerTest, SendingAndItsAnswers) {
    MesvaniManager m(seams());
    std::optional<MesvaniManager::SendResult> result;
    const auto done = [&](MesvaniManager::SendResult r) { result = std::move(r); };
    const auto kind = [&] { return result && !*result ? result->error().kind : MesvaniError::Kind(-1); };

    // The checks, in order, before anything is sent.
    m.sendSMS("", "x", std::nullopt, std::nullopt, done);
    EXPECT_EQ(kind(), MesvaniError::Kind::notConfigured);
    m.configure([] { auto s = settings(); s.enabled = false; return s; }());
    m.sendSMS("", "x", std::nullopt, std::nullopt, done);
    EXPECT_EQ(kind(), MesvaniError::Kind::invalidPhone);
    m.sendSMS("1", "", std::nullopt, std::nullopt, done);
    EXPECT_EQ(kind(), MesvaniError::Kind::emptyMessage);
    m.sendSMS("1", "x", QString(""), std::nullopt, done);
    EXPECT_EQ(kind(), MesvaniError::Kind::noDevice);
    m.sendWhatsApp("1", "x", QString(""), done);
    EXPECT_EQ(kind(), MesvaniError::Kind::noWhatsAppAccount);
    EXPECT_TRUE(gateway.requests.isEmpty());
    EXPECT_FALSE(m.isSending());

    gateway.set("/send/sms", 200, R"({"status":200,"data":{"messageId":77}})");
    result.reset();
    m.sendSMS("0722 111 222", QString::fromUtf8("Bună\r\nziua"), std::nullopt, std::nullopt, done);
    EXPECT_TRUE(m.isSending());
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, 77);
    EXPECT_FALSE(m.isSending());
    const auto posts = gateway.requestsTo("/api/send/sms");
    ASSERT_EQ(posts.size(), 1);
    const QByteArray type = posts[0].headers.value("content-type");
    const QRegularExpression shape("^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$");
    const auto match = shape.match(QString::fromLatin1(type));
    ASSERT_TRUE(match.hasMatch()) << type.toStdString();
    const QByteArray boundary = match.captured(1).toLatin1();
    const auto fields = standin::parseMultipart(posts[0].body, boundary);
    ASSERT_TRUE(fields) << posts[0].body.toStdString();
    const QList<std::pair<QByteArray, QByteArray>> expected{
        {"secret", kSecret.toUtf8()}, {"mode", "devices"}, {"phone", "+40722111222"},
        {"message", QString::fromUtf8("Bună\r\nziua").toUtf8()}, {"device", "dev1"}, {"sim", "2"}, {"priority", "0"}};
    EXPECT_EQ(*fields, expected);
    QByteArray exact;
    for (const auto& [name, value] : expected)
        exact += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    exact += "--" + boundary + "--\r\n";
    EXPECT_EQ(posts[0].body, exact);
    EXPECT_EQ(m.lastUsedChannel(), MessageChannel::sms);
    EXPECT_EQ(m.lastUsedDeviceId(), "dev1");
    EXPECT_EQ(m.lastUsedSim(), 2);
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(stored.last().lastUsedChannelRawValue, "SMS");
    // The lists are asked for again after an accepted send.
    ASSERT_TRUE(waitFor([&] { return !gateway.requestsTo("/api/get/sms.sent").isEmpty(); }));

    struct Row {
        const char* what;
        int http;
        QByteArray body;
        MesvaniError expected;
    };
    const Row rows[] = {
        {"status as text", 200, R"({"status":"200","message":"queued later"})", MesvaniError::api("queued later")},
        {"500 without message", 200, R"({"status":500})", MesvaniError::api("Unknown error")},
        {"array", 200, "[1,2]", MesvaniError::api("Invalid response")},
        {"HTTP status", 503, "{}", MesvaniError::network("HTTP 503")},
    };
    for (const Row& r : rows) {
        gateway.set("/send/whatsapp", r.http, r.body);
        result.reset();
        m.sendWhatsApp("0722111222", "hi", std::nullopt, done);
        ASSERT_TRUE(waitFor([&] { return result.has_value(); })) << r.what;
        ASSERT_FALSE(*result) << r.what;
        EXPECT_EQ(result->error(), r.expected) << r.what;
    }
    gateway.set("/send/whatsapp", 200, "not json");
    result.reset();
    m.sendWhatsApp("0722111222", "hi", std::nullopt, done);
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(kind(), MesvaniError::Kind::networkError);
    EXPECT_EQ(m.lastUsedChannel(), MessageChannel::sms);
    const auto wa = gateway.requestsTo("/api/send/whatsapp");
    const auto waFields = standin::parseMultipart(wa[0].body, wa[0].headers.value("content-type").mid(30));
    ASSERT_TRUE(waFields);
    EXPECT_EQ(*waFields, (QList<std::pair<QByteArray, QByteArray>>{{"secret", kSecret.toUtf8()}, {"account", "wa1"},
                                                                     {"recipient", "+40722111222"}, {"type", "text"},
                                                                     {"message", "hi"}, {"priority", "0"}}));
}

// Tracked sends take -1, -2, …; a sent one goes when the gateway's copy comes within 120 s of
// it, a failed one stays with its reason.
TEST_F(MesvaniManagerTest, TrackedSendsLeaveWhenTheGatewayListsThem) {
    MesvaniManager m(seams());
    m.configure([] { auto s = settings(); s.enabled = false; return s; }());
    gateway.set("/send/sms", 200, R"({"status":200})");
    gateway.set("/send/whatsapp", 200, R"({"status":200})");
    m.sendMessageTracked(MessageChannel::sms, "0722 111 222", "hello", "dev1", 1, "");
    m.sendMessageTracked(MessageChannel::whatsapp, "0733000000", "hey", "", 1, "wa1");
    m.sendMessageTracked(MessageChannel::sms, "0744000000", "x", "", 1, "");
    ASSERT_EQ(m.localMessages().size(), 3);
    EXPECT_EQ(m.localMessages()[0].id, -1);
    EXPECT_EQ(m.localMessages()[1].id, -2);
    EXPECT_EQ(m.localMessages()[2].delivery, SMSDelivery::failed);
    EXPECT_EQ(m.localMessages()[2].statusReason,
              QString::fromUtf8("No device selected. Configure a default device in Settings → Messaging."));
    ASSERT_TRUE(waitFor([&] { return m.localMessages()[0].status == "sent" && m.localMessages()[1].status == "sent"; }));
    EXPECT_EQ(m.localMessages()[0].delivery, SMSDelivery::checking);
    EXPECT_EQ(m.localMessages()[1].delivery, SMSDelivery::whatsAppSent);

    // The gateway lists the SMS 30 s later and the WhatsApp message 200 s later.
    gateway.set("/get/sms.sent", 200, envelope({sentSms(9, "+40722111222", "hello", "sent", clock.addSecs(30))}));
    gateway.set("/get/wa.sent", 200,
                envelope({QJsonObject{{"id", 9}, {"recipient", "0733000000"}, {"message", "hey"}, {"created", gatewayTime(clock.addSecs(200))}}}));
    clock = clock.addSecs(60);
    poll(m);
    // The refreshes each accepted send started may still be running: all of them end.
    ASSERT_TRUE(waitFor([&] { return !m.isLoadingMessages(); }));
    ASSERT_EQ(m.localMessages().size(), 2);
    EXPECT_EQ(m.localMessages()[0].id, -2);
    EXPECT_EQ(m.localMessages()[1].id, -3);
}

TEST_F(MesvaniManagerTest, ConnectionTestTexts) {
    MesvaniManager m(seams());
    std::optional<std::pair<bool, QString>> shown;
    const auto run = [&] {
        shown.reset();
        m.testConnection([&](bool ok, QString text) { shown = {ok, text}; });
        EXPECT_TRUE(waitFor([&] { return shown.has_value(); }));
        return *shown;
    };
    EXPECT_EQ(run(), std::make_pair(false, QString("API secret is empty")));
    m.setApiSecret(SecretText::fromString(kSecret));
    const std::tuple<int, QByteArray, bool, QString> rows[] = {
        {200, R"({"status":200,"data":{"name":"Pro"}})", true, "Connected! Plan: Pro"},
        {200, R"({"status":"200"})", true, "Connected! Plan: Active"},
        {200, R"({"status":401,"message":"Unauthorized"})", false, "Connection failed: Unauthorized"},
        {200, R"({"status":403})", false, "Connection failed (status 403)"},
        {200, "not json", false, "Connection failed (status 0)"},
        {200, "\n <!DOCTYPE html>", false,
         "Connection failed: Mesvani: Server returned an error page instead of JSON. Check platform configuration."},
        {401, "{}", false, "Connection failed: Network error: HTTP 401"},
    };
    const int before = logLines.size();
    for (const auto& [http, body, ok, text] : rows) {
        gateway.set("/get/subscription", http, body);
        EXPECT_EQ(run(), std::make_pair(ok, text)) << body.toStdString();
    }
    EXPECT_EQ(logLines.size(), before);
}

TEST_F(MesvaniManagerTest, AWipeEmptiesEverythingPublished) {
    gateway.set("/get/sms.received", 200, envelope({receivedSms(1, "0722111222", clock)}));
    MesvaniManager m(seams());
    m.configure(settings());
    ASSERT_TRUE(waitFor([&] { return m.subscription().has_value() && !m.conversations().isEmpty(); }));
    gateway.set("/send/sms", 500, "");
    m.sendMessageTracked(MessageChannel::sms, "0722111222", "x", "dev1", 1, "");
    ASSERT_TRUE(waitFor([&] { return m.localMessages().value(0).status == "failed"; }));
    // A poll still on its way when the wipe comes brings nothing back.
    gateway.hold("/get/sms.received", 1);
    bool late = false;
    m.fetchAllMessages([&] { late = true; });
    ASSERT_TRUE(waitFor([&] { return gateway.heldCount() == 1; }));
    const int revisions = m.conversationsRevision() + m.localMessagesRevision();
    m.wipe();
    EXPECT_FALSE(m.isEnabled());
    EXPECT_TRUE(m.devices().isEmpty());
    EXPECT_TRUE(m.whatsAppAccounts().isEmpty());
    EXPECT_FALSE(m.subscription());
    EXPECT_TRUE(m.conversations().isEmpty());
    EXPECT_TRUE(m.localMessages().isEmpty());
    EXPECT_EQ(m.unreadCount(), 0);
    EXPECT_EQ(m.conversationsRevision() + m.localMessagesRevision(), revisions + 2);
    EXPECT_FALSE(tick);
    gateway.release();
    ASSERT_TRUE(waitFor([&] { return late; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m.conversations().isEmpty());
}

namespace {

// A CA, a server certificate for localhost signed by it, and one signed by nobody trusted.
struct Certificates {
    QTemporaryDir dir;
    bool ok = false;
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }
    bool run(const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }
    Certificates() {
        QFile ext(path("ext.cnf"));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ext.close();
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        ok = run(QStringList{"req", "-x509"} + ec + QStringList{"-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Test CA", "-days", "2"}) &&
             run(QStringList{"req"} + ec + QStringList{"-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost"}) &&
             run({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial",
                  "-out", path("server.pem"), "-days", "2", "-extfile", path("ext.cnf")});
    }
    static QByteArray read(const QString& file) {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QSslConfiguration server() const {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificate(QSslCertificate(read(path("server.pem"))));
        c.setPrivateKey(QSslKey(read(path("server.key")), QSsl::Ec));
        return c;
    }
    QSslConfiguration client() const {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setCaCertificates({QSslCertificate(read(path("ca.pem")))});
        return c;
    }
};

}  // namespace

// Every path that fails (404, refused connection, untrusted certificate) is driven through
// every operation; the secret is in no log line and no text handed back.
TEST_F(MesvaniManagerTest, TheSecretIsInNoLogLineOrTextAfterFailures) {
    Certificates certs;
    ASSERT_TRUE(certs.ok);
    standin::Gateway tls(certs.server());
    tls.set("/get/subscription", 200, R"({"status":200,"data":{"name":"Pro"}})");

    // The TLS stand-in works for a client that trusts its authority.
    {
        auto s = seams(tls.base("https"));
        s.tls = certs.client();
        MesvaniManager trusting(s);
        trusting.setApiSecret(SecretText::fromString(kSecret));
        std::optional<QString> text;
        trusting.testConnection([&](bool, QString t) { text = t; });
        ASSERT_TRUE(waitFor([&] { return text.has_value(); }));
        EXPECT_EQ(*text, "Connected! Plan: Pro");
    }

    const testsupport::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const quint16 closedPort = closed.port();
    gateway.set("/send/sms", 404, "<html>no</html>");
    struct Case {
        const char* what;
        QString base;
        QString expected;
    };
    const Case cases[] = {
        {"404", gateway.base() + "/missing", "Network error: HTTP 404"},
        {"refused", QStringLiteral("http://127.0.0.1:%1/api").arg(closedPort), "Network error: the connection was refused"},
        {"untrusted certificate", tls.base("https"),
         "Network error: a secure connection to the server could not be made (the server's certificate: The issuer "
         "certificate of a locally looked up certificate could not be found; No certificates could be verified)"},
    };
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(kSecret));
    for (const Case& c : cases) {
        logLines.clear();
        QStringList texts;
        MesvaniManager m(seams(c.base));
        m.configure(settings());
        ASSERT_TRUE(waitFor([&] { return logLines.filter("fetchSubscription failed").size() == 1; })) << c.what;
        poll(m);
        bool tested = false;
        m.testConnection([&](bool, QString t) { texts << t; tested = true; });
        std::optional<MesvaniManager::SendResult> sent;
        m.sendSMS("0722111222", "x", std::nullopt, std::nullopt, [&](MesvaniManager::SendResult r) { sent = r; });
        m.sendMessageTracked(MessageChannel::whatsapp, "0722111222", "y", "", 1, "wa1");
        ASSERT_TRUE(waitFor([&] { return tested && sent && m.localMessages().value(0).status == "failed"; })) << c.what;
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error().errorDescription(), c.expected) << c.what;
        texts << sent->error().errorDescription() << *m.localMessages()[0].statusReason;
        EXPECT_EQ(texts[0], "Connection failed: " + c.expected) << c.what;
        EXPECT_TRUE(logLines.contains("[Mesvani] fetchDevices unavailable (leaving device list empty): " + c.expected)) << c.what;
        for (const QString& line : logLines + texts) {
            EXPECT_FALSE(line.contains(kSecret)) << c.what << ": " << line.toStdString();
            EXPECT_FALSE(line.contains(encoded)) << c.what << ": " << line.toStdString();
            EXPECT_FALSE(line.contains("S3cr3t")) << c.what << ": " << line.toStdString();
        }
    }
}
