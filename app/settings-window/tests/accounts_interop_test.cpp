// The accounts page, its editor and the add sheet against the real Kelvor adapter and the
// peers fixture's Kamailio (127.0.0.1:25060): adding alice registers her (the lamp turns
// green and Kamailio's location table holds her), removing her unregisters her, a wrong
// password shows the registrar's refusal in the editor's header, and on a machine whose
// primary stack starts on another address her first registration moves it to the address
// Kamailio is reached from, and every Apply registers her afresh.
// The engine's own headers first: Qt's keyword macros would bend them.
#include "audio/audio.hpp"
#include "testing/interop.hpp"

#include "binding/stack/stack.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/networkpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

namespace settingswindow_interop_test {

using testsupport::within;
using namespace talvane::interop;

class AccountsPeers : public testsupport::HomeTest {
protected:
    void SetUp() override {
        if (!peersRun()) GTEST_SKIP() << kNoPeersRun;
        HomeTest::SetUp();
        secure = newSecureStore();
        settings = std::make_unique<SettingsManager>(secure.get());
        ASSERT_EQ(manager.start(settings.get(), engineOptions()), "");
        for (PageModel* page : std::initializer_list<PageModel*>{&accounts, &sheet, &editor}) {
            page->setSettings(settings.get());
            page->setSip(manager.get());
        }
        accounts.setWindow(&window);
        editor.setWindow(&window);
    }
    void TearDown() override { manager.stop(); }
    virtual Engine::Options engineOptions() const { return {.quiet = false}; }
    QString lamp(int row) { return accounts.accounts()->data(accounts.accounts()->index(row), AccountsListModel::LampRole).toString(); }

    std::unique_ptr<KeychainManager> secure;
    std::unique_ptr<SettingsManager> settings;
    Engine manager{within};
    SettingsWindowModel window;
    AccountsPageModel accounts;
    AddAccountModel sheet;
    AccountEditorModel editor;
};

// The SHA-256 fingerprint of a PEM certificate file, as "ab:cd:..."; empty when unreadable.
QString fingerprintOf(const QString& pem) {
    QFile file(pem);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray base64;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.startsWith("-----")) base64 += line.trimmed();
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromBase64(base64), QCryptographicHash::Sha256).toHex(':'));
}

TEST_F(AccountsPeers, AliceAddedWithKamailiosAddressRegistersRemovingUnregistersAndAWrongPasswordFails) {
    auto addAlice = [&] {
        sheet.setName("Alice");
        sheet.setUsername("alice");
        sheet.setPassword("alicepw");
        sheet.setDomain("127.0.0.1:25060");
        ASSERT_TRUE(sheet.canAdd());
        sheet.add();
    };
    addAlice();
    ASSERT_EQ(settings->accounts().size(), 1);
    QUuid id = settings->accounts()[0].id;
    EXPECT_EQ(settings->accounts()[0].port, 25060);
    ASSERT_TRUE(within(10000, [&] { return lamp(0) == "green"; })) << lamp(0).toStdString();
    EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();

    accounts.setSelectedAccountId(id.toString());
    accounts.deleteSelected();
    EXPECT_TRUE(settings->accounts().isEmpty());
    EXPECT_TRUE(within(5000, [&] { return userLocations().find("alice") == std::string::npos; })) << userLocations();

    // Added again, then the password edited to a wrong one: Apply saves and registers
    // again, and the header shows the registrar's refusal.
    addAlice();
    ASSERT_EQ(settings->accounts().size(), 1);
    id = settings->accounts()[0].id;
    ASSERT_TRUE(within(10000, [&] { return lamp(0) == "green"; })) << lamp(0).toStdString();
    editor.setAccountId(id);
    EXPECT_EQ(editor.statusTitle(), "Registered");
    EXPECT_EQ(editor.statusDetail(), "Registered as alice@127.0.0.1");
    editor.setPassword("not-alicepw");
    window.apply();
    ASSERT_TRUE(within(10000, [&] { return editor.statusLamp() == "red"; })) << editor.statusTitle().toStdString();
    EXPECT_EQ(lamp(0), "red");
    EXPECT_EQ(editor.statusTitle(), "Registration failed");
    EXPECT_EQ(editor.statusDetail(), "Auth failed: Unauthorized");
    accounts.setSelectedAccountId(id.toString());
    accounts.deleteSelected();
}

