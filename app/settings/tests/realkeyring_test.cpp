// The store over the desktop's Secret Service: gnome-keyring-daemon on a private session bus,
// started and unlocked by with-keyring.sh. Skipped when run anywhere else.
#include "support.hpp"
#include "testing/keyring.hpp"

#include "keychain/secretservice.hpp"
#include "keychain/systemkeychain.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>

namespace kc = platform::keychain;
using testsupport::HomeTest;
using testsupport::within;

namespace {

// Runs a tool of the desktop; its output, or none when it failed or took too long.
std::optional<QByteArray> run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000)) return std::nullopt;
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput();
}

std::optional<QByteArray> keyFromOutside() {
    const auto out = run("secret-tool", {"lookup", "server", "TalvanePhone", "user", "encryptionKey"});
    if (!out) return std::nullopt;
    return QByteArray::fromBase64(out->trimmed());
}

class RealKeyringTest : public HomeTest {
protected:
    void SetUp() override {
        if (qgetenv("TVP_TEST_KEYRING_PASSWORD").isEmpty()) GTEST_SKIP() << "runs only on the bus of with-keyring.sh";
        HomeTest::SetUp();
        run("secret-tool", {"clear", "server", "TalvanePhone", "user", "encryptionKey"});
    }
    // The Secret Service is asked off the UI thread: a launch or a save returns at once, and
    // the key's answer arrives through the event loop.
    std::unique_ptr<SettingsManager> launch() {
        auto chain = std::make_shared<kc::SystemKeychain>(std::make_unique<kc::SecretServiceKeychain>(5000), fileKeychain_);
        secure_.push_back(std::make_unique<KeychainManager>(QString(), chain));
        auto store = std::make_unique<SettingsManager>(secure_.back().get());
        settle();
        return store;
    }
    // Runs the event loop until the last store's question to the keychain is answered.
    void settle() { ASSERT_TRUE(within(20000, [&] { return !secure_.back()->keyBeingRead(); })) << "no answer"; }
    static void quit(SettingsManager& s) {
        s.saveAccounts();
        s.saveBLFEntries();
        s.saveSettings();
        s.saveIntegrations();
        s.saveMesvaniSettings();
    }
    std::vector<std::unique_ptr<KeychainManager>> secure_;
};

TEST_F(RealKeyringTest, AKeyInTheFileStoreMovesInAndItsItemsStillOpen) {
    // An installation that ran without a Secret Service: its key in the file store.
    const QByteArray key(32, '\x6b');
    ASSERT_EQ(fileKeychain_->add("TalvanePhone", "encryptionKey",
                                 std::span(reinterpret_cast<const std::uint8_t*>(key.constData()), 32)),
              kc::kStatusSuccess);
    writeAll(secureFolder_ + "/accounts.enc",
             *KeychainManager::seal(key, R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","name":"Office","password":"pw"}])"));

    auto store = launch();
    EXPECT_TRUE(secure_.back()->secretsInSecretService());
    ASSERT_EQ(store->accounts().size(), 1);
    EXPECT_EQ(store->accounts()[0].password.utf8(), "pw");
    EXPECT_EQ(keyFromOutside(), key);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "the key left the file store";

    SIPAccount second;
    second.password = SecretText::fromUtf8("pw2");
    store->addAccount(second);
    settle();
    auto again = launch();
    ASSERT_EQ(again->accounts().size(), 2);
    EXPECT_TRUE(KeychainManager::open(*keyFromOutside(), readAll(secureFolder_ + "/accounts.enc")).has_value());
}

TEST_F(RealKeyringTest, ANewKeyIsMadeInTheSecretServiceNotInAFile) {
    auto store = launch();
    SIPAccount a;
    a.password = SecretText::fromUtf8("pw");
    store->addAccount(a);
    settle();
    const auto key = keyFromOutside();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32);
    EXPECT_TRUE(fileKeychain_->items().empty());
    EXPECT_TRUE(KeychainManager::open(*key, readAll(secureFolder_ + "/accounts.enc")).has_value());
}

