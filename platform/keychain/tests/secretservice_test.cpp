// The keychain against a real Secret Service (gnome-keyring-daemon on a private session bus,
// started by with-keyring.sh), and without any session bus at all.
#include "keychain/secretservice.hpp"
#include "keychain/systemkeychain.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

namespace kc = platform::keychain;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What secret-tool, a separate program, finds under QtKeychain's attributes; none when it
// finds nothing. QtKeychain stores binary values as Base64 text.
std::optional<QByteArray> lookUpFromOutside(const QString& service, const QString& account) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"), service,
                                                QStringLiteral("user"), account});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) return std::nullopt;
    return QByteArray::fromBase64(tool.readAllStandardOutput().trimmed());
}

bool onTestBus() { return std::getenv("TVP_TEST_KEYRING_PASSWORD") != nullptr; }

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onTestBus()) GTEST_SKIP() << "runs only on the private bus of with-keyring.sh";
        ASSERT_TRUE(dir_.isValid());
        files_ = std::make_shared<kc::FileKeychain>(dir_.path().toStdString() + "/keychain");
    }
    std::unique_ptr<kc::SystemKeychain> system() {
        return std::make_unique<kc::SystemKeychain>(std::make_unique<kc::SecretServiceKeychain>(5000), files_);
    }
    QTemporaryDir dir_;
    std::shared_ptr<kc::FileKeychain> files_;
};

TEST_F(SecretServiceTest, ItemsAreStoredThereAndReadBackFromOutside) {
    auto chain = system();
    ASSERT_EQ(chain->backend(), kc::Backend::secretService);
    const auto key = std::vector<std::uint8_t>(32, 0x00) ;
    std::vector<std::uint8_t> value(32);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    value[5] = 0;  // binary, zero byte included

    ASSERT_EQ(chain->add("TalvanePhone", "encryptionKey", value), kc::kStatusSuccess);
    const auto outside = lookUpFromOutside("TalvanePhone", "encryptionKey");
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(outside->begin(), outside->end()), value);
    EXPECT_TRUE(files_->items().empty()) << "nothing went to the file store";

    const auto back = chain->copyMatching("TalvanePhone", "encryptionKey");
    ASSERT_EQ(back.status, kc::kStatusSuccess);
    EXPECT_EQ(back.value, value);
    // An existing item is never replaced.
    EXPECT_EQ(chain->add("TalvanePhone", "encryptionKey", bytes("other")), kc::kStatusDuplicateItem);
    EXPECT_EQ(chain->copyMatching("TalvanePhone", "encryptionKey").value, value);

    EXPECT_EQ(chain->remove("TalvanePhone", "encryptionKey"), kc::kStatusSuccess);
    EXPECT_EQ(chain->copyMatching("TalvanePhone", "encryptionKey").status, kc::kStatusItemNotFound);
    EXPECT_FALSE(lookUpFromOutside("TalvanePhone", "encryptionKey").has_value());
}

TEST_F(SecretServiceTest, FileStoreItemsMoveInWithoutLossAndConflictsStayInTheFile) {
    const auto key = bytes("0123456789abcdef0123456789abcdef");
    const auto other = bytes("second item");
    const auto theirs = bytes("value already in the service");
    const auto mine = bytes("a different value in the file");
    ASSERT_EQ(files_->add("TalvanePhone", "encryptionKey", key), kc::kStatusSuccess);
    ASSERT_EQ(files_->add("TalvanePhone", "kelvor.registration.1", other), kc::kStatusSuccess);
    ASSERT_EQ(files_->add("TalvanePhone", "conflict", mine), kc::kStatusSuccess);
    {
        kc::SecretServiceKeychain direct(5000);
        ASSERT_EQ(direct.add("TalvanePhone", "conflict", theirs), kc::kStatusSuccess);
    }

    auto chain = system();
    EXPECT_EQ(chain->backend(), kc::Backend::secretService);
    int moved = 0, kept = 0;
    for (const auto& m : chain->moves()) (m.status == kc::kStatusSuccess ? moved : kept)++;
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(kept, 1);

    const auto outsideKey = lookUpFromOutside("TalvanePhone", "encryptionKey");
    ASSERT_TRUE(outsideKey.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(outsideKey->begin(), outsideKey->end()), key);
    EXPECT_EQ(chain->copyMatching("TalvanePhone", "kelvor.registration.1").value, other);
    // Moved items left the file store; the conflicting one stayed there, and the service's
    // value was not replaced.
    EXPECT_EQ(files_->copyMatching("TalvanePhone", "encryptionKey").status, kc::kStatusItemNotFound);
    EXPECT_EQ(files_->copyMatching("TalvanePhone", "conflict").value, mine);
    EXPECT_EQ(chain->copyMatching("TalvanePhone", "conflict").value, theirs);

    // A second launch finds them all in the service and nothing more to move.
    auto again = system();
    EXPECT_EQ(again->copyMatching("TalvanePhone", "encryptionKey").value, key);
    EXPECT_EQ(again->moves().size(), 1u);  // only the conflict, still kept
    for (const char* account : {"encryptionKey", "kelvor.registration.1", "conflict"}) again->remove("TalvanePhone", account);
}

