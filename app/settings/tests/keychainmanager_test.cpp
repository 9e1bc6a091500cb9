#include "support.hpp"

#include "settings/models/integration.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/models/sipaccount.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QJsonArray>

#include <array>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kc = platform::keychain;
using testsupport::HomeTest;

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// An AES-256-GCM opener written straight against OpenSSL, independent of the store's own.
std::optional<QByteArray> independentOpen(const QByteArray& key, const QByteArray& box) {
    if (box.size() < 28) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(box.constData());
    const int n = static_cast<int>(box.size()) - 28;
    QByteArray out(n, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()), in) == 1;
    ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12, n) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + n)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

QByteArray keychainKey(kc::FileKeychain& chain) {
    const auto r = chain.copyMatching("TalvanePhone", "encryptionKey");
    return QByteArray(reinterpret_cast<const char*>(r.value.data()), static_cast<qsizetype>(r.value.size()));
}

class SecureStoreTest : public HomeTest {};

TEST_F(SecureStoreTest, FirstLaunchMakesAKeyAndSealsItemsAsNonceCiphertextTag) {
    auto store = newSecureStore();
    const QByteArray plain = R"([{"id":"x","password":"hunter2-secret"}])";
    ASSERT_TRUE(store->encryptAndSave(plain, "accounts"));
    // The keychain here is the file store: the log says so, not that it went to a keyring.
    EXPECT_EQ(log_.count("[Key] Generated new random encryption key (stored in the file store, protected only by "
                         "file permissions: no Secret Service could be reached)"),
              1);
    EXPECT_FALSE(log_.contains("[Key] Generated new random encryption key (stored in Keychain)"));

    const QByteArray key = keychainKey(*fileKeychain_);
    ASSERT_EQ(key.size(), 32);
    const QByteArray box = readAll(secureFolder_ + "/accounts.enc");
    ASSERT_EQ(box.size(), 12 + plain.size() + 16);
    EXPECT_FALSE(box.contains("hunter2"));
    const auto opened = independentOpen(key, box);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
    EXPECT_EQ(store->decryptData("accounts"), plain);

    // A second save replaces the file whole with a fresh nonce.
    ASSERT_TRUE(store->encryptAndSave(plain, "accounts"));
    const QByteArray box2 = readAll(secureFolder_ + "/accounts.enc");
    EXPECT_NE(box.left(12), box2.left(12));

    // Private files and folders; the key is never written beside the items.
    EXPECT_EQ(modeOf(secureFolder_), 0700u);
    EXPECT_EQ(modeOf(appFolder_), 0700u);
    EXPECT_EQ(modeOf(secureFolder_ + "/accounts.enc"), 0600u);
    EXPECT_EQ(modeOf(keychainFolder_), 0700u);
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/.enckey"));
    EXPECT_FALSE(keychainFolder_.startsWith(appFolder_));
    for (const QString& f : QDir(secureFolder_).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(readAll(secureFolder_ + "/" + f).contains(key)) << f.toStdString();

    // A new launch reads the same key from the keychain.
    log_.clear();
    auto again = newSecureStore();
    EXPECT_EQ(again->decryptData("accounts"), plain);
    EXPECT_FALSE(log_.anyStartsWith("[Key]"));
}

TEST_F(SecureStoreTest, TamperedOrTruncatedItemsAreRefusedAndLoggedOncePerLaunch) {
    auto store = newSecureStore();
    const QByteArray plain = "{\"username\":\"admin\",\"password\":\"pw\"}";
    ASSERT_TRUE(store->encryptAndSave(plain, "amiCredentials"));
    const QString path = secureFolder_ + "/amiCredentials.enc";
    const QByteArray good = readAll(path);

    struct Damage { const char* what; QByteArray bytes; };
    QByteArray flippedCipher = good; flippedCipher[14] = static_cast<char>(flippedCipher[14] ^ 0x01);
    QByteArray flippedTag = good; flippedTag[good.size() - 1] = static_cast<char>(flippedTag[good.size() - 1] ^ 0x80);
    QByteArray flippedNonce = good; flippedNonce[0] = static_cast<char>(flippedNonce[0] ^ 0x01);
    const Damage cases[] = {
        {"ciphertext bit", flippedCipher},
        {"tag bit", flippedTag},
        {"nonce bit", flippedNonce},
        {"truncated to 27 bytes", good.left(27)},
        {"tag cut off", good.left(good.size() - 16)},
        {"empty", QByteArray()},
    };
    for (const auto& c : cases) {
        for (const auto& f : filesUnder(secureFolder_, "amiCredentials.enc.unreadable-")) QFile::remove(f);
        auto fresh = newSecureStore();
        log_.clear();
        writeAll(path, c.bytes);
        EXPECT_FALSE(fresh->decryptData("amiCredentials").has_value()) << c.what;
        EXPECT_FALSE(fresh->decryptData("amiCredentials").has_value()) << c.what;
        EXPECT_EQ(log_.count(" [Decrypt] Cannot decrypt amiCredentials, keeping the file aside"), 1) << c.what;
        // Kept aside at once, unchanged, and named for the user.
        EXPECT_FALSE(QFile::exists(path)) << c.what;
        const auto aside = filesUnder(secureFolder_, "amiCredentials.enc.unreadable-");
        ASSERT_EQ(aside.size(), 1) << c.what;
        EXPECT_EQ(readAll(aside.first()), c.bytes) << c.what;
        EXPECT_EQ(fresh->keptAsideFiles(), aside) << c.what;
        EXPECT_TRUE(fresh->unreadableItems().isEmpty()) << c.what;
    }
    // Sealed under another key: refused too.
    const QByteArray otherKey(32, '\x42');
    writeAll(path, *KeychainManager::seal(otherKey, plain));
    EXPECT_FALSE(newSecureStore()->decryptData("amiCredentials").has_value());
}

TEST_F(SecureStoreTest, MissingItemsAndDeletesAreQuiet) {
    auto store = newSecureStore();
    EXPECT_FALSE(store->decryptData("never-saved").has_value());
    store->deleteData("never-saved");
    for (const auto& line : log_.lines()) EXPECT_FALSE(line.contains("never-saved")) << line.toStdString();
}

// A keychain whose answers a test chooses.
class ScriptedSecureStore : public KeychainManager {
public:
    using KeychainManager::KeychainManager;
    KeyRead nextRead;
    std::int32_t storeStatus = kc::kStatusSuccess;
    int reads = 0, stores = 0;
    KeyRead keychainReadKey() override {
        ++reads;
        return nextRead;
    }
    std::int32_t keychainStoreKey(const QByteArray& key) override {
        ++stores;
        if (storeStatus == kc::kStatusSuccess) {
            nextRead = {KeyRead::Outcome::found, 0, key};
        }
        return storeStatus;
    }
};

TEST_F(SecureStoreTest, WrongSizedKeyIsAReadFailureLoggedOnce) {
    for (int size : {31, 33}) {
        ScriptedSecureStore store(QString(), fileKeychain_);
        log_.clear();
        store.nextRead = {KeychainManager::KeyRead::Outcome::failure, kc::kStatusDecode, QByteArray(size, 'k')};
        EXPECT_FALSE(store.encryptAndSave("x", "a"));
        EXPECT_FALSE(store.encryptAndSave("x", "b"));
        EXPECT_EQ(log_.count("[Key] Keychain read failed (status -26275) — encrypted storage unavailable until it can be read"), 1);
        EXPECT_EQ(log_.count("Encryption/save skipped for a: no usable encryption key"), 1);
        EXPECT_EQ(store.stores, 0);  // nothing is made or stored while the item cannot be read
        EXPECT_EQ(store.reads, 1);   // remembered for the launch: a keychain that hangs is not waited on twice
        EXPECT_FALSE(QFile::exists(secureFolder_ + "/a.enc"));
    }
    // The file keychain itself reports a 31-byte value as a decode failure.
    ASSERT_EQ(fileKeychain_->add("TalvanePhone", "encryptionKey", std::vector<std::uint8_t>(31, 1)), kc::kStatusSuccess);
    auto real = newSecureStore();
    log_.clear();
    EXPECT_FALSE(real->encryptAndSave("x", "a"));
    EXPECT_TRUE(log_.contains("[Key] Keychain read failed (status -26275) — encrypted storage unavailable until it can be read"));
}

TEST_F(SecureStoreTest, DuplicateOnStoreGivesNoKeyThisTimeAndTheStoredKeyNextTime) {
    ScriptedSecureStore store(QString(), fileKeychain_);
    store.nextRead = {KeychainManager::KeyRead::Outcome::notFound, kc::kStatusItemNotFound, {}};
    store.storeStatus = kc::kStatusDuplicateItem;
    EXPECT_FALSE(store.encryptAndSave("x", "a"));
    EXPECT_TRUE(log_.contains("[Key] Keychain already holds a key — not replacing it"));
    store.nextRead = {KeychainManager::KeyRead::Outcome::found, 0, QByteArray(32, '\x07')};
    EXPECT_TRUE(store.encryptAndSave("x", "a"));
    EXPECT_EQ(*KeychainManager::open(QByteArray(32, '\x07'), readAll(secureFolder_ + "/a.enc")), QByteArray("x"));
}

TEST_F(SecureStoreTest, KeychainThatCannotStoreNeverLeavesTheKeyInAFile) {
    ScriptedSecureStore store(QString(), fileKeychain_);
    store.nextRead = {KeychainManager::KeyRead::Outcome::notFound, kc::kStatusItemNotFound, {}};
    store.storeStatus = kc::kStatusIO;
    EXPECT_FALSE(store.encryptAndSave("x", "a"));
    EXPECT_TRUE(log_.contains("[Key] Keychain could not store the key (status -36) — encrypted storage unavailable"));
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/.enckey"));
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/a.enc"));
}

TEST_F(SecureStoreTest, LegacyKeyFileIsMovedIntoTheKeychain) {
    const QByteArray legacyKey(32, '\x5c');
    writeAll(secureFolder_ + "/.enckey", legacyKey);
    writeAll(secureFolder_ + "/accounts.enc", *KeychainManager::seal(legacyKey, "[]"));
    auto store = newSecureStore();
    EXPECT_EQ(store->decryptData("accounts"), QByteArray("[]"));
    EXPECT_TRUE(log_.contains("[Key] Migrating legacy file key into the Keychain"));
    EXPECT_EQ(keychainKey(*fileKeychain_), legacyKey);
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/.enckey"));
}

TEST_F(SecureStoreTest, SealedItemsWithoutTheirKeyAreKeptAndNoSecondKeyIsMade) {
    const QByteArray lostKey(32, '\x33');
    const QByteArray oldBox = *KeychainManager::seal(lostKey, R"([{"id":"old"}])");
    writeAll(secureFolder_ + "/accounts.enc", oldBox);
    writeAll(secureFolder_ + "/.enckey", QByteArray(16, 'x'));  // wrong length: ignored

    auto store = newSecureStore();
    int returned = 0;
    QObject::connect(store.get(), &KeychainManager::keyReturned, [&] { ++returned; });
    EXPECT_FALSE(store->decryptData("accounts").has_value());
    EXPECT_TRUE(log_.contains("[Key] Encrypted items exist but their key is not in the Keychain — they are kept as they are; secure saves wait for their key"));
    EXPECT_TRUE(store->keyUnavailable());
    EXPECT_EQ(store->unreadableItems(), QStringList{"accounts"});

    // A save of the stored item is refused: it would replace what was never read.
    EXPECT_FALSE(store->encryptAndSave("[]", "accounts"));
    EXPECT_FALSE(store->saveRefusal("accounts").isEmpty());
    EXPECT_FALSE(store->deleteData("accounts"));
    EXPECT_EQ(readAll(secureFolder_ + "/accounts.enc"), oldBox);
    EXPECT_TRUE(filesUnder(secureFolder_, "accounts.enc.unreadable-").isEmpty());
    EXPECT_TRUE(fileKeychain_->items().empty()) << "no second key";
    // A new item replaces nothing: it waits for the key.
    EXPECT_FALSE(store->encryptAndSave(R"({"enabled":true})", "mesvaniSettings"));
    EXPECT_EQ(store->pendingItems(), QStringList{"mesvaniSettings"});
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/mesvaniSettings.enc"));

    // The key is back (the keyring it was in is reachable again): the items open, the waiting
    // save is written under it.
    ASSERT_EQ(fileKeychain_->add("TalvanePhone", "encryptionKey",
                                 std::span(reinterpret_cast<const std::uint8_t*>(lostKey.constData()), 32)),
              kc::kStatusSuccess);
    EXPECT_TRUE(store->retryKey());
    EXPECT_EQ(returned, 1);
    EXPECT_FALSE(store->keyUnavailable());
    EXPECT_TRUE(store->pendingItems().isEmpty());
    EXPECT_EQ(store->decryptData("accounts"), QByteArray(R"([{"id":"old"}])"));
    EXPECT_EQ(KeychainManager::open(lostKey, readAll(secureFolder_ + "/mesvaniSettings.enc")), QByteArray(R"({"enabled":true})"));
    EXPECT_TRUE(store->unreadableItems().isEmpty());

    // Given up by the user's choice, the items no longer hold a new key back.
    auto lost = std::make_shared<kc::FileKeychain>((home_.path() + "/other-keychain").toStdString());
    KeychainManager fresh(QString(), lost);
    ASSERT_TRUE(QFile::remove(secureFolder_ + "/mesvaniSettings.enc"));
    EXPECT_FALSE(fresh.decryptData("accounts").has_value());
    EXPECT_FALSE(fresh.encryptAndSave("[]", "accounts"));
    EXPECT_TRUE(fresh.discardUnreadableItem("accounts"));
    EXPECT_TRUE(fresh.encryptAndSave("[]", "accounts"));
    EXPECT_EQ(lost->items().size(), 1u);
}

TEST_F(SecureStoreTest, ItemsKeptAsideUnderTheirKeyComeBackWhenTheKeyOpensThem) {
    // What a launch without the Secret Service used to leave: the items sealed under the real
    // key kept aside, empty items under a second key in their place.
    const QByteArray realKey(32, '\x21'), secondKey(32, '\x22');
    const QByteArray accounts = R"([{"id":"A","password":"sip-pw"}])";
    writeAll(secureFolder_ + "/accounts.enc.unreadable-20260101T000000Z", *KeychainManager::seal(realKey, accounts));
    writeAll(secureFolder_ + "/accounts.enc", *KeychainManager::seal(secondKey, "[]"));
    writeAll(secureFolder_ + "/integrations.enc.unreadable-20260101T000000Z", *KeychainManager::seal(realKey, "[1]"));
    writeAll(secureFolder_ + "/integrations.enc.unreadable-20260102T000000Z", *KeychainManager::seal(secondKey, "[]"));
    writeAll(secureFolder_ + "/integrations.enc", *KeychainManager::seal(realKey, "[]"));
    // A copy no key of ours opens stays where it is.
    const QByteArray foreign = *KeychainManager::seal(QByteArray(32, '\x23'), "[2]");
    writeAll(secureFolder_ + "/mesvaniSettings.enc.unreadable-20260101T000000Z", foreign);
    // Nor does one that opens under the key but holds no JSON: it was kept aside for what it
    // holds, and put back it would only be found damaged again.
    const QByteArray damaged = *KeychainManager::seal(realKey, R"({"host":"pbx","secret":"cut)");
    writeAll(secureFolder_ + "/amiCredentials.enc.unreadable-20260101T000000Z", damaged);
    ASSERT_EQ(fileKeychain_->add("TalvanePhone", "encryptionKey",
                                 std::span(reinterpret_cast<const std::uint8_t*>(realKey.constData()), 32)),
              kc::kStatusSuccess);

    auto store = newSecureStore();
    EXPECT_EQ(store->decryptData("accounts"), accounts);
    EXPECT_EQ(store->decryptData("integrations"), QByteArray("[1]"));
    EXPECT_TRUE(log_.anyStartsWith("[Decrypt] Recovered accounts from "));
    EXPECT_FALSE(store->keyUnavailable());
    // What stood in their place is kept aside in turn, never deleted.
    const auto accountsAside = filesUnder(secureFolder_, "accounts.enc.unreadable-");
    ASSERT_EQ(accountsAside.size(), 1);
    EXPECT_EQ(KeychainManager::open(secondKey, readAll(accountsAside.first())), QByteArray("[]"));
    EXPECT_EQ(filesUnder(secureFolder_, "integrations.enc.unreadable-").size(), 2);
    EXPECT_EQ(readAll(secureFolder_ + "/mesvaniSettings.enc.unreadable-20260101T000000Z"), foreign);
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/mesvaniSettings.enc"));
    EXPECT_FALSE(store->decryptData("amiCredentials").has_value());
    EXPECT_EQ(readAll(secureFolder_ + "/amiCredentials.enc.unreadable-20260101T000000Z"), damaged);
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/amiCredentials.enc"));
    EXPECT_FALSE(log_.anyStartsWith("[Decrypt] Recovered amiCredentials"));
    // The copies brought back are no longer listed for the user; those put aside in turn are.
    EXPECT_FALSE(store->keptAsideFiles().contains(secureFolder_ + "/accounts.enc.unreadable-20260101T000000Z"));
    EXPECT_TRUE(store->keptAsideFiles().contains(accountsAside.first()));
}

// Secrets are sealed as the JSON text Qt itself reads, and every way JSON may spell a string
// reads back as its text, so items written before and after read alike.
TEST_F(SecureStoreTest, SecretsKeepTheirStoredFormWhateverTheirCharacters) {
    auto store = newSecureStore();
    const QStringList passwords{
        "plain", "", "quote\"and\\backslash/slash", "tab\tline\nreturn\rbell\x07", QString::fromUtf8("caf\u00e9 \u20ac \U0001F600"),
        QString::fromUtf8("\u0001tvp-secret-0\u0002"),  // looks like the store's own stand-in
    };
    for (const QString& password : passwords) {
        SIPAccount a;
        a.name = QString::fromUtf8("\u0001tvp-secret-0\u0002");  // no stand-in either
        a.password = SecretText::fromString(password);
        ASSERT_TRUE(store->saveSecureCodable(QList<SIPAccount>{a}, "accounts"));
        const auto sealed = store->decryptData("accounts");
        ASSERT_TRUE(sealed.has_value());
        const QJsonDocument doc = QJsonDocument::fromJson(*sealed);
        ASSERT_TRUE(doc.isArray()) << sealed->toStdString();
        EXPECT_EQ(doc.array().at(0)["password"].toString(), password);
        EXPECT_EQ(doc.array().at(0)["name"].toString(), a.name);
        const auto back = store->loadSecureCodable<QList<SIPAccount>>("accounts");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->at(0).password.toString(), password);
        EXPECT_EQ(back->at(0).name, a.name);
    }
    const struct {
        const char* json;
        QString password;
    } written[] = {
        {R"("pa\"ss\\w\/ord")", "pa\"ss\\w/ord"},
        {R"("\u00e9\ud83d\ude00\b\f")", QString::fromUtf8("\u00e9\U0001F600\b\f")},
        {"\"caf\xc3\xa9\"", QString::fromUtf8("caf\u00e9")},
    };
    for (const auto& c : written) {
        QByteArray item = R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","password" : )";
        item.append(c.json);
        item.append(R"(,"name":"password"}])");
        ASSERT_TRUE(store->encryptAndSave(item, "accounts"));
        const auto back = store->loadSecureCodable<QList<SIPAccount>>("accounts");
        ASSERT_TRUE(back.has_value()) << c.json;
        EXPECT_EQ(back->at(0).password.toString(), c.password) << c.json;
        EXPECT_EQ(back->at(0).name, "password");
    }
}