TEST_F(RealKeyringTest, ALockedKeyringCostsNoItemAndEverythingIsBackOnceUnlocked) {
    {
        auto store = launch();
        SIPAccount a;
        a.password = SecretText::fromUtf8("sip-pw");
        store->addAccount(a);
        settle();
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("ami-pw");
        store->setAmiSettings(ami);
        store->saveSettings();
    }
    const QByteArray accounts = readAll(secureFolder_ + "/accounts.enc");
    const QByteArray login = readAll(secureFolder_ + "/amiCredentials.enc");
    ASSERT_TRUE(testsupport::lockKeyring());
    auto locked = launch();
    EXPECT_TRUE(locked->accounts().isEmpty());
    EXPECT_TRUE(locked->amiSettings().username.isEmpty());
    quit(*locked);
    EXPECT_TRUE(secure_.back()->unreadableItems().contains("amiCredentials"));
    EXPECT_EQ(readAll(secureFolder_ + "/accounts.enc"), accounts);
    EXPECT_EQ(readAll(secureFolder_ + "/amiCredentials.enc"), login);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "no second key beside the locked one";

    // Unlocked while that launch goes on: the store sees the keyring change on its own.
    ASSERT_TRUE(testsupport::unlockKeyring());
    EXPECT_TRUE(within(10000, [&] { return locked->accounts().size() == 1 && !locked->amiSettings().username.isEmpty(); }))
        << "the items did not come back in the running launch";
    ASSERT_EQ(locked->accounts().size(), 1);
    EXPECT_EQ(locked->accounts()[0].password.utf8(), "sip-pw");
    EXPECT_EQ(locked->amiSettings().password.utf8(), "ami-pw");
    EXPECT_TRUE(secure_.back()->unreadableItems().isEmpty());

    auto store = launch();
    ASSERT_EQ(store->accounts().size(), 1);
    EXPECT_EQ(store->accounts()[0].password.utf8(), "sip-pw");
    EXPECT_EQ(store->amiSettings().username, "manager");
    EXPECT_EQ(store->amiSettings().password.utf8(), "ami-pw");
}

// A home holding alice and carol, the keyring locked: the user deletes alice, renames carol and
// adds bob, then unlocks the keyring while that launch goes on. The accounts are exactly what
// the user left, in that launch and the next; nothing waits behind in the file store.
TEST_F(RealKeyringTest, DeletionsEditsAndAdditionsMadeWhileLockedAreAllThereOnceUnlocked) {
    SIPAccount alice, carol;
    {
        auto store = launch();
        alice.name = "Alice";
        alice.username = "alice";
        alice.password = SecretText::fromUtf8("alice-pw");
        carol.name = "Carol";
        carol.username = "carol";
        store->addAccount(alice);
        store->addAccount(carol);
        settle();
        alice = store->accounts().at(0);
        carol = store->accounts().at(1);
    }
    ASSERT_TRUE(testsupport::lockKeyring());
    auto locked = launch();
    ASSERT_TRUE(locked->accountsLocked());
    locked->deleteAccount(alice);
    SIPAccount renamed = carol;
    renamed.name = "Carol at home";
    locked->updateAccount(renamed);
    SIPAccount bob;
    bob.name = "Bob";
    bob.username = "bob";
    locked->addAccount(bob);
    const auto names = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& a : s.accounts()) out.push_back(a.name + (a.isDefault ? "*" : ""));
        return out;
    };
    const QStringList last{"Carol at home*", "Bob"};
    ASSERT_TRUE(testsupport::unlockKeyring());
    EXPECT_TRUE(within(10000, [&] { return !locked->accountsLocked() && names(*locked) == last; }))
        << names(*locked).join('|').toStdString();
    EXPECT_TRUE(filesUnder(secureFolder_, "accounts.waiting").isEmpty());
    locked.reset();
    auto later = launch();
    EXPECT_EQ(names(*later), last);
}