// Kamailio's TLS port shows a self-signed certificate made fresh for each run: the phone
// refuses it until the network page adds it, as a CA or as a pin, and then alice registers.
// Refused, the account turns red at once with the refusal's words, and no REGISTER leaves.
TEST_F(AccountsPeers, AliceOverTLSRegistersOnlyOnceThePBXsCertificateIsTrusted) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    const QString fingerprint = fingerprintOf(certificate);
    ASSERT_FALSE(fingerprint.isEmpty()) << certificate.toStdString();
    manager.stop();

    const struct {
        const char* name;
        std::function<bool(NetworkPageModel&)> trust;
        bool registers;
    } rows[] = {
        {"nothing added", [](NetworkPageModel&) { return true; }, false},
        {"a pin", [&](NetworkPageModel& page) { return page.pinCertificate(fingerprint); }, true},
        {"a CA", [&](NetworkPageModel& page) { return page.addTrustedAuthority(certificate); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NetworkPageModel page;
        page.setSettings(settings.get());
        page.setWindow(&window);
        page.load();
        page.removeTrust();
        ASSERT_TRUE(row.trust(page)) << page.trustError().toStdString();
        window.apply();
        ASSERT_TRUE(within(2000, [&] {
            const NetworkSettings n = settings->networkSettings();
            return n.tlsPinnedCertificate.value_or("") == page.pinnedCertificate() &&
                   n.tlsTrustedAuthority.has_value() == !page.trustedAuthority().isEmpty();
        }));
        EXPECT_TRUE(settings->networkSettings().tlsVerifyCertificate);

        // A fresh adapter, so its TLS link is made with the stored trust.
        testsupport::LogCapture log;
        Engine tls{within};
        ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
        const SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", kKamailioTlsPort, TransportType::tls);
        settings->addAccount(alice);
        const std::size_t registersBefore = registersSeen();
        ASSERT_TRUE(tls->registerAccount(alice).has_value());
        const auto state = [&] {
            const auto all = tls->accountStatuses();
            const auto it = all.find(alice.id);
            return it == all.end() ? RegistrationState::none : it->state;
        };
        if (row.registers) {
            EXPECT_TRUE(within(15000, [&] { return state() == RegistrationState::ok; }))
                << "state " << int(state()) << "; " << userLocations();
            EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();
            tls->unregisterAccount(alice);
            within(3000, [&] { return userLocations().find("alice") == std::string::npos; });
        } else {
            EXPECT_TRUE(within(10000, [&] { return log.contains(QStringLiteral("[KELVOR] Stack 'tls:127.0.0.1:25061' transport failed: self-signed certificate")); }));
            AccountEditorModel shown;
            shown.setSettings(settings.get());
            shown.setSip(tls.get());
            shown.setWindow(&window);
            shown.setAccountId(alice.id);
            EXPECT_TRUE(within(3000, [&] { return state() == RegistrationState::failed; })) << "state " << int(state());
            EXPECT_EQ(shown.statusLamp(), "red");
            EXPECT_EQ(shown.statusTitle(), "Registration failed");
            EXPECT_EQ(shown.statusDetail(), "Server certificate not trusted: self-signed certificate (retrying)");
            // The link's back-off goes on (1 s, then 2 s more) with no REGISTER let through.
            within(3500, [] { return false; });
            EXPECT_EQ(state(), RegistrationState::failed);
            EXPECT_EQ(registersSeen(), registersBefore);
            EXPECT_EQ(userLocations().find("alice"), std::string::npos) << userLocations();
        }
        tls.stop();
        settings->deleteAccount(alice);
    }
}

// Trust added on the network page while the phone runs: the next registration of a TLS
// account that was refused makes its link with the new trust, with no restart. The link
// already made, with the trust of before, is not the one used.
TEST_F(AccountsPeers, ACertificateAuthorityAddedWhileAliceIsRefusedLetsHerNextRegistrationIn) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    manager.stop();
    NetworkPageModel page;
    page.setSettings(settings.get());
    page.setWindow(&window);
    page.load();
    page.removeTrust();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return !settings->networkSettings().tlsTrustedAuthority.has_value(); }));

    testsupport::LogCapture log;
    Engine tls{within};
    ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
    const SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", kKamailioTlsPort, TransportType::tls);
    settings->addAccount(alice);
    const auto state = [&] {
        const auto all = tls->accountStatuses();
        const auto it = all.find(alice.id);
        return it == all.end() ? RegistrationState::none : it->state;
    };
    ASSERT_TRUE(tls->registerAccount(alice).has_value());
    ASSERT_TRUE(within(10000, [&] { return log.contains(QStringLiteral("[KELVOR] Stack 'tls:127.0.0.1:25061' transport failed: self-signed certificate")); }));
    ASSERT_TRUE(within(3000, [&] { return state() == RegistrationState::failed; })) << "state " << int(state());

    ASSERT_TRUE(page.addTrustedAuthority(certificate)) << page.trustError().toStdString();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return settings->networkSettings().tlsTrustedAuthority.has_value(); }));
    ASSERT_TRUE(tls->registerAccount(alice).has_value());
    EXPECT_TRUE(within(15000, [&] { return state() == RegistrationState::ok; }))
        << "state " << int(state()) << "; " << userLocations();
    EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();

    tls->unregisterAccount(alice);
    within(3000, [&] { return userLocations().find("alice") == std::string::npos; });
    tls.stop();
    settings->deleteAccount(alice);
    page.removeTrust();
    window.apply();
}