// CRM settings and session tokens are held as secrets now; the items earlier versions sealed
// read as they did, and are sealed again as the same JSON.
TEST_F(SecureStoreTest, IntegrationSettingsAndSessionTokensKeepTheirStoredForm) {
    auto store = newSecureStore();
    const struct {
        const char* item;
        QByteArray json;
    } stored[] = {
        {"integrations",
         R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","type":"Custom API","name":"settings","enabled":true,)"
         R"("settings":{"url":"https://crm.example.test/a?b=\"c\"","api_key":"k\u00e9y\\1","headers":"{\"X-A\":\"b\"}",)"
         R"("hmac_secret":""},"managedByProvisioning":false,"credentialsOverridden":true},)"
         R"({"id":"1E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","type":"Odoo","name":"O","enabled":false,"settings":{},)"
         R"("managedByProvisioning":true,"credentialsOverridden":false}])"},
        {"tvp_provisioning_session",
         R"({"sessions":[{"sessionToken":"tok-\"1\"","sipExtension":"101","displayName":"sessionToken",)"
         R"("ownsProvisionedAccount":false,"provisionedAt":760000000,"isActive":true}],)"
         R"("wsUrl":"wss://relay.example.test","serverId":3,"lockedSettings":["settings"],"suspended":false})"},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(store->encryptAndSave(c.json, c.item));
        bool saved = false;
        if (QString(c.item) == "integrations") {
            const auto back = store->loadSecureCodable<QList<IntegrationConfig>>(c.item);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(back->size(), 2);
            EXPECT_EQ(back->at(0).settings.value("url").toString(), "https://crm.example.test/a?b=\"c\"");
            EXPECT_EQ(back->at(0).settings.value("api_key").toString(), QString::fromUtf8("k\u00e9y\\1"));
            EXPECT_EQ(back->at(0).settings.value("headers").utf8(), R"({"X-A":"b"})");
            EXPECT_TRUE(back->at(0).settings.value("hmac_secret").isEmpty());
            EXPECT_EQ(back->at(0).name, "settings");
            saved = store->saveSecureCodable(*back, c.item);
        } else {
            const auto back = store->loadSecureCodable<ProvisioningConfig>(c.item);
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(back->sessions.size(), 1);
            EXPECT_EQ(back->sessions[0].sessionToken.utf8(), "tok-\"1\"");
            EXPECT_EQ(back->sessions[0].displayName, "sessionToken");
            EXPECT_EQ(back->lockedSettings, QStringList{"settings"});
            saved = store->saveSecureCodable(*back, c.item);
        }
        ASSERT_TRUE(saved);
        const auto resealed = store->decryptData(c.item);
        ASSERT_TRUE(resealed.has_value());
        EXPECT_EQ(QJsonDocument::fromJson(*resealed), QJsonDocument::fromJson(c.json)) << resealed->toStdString();
    }
}