// A launch as the application makes it: the user's keychain as createDefault finds it.
class DefaultKeyringTest : public RealKeyringTest {
protected:
    std::unique_ptr<SettingsManager> launchDefault(bool waitForTheKey = true) {
        secure_.push_back(std::make_unique<KeychainManager>(QString(), kc::SystemKeychain::createDefault()));
        auto store = std::make_unique<SettingsManager>(secure_.back().get());
        if (waitForTheKey) settle();
        return store;
    }
    std::unique_ptr<SettingsManager> seed() {
        auto store = launchDefault();
        SIPAccount a;
        a.password = SecretText::fromUtf8("sip-pw");
        store->addAccount(a);
        settle();
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("ami-pw");
        store->setAmiSettings(ami);
        store->saveSettings();
        MesvaniSettings m;
        m.apiSecret = SecretText::fromUtf8("sms-pw");
        store->setMesvaniSettings(m);
        store->saveMesvaniSettings();
        return store;
    }
    QMap<QString, QByteArray> sealedItems() {
        QMap<QString, QByteArray> out;
        for (const QString& name : QDir(secureFolder_).entryList(QDir::Files | QDir::Hidden)) out[name] = readAll(secureFolder_ + "/" + name);
        return out;
    }
    void expectEverythingBack(SettingsManager& store) {
        ASSERT_EQ(store.accounts().size(), 1);
        EXPECT_EQ(store.accounts()[0].password.utf8(), "sip-pw");
        EXPECT_EQ(store.amiSettings().password.utf8(), "ami-pw");
        EXPECT_EQ(store.mesvaniSettings().apiSecret.utf8(), "sms-pw");
    }
};

TEST_F(DefaultKeyringTest, ALaunchWithoutTheSecretServiceKeepsTheItemsAndTheyAreBackWithIt) {
    seed();
    const auto before = sealedItems();
    ASSERT_EQ(before.size(), 3);
    {
        // A launch outside the desktop session: no session bus, no Secret Service.
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto store = launchDefault();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        EXPECT_FALSE(secure_.back()->secretsInSecretService());
        EXPECT_TRUE(secure_.back()->keyUnavailable());
        EXPECT_TRUE(store->accounts().isEmpty());
        quit(*store);
        SIPAccount b;
        b.password = SecretText::fromUtf8("made-meanwhile");
        store->addAccount(b);
        EXPECT_FALSE(store->saveAccounts().has_value());
    }
    // The account added meanwhile waits, sealed, beside the items, which are as they were.
    auto after = sealedItems();
    EXPECT_EQ(after.take("accounts.waiting").isEmpty(), false) << "the added account was not kept";
    EXPECT_EQ(after, before) << "an item changed, or was moved aside";
    EXPECT_TRUE(fileKeychain_->items().empty()) << "a second key was made";

    // With the Secret Service back, the stored items and the added account are all there.
    const auto withTheAddedAccount = [](SettingsManager& s) {
        ASSERT_EQ(s.accounts().size(), 2);
        EXPECT_EQ(s.accounts()[0].password.utf8(), "sip-pw");
        EXPECT_TRUE(s.accounts()[0].isDefault);
        EXPECT_EQ(s.accounts()[1].password.utf8(), "made-meanwhile");
        EXPECT_FALSE(s.accounts()[1].isDefault);
        EXPECT_EQ(s.amiSettings().password.utf8(), "ami-pw");
        EXPECT_EQ(s.mesvaniSettings().apiSecret.utf8(), "sms-pw");
    };
    auto store = launchDefault();
    EXPECT_TRUE(secure_.back()->secretsInSecretService());
    withTheAddedAccount(*store);
    EXPECT_FALSE(sealedItems().contains("accounts.waiting"));
    quit(*store);
    withTheAddedAccount(*launchDefault());
}