// Trust changed on the network page reaches the TLS account that it concerns at its next try,
// with nobody pressing Reconnect: added while alice is refused, she registers over a link made
// with it; applied again unchanged, nothing happens; removed, her next link is refused again.
TEST_F(AccountsPeers, TrustChangedOnTheNetworkPageReachesAliceWithoutAReconnect) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    manager.stop();
    NetworkPageModel page;
    page.setSettings(settings.get());
    page.setWindow(&window);
    page.load();
    page.removeTrust();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return !settings->networkSettings().tlsTrustedAuthority.has_value(); }));

    testsupport::LogCapture log;
    Engine tls{within};
    ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
    const SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", kKamailioTlsPort, TransportType::tls);
    settings->addAccount(alice);
    const auto state = [&] {
        const auto all = tls->accountStatuses();
        const auto it = all.find(alice.id);
        return it == all.end() ? RegistrationState::none : it->state;
    };
    const QString refusedLine = QStringLiteral("[KELVOR] Stack 'tls:127.0.0.1:25061' transport failed: self-signed certificate");
    const QString again = QStringLiteral("[SIP] TLS trust changed — registering alice@127.0.0.1 again with it");
    ASSERT_TRUE(tls->registerAccount(alice).has_value());
    ASSERT_TRUE(within(10000, [&] { return log.contains(refusedLine); }));
    ASSERT_TRUE(within(3000, [&] { return state() == RegistrationState::failed; })) << "state " << int(state());

    // Added: no registerAccount from here on.
    ASSERT_TRUE(page.addTrustedAuthority(certificate)) << page.trustError().toStdString();
    window.apply();
    EXPECT_TRUE(within(15000, [&] { return state() == RegistrationState::ok; }))
        << "state " << int(state()) << "; " << userLocations();
    EXPECT_NE(userLocations().find("alice"), std::string::npos) << userLocations();
    EXPECT_EQ(log.lines().count(again), 1);

    // Applied again, and another network setting changed: her link's trust is the same.
    page.load();
    window.apply();
    NetworkSettings other = settings->networkSettings();
    other.keepAliveInterval = other.keepAliveInterval == 45 ? 50 : 45;
    settings->setNetworkSettings(other);
    settings->saveSettings();
    const std::size_t registersBefore = registersSeen();
    within(2000, [] { return false; });
    EXPECT_EQ(log.lines().count(again), 1);
    EXPECT_EQ(state(), RegistrationState::ok);
    EXPECT_EQ(registersSeen(), registersBefore);

    // Removed: her next link trusts the platform's roots alone and is refused.
    const qsizetype refusalsBefore = log.lines().count(refusedLine);
    page.load();
    page.removeTrust();
    window.apply();
    EXPECT_TRUE(within(15000, [&] { return log.lines().count(refusedLine) > refusalsBefore; }))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(within(5000, [&] { return state() == RegistrationState::failed; })) << "state " << int(state());
    EXPECT_EQ(log.lines().count(again), 2);
    EXPECT_TRUE(within(5000, [&] { return userLocations().find("alice") == std::string::npos; })) << userLocations();

    tls->unregisterAccount(alice);
    tls.stop();
    settings->deleteAccount(alice);
}