// Last on purpose: the login keyring stays locked afterwards.
TEST_F(SecretServiceTest, ALockedKeyringIsAFailureNotAMissingItemAndAnswersInTime) {
    auto chain = system();
    ASSERT_EQ(chain->add("TalvanePhone", "encryptionKey", bytes("locked-away-key-0123456789abcdef")), kc::kStatusSuccess);
    QProcess lock;
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    if (!lock.waitForFinished(10000) || lock.exitCode() != 0)
        GTEST_SKIP() << "the keyring cannot be locked here";
    kc::SecretServiceKeychain service(3000);
    QElapsedTimer timer;
    timer.start();
    const auto read = service.copyMatching("TalvanePhone", "encryptionKey");
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_NE(read.status, kc::kStatusSuccess);
    EXPECT_NE(read.status, kc::kStatusItemNotFound) << "a locked item must not look like a missing one";
    EXPECT_NE(read.status, kc::kStatusNotAvailable);
    // Nothing is added beside it while it is locked, and the chain does not fall back to files.
    auto locked = system();
    EXPECT_EQ(locked->backend(), kc::Backend::secretService);
    EXPECT_NE(locked->add("TalvanePhone", "encryptionKey", bytes("a second key")), kc::kStatusSuccess);
    EXPECT_TRUE(files_->items().empty());
}

// ---- without a session bus

class NoSessionBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (onTestBus()) GTEST_SKIP() << "runs without a session bus";
        ASSERT_TRUE(dir_.isValid());
        savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", dir_.path().toUtf8() + "/run");
        qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8() + "/config");
    }
    void TearDown() override {
        restore("DBUS_SESSION_BUS_ADDRESS", savedBus_);
        restore("XDG_RUNTIME_DIR", savedRuntime_);
        restore("XDG_CONFIG_HOME", savedConfig_);
    }
    static void restore(const char* name, const QByteArray& value) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    QTemporaryDir dir_;
    QByteArray savedBus_, savedRuntime_, savedConfig_;
};

TEST_F(NoSessionBusTest, TheFileStoreHoldsTheSecretsAndSaysSo) {
    EXPECT_FALSE(kc::SecretServiceKeychain::sessionBusPresent());
    auto chain = kc::SystemKeychain::createDefault();
    EXPECT_EQ(chain->backend(), kc::Backend::fileStore);
    ASSERT_EQ(chain->add("TalvanePhone", "encryptionKey", bytes("k")), kc::kStatusSuccess);
    kc::FileKeychain files(dir_.path().toStdString() + "/config/TalvanePhone-keychain");
    EXPECT_EQ(files.copyMatching("TalvanePhone", "encryptionKey").value, bytes("k"));
}

TEST_F(NoSessionBusTest, ABusAddressWithNothingBehindItIsUnreachableAndAnswersInTime) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.path().toUtf8() + "/no-such-bus");
    kc::SecretServiceKeychain service(3000);
    QElapsedTimer timer;
    timer.start();
    const auto read = service.copyMatching("TalvanePhone", "encryptionKey");
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_NE(read.status, kc::kStatusSuccess);
    EXPECT_FALSE(service.reachable());
    auto files = std::make_shared<kc::FileKeychain>(dir_.path().toStdString() + "/k");
    kc::SystemKeychain chain(std::make_unique<kc::SecretServiceKeychain>(3000), files);
    EXPECT_EQ(chain.backend(), kc::Backend::fileStore);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