// The keyring holds a key but nothing is sealed yet; a launch without the Secret Service makes
// a key of its own in the file store and seals an account under it; with the Secret Service
// back, the store takes the key that opens the items, not the keyring's, and nothing is kept
// aside as damaged, in that launch and the next. The launch away seals the accounts alone (one
// item that does not open looks damaged) or every item it saves on quitting (several that do
// not open look like another key's).
TEST_F(DefaultKeyringTest, ItemsSealedWhileTheSecretServiceWasAwayOpenOnceItIsBack) {
    for (const bool savedEverything : {false, true}) {
        SCOPED_TRACE(savedEverything ? "every item sealed meanwhile" : "only the accounts sealed meanwhile");
        run("secret-tool", {"clear", "server", "TalvanePhone", "user", "encryptionKey"});
        QDir(secureFolder_).removeRecursively();
        fileKeychain_->remove("TalvanePhone", "encryptionKey");
        launchDefault();
        (void)secure_.back()->getEncryptionKey();  // made and stored off this thread
        settle();
        const auto keyringKey = keyFromOutside();
        ASSERT_TRUE(keyringKey.has_value()) << "the first launch made no key in the keyring";
        ASSERT_TRUE(sealedItems().isEmpty());
        {
            const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            auto away = launchDefault();
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            EXPECT_FALSE(secure_.back()->secretsInSecretService());
            ASSERT_FALSE(secure_.back()->keyUnavailable());
            SIPAccount a;
            a.name = "Office";
            a.password = SecretText::fromUtf8("made-meanwhile");
            away->addAccount(a);
            settle();
            if (savedEverything) quit(*away);
        }
        ASSERT_TRUE(sealedItems().contains("accounts.enc"));
        EXPECT_FALSE(KeychainManager::open(*keyringKey, sealedItems().value("accounts.enc")).has_value());

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "the launch with the Secret Service back" : "the launch after it");
            auto back = launchDefault();
            ASSERT_EQ(back->accounts().size(), 1) << log_.lines().join('\n').toStdString();
            EXPECT_EQ(back->accounts()[0].password.utf8(), "made-meanwhile");
            EXPECT_TRUE(secure_.back()->keptAsideFiles().isEmpty());
            EXPECT_TRUE(secure_.back()->unreadableItems().isEmpty());
            EXPECT_FALSE(secure_.back()->keyUnavailable());
            EXPECT_FALSE(back->accountsLocked());
            // The key in use is the file store's: the window says so.
            EXPECT_FALSE(secure_.back()->secretsInSecretService());
            EXPECT_TRUE(back->secretsStorageNote().contains("protected only by the permissions of files"))
                << back->secretsStorageNote().toStdString();
            quit(*back);
            EXPECT_TRUE(filesUnder(secureFolder_, "accounts.enc.").isEmpty()) << "an item was moved aside";
            // Neither key is dropped while it may still open something.
            EXPECT_EQ(keyFromOutside(), keyringKey);
            EXPECT_FALSE(fileKeychain_->items().empty());
        }
    }
}

// The other way round: the keyring's key sealed the items and the file store holds a stray key
// that opens none of them. The keyring's is used, and the window says the Secret Service holds it.
TEST_F(DefaultKeyringTest, AStrayKeyInTheFileStoreDoesNotReplaceTheOneThatOpensTheItems) {
    seed();
    const QByteArray stray(32, '\x51');
    ASSERT_EQ(fileKeychain_->add("TalvanePhone", "encryptionKey",
                                 std::span(reinterpret_cast<const std::uint8_t*>(stray.constData()), 32)),
              kc::kStatusSuccess);
    auto store = launchDefault();
    expectEverythingBack(*store);
    EXPECT_TRUE(secure_.back()->secretsInSecretService());
    EXPECT_TRUE(secure_.back()->keptAsideFiles().isEmpty());
    quit(*store);
    for (const QString& name : sealedItems().keys()) EXPECT_FALSE(name.contains(".unreadable-")) << name.toStdString();
    EXPECT_FALSE(fileKeychain_->items().empty()) << "the stray key was dropped";
}

// Continues the keyring daemon however the test ends: a stopped daemon would hold up the
// harness's own clean-up.
struct Frozen {
    pid_t pid;
    explicit Frozen(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    void thaw() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = 0;
    }
    ~Frozen() { thaw(); }
};