// A TCP relay on a loopback port of its own in front of Kamailio's TLS port: every link the
// phone makes to it is one TLS handshake reaching the registrar, counted as it comes.
class CountingRelay {
public:
    explicit CountingRelay(int target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;
    int port() const { return port_; }
    // Links made through the relay so far, and those still open.
    int connections() const { return accepted_.load(); }
    int open() const { return open_.load(); }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    void run() {
        std::vector<std::pair<int, int>> links;  // the phone's end, the registrar's end
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& [phone, registrar] : links) {
                fds.push_back({phone, POLLIN, 0});
                fds.push_back({registrar, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < links.size(); ++i) {
                bool ended = false;
                for (int side = 0; side < 2 && !ended; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side == 0 ? links[i].first : links[i].second;
                    const int to = side == 0 ? links[i].second : links[i].first;
                    char buffer[16384];
                    const ssize_t n = ::read(from, buffer, sizeof buffer);
                    ended = n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
                }
                if (ended) {
                    ::close(links[i].first);
                    ::close(links[i].second);
                    --open_;
                } else {
                    kept.push_back(links[i]);
                }
            }
            links = std::move(kept);
            if (fds[0].revents & POLLIN) {
                const int phone = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (phone < 0) continue;
                ++accepted_;
                const int registrar = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = loopback(target_);
                if (::connect(registrar, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    ::close(registrar);
                    ::close(phone);
                    continue;
                }
                ++open_;
                links.emplace_back(phone, registrar);
            }
        }
        for (const auto& [phone, registrar] : links) {
            ::close(phone);
            ::close(registrar);
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

// A trust change moves the TLS accounts to a link made with the new trust; the stack they
// left closes once the last of them is off it, and no handshake of it reaches the registrar
// again. An account registered afresh with the same trust stays on its link. Two changes in
// a row leave one stack, that of the last; removing the trust closes the CA's link in turn.
TEST_F(AccountsPeers, TheStackATrustChangeLeftClosesAndNoMoreOfItsHandshakesReachTheRegistrar) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    manager.stop();
    NetworkPageModel page;
    page.setSettings(settings.get());
    page.setWindow(&window);
    page.load();
    page.removeTrust();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return !settings->networkSettings().tlsTrustedAuthority.has_value(); }));

    CountingRelay relay(kKamailioTlsPort);
    testsupport::LogCapture log;
    Engine tls{within};
    ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
    const SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", relay.port(), TransportType::tls);
    const SIPAccount bob = loopbackAccount(QStringLiteral("bob"), "bobpw", relay.port(), TransportType::tls);
    const auto state = [&](const SIPAccount& a) {
        const auto all = tls->accountStatuses();
        const auto it = all.find(a.id);
        return it == all.end() ? RegistrationState::none : it->state;
    };
    const auto both = [&](RegistrationState s) { return state(alice) == s && state(bob) == s; };
    const auto tlsStacks = [&] {
        QStringList keys;
        for (const auto& [key, stack] : tls->installedStacks())
            if (key.startsWith(QLatin1String("tls:"))) keys << key;
        return keys;
    };
    const QString plainKey = QStringLiteral("tls:127.0.0.1:%1").arg(relay.port());
    const auto closed = [&](const QString& key) {
        return QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' closes: no account uses it");
    };
    for (const SIPAccount& a : {alice, bob}) {
        settings->addAccount(a);
        ASSERT_TRUE(tls->registerAccount(a).has_value());
    }
    ASSERT_TRUE(within(10000, [&] { return log.contains(QStringLiteral("[KELVOR] Stack '") + plainKey +
                                                        QStringLiteral("' transport failed: self-signed certificate")); }));
    ASSERT_TRUE(within(5000, [&] { return both(RegistrationState::failed); }));
    EXPECT_EQ(tlsStacks(), QStringList{plainKey});

    // The CA added and applied: both move to its link, and the link they left goes.
    ASSERT_TRUE(page.addTrustedAuthority(certificate)) << page.trustError().toStdString();
    window.apply();
    ASSERT_TRUE(within(15000, [&] { return both(RegistrationState::ok); })) << userLocations();
    // The link left would have come back within its back-off (1 s, then 2 s, then 4 s).
    const int made = relay.connections();
    EXPECT_FALSE(within(8000, [&] { return relay.connections() > made; }))
        << relay.connections() - made << " more handshakes of " << tlsStacks().join(' ').toStdString();
    EXPECT_EQ(relay.open(), 1);
    EXPECT_TRUE(log.contains(closed(plainKey))) << tlsStacks().join(' ').toStdString();
    ASSERT_EQ(tlsStacks().size(), 1);
    const QString caKey = tlsStacks().front();
    EXPECT_TRUE(caKey.startsWith(plainKey + QStringLiteral("#ca-"))) << caKey.toStdString();

    // Bob registered afresh under the same trust: his link stays, no new handshake.
    ASSERT_TRUE(tls->registerAccount(bob).has_value());
    EXPECT_EQ(state(bob), RegistrationState::progress);
    EXPECT_TRUE(within(15000, [&] { return both(RegistrationState::ok); })) << userLocations();
    EXPECT_EQ(relay.connections(), made);
    EXPECT_FALSE(log.contains(closed(caKey)));
    EXPECT_EQ(tlsStacks(), QStringList{caKey});

    // Two changes in a row, the second before the first's link is made: a pin of another
    // certificate, then the CA again. The pin's stack closes and the CA's link is the only one.
    ASSERT_TRUE(page.pinCertificate(QString(64, QLatin1Char('a'))));
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return settings->networkSettings().tlsPinnedCertificate.has_value(); }));
    ASSERT_TRUE(page.addTrustedAuthority(certificate)) << page.trustError().toStdString();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return settings->networkSettings().tlsTrustedAuthority.has_value(); }));
    EXPECT_TRUE(within(20000, [&] { return both(RegistrationState::ok) && tlsStacks() == QStringList{caKey}; }))
        << tlsStacks().join(' ').toStdString();
    EXPECT_TRUE(within(5000, [&] { return relay.open() == 1; })) << relay.open();
    const int settled = relay.connections();
    EXPECT_FALSE(within(8000, [&] { return relay.connections() > settled; })) << relay.connections() - settled;
    EXPECT_EQ(tlsStacks(), QStringList{caKey});

    // Removed: back on a link with the platform's roots alone, refused; the CA's link closes.
    const int closesBefore = log.count(closed(caKey));
    page.load();
    page.removeTrust();
    window.apply();
    EXPECT_TRUE(within(15000, [&] { return log.count(closed(caKey)) > closesBefore; })) << tlsStacks().join(' ').toStdString();
    EXPECT_TRUE(within(10000, [&] { return both(RegistrationState::failed); }));
    EXPECT_TRUE(within(5000, [&] { return tlsStacks() == QStringList{plainKey}; })) << tlsStacks().join(' ').toStdString();
    EXPECT_TRUE(within(5000, [&] { return userLocations().find("AoR: alice") == std::string::npos; })) << userLocations();

    for (const SIPAccount& a : {alice, bob}) {
        tls->unregisterAccount(a);
        settings->deleteAccount(a);
    }
    tls.stop();
}