TEST_F(SecureStoreTest, RecordsRoundTripAndUndecodableItemsAreNotOverwritten) {
    auto store = newSecureStore();
    SIPAccount a;
    a.name = "Office";
    a.password = SecretText::fromUtf8("pw");
    ASSERT_TRUE(store->saveSecureCodable(QList<SIPAccount>{a}, "accounts"));
    const auto back = store->loadSecureCodable<QList<SIPAccount>>("accounts");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, QList<SIPAccount>{a});

    // A list whose element has no id does not decode; the item stays and is kept aside
    // before the next save replaces it.
    ASSERT_TRUE(store->encryptAndSave(R"([{"name":"no id"}])", "accounts"));
    EXPECT_FALSE(store->loadSecureCodable<QList<SIPAccount>>("accounts").has_value());
    EXPECT_TRUE(log_.anyStartsWith("Decoding failed for accounts: "));
    ASSERT_TRUE(store->saveSecureCodable(QList<SIPAccount>{}, "accounts"));
    const auto aside = filesUnder(secureFolder_, "accounts.enc.unreadable-");
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(*store->decryptData("accounts"), QByteArray("[]"));
}

// A store keeps the process that holds its key out of core dumps (release builds; a debug
// build keeps its dumps for the developer). Seen in a child, which starts dumpable with core
// files allowed as far as its limits let it.
TEST_F(SecureStoreTest, TheStoreTurnsCoreDumpsOffForItsProcessInReleaseBuilds) {
    enum : int { stillDumpable = 1, coreSoftLimit = 2, coreHardLimit = 4, debugChanged = 8, notStarted = 16 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int seen = 0;
        rlimit core{};
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || ::getrlimit(RLIMIT_CORE, &core) != 0) std::_Exit(notStarted);
        const bool hardWasOpen = core.rlim_max != 0;
        core.rlim_cur = core.rlim_max;
        if (::setrlimit(RLIMIT_CORE, &core) != 0) std::_Exit(notStarted);
        {
            KeychainManager store(QString(), fileKeychain_);
        }
        ::getrlimit(RLIMIT_CORE, &core);
        const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
#ifdef NDEBUG
        if (dumpable != 0) seen |= stillDumpable;
        if (core.rlim_cur != 0) seen |= coreSoftLimit;
        if (hardWasOpen && core.rlim_max != 0) seen |= coreHardLimit;
#else
        if (dumpable != 1 || (hardWasOpen && core.rlim_cur == 0)) seen |= debugChanged;
#endif
        std::_Exit(seen);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    const int seen = WEXITSTATUS(status);
    EXPECT_FALSE(seen & notStarted) << "the child could not set its starting state";
    EXPECT_FALSE(seen & stillDumpable) << "the process can still be dumped or traced by the user's other processes";
    EXPECT_FALSE(seen & coreSoftLimit) << "core files are still written";
    EXPECT_FALSE(seen & coreHardLimit) << "core files can be switched back on";
    EXPECT_FALSE(seen & debugChanged) << "a debug build lost its core dumps";
}