TEST_F(DefaultKeyringTest, AFrozenSecretServiceHoldsUpTheLaunchOnceAndLosesNothing) {
    const pid_t daemon = static_cast<pid_t>(qEnvironmentVariableIntValue("TVP_TEST_KEYRING_PID"));
    if (daemon <= 0) GTEST_SKIP() << "the harness did not name the keyring daemon's PID";
    seed();
    const auto before = sealedItems();

    Frozen frozen(daemon);
    const auto started = std::chrono::steady_clock::now();
    auto store = launchDefault(/*waitForTheKey=*/false);
    const auto launched = std::chrono::steady_clock::now();
    quit(*store);
    const auto quitted = std::chrono::steady_clock::now();
    const auto launchMs = std::chrono::duration_cast<std::chrono::milliseconds>(launched - started).count();
    const auto quitMs = std::chrono::duration_cast<std::chrono::milliseconds>(quitted - launched).count();
    std::printf("frozen Secret Service: launch %lld ms, saves on quit %lld ms\n", static_cast<long long>(launchMs),
                static_cast<long long>(quitMs));
    EXPECT_LT(launchMs, 6000);
    EXPECT_LT(quitMs, 1000) << "a save waited on the frozen service again";
    EXPECT_TRUE(secure_.back()->keyUnavailable());
    EXPECT_TRUE(store->accounts().isEmpty());
    EXPECT_EQ(sealedItems(), before);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "a second key was made";
    // Said as what it is: a service that is there but does not answer, not a missing key.
    EXPECT_TRUE(within(20000, [&] { return store->accountsLocked(); }));
    EXPECT_TRUE(log_.contains("[Key] The Secret Service is running but did not answer in time — the key is asked for "
                              "again later"))
        << log_.lines().join('\n').toStdString();
    EXPECT_EQ(store->accountsLockedNote(),
              "Your accounts are stored, but locked: the desktop's secret service is running but does not answer. Nothing "
              "has been deleted. Restart the secret service, then choose Try Again.");

    // The service answers again: asked once more, the items are back in this launch.
    frozen.thaw();
    secure_.back()->retryKey();
    EXPECT_TRUE(within(20000, [&] { return !store->accounts().isEmpty(); }));
    expectEverythingBack(*store);
}

}  // namespace
namespace {

// The launch's store over the Secret Service: the key it made and the key it read are wiped,
// not merely freed, once the store is gone, QtKeychain's own copies of them included.
TEST_F(RealKeyringTest, TheKeyMadeAndReadIsGoneFromMemoryOnceTheStoreIsGone) {
    constexpr char kMask = 0x5a;
    const auto keyCame = [] { return within(20000, [] { return !KeychainManager::shared().keyBeingRead(); }); };
    {
        SettingsManager first;
        ASSERT_TRUE(keyCame());
        SIPAccount a;
        a.password = SecretText::fromUtf8("pw");
        first.addAccount(a);
        ASSERT_TRUE(keyCame());
        ASSERT_TRUE(QFile::exists(secureFolder_ + "/accounts.enc"));
    }
    // The key as the Secret Service holds it, masked where it lands.
    std::optional<QByteArray> key = keyFromOutside();
    ASSERT_TRUE(key && key->size() == 32);
    for (auto& c : *key) c = static_cast<char>(c ^ kMask);
    {
        SettingsManager second;
        ASSERT_TRUE(keyCame());
        ASSERT_EQ(second.accounts().size(), 1);
        EXPECT_TRUE(testsupport::inProcessMemory(*key, kMask)) << "the scan sees the key while the store holds it";
    }
    EXPECT_FALSE(testsupport::inProcessMemory(*key, kMask)) << "the key outlived the store";
}

}  // namespace
namespace {

bool secretServiceOnTheBus() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

// The harness's gnome-keyring-daemon goes away and, later, another takes its place on the same
// bus, as a session restart or a crash of the daemon leaves things. The bus would start one on
// its own when asked (a locked one, that cannot prompt here): a service file of the test's own
// shadows the system's, so that nothing answers until the test starts the next daemon itself.
class ReplacedKeyringTest : public DefaultKeyringTest {
protected:
    void SetUp() override {
        DefaultKeyringTest::SetUp();
        if (IsSkipped()) return;
        daemon_ = static_cast<pid_t>(qEnvironmentVariableIntValue("TVP_TEST_KEYRING_PID"));
        busData_ = qEnvironmentVariable("TVP_TEST_KEYRING_DATA");
        if (daemon_ <= 0 || busData_.isEmpty()) GTEST_SKIP() << "the harness did not name the keyring daemon";
    }
    void TearDown() override {
        if (next_) {
            next_->terminate();
            if (!next_->waitForFinished(10000)) next_->kill();
            next_->waitForFinished(5000);
        }
        if (!shadow_.isEmpty()) {
            QFile::remove(shadow_);
            reloadBus();
        }
        DefaultKeyringTest::TearDown();
    }
    static bool reloadBus() {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ReloadConfig"),
            QDBus::Block, 10000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    // No daemon is started for the Secret Service's name when it has no owner.
    bool shadowActivation() {
        const QString folder = busData_ + "/dbus-1/services";
        if (!QDir().mkpath(folder)) return false;
        shadow_ = folder + "/org.freedesktop.secrets.service";
        writeAll(shadow_, "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n");
        return reloadBus();
    }
    bool stopDaemon() {
        if (::kill(daemon_, SIGTERM) != 0) return false;
        return within(20000, [] { return !secretServiceOnTheBus(); });
    }
    // A new daemon over the same keyrings, unlocked with their password as a login unlocks it.
    bool startUnlockedDaemon() {
        next_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", busData_);
        next_->setProcessEnvironment(env);
        next_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next_->start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!next_->waitForStarted(10000)) return false;
        next_->write(qgetenv("TVP_TEST_KEYRING_PASSWORD"));
        next_->closeWriteChannel();
        return within(20000, [] { return secretServiceOnTheBus(); });
    }
    // The user's Try Again; the time until the store has its answer.
    qint64 tryAgain(SettingsManager& store) {
        QElapsedTimer took;
        took.start();
        store.retryLockedAccounts();
        settle();
        return took.elapsed();
    }

