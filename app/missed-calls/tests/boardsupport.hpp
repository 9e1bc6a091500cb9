#pragma once
// Shared pieces of the missed-calls board tests: time the test moves by hand, the relay
// stand-in (a local WebSocket server that records the frames it receives verbatim and sends
// the board's frames), and a provisioned manager over a private secure store.
#include "calls/testing/fakesipmanager.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']'; }
QT_END_NAMESPACE

namespace smctest {

// Work scheduled through SMCAfter runs only when the test moves time past it.
class HandTime {
public:
    SMCAfter after() {
        return [this](int ms, std::function<void()> work) -> SMCCancel {
            auto job = std::make_shared<Job>(Job{now_ + ms, std::move(work), false});
            jobs_.push_back(job);
            return [job] { job->cancelled = true; };
        };
    }
    void advance(qint64 ms) {
        const qint64 target = now_ + ms;
        for (;;) {
            std::shared_ptr<Job> next;
            for (const auto& j : jobs_)
                if (!j->cancelled && !j->ran && j->due <= target && (!next || j->due < next->due)) next = j;
            if (!next) break;
            now_ = next->due;
            next->ran = true;
            next->work();
        }
        now_ = target;
    }
    int pending() const {
        int n = 0;
        for (const auto& j : jobs_) n += !j->cancelled && !j->ran;
        return n;
    }

private:
    struct Job {
        qint64 due;
        std::function<void()> work;
        bool cancelled;
        bool ran = false;
    };
    qint64 now_ = 0;
    std::vector<std::shared_ptr<Job>> jobs_;
};

inline bool waitFor(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline QJsonObject parse(const QByteArray& frame) { return QJsonDocument::fromJson(frame).object(); }

// Hands one received board frame to the manager's entry point for its type.
inline void deliver(ProvisioningManager& m, const QByteArray& frame) {
    const QJsonObject o = parse(frame);
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("smc_status")) m.handleSmcStatus(o);
    else if (type == QLatin1String("smc_list")) m.handleSmcList(o);
    else if (type == QLatin1String("smc_entry")) m.handleSmcEntryHighlight(o);
}

// The agent relay: a WebSocket server on 127.0.0.1 that keeps every text frame it receives.
class RelayStandIn {
public:
    RelayStandIn() : server_(QStringLiteral("relay"), QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QWebSocket::textMessageReceived, [this](const QString& t) { received << t; });
                clients_.push_back(s);
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/phone").arg(server_.serverPort())); }

    // Links the manager's outgoing messages to this relay and marks the socket connected.
    bool attach(ProvisioningManager& m) {
        client_ = std::make_unique<QWebSocket>();
        client_->open(url());
        if (!waitFor(3000, [&] { return client_->state() == QAbstractSocket::ConnectedState && !clients_.isEmpty(); }))
            return false;
        QWebSocket* c = client_.get();
        m.hooks().wsSendSeam = [c](const QJsonObject& message) {
            if (c->state() != QAbstractSocket::ConnectedState) return false;
            c->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
            return true;
        };
        m.setWsStatus(ProvisioningWSStatus::connected);
        return true;
    }
    // Waits until `count` frames have arrived (false when they do not within 3 s).
    bool receivedAtLeast(int count) { return waitFor(3000, [&] { return received.size() >= count; }); }
    // Lets frames in flight arrive, for checks that nothing more came.
    void drain() { waitFor(150, [] { return false; }); }

    QStringList received;

private:
    QWebSocketServer server_;
    QList<QWebSocket*> clients_;
    std::unique_ptr<QWebSocket> client_;
};

}  // namespace smctest

#include "settings/tests/support.hpp"

namespace smctest {

// A manager provisioned for extension 205 with an agent relay address, its own settings store,
// the call-control double, and the board's waits on a hand clock.
class BoardTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure = newSecureStore();
        ProvisioningConfig config;
        config.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        ProvisionedSession s;
        s.sessionToken = SecretText::fromString(QStringLiteral("tok-205"));
        s.sipExtension = QStringLiteral("205");
        config.sessions = {s};
        ASSERT_TRUE(secure->saveSecureCodable(config, ProvisioningManager::storageKey));
        settings = std::make_unique<SettingsManager>(secure.get());
        manager = std::make_unique<ProvisioningManager>(ProvisioningManager::defaultEndpoints(), secure.get());
        manager->setSettingsManager(settings.get());
        manager->setSipManager(&sip);
        manager->setSmcScheduler(time.after());
    }
    void TearDown() override {
        manager.reset();
        settings.reset();
        secure.reset();
    }

    void feed(const QByteArray& frame) { deliver(*manager, frame); }
    std::shared_ptr<SMCEntry> entry(qint64 id) const {
        for (const auto& e : manager->smcEntries())
            if (e->id() == id) return e;
        return nullptr;
    }
    QList<qint64> ids() const {
        QList<qint64> out;
        for (const auto& e : manager->smcEntries()) out << e->id();
        return out;
    }
    // The board on and linked to the relay stand-in.
    void goOnline(RelayStandIn& relay) {
        ASSERT_TRUE(relay.attach(*manager));
        feed(R"({"type":"smc_status","enabled":true,"scope":{"server_id":3,"server_name":"PBX 3","extension":"205"}})");
    }

    FakeSIPManager sip;
    HandTime time;
    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<ProvisioningManager> manager;

};

}  // namespace smctest