// What the store itself read or opened is gone from memory with it: the key, and the bytes of
// the items it sealed and opened (the caller wipes the copy it was handed).
TEST_F(SecureStoreTest, NothingSecretStaysInMemoryOnceTheStoreIsGone) {
    constexpr char kMask = 0x5a;
    auto masked = [&](const char* text) {
        QByteArray m(text);
        for (auto& c : m) c = static_cast<char>(c ^ kMask);
        return m;
    };
    // Distinctive enough that nothing else in the process holds them.
    const QByteArray password = masked("Zq8-tvp-scan-sip-password-7Hk2");
    // The key as the keychain holds it, read straight into a masked buffer. It is made before
    // the store goes: made after, it would take the freed block of the store's key and hide it.
    QByteArray key(32, '\0');
    {
        auto store = newSecureStore();
        QByteArray plain = R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","password":")";
        for (char c : password) plain.append(static_cast<char>(c ^ kMask));
        plain.append(R"("}])");
        ASSERT_TRUE(store->encryptAndSave(plain, "accounts"));
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        auto opened = store->decryptData("accounts");
        ASSERT_TRUE(opened.has_value());
        OPENSSL_cleanse(opened->data(), static_cast<size_t>(opened->size()));

        const auto file = fileKeychain_->itemPath("TalvanePhone", "encryptionKey");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::array<char, 64> raw{};
        const ssize_t n = ::read(fd, raw.data(), raw.size());
        ::close(fd);
        ASSERT_EQ(n, 32);
        for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(raw[static_cast<size_t>(i)] ^ kMask);
        OPENSSL_cleanse(raw.data(), raw.size());
    }
    EXPECT_FALSE(testsupport::inProcessMemory(key, kMask)) << "the key stayed in memory";

    EXPECT_FALSE(testsupport::inProcessMemory(password, kMask)) << "an opened secret stayed in memory";
    // The scan finds what is there.
    QByteArray present = masked("Zq8-tvp-scan-control-string");
    QByteArray live = present;
    for (auto& c : live) c = static_cast<char>(c ^ kMask);
    EXPECT_TRUE(testsupport::inProcessMemory(present, kMask));
    OPENSSL_cleanse(live.data(), static_cast<size_t>(live.size()));
}

}  // namespace