    pid_t daemon_ = 0;
    QString busData_;
    QString shadow_;
    std::unique_ptr<QProcess> next_;
};

TEST_F(ReplacedKeyringTest, TryAgainReachesTheSecretServiceThatTookTheGoneOnesPlace) {
    seed();
    const auto before = sealedItems();
    ASSERT_TRUE(testsupport::lockKeyring());
    auto store = launchDefault();
    ASSERT_TRUE(store->accountsLocked());
    EXPECT_LT(tryAgain(*store), 15000);
    EXPECT_TRUE(store->accountsLocked()) << "the locked keyring gave the key";
    EXPECT_TRUE(log_.anyStartsWith("[Key] Keychain read failed (status -25308)"));
    EXPECT_TRUE(log_.contains("[Key] The keyring that holds the key is locked, or refused to give it — the key is asked "
                              "for again once it is unlocked"));
    EXPECT_TRUE(within(10000, [&] { return !store->accountsRetrying(); }));
    EXPECT_EQ(store->accountsLockedNote(), "Your accounts are stored, but still locked: the keyring that holds the key is "
                                           "locked. Nothing has been deleted. Unlock the keyring, then choose Try Again.");

    // The daemon goes, and none takes its place: Try Again answers, within its bound, that the
    // key is still out of reach, and nothing is lost or made meanwhile.
    ASSERT_TRUE(shadowActivation());
    ASSERT_TRUE(stopDaemon()) << "the keyring daemon did not leave the bus";
    log_.clear();
    const qint64 gone = tryAgain(*store);
    std::printf("Try Again with no Secret Service: %lld ms\n", static_cast<long long>(gone));
    EXPECT_LT(gone, 15000);
    EXPECT_TRUE(store->accountsLocked());
    EXPECT_TRUE(store->accounts().isEmpty());
    EXPECT_TRUE(log_.anyStartsWith("[Key] Keychain read failed (status ")) << log_.lines().join('\n').toStdString();
    // The bus tried to start one and could not: not running, whatever status the failure had.
    EXPECT_TRUE(log_.contains("[Key] No Secret Service is running in this session (the bus could not start one) — the "
                              "key is asked for again once one runs"))
        << log_.lines().join('\n').toStdString();
    EXPECT_TRUE(within(10000, [&] { return !store->accountsRetrying(); }));
    EXPECT_EQ(store->accountsLockedNote(),
              "Your accounts are stored, but still locked: the desktop's secret service (the keyring) is not running. "
              "Nothing has been deleted. Start the secret service (GNOME Keyring or KWallet), then choose Try Again.");
    EXPECT_EQ(sealedItems(), before);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "a second key was made";

    // Another daemon, unlocked, holds the same keyring now: Try Again reaches it, and
    // everything stored is back in this launch.
    ASSERT_TRUE(startUnlockedDaemon()) << "the next keyring daemon did not come onto the bus";
    log_.clear();
    store->retryLockedAccounts();
    EXPECT_TRUE(within(20000, [&] { return !store->accountsLocked() && !store->accounts().isEmpty(); }))
        << log_.lines().join('\n').toStdString();
    expectEverythingBack(*store);
    EXPECT_TRUE(secure_.back()->secretsInSecretService());
    EXPECT_TRUE(fileKeychain_->items().empty());
}

}  // namespace
namespace {

// A session bus with no Secret Service on it and none it can start (with-keyring.sh with
// TVP_TEST_BUS=bare): items sealed by a launch whose keyring is not running now.
class NoSecretServiceTest : public HomeTest {
protected:
    void SetUp() override {
        if (qgetenv("TVP_TEST_BARE_BUS") != "1") GTEST_SKIP() << "runs only on the bare bus of with-keyring.sh";
        HomeTest::SetUp();
        writeAll(secureFolder_ + "/accounts.enc",
                 *KeychainManager::seal(QByteArray(32, '\x2c'),
                                        R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","name":"Office","password":"pw"}])"));
        sealed_ = readAll(secureFolder_ + "/accounts.enc");
    }
    std::unique_ptr<SettingsManager> launch() {
        auto chain = std::make_shared<kc::SystemKeychain>(std::make_unique<kc::SecretServiceKeychain>(5000), fileKeychain_);
        secure_ = std::make_unique<KeychainManager>(QString(), chain);
        auto store = std::make_unique<SettingsManager>(secure_.get());
        EXPECT_TRUE(within(20000, [&] { return !secure_->keyBeingRead(); })) << "no answer";
        return store;
    }
    std::unique_ptr<KeychainManager> secure_;
    QByteArray sealed_;
};

// The window and the log say the Secret Service is not running, not that the key is missing;
// Try Again shows that it asks, then the same outcome; no key is made and nothing sealed is
// touched however often it is tried.
TEST_F(NoSecretServiceTest, TheAccountsAreLockedBecauseNoSecretServiceRunsAndTryAgainSaysSo) {
    auto store = launch();
    ASSERT_TRUE(store->accountsLocked());
    EXPECT_TRUE(log_.contains("[Key] No Secret Service is running in this session, so the key of the encrypted items "
                              "cannot be read — they are kept as they are; secure saves wait for their key"))
        << log_.lines().join('\n').toStdString();
    EXPECT_FALSE(log_.anyStartsWith("[Key] Encrypted items exist but their key is not in the Keychain"));
    const QString reason = "the desktop's secret service (the keyring) is not running. Nothing has been deleted. Start the "
                           "secret service (GNOME Keyring or KWallet), then choose Try Again.";
    EXPECT_EQ(store->accountsLockedNote(), "Your accounts are stored, but locked: " + reason);
    // Nothing is held in files: the settings window does not say the passwords are.
    EXPECT_EQ(store->secretsStorageNote(), "No secret service is running on this desktop: your stored passwords stay "
                                           "locked until one runs. None of them is kept in files meanwhile.");

    for (int round = 0; round < 2; ++round) {
        QElapsedTimer took;
        took.start();
        store->retryLockedAccounts();
        EXPECT_TRUE(store->accountsRetrying());
        EXPECT_EQ(store->accountsLockedNote(), "Asking the keyring again for the key of your stored accounts…");
        ASSERT_TRUE(within(20000, [&] { return !store->accountsRetrying(); }));
        EXPECT_GE(took.elapsed(), SettingsManager::kRetryShownMs - 50) << "the attempt did not show";
        EXPECT_TRUE(store->accountsLocked());
        EXPECT_EQ(store->accountsLockedNote(), "Your accounts are stored, but still locked: " + reason);
        EXPECT_TRUE(log_.contains("[Settings] The stored accounts are still locked: the desktop's secret service (the "
                                  "keyring) is not running"));
    }
    // What the launch saves replaces nothing, and no second key is made anywhere.
    SIPAccount added;
    added.password = SecretText::fromUtf8("pw2");
    store->addAccount(added);
    (void)store->saveAccounts();
    EXPECT_EQ(readAll(secureFolder_ + "/accounts.enc"), sealed_);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "a key was made while the Secret Service was away";
    EXPECT_FALSE(log_.anyStartsWith("[Key] Generated new random encryption key"));
    if (secure_->editsWaitingInFileStore())
        EXPECT_EQ(store->secretsStorageNote(), "No secret service is running on this desktop: your stored passwords "
                                               "stay locked until one runs. Changes made meanwhile wait in a file "
                                               "protected only by its permissions.");
}

}  // namespace