// A trust change during alice's call over TLS: she registers on a link made with the new
// trust at once, while her call goes on over the link it was made on; that link closes only
// once the call has ended.
TEST_F(AccountsPeers, ACallUpWhenTheTrustChangesKeepsItsLinkUntilItEnds) {
    const QString certificate = QString::fromLatin1(peersRun()) + QStringLiteral("/tls/server.crt");
    const QString fingerprint = fingerprintOf(certificate);
    ASSERT_FALSE(fingerprint.isEmpty()) << certificate.toStdString();
    manager.stop();
    NetworkPageModel page;
    page.setSettings(settings.get());
    page.setWindow(&window);
    page.load();
    ASSERT_TRUE(page.addTrustedAuthority(certificate)) << page.trustError().toStdString();
    window.apply();
    ASSERT_TRUE(within(2000, [&] { return settings->networkSettings().tlsTrustedAuthority.has_value(); }));

    // A call needs a microphone and a speaker: the application's virtual card where the
    // machine has none.
    platform::audio::use_virtual_card_if_none();
    CountingRelay relay(kKamailioTlsPort);
    testsupport::LogCapture log;
    Engine tls{within};
    ASSERT_EQ(tls.start(settings.get(), {.quiet = false}), "");
    // Kamailio's own address in her requests (it relays for itself only), her link through the relay.
    SIPAccount alice = loopbackAccount(QStringLiteral("alice"), "alicepw", kKamailioTlsPort, TransportType::tls);
    alice.outboundProxy = QStringLiteral("127.0.0.1");
    alice.outboundProxyPort = relay.port();
    ASSERT_TRUE(tls.addAndRegister(alice, 15000)) << userLocations();
    const auto tlsStacks = [&] {
        QStringList keys;
        for (const auto& [key, stack] : tls->installedStacks())
            if (key.startsWith(QLatin1String("tls:"))) keys << key;
        return keys;
    };
    ASSERT_EQ(tlsStacks().size(), 1);
    const QString caKey = tlsStacks().front();
    const QString closed = QStringLiteral("[KELVOR] Stack '") + caKey + QStringLiteral("' closes: no account uses it");

    const auto call = tls->makeCall(QStringLiteral("201"));
    ASSERT_TRUE(call.has_value()) << call.error().errorDescription().toStdString();
    const auto connected = tls.connectedCall(15000);
    ASSERT_TRUE(connected) << tls->currentError().value_or("").toStdString();

    // Bob's certificate pinned instead of the CA: alice registers over the pin's link.
    ASSERT_TRUE(page.pinCertificate(fingerprint)) << page.trustError().toStdString();
    window.apply();
    EXPECT_TRUE(within(15000, [&] {
        const QStringList keys = tlsStacks();
        return tls.registered(alice.id) && keys.size() == 2 && keys.contains(caKey) &&
               std::any_of(keys.begin(), keys.end(), [](const QString& k) { return k.contains("#pin-"); });
    })) << tlsStacks().join(' ').toStdString();
    // The call is not cut, and its link stays, through its back-off and a refresh or two.
    EXPECT_FALSE(within(6000, [&] {
        const auto calls = tls->activeCalls();
        return calls.isEmpty() || calls.first().state != CallState::connected || log.contains(closed);
    })) << log.lines().join('\n').toStdString();
    EXPECT_EQ(relay.open(), 2);
    EXPECT_TRUE(tlsStacks().contains(caKey));

    // Hung up: the call's link closes once the call has left the list.
    ASSERT_TRUE(tls->hangup(tls->activeCalls().first()).has_value());
    EXPECT_TRUE(within(10000, [&] { return log.contains(closed); })) << tlsStacks().join(' ').toStdString();
    EXPECT_TRUE(within(5000, [&] { return relay.open() == 1; })) << relay.open();
    EXPECT_FALSE(tlsStacks().contains(caKey));
    const int made = relay.connections();
    EXPECT_FALSE(within(6000, [&] { return relay.connections() > made; })) << relay.connections() - made;
    EXPECT_TRUE(tls.registered(alice.id));

    tls->unregisterAccount(alice);
    settings->deleteAccount(alice);
    tls.stop();
    page.load();
    page.removeTrust();
    window.apply();
}

// A machine whose route to the world leaves from another address (127.0.0.2 stands for its
// LAN address) than the one the loopback registrar is reached from: the primary stack starts
// there and has to move for alice's first registration.
class AccountsPeersOnALan : public AccountsPeers {
protected:
    Engine::Options engineOptions() const override {
        Engine::Options o{.quiet = false};
        o.localIPv4 = [](const std::string& toward) -> std::optional<std::string> {
            if (toward.starts_with("127.")) return KelvorManager::localIPv4(toward);
            return std::string("127.0.0.2");
        };
        return o;
    }

    // The Call-IDs of alice's bindings in Kamailio's location table, one for each Contact.
    static std::vector<std::string> aliceBindings(const std::string& table) {
        std::vector<std::string> ids;
        const auto at = table.find("AoR: alice");
        if (at == std::string::npos) return ids;
        const auto end = table.find("AoR:", at + 1);
        const std::string block = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        static constexpr std::string_view key = "Call-ID: ";
        for (auto p = block.find(key); p != std::string::npos; p = block.find(key, p + 1)) {
            const auto from = p + key.size();
            ids.push_back(block.substr(from, block.find('\n', from) - from));
        }
        return ids;
    }

    // The REGISTER requests (un-REGISTERs too) Kamailio saw from this phone's stack, as
    // "Call-ID CSeq", oldest first.
    std::vector<std::string> registersFromUs() const {
        std::vector<std::string> out;
        const auto& stacks = manager->installedStacks();
        const auto primary = stacks.find(QStringLiteral("udp"));
        if (primary == stacks.end()) return out;
        const std::string from = " from " + primary->second->bindAddress();
        QFile file(QString::fromLatin1(peersRun()) + QStringLiteral("/kamailio.log"));
        if (!file.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& bytes : file.readAll().split('\n')) {
            const std::string line = bytes.toStdString();
            // e.g. "{1 3 REGISTER 0ce18a5f} <script>: KAMAILIO-SEEN REGISTER sip:... from 127.0.0.1:42525"
            if (line.find("KAMAILIO-SEEN REGISTER") == std::string::npos || !line.ends_with(from)) continue;
            const auto open = line.find('{');
            const auto close = line.find('}', open);
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream fields(line.substr(open + 1, close - open - 1));
            std::string level, cseq, method, callId;
            if (fields >> level >> cseq >> method >> callId) out.push_back(callId + " " + cseq);
        }
        return out;
    }

    testsupport::LogCapture log;  // from before the engine starts
};

// Alice's first registration moves the primary stack from the LAN address to the address
// Kamailio is reached from, and her REGISTERs leave from there. Every Apply (and Reconnect)
// registers her afresh, whether or not a field changed: her binding's un-REGISTER and a
// REGISTER with a new Call-ID reach Kamailio, she gets a new engine account, and once that
// settles Kamailio holds exactly one binding of hers, the new one. Turned off and on again she
// registers again, and the primary stack never fails to move.
TEST_F(AccountsPeersOnALan, ThePrimaryStackMovesToReachTheRegistrarAndEveryApplyRegistersAfresh) {
    ASSERT_TRUE(within(5000, [&] { return aliceBindings(userLocations()).empty(); })) << userLocations();
    EXPECT_TRUE(manager->installedStacks().at(QStringLiteral("udp"))->bindAddress().starts_with("127.0.0.2:"));
    // A default account of its own, so that making alice the default is a change of hers.
    SIPAccount carol = loopbackAccount(QStringLiteral("carol"), "carolpw", kKamailioPort);
    carol.enabled = false;
    settings->addAccount(carol);
    sheet.setName("Alice");
    sheet.setUsername("alice");
    sheet.setPassword("alicepw");
    sheet.setDomain("127.0.0.1:25060");
    ASSERT_TRUE(sheet.canAdd());
    sheet.add();
    ASSERT_EQ(settings->accounts().size(), 2);
    const QUuid id = settings->accounts()[1].id;
    ASSERT_FALSE(settings->accounts()[1].isDefault);
    ASSERT_TRUE(within(10000, [&] { return lamp(1) == "green"; })) << lamp(1).toStdString();
    ASSERT_TRUE(within(3000, [&] { return aliceBindings(userLocations()).size() == 1; })) << userLocations();
    // Her REGISTERs left from the address Kamailio is reached from.
    EXPECT_TRUE(log.anyStartsWith(QStringLiteral("[KELVOR] Primary stack moved to 127.0.0.1:")));
    EXPECT_TRUE(manager->installedStacks().at(QStringLiteral("udp"))->bindAddress().starts_with("127.0.0.1:"));
    EXPECT_FALSE(registersFromUs().empty());
    editor.setAccountId(id);
    ASSERT_EQ(editor.statusTitle(), "Registered");

    // Whether Kamailio saw a REGISTER (or un-REGISTER) of `callId` among `requests`.
    const auto seen = [](const std::vector<std::string>& requests, const std::string& callId) {
        return std::ranges::any_of(requests, [&](const std::string& r) { return r.starts_with(callId + " "); });
    };
    const struct {
        const char* name;
        std::function<void()> save;
    } saves[] = {
        {"Apply with nothing changed", [&] { window.apply(); }},
        {"Apply with the server typed with its port and blanks", [&] {
             editor.setDomain(" 127.0.0.1:25060 ");
             window.apply();
         }},
        {"Apply after making her the default account", [&] {
             editor.setAsDefault();
             window.apply();
         }},
        {"Reconnect", [&] { editor.reconnect(); }},
        {"Apply with a new server", [&] {
             editor.setDomain("localhost");
             window.apply();
         }},
    };
    for (const auto& row : saves) {
        SCOPED_TRACE(row.name);
        const auto current = aliceBindings(userLocations());
        ASSERT_EQ(current.size(), 1u) << userLocations();
        const std::string old = current.front();
        const auto handle = manager->engineAccountHandle(id);
        ASSERT_TRUE(handle);
        const std::size_t before = registersFromUs().size();
        row.save();
        // Settled: the old binding's un-REGISTER and the new one's REGISTER seen, and Kamailio
        // holding her one new binding.
        std::vector<std::string> requests, bindings;
        const bool settled = within(10000, [&] {
            const auto all = registersFromUs();
            requests.assign(all.begin() + std::min(before, all.size()), all.end());
            bindings = aliceBindings(userLocations());
            return bindings.size() == 1 && bindings.front() != old && seen(requests, old) &&
                   seen(requests, bindings.front()) && editor.statusLamp() == "green";
        });
        EXPECT_TRUE(settled) << "old " << old << "; requests " << testing::PrintToString(requests)
                             << "; bindings " << testing::PrintToString(bindings) << "; "
                             << editor.statusTitle().toStdString();
        EXPECT_NE(manager->engineAccountHandle(id), handle);
    }
    EXPECT_TRUE(settings->accounts()[1].isDefault);
    EXPECT_EQ(settings->accounts()[1].domain, "localhost");
    {
        SCOPED_TRACE("off and on again");
        editor.setEnabled(false);
        EXPECT_TRUE(within(5000, [&] { return aliceBindings(userLocations()).empty(); })) << userLocations();
        EXPECT_EQ(editor.statusTitle(), "Not registered");
        editor.setEnabled(true);
        EXPECT_TRUE(within(10000, [&] { return editor.statusLamp() == "green"; })) << editor.statusTitle().toStdString();
        EXPECT_TRUE(within(3000, [&] { return aliceBindings(userLocations()).size() == 1; })) << userLocations();
    }
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("[KELVOR] Primary stack could not move"))) << line.toStdString();
    editor.setEnabled(false);
    within(3000, [&] { return aliceBindings(userLocations()).empty(); });
}

}  // namespace settingswindow_interop_test
