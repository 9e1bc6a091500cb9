// The store under a hostile or broken environment: a keychain that cannot be read, files that
// are not what their names say, a folder that is not ours, saves cut short, and CSV opened
// by spreadsheets that split on other separators.
#include "support.hpp"

#include "keychain/filekeychain.hpp"
#include "keychain/systemkeychain.hpp"
#include "settings/store/files.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kc = platform::keychain;
using testsupport::HomeTest;

namespace {

// Stands for a second user of the machine; the tests compare owners by number, so no account with
// this id has to exist. Giving a file to another user needs the right to do so, as root has, so in
// a run without it the chown calls return -1 and the asserts around them report that.
constexpr uid_t kOtherUser = 4242;

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask drops the
// file type and keeps the permission bits: a regular file of st_mode 0100600 gives 0600. A path
// that cannot be examined gives 0, which fails a comparison with 0600 or 0700 instead of passing
// unnoticed.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A keychain that a test can lock, as a desktop keyring is locked.
class LockableKeychain : public kc::Keychain {
public:
    // The inner keychain is shared with the fixture. The store reaches it through this lock, while
    // a test can still look at the same items directly through fileKeychain_.
    explicit LockableKeychain(std::shared_ptr<kc::FileKeychain> inner) : inner_(std::move(inner)) {}
    // One switch for reading, adding and removing alike. It touches nothing in the inner keychain,
    // so clearing it brings back each item exactly as it was, which the tests rely on when they
    // unlock and expect the old key.
    bool locked = false;
    kc::Backend as = kc::Backend::fileStore;  // what it says it is
    kc::ReadResult copyMatching(std::string_view s, std::string_view a) const override {
        // The status says that the item may not be read now, which is a different answer from
        // there being no item. The store has to keep the two apart: taking a locked keyring for an
        // empty one would lead it to make a new key, under which nothing sealed before would open.
        if (locked) return {kc::kStatusInteractionNotAllowed, {}};
        return inner_->copyMatching(s, a);
    }
    std::int32_t add(std::string_view s, std::string_view a, std::span<const std::uint8_t> v) override {
        return locked ? kc::kStatusInteractionNotAllowed : inner_->add(s, a, v);
    }
    std::int32_t remove(std::string_view s, std::string_view a) override {
        return locked ? kc::kStatusInteractionNotAllowed : inner_->remove(s, a);
    }
    kc::Backend backend() const override { return as; }

private:
    std::shared_ptr<kc::FileKeychain> inner_;
};

// What a folder holds, so a test can show that nothing in it changed.
struct Snapshot {
    // The defaulted comparison covers content, mode and owner together, so a chmod or chown that
    // leaves the bytes alone still makes two snapshots differ.
    struct Entry {
        QByteArray bytes;
        mode_t mode;
        uid_t owner;
        bool operator==(const Entry&) const = default;
    };
    // Keyed by path, so a file added, removed or renamed between two snapshots breaks their
    // equality as surely as a changed one.
    QMap<QString, Entry> entries;
    static Snapshot of(const QString& folder) {
        Snapshot s;
        // Hidden and System are both needed: without them dot files, FIFOs and dangling links
        // would be passed over and a change to them would go unseen. Links to folders are listed
        // but not entered, since FollowSymlinks is not set.
        for (QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            struct stat st {};
            ::lstat(QFile::encodeName(path).constData(), &st);
            QByteArray bytes;
            // Content is read from regular files alone. Opening a FIFO for reading would block
            // until someone writes to it, and opening a link would read its target; such entries
            // keep empty bytes and are compared by mode and owner.
            if (S_ISREG(st.st_mode)) {
                QFile f(path);
                if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
            }
            s.entries.insert(path, {bytes, st.st_mode, st.st_uid});
        }
        struct stat st {};
        ::lstat(QFile::encodeName(folder).constData(), &st);
        // The iterator yields what is inside the folder, not the folder itself. It is added by
        // hand so that a changed mode or owner of the folder also shows, which matters to the
        // tests that expect a foreign or linked folder to be left alone.
        s.entries.insert(folder, {{}, st.st_mode, st.st_uid});
        return s;
    }
    bool operator==(const Snapshot&) const = default;
};

// Moves a file's modification time into the past, as a file left by an earlier launch has it.
void ageBy(const QString& file, int seconds) {
    // The two entries are access time and modification time, both moved back by the same amount.
    // AT_SYMLINK_NOFOLLOW ages a link itself; without it, ageing a leftover that is a link would
    // change the time of the file it points to and leave the link looking young.
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << file.toStdString();
}

class SafetyTest : public HomeTest {
protected:
    // The base set-up has to run first, because the lines after it use the home folder and the
    // file keychain of the base. The outside folder lies in the same temporary home but apart from
    // the data folder, so tests can clear the one between cases and still watch the other.
    void SetUp() override {
        HomeTest::SetUp();
        lockable_ = std::make_shared<LockableKeychain>(fileKeychain_);
        outside_ = home_.path() + "/outside";
        QDir().mkpath(outside_);
    }
    // Stands for one start of the program: a new manager and a new store over the same home and
    // the same keychain, so whatever carries over between two launches must have gone through the
    // disk. The store gets a raw pointer, so the manager is kept in secure_. After another launch,
    // secure_.back() is the newer manager, and tests that still need the earlier one must take a
    // reference before that.
    std::unique_ptr<SettingsManager> launch() {
        secure_.push_back(std::make_unique<KeychainManager>(QString(), lockable_));
        return std::make_unique<SettingsManager>(secure_.back().get());
    }
    // Start-up must never wait on a file: a store that is not built in time fails the test
    // and ends the program rather than hanging the run.
    std::unique_ptr<SettingsManager> launchWithin(std::chrono::seconds limit) {
        secure_.push_back(std::make_unique<KeychainManager>(QString(), lockable_));
        KeychainManager* secure = secure_.back().get();
        QThread* here = QThread::currentThread();
        // Building on a second thread is what makes the time limit possible: a constructor stuck
        // in a read cannot be interrupted, but this thread can stop waiting for it. The store is
        // handed over as a raw pointer and becomes owned when the caller's thread takes the
        // result.
        auto pending = std::async(std::launch::async, [secure, here] {
            auto* store = new SettingsManager(secure);
            store->moveToThread(here);  // only its own thread can push it
            return store;
        });
        if (pending.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "start-up blocked";
            // Leaving by return would not help: the destructor of a future from std::async waits
            // for its thread, so the test would hang in the very call that is stuck. _Exit ends
            // the process without running destructors, after the failure has been recorded.
            std::_Exit(1);
        }
        return std::unique_ptr<SettingsManager>(pending.get());
    }
    // Runs the saves of a normal exit and ignores their results, since several tests expect some
    // of them to be refused. The store stays alive afterwards; a test that wants the program gone
    // must also destroy it.
    static void quit(SettingsManager& s) {
        s.saveAccounts();
        s.saveBLFEntries();
        s.saveSettings();
        s.saveIntegrations();
        s.saveMesvaniSettings();
    }
    QString path(const QString& name) const { return appFolder_ + "/" + name; }
    // The file in which the file keychain holds the store's encryption key. Tests damage it or
    // give it away to make the key unreadable while the sealed items stay as they are.
    QString keyItemPath() const {
        return QString::fromStdString(fileKeychain_->itemPath("TalvanePhone", "encryptionKey").string());
    }

    std::shared_ptr<LockableKeychain> lockable_;
    // Managers of all launches of a test are kept until the fixture goes. Holding them by
    // unique_ptr keeps their addresses fixed while the vector grows, so stores from earlier
    // launches can go on using the raw pointers they were given. Stores are locals of the test
    // body and so are destroyed before these.
    std::vector<std::unique_ptr<KeychainManager>> secure_;
    QString outside_;
};

// ---------------------------------------------------------------- the keychain cannot be read

TEST_F(SafetyTest, AnOrdinarySaveWhileTheKeychainCannotBeReadLosesNoItem) {
    // Each way of breaking the key comes with its exact undoing. The same session is then played
    // for every case: store four secrets, break the key, work and quit as usual, repair, and find
    // the four secrets as they were.
    struct Breakage {
        const char* what;
        std::function<void(SafetyTest&)> breakIt, repair;
    };
    const QByteArray* keyBytes = nullptr;
    // Lives outside the case table because the damage step fills it and the repair step writes it
    // back; both lambdas hold it by reference.
    QByteArray savedKey;
    const Breakage cases[] = {
        {"keyring locked", [this](SafetyTest&) { this->lockable_->locked = true; },
         [this](SafetyTest&) { this->lockable_->locked = false; }},
        {"key item damaged",
         [&](SafetyTest&) {
             savedKey = this->readAll(this->keyItemPath());
             // The item is still there and readable, but its content is wrong: 31 bytes, where the
             // key used for sealing by hand further down has 32. This separates a damaged key from
             // a missing or a locked one.
             this->writeAll(this->keyItemPath(), QByteArray(31, 'x'));
         },
         [&](SafetyTest&) { this->writeAll(this->keyItemPath(), savedKey); }},
        {"key item taken by another user",
         [this](SafetyTest&) { ASSERT_EQ(::chown(QFile::encodeName(this->keyItemPath()).constData(), kOtherUser, kOtherUser), 0); },
         [this](SafetyTest&) { ASSERT_EQ(::chown(QFile::encodeName(this->keyItemPath()).constData(), ::geteuid(), ::getegid()), 0); }},
    };
    (void)keyBytes;
    // The names under which the keychain manager reports items. The file of each is the name with
    // .enc added, in the secure folder.
    const QStringList items{"accounts", "integrations", "amiCredentials", "mesvaniSettings"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The data and the keychain go together. Keeping one of them from the previous case would
        // leave sealed files without their key, or a key without files, and the next case would
        // begin already broken.
        QDir(home_.path() + "/data").removeRecursively();
        QDir(keychainFolder_).removeRecursively();
        {
            auto store = launch();
            SIPAccount a;
            a.name = "Office";
            a.password = SecretText::fromUtf8("sip-pw");
            store->addAccount(a);
            store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "", true,
                                                    {{"password", SecretText::fromUtf8("crm-pw")}}, false, false));
            AMISettings ami = store->amiSettings();
            ami.username = "manager";
            ami.password = SecretText::fromUtf8("ami-pw");
            store->setAmiSettings(ami);
            MesvaniSettings m;
            m.apiSecret = SecretText::fromUtf8("sms-pw");
            store->setMesvaniSettings(m);
            quit(*store);
        }
        // The exact bytes on disk while the key was in order. Comparing bytes after the broken
        // session needs no key and also catches an item that was replaced by an empty but properly
        // sealed one.
        QMap<QString, QByteArray> sealed;
        for (const auto& item : items) sealed[item] = readAll(secureFolder_ + "/" + item + ".enc");
        // Guards the comparison further down: an item that was not written at all could read as
        // empty both before and after, and so pass as unchanged.
        for (const auto& item : items) ASSERT_FALSE(sealed[item].isEmpty()) << item.toStdString();

        c.breakIt(*this);
        {
            auto store = launch();
            EXPECT_TRUE(store->accounts().isEmpty());
            EXPECT_TRUE(store->amiSettings().username.isEmpty());
            // An ordinary session: a setting changed and saved, then everything saved on quit.
            AudioSettings audio = store->audioSettings();
            audio.inputDevice = "usb-headset";
            store->setAudioSettings(audio);
            // The general settings need no key, so this save must go through while the secrets are
            // out of reach. Its value is looked for again after the repair, to show that refusing
            // the secrets did not hold up the rest.
            EXPECT_TRUE(store->saveSettings().has_value());
            quit(*store);
            // quit drops the results of its saves, so the refusal is asked for once more here. A
            // store that shows an empty account list only because it could not read the real one
            // must report an error with a message, not write the empty list and claim success.
            const auto accountsSaved = store->saveAccounts();
            ASSERT_FALSE(accountsSaved.has_value());
            EXPECT_FALSE(accountsSaved.error().message.isEmpty());
            QStringList unreadable = secure_.back()->unreadableItems();
            unreadable.sort();
            // Both lists are sorted before they are compared, so the test demands the right names
            // but not a particular order.
            QStringList expected = items;
            expected.sort();
            EXPECT_EQ(unreadable, expected);
        }
        for (const auto& item : items)
            EXPECT_EQ(readAll(secureFolder_ + "/" + item + ".enc"), sealed[item]) << item.toStdString() << " changed";
        // An item that cannot be opened for want of the key is not a damaged item. Setting it
        // aside would take it from the place where the next launch, with the key back, looks for
        // it.
        EXPECT_TRUE(filesUnder(secureFolder_, "").filter(".unreadable-").isEmpty());

        c.repair(*this);
        auto store = launch();
        // The size is asserted before the element is used; an empty list here would otherwise be
        // indexed out of range. The same order is kept for the integrations below.
        ASSERT_EQ(store->accounts().size(), 1);
        EXPECT_EQ(store->accounts()[0].password.utf8(), "sip-pw");
        ASSERT_EQ(store->integrations().size(), 1);
        EXPECT_EQ(store->integrations()[0].settings["password"].utf8(), "crm-pw");
        EXPECT_EQ(store->amiSettings().username, "manager");
        EXPECT_EQ(store->amiSettings().password.utf8(), "ami-pw");
        EXPECT_EQ(store->mesvaniSettings().apiSecret.utf8(), "sms-pw");
        EXPECT_EQ(store->audioSettings().inputDevice, "usb-headset");  // the ordinary save did happen
        EXPECT_TRUE(secure_.back()->unreadableItems().isEmpty());
    }
}

// A desktop Secret Service that a test can take away: the session bus then has no one
// answering for it, as on a desktop without a keyring daemon.
class VanishingSecretService : public kc::Keychain {
public:
    // Has a folder of its own, apart from the file keychain of the fixture. Thus a key found in
    // fileKeychain_ can only have been put there by a store that fell back from the service to
    // files.
    explicit VanishingSecretService(std::filesystem::path folder) : inner_(std::move(folder)) {}
    bool present = true;
    kc::ReadResult copyMatching(std::string_view s, std::string_view a) const override {
        // The answer of a service that is not there, unlike the locked status used by the lockable
        // keychain. Together with reachable() it lets the store see that the service is away, not
        // that it holds no key.
        if (!present) return {kc::kStatusNotAvailable, {}};
        return inner_.copyMatching(s, a);
    }
    std::int32_t add(std::string_view s, std::string_view a, std::span<const std::uint8_t> v) override {
        return present ? inner_.add(s, a, v) : kc::kStatusNotAvailable;
    }
    std::int32_t remove(std::string_view s, std::string_view a) override {
        return present ? inner_.remove(s, a) : kc::kStatusNotAvailable;
    }
    // The kind stays the same while the service is absent: whoever asks learns what this keychain
    // is, and learns from reachable() whether it can be used now.
    kc::Backend backend() const override { return kc::Backend::secretService; }
    bool reachable() const override { return present; }

private:
    kc::FileKeychain inner_;
};

// A key kept in the desktop service must not be replaced by a new one in files merely because one
// launch came up without the service. Each case stores secrets with the service, runs a session
// without it, and checks that the old items and one account added meanwhile are all there when it
// returns.
TEST_F(SafetyTest, ALaunchWithoutTheSecretServiceKeepsEveryItemUntilItReturns) {
    struct Absence {
        const char* what;
        bool noBus;  // no session bus at all: no Secret Service is even asked
    };
    const QStringList items{"accounts", "integrations", "amiCredentials", "mesvaniSettings"};
    for (const Absence c : {Absence{"no session bus", true}, Absence{"no Secret Service on the bus", false}}) {
        SCOPED_TRACE(c.what);
        QDir(home_.path() + "/data").removeRecursively();
        QDir(keychainFolder_).removeRecursively();
        QDir(home_.path() + "/service").removeRecursively();
        auto service = std::make_shared<VanishingSecretService>((home_.path() + "/service").toStdString());
        // Presence is set before the chain is built, so nothing that the manager or the store
        // reads while starting can still see the state of the previous launch.
        auto launchWith = [&](bool present) {
            service->present = present;
            // What the user's keychain is at start: the service when one is asked, else the files.
            struct Forward : kc::Keychain {
                std::shared_ptr<VanishingSecretService> s;
                kc::ReadResult copyMatching(std::string_view a, std::string_view b) const override { return s->copyMatching(a, b); }
                std::int32_t add(std::string_view a, std::string_view b, std::span<const std::uint8_t> v) override { return s->add(a, b, v); }
                std::int32_t remove(std::string_view a, std::string_view b) override { return s->remove(a, b); }
                kc::Backend backend() const override { return s->backend(); }
                bool reachable() const override { return s->reachable(); }
            };
            std::unique_ptr<kc::Keychain> asked;
            // Of the four combinations only one leaves the pointer null: no bus and not present.
            // With a bus but no service, a Forward is still passed and reports itself unreachable,
            // so the chain is tried both with nothing to ask and with something that does not
            // answer.
            if (present || !c.noBus) {
                auto f = std::make_unique<Forward>();
                f->s = service;
                asked = std::move(f);
            }
            // The fixture's file keychain is passed as the second choice in every launch. This is
            // what makes the later check on its items meaningful: the fallback was at hand and
            // still must not have been given a key.
            auto chain = std::make_shared<kc::SystemKeychain>(std::move(asked), fileKeychain_);
            secure_.push_back(std::make_unique<KeychainManager>(QString(), chain));
            return std::make_unique<SettingsManager>(secure_.back().get());
        };
        {
            auto store = launchWith(true);
            SIPAccount a;
            a.name = "Office";
            a.password = SecretText::fromUtf8("sip-pw");
            store->addAccount(a);
            store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "", true,
                                                    {{"password", SecretText::fromUtf8("crm-pw")}}, false, false));
            AMISettings ami = store->amiSettings();
            ami.username = "manager";
            ami.password = SecretText::fromUtf8("ami-pw");
            store->setAmiSettings(ami);
            MesvaniSettings m;
            m.apiSecret = SecretText::fromUtf8("sms-pw");
            store->setMesvaniSettings(m);
            quit(*store);
        }
        QMap<QString, QByteArray> sealed;
        for (const auto& item : items) sealed[item] = readAll(secureFolder_ + "/" + item + ".enc");
        {
            auto store = launchWith(false);
            EXPECT_TRUE(store->accounts().isEmpty());
            EXPECT_TRUE(secure_.back()->keyUnavailable());
            // Holds the latest refusal. The signal is connected after the launch, so what is read
            // here was raised by the saves in quit or by adding the account, not by the start
            // itself.
            QString told;
            QObject::connect(store.get(), &SettingsManager::secureSaveRefused, [&](const QString& m) { told = m; });
            quit(*store);
            SIPAccount b;
            b.password = SecretText::fromUtf8("new-pw");
            store->addAccount(b);
            EXPECT_TRUE(told.contains("encryption key is not available")) << told.toStdString();
            const auto saved = store->saveAccounts();
            ASSERT_FALSE(saved.has_value());
            // The message promises that the account added in this session will be saved later. The
            // next launch holds the store to it by expecting two accounts.
            EXPECT_TRUE(saved.error().message.contains("saved to the encrypted store as soon as the key is back"))
                << saved.error().message.toStdString();
        }
        for (const auto& item : items)
            EXPECT_EQ(readAll(secureFolder_ + "/" + item + ".enc"), sealed[item]) << item.toStdString() << " changed";
        EXPECT_TRUE(filesUnder(secureFolder_, "").filter(".unreadable-").isEmpty());
        // With a second key in the files there would be two keys for one set of items: what was
        // sealed under the first does not open with the second, and new items would be sealed
        // under whichever was found.
        EXPECT_TRUE(fileKeychain_->items().empty()) << "a second key was made";

        auto store = launchWith(true);
        // The account added without the service waited for the key and is saved with it.
        ASSERT_EQ(store->accounts().size(), 2);
        EXPECT_EQ(store->accounts()[0].password.utf8(), "sip-pw");
        // Office was the first account and has been the default since. The account added blind was
        // also the first in its own session's list, and it must not have taken the flag because of
        // that.
        EXPECT_TRUE(store->accounts()[0].isDefault);
        EXPECT_EQ(store->accounts()[1].password.utf8(), "new-pw");
        EXPECT_FALSE(store->accounts()[1].isDefault);
        ASSERT_EQ(store->integrations().size(), 1);
        EXPECT_EQ(store->integrations()[0].settings["password"].utf8(), "crm-pw");
        EXPECT_EQ(store->amiSettings().password.utf8(), "ami-pw");
        EXPECT_EQ(store->mesvaniSettings().apiSecret.utf8(), "sms-pw");
        EXPECT_TRUE(secure_.back()->unreadableItems().isEmpty());
    }
}

TEST_F(SafetyTest, TheKeyComingBackDuringTheLaunchBringsTheItemsBackAndSavesWaitingEdits) {
    {
        auto store = launch();
        SIPAccount a;
        a.password = SecretText::fromUtf8("sip-pw");
        store->addAccount(a);
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("ami-pw");
        store->setAmiSettings(ami);
        store->saveSettings();
    }
    // Locked before the launch, so this store starts without the key. The two items stored above
    // then count as unreadable, while the SMS settings have no stored item that an edit could
    // overwrite.
    lockable_->locked = true;
    auto store = launch();
    KeychainManager& secure = *secure_.back();
    EXPECT_TRUE(store->accounts().isEmpty());
    // Never stored before: the edit waits for the key.
    MesvaniSettings m;
    m.apiSecret = SecretText::fromUtf8("sms-pw");
    store->setMesvaniSettings(m);
    const auto waiting = store->saveMesvaniSettings();
    ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().message.contains("saved as soon as the key is back")) << waiting.error().message.toStdString();
    EXPECT_EQ(secure.pendingItems(), QStringList{"mesvaniSettings"});
    // Asked once: later saves do not ask the keychain again.
    EXPECT_FALSE(secure.retryKey());

    lockable_->locked = false;
    // No new launch follows: the same store object must fill its accounts and login as part of
    // this call, and must write the waiting SMS settings as well.
    EXPECT_TRUE(secure.retryKey());
    ASSERT_EQ(store->accounts().size(), 1);
    EXPECT_EQ(store->accounts()[0].password.utf8(), "sip-pw");
    EXPECT_EQ(store->amiSettings().password.utf8(), "ami-pw");
    EXPECT_TRUE(secure.unreadableItems().isEmpty());
    SIPAccount b;
    b.password = SecretText::fromUtf8("second");
    store->addAccount(b);
    // The accounts could be read again, so saving them no longer risks losing any. This is the
    // same call that has to fail while the item is unreadable.
    EXPECT_TRUE(store->saveAccounts().has_value());

    // Read by a further launch, so the values must have reached the disk. The SMS settings were
    // not saved again by hand after the unlocking; finding them here shows that the retry wrote
    // them.
    auto later = launch();
    EXPECT_EQ(later->accounts().size(), 2);
    EXPECT_EQ(later->mesvaniSettings().apiSecret.utf8(), "sms-pw");
}

// Accounts changed while the keyring is locked are the user's newest word: whether the key
// comes back during the launch, only at the next one, or a launch later, they are made again
// on the stored accounts, never replaced by them and never replacing them.
TEST_F(SafetyTest, AccountChangesMadeWhileTheKeyringIsLockedAreMergedWhenTheKeyReturns) {
    // The first number and the flag together choose the path: {1, true} unlocks while the program
    // runs, {1, false} quits and starts again with the key, and {2, false} goes through a second
    // locked session that builds on the changes of the first.
    struct Return {
        const char* when;
        int lockedLaunches;     // launches that make changes while locked, then quit
        bool returnsInLaunch;   // the key comes back in the last locked launch
    };
    const Return cases[] = {
        {"during the launch", 1, true},
        {"at the next launch", 1, false},
        {"two launches later, the second changing more", 2, false},
    };
    for (const Return& c : cases) {
        SCOPED_TRACE(c.when);
        QDir(home_.path() + "/data").removeRecursively();
        QDir(keychainFolder_).removeRecursively();
        // The waiting changes are sealed with a key in this separate folder. It is cleared with
        // the rest so that each case makes its own.
        QDir(keychainFolder_ + "-waiting").removeRecursively();
        lockable_->locked = false;
        SIPAccount office;
        office.name = "Office";
        office.password = SecretText::fromUtf8("office-pw");
        {
            auto store = launch();
            store->addAccount(office);
            AMISettings ami = store->amiSettings();
            ami.username = "manager";
            ami.password = SecretText::fromUtf8("ami-old");
            store->setAmiSettings(ami);
            quit(*store);
        }
        // Taken while the key was in order. It is compared after each round of locked changes, to
        // prove that they are held somewhere else than in the stored item.
        const QByteArray storedBefore = readAll(secureFolder_ + "/accounts.enc");

        lockable_->locked = true;
        SIPAccount home;
        home.name = "Home";
        home.password = SecretText::fromUtf8("home-pw");
        SIPAccount spare;
        spare.name = "Spare";
        std::unique_ptr<SettingsManager> store;
        // From the second round on, the new store is built before the assignment releases the old
        // one. The old one has already run its saves in quit by then, so what the new store shows
        // comes from the files.
        for (int launchNo = 1; launchNo <= c.lockedLaunches; ++launchNo) {
            store = launch();
            if (launchNo == 1) {
                ASSERT_TRUE(store->accounts().isEmpty());
                store->addAccount(home);
                // Taken from the store and given back with another name, so the change has to find
                // the account by something other than its name. An edit of an account that was
                // itself added while locked must end up as one account, not two.
                SIPAccount renamed = store->accounts().at(0);
                renamed.name = "Home office";
                store->updateAccount(renamed);
                store->addAccount(spare);
            } else {
                // A later locked launch shows what the earlier one changed, and changes more.
                ASSERT_EQ(store->accounts().size(), 2);
                EXPECT_EQ(store->accounts().at(0).name, "Home office");
                // The account passed is the local one made before the first locked launch. Its
                // addition was recorded in one session and its removal in the next, so after the
                // merge it must not appear at all.
                store->deleteAccount(spare);
            }
            if (c.returnsInLaunch) {
                // A new AMI login typed meanwhile is the newer one too.
                AMISettings ami = store->amiSettings();
                ami.username = "manager2";
                ami.password = SecretText::fromUtf8("ami-new");
                store->setAmiSettings(ami);
                store->saveSettings();
            }
            // Nothing stored is replaced while the key is away.
            EXPECT_EQ(readAll(secureFolder_ + "/accounts.enc"), storedBefore);
            // In the case where the key returns during the launch, the last session has not ended:
            // quitting it first would test a different path. All other rounds end as the user
            // would end them.
            if (!(c.returnsInLaunch && launchNo == c.lockedLaunches)) quit(*store);
        }
        lockable_->locked = false;
        if (c.returnsInLaunch) EXPECT_TRUE(secure_.back()->retryKey());
        else store = launch();

        // Works through the expected result: Office was stored as the default; Home was added and
        // renamed, Spare added. Made again on top, this gives Office*, Home office, Spare. With
        // two locked launches the second one deleted Spare, so two names remain. Office keeps the
        // flag and its place because the changes are applied to the stored list, not the other way
        // round.
        const auto expectMerged = [&](const SettingsManager& s) {
            QStringList names;
            for (const auto& a : s.accounts()) names.push_back(a.name + (a.isDefault ? "*" : ""));
            const QStringList expected = c.lockedLaunches == 2 ? QStringList{"Office*", "Home office"}
                                                                : QStringList{"Office*", "Home office", "Spare"};
            EXPECT_EQ(names, expected);
            ASSERT_GE(s.accounts().size(), 2);
            EXPECT_EQ(s.accounts().at(0).password.utf8(), "office-pw");
            EXPECT_EQ(s.accounts().at(1).password.utf8(), "home-pw");
            // The login was edited only in the case that unlocks during the launch. There the
            // newer password wins over the stored one; in the others the stored one must come
            // through unchanged.
            EXPECT_EQ(s.amiSettings().password.utf8(), c.returnsInLaunch ? "ami-new" : "ami-old");
        };
        expectMerged(*store);
        // Saved to the encrypted store: the waiting copy and its key are gone.
        EXPECT_TRUE(filesUnder(secureFolder_, "").filter(".waiting").isEmpty());
        EXPECT_TRUE(kc::FileKeychain((keychainFolder_ + "-waiting").toStdString()).items().empty());
        // The first check could be met from memory alone. Destroying the store and starting again
        // repeats it on what was written.
        store.reset();
        auto relaunched = launch();
        expectMerged(*relaunched);
    }
}

// Which account is the default, while the keyring is locked and after: an account added
// meanwhile claims it only when the user makes it the default, and that choice is what holds
// once the stored accounts are read, at that launch and at the next. Shown as the Accounts
// page and the status pill show it: each account's name, "*" where it is flagged default,
// then the default account the store gives callers ("-" for none).
TEST_F(SafetyTest, TheDefaultAccountShownWhileLockedIsTheOneThatHoldsOnceUnlocked) {
    using Step = std::function<void(SettingsManager&)>;
    // Looks the account up in what the store shows at that moment, so the step carries its current
    // id and flags, as a click in the list would. If the name is missing the test is marked failed
    // and a blank account is returned, so the case runs on and its later comparisons show what the
    // list held.
    const auto shownAs = [](const QString& name) {
        return [name](const SettingsManager& s) {
            for (const auto& a : s.accounts())
                if (a.name == name) return a;
            ADD_FAILURE() << "no account " << name.toStdString() << " is shown";
            return SIPAccount{};
        };
    };
    // The password is derived from the name, so a later check can tell whose it is: Office gets
    // Office-pw, which is compared after the last launch of each case.
    const auto add = [](const char* name) -> Step {
        return [name](SettingsManager& s) {
            SIPAccount a;  // as the add sheet makes it: not flagged default
            a.name = name;
            a.password = SecretText::fromUtf8(std::string(name) + "-pw");
            s.addAccount(a);
        };
    };
    const auto makeDefault = [&](const char* name) -> Step {
        return [=](SettingsManager& s) { s.setDefaultAccount(shownAs(name)(s)); };
    };
    const auto rename = [&](const char* name, const char* to) -> Step {
        return [=](SettingsManager& s) {
            SIPAccount a = shownAs(name)(s);  // the editor's form, saved with a new name
            a.name = to;
            s.updateAccount(a);
        };
    };
    const auto remove = [&](const char* name) -> Step {
        return [=](SettingsManager& s) { s.deleteAccount(shownAs(name)(s)); };
    };
    // Puts two independent answers side by side: the flag on each account and the default the
    // store hands to callers. For a list of Office, Desk as default and Home it gives "Office,
    // Desk*, Home, default Desk". A flag on one account and another returned as default would show
    // at once.
    const auto seen = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& a : s.accounts()) out.push_back(a.name + (a.isDefault ? "*" : ""));
        const auto d = s.defaultAccount();
        out.push_back("default " + (d ? d->name : QStringLiteral("-")));
        return out.join(", ").toStdString();
    };
    // The two strings are what seen() must return while the keyring is locked and after it is
    // opened. The second is checked twice, in the running program and at the next start.
    struct Case {
        const char* what;
        std::vector<Step> whileLocked;
        int lockedRestarts;  // launches that start, still locked, after the changes were made
        std::string locked, unlocked;
    };
    // The stored accounts: Office, then Desk, the default.
    const Case cases[] = {
        {"one added", {add("Home")}, 0, "Home, default -", "Office, Desk*, Home, default Desk"},
        {"two added", {add("Home"), add("Spare")}, 0, "Home, Spare, default -",
         "Office, Desk*, Home, Spare, default Desk"},
        {"added and made the default", {add("Home"), makeDefault("Home")}, 0, "Home*, default Home",
         "Office, Desk, Home*, default Home"},
        {"made the default, then another added", {add("Home"), makeDefault("Home"), add("Spare")}, 0,
         "Home*, Spare, default Home", "Office, Desk, Home*, Spare, default Home"},
        {"added and edited", {add("Home"), rename("Home", "Home office")}, 0, "Home office, default -",
         "Office, Desk*, Home office, default Desk"},
        {"made the default, then edited", {add("Home"), makeDefault("Home"), rename("Home", "Home office")}, 0,
         "Home office*, default Home office", "Office, Desk, Home office*, default Home office"},
        {"two added, the first deleted", {add("Home"), add("Spare"), remove("Home")}, 0, "Spare, default -",
         "Office, Desk*, Spare, default Desk"},
        // The user's default went with it: the first account takes it, as when unlocked; the
        // one left shown does not claim it meanwhile.
        {"two added, the one made the default deleted", {add("Home"), add("Spare"), makeDefault("Home"), remove("Home")},
         0, "Spare, default -", "Office*, Desk, Spare, default Office"},
        {"added, still locked after a restart", {add("Home")}, 1, "Home, default -",
         "Office, Desk*, Home, default Desk"},
        {"made the default, still locked after two restarts", {add("Home"), add("Spare"), makeDefault("Spare")}, 2,
         "Home, Spare*, default Spare", "Office, Desk, Home, Spare*, default Spare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(home_.path() + "/data").removeRecursively();
        QDir(keychainFolder_).removeRecursively();
        QDir(keychainFolder_ + "-waiting").removeRecursively();
        lockable_->locked = false;
        {
            // The default is deliberately put on the second account. If it were on the first, a
            // merge that kept the stored default and one that simply gave it to the first account
            // would look the same.
            auto store = launch();
            add("Office")(*store);
            add("Desk")(*store);
            makeDefault("Desk")(*store);
            quit(*store);
        }
        const QByteArray storedBefore = readAll(secureFolder_ + "/accounts.enc");

        lockable_->locked = true;
        auto store = launch();
        ASSERT_TRUE(store->accountsLocked());
        // The stored accounts are hidden, and no default is made up for them. The store must say
        // that it has none instead of offering an account it cannot show.
        EXPECT_EQ(seen(*store), "default -");
        for (const Step& step : c.whileLocked) step(*store);
        EXPECT_EQ(seen(*store), c.locked);
        // Runs no round when the count is 0. Each round quits, destroys the store and starts again
        // with the keyring still locked, and the display must be the same every time: the choice
        // of a default has to survive in the waiting file, not just in memory.
        for (int restart = 1; restart <= c.lockedRestarts; ++restart) {
            quit(*store);
            store.reset();
            store = launch();
            ASSERT_TRUE(store->accountsLocked());
            EXPECT_EQ(seen(*store), c.locked) << "after locked restart " << restart;
        }
        EXPECT_EQ(readAll(secureFolder_ + "/accounts.enc"), storedBefore) << "the stored accounts were replaced";

        // The keyring unlocked while the application runs, then the next start.
        lockable_->locked = false;
        // Asserted, because with the key still missing all the comparisons that follow would fail
        // for that one reason.
        ASSERT_TRUE(secure_.back()->retryKey());
        EXPECT_FALSE(store->accountsLocked());
        EXPECT_EQ(seen(*store), c.unlocked);
        store.reset();
        auto next = launch();
        EXPECT_EQ(seen(*next), c.unlocked) << "at the next start";
        ASSERT_GE(next->accounts().size(), 1);
        EXPECT_EQ(next->accounts().at(0).password.utf8(), "Office-pw");
    }
}

// While the key is away, a change waits in a file sealed under a key of its own: no password
// is readable in the application folder, and the user is told where the change is.
TEST_F(SafetyTest, AChangeWaitingForTheKeyIsSealedAndTheUserIsToldWhereItIs) {
    lockable_->as = kc::Backend::secretService;  // a desktop keyring, locked below
    {
        auto store = launch();
        SIPAccount office;
        office.password = SecretText::fromUtf8("office-pw");
        store->addAccount(office);
    }
    lockable_->locked = true;
    auto store = launch();
    QStringList told;
    QObject::connect(store.get(), &SettingsManager::secureSaveRefused, [&](const QString& m) { told.push_back(m); });
    // With the keychain presented as the desktop service and no change waiting, there is nothing
    // to tell. The note is checked before the edit so that the text found afterwards must come
    // from it.
    EXPECT_TRUE(store->secretsStorageNote().isEmpty()) << store->secretsStorageNote().toStdString();
    // Connected after the launch, so it counts changes of the note caused by the edit. A window
    // that shows the note depends on this signal to refresh it.
    int noteChanges = 0;
    QObject::connect(store.get(), &SettingsManager::secretsStorageChanged, [&] { ++noteChanges; });
    SIPAccount home;
    home.password = SecretText::fromUtf8("Zq8-waiting-home-pw");
    store->addAccount(home);
    ASSERT_FALSE(told.isEmpty());
    EXPECT_TRUE(told.last().contains("kept in a file protected only by its permissions")) << told.last().toStdString();
    EXPECT_TRUE(store->secretsStorageNote().contains("permissions")) << store->secretsStorageNote().toStdString();
    EXPECT_GE(noteChanges, 1);
    const QStringList waiting = filesUnder(secureFolder_, "accounts.waiting");
    ASSERT_EQ(waiting.size(), 1);
    // The file is readable and writable by its owner and by no one else. The message to the user
    // says that these permissions are the file's protection, so they have to be exactly this.
    EXPECT_EQ(modeOf(waiting[0]), 0600u);
    EXPECT_TRUE(log_.contains("[Key] Edits to accounts wait for the encryption key in the file store, protected only by "
                              "file permissions: " + waiting[0]));
    // Goes through every file of the application folder, hidden ones and subfolders included, so a
    // password left in the clear in a log, a settings file or a temporary is found too. The
    // password is an unusual string, so a match can hardly be chance.
    QDirIterator it(appFolder_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) EXPECT_FALSE(readAll(it.next()).contains("Zq8-waiting-home-pw")) << it.filePath().toStdString();
    // Its key is kept apart from the user's keychain, whose own key it never replaces.
    EXPECT_EQ(kc::FileKeychain((keychainFolder_ + "-waiting").toStdString()).items().size(), 1u);
    // Still the one key made in the first launch. A key for waiting changes written here could
    // take its place and leave the stored accounts sealed for good.
    EXPECT_EQ(fileKeychain_->items().size(), 1u);

    lockable_->locked = false;
    // Once the key is back the change moves into the encrypted store, and everything that spoke of
    // the waiting must go with it: the note and the file.
    ASSERT_TRUE(secure_.back()->retryKey());
    EXPECT_EQ(store->accounts().size(), 2);
    EXPECT_TRUE(store->secretsStorageNote().isEmpty()) << store->secretsStorageNote().toStdString();
    EXPECT_TRUE(filesUnder(secureFolder_, "accounts.waiting").isEmpty());
}

// A desktop Secret Service as the store meets it over the bus: it may be missing, or stopped
// (a call then waits, here until it is thawed, never longer than the real client's bound),
// and it tells of its changes (coming onto the bus, a keyring unlocked). Asked from the
// store's keychain thread, driven from the test's.
class StandInService : public kc::Keychain {
public:
    explicit StandInService(std::filesystem::path folder) : inner_(std::move(folder)) {}
    // The flag changes under the mutex, so a reader cannot miss the wake-up between testing it and
    // going to sleep. Freezing also notifies; that is harmless, since a woken reader tests the
    // flag again.
    void setFrozen(bool frozen) {
        const std::lock_guard lock(mutex_);
        frozen_ = frozen;
        thawed_.notify_all();
    }
    // Wakes nobody, as readers wait for the thaw and not for presence. Presence is looked at after
    // the wait, so a test can freeze the service, change its presence and then thaw it to decide
    // how the pending read ends.
    void setPresent(bool present) {
        const std::lock_guard lock(mutex_);
        present_ = present;
    }
    int keyReads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }
    // What the bus tells the store when the service changes.
    void announceChange() {
        // The weak pointer tells whether the store still holds its watch. When the handle is gone
        // the callback is not run, so it cannot reach into a store that has been destroyed. The
        // callback runs on the thread of the test.
        if (auto handle = watched_.lock()) changed_();
    }

    kc::ReadResult copyMatching(std::string_view s, std::string_view a) const override {
        // A unique_lock and not a lock_guard, because the wait has to give the mutex up. Otherwise
        // setFrozen could not get in to end the very wait that holds it.
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a read that is still stuck is already included. The test
        // with the flood of changes depends on this to see questions that have been asked but not
        // answered.
        ++reads_;
        if (!thawed_.wait_for(lock, std::chrono::seconds(20), [&] { return !frozen_; }))
            return {kc::kStatusInteractionNotAllowed, {}};
        if (!present_) return {kc::kStatusNotAvailable, {}};
        return inner_.copyMatching(s, a);
    }
    std::int32_t add(std::string_view s, std::string_view a, std::span<const std::uint8_t> v) override {
        const std::lock_guard lock(mutex_);
        // Adding does not wait for the thaw but answers at once that it cannot be done now. Frozen
        // is tested first, so a service that is both frozen and absent reports the lock and not
        // the absence.
        return frozen_ ? kc::kStatusInteractionNotAllowed : present_ ? inner_.add(s, a, v) : kc::kStatusNotAvailable;
    }
    std::int32_t remove(std::string_view s, std::string_view a) override {
        const std::lock_guard lock(mutex_);
        return present_ && !frozen_ ? inner_.remove(s, a) : kc::kStatusNotAvailable;
    }
    kc::Backend backend() const override { return kc::Backend::secretService; }
    // Says that a call here can block, as copyMatching does while frozen. It is what lets the
    // store read the key apart from the launch; the tests see this as keyBeingRead() being true
    // when the launch returns.
    bool mayWait() const override { return true; }
    // The returned handle is the subscription: the caller keeps it as long as it wants to hear of
    // changes, and dropping it ends the watch. One callback is held at a time, so a later launch
    // on the same service replaces the watch of an earlier one.
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto handle = std::make_shared<int>(0);
        changed_ = std::move(changed);
        watched_ = handle;
        return handle;
    }

private:
    // Mutable, with the condition and the counter, because reading is const in the keychain
    // interface and yet has to lock, wait and count.
    mutable std::mutex mutex_;
    mutable std::condition_variable thawed_;
    bool frozen_ = false;
    bool present_ = true;
    mutable int reads_ = 0;
    kc::FileKeychain inner_;
    std::function<void()> changed_;
    std::weak_ptr<void> watched_;
};

// Runs the store on a service that may block, so the launch and the arrival of the key are two
// separate events. Tests use settle() between them when they need the answer, and leave it out
// when they want to act before it has come.
class ServiceTest : public SafetyTest {
protected:
    void SetUp() override {
        SafetyTest::SetUp();
        service_ = std::make_shared<StandInService>((home_.path() + "/service").toStdString());
    }
    // Neither the launch nor the saves on quit may wait on the service: one that does fails
    // the test and ends the program rather than hanging the run.
    template <class F>
    static auto notWaiting(F work) {
        // The 6 seconds lie well below the 20 after which a frozen read gives up by itself. Work
        // that waits on the service is therefore caught here, and cannot pass as merely slow
        // because the read ended on its own. The exit is a hard one, since the future's destructor
        // would wait for the stuck thread.
        auto done = std::async(std::launch::async, std::move(work));
        if (done.wait_for(std::chrono::seconds(6)) != std::future_status::ready) {
            ADD_FAILURE() << "waited on the Secret Service";
            std::_Exit(1);
        }
        return done.get();
    }
    std::unique_ptr<SettingsManager> launchOnService() {
        // The manager is made on this thread and the store on the worker, which then moves it
        // back. Only the building of the store is under the time limit.
        secure_.push_back(std::make_unique<KeychainManager>(QString(), service_));
        KeychainManager* secure = secure_.back().get();
        QThread* here = QThread::currentThread();
        return std::unique_ptr<SettingsManager>(notWaiting([secure, here] {
            auto* store = new SettingsManager(secure);
            store->moveToThread(here);  // pushed from its own thread, to where its signals are handled
            return store;
        }));
    }
    void settle() {
        // Ends when the read is over, whatever its outcome: a refused key counts as an answer too.
        // It looks at the manager of the latest launch, so it must be called before another one is
        // started. A failed assert returns from this helper, not from the test that called it.
        ASSERT_TRUE(testsupport::within(20000, [&] { return !secure_.back()->keyBeingRead(); })) << "no answer";
    }
    // Leaves behind a home with one account and one login, sealed under a key that the service
    // holds. The asserts at the end matter to its callers: a seed that had not reached the disk
    // would make a later empty account list look right.
    void seed() {
        auto store = launchOnService();
        SIPAccount a;
        a.name = "Office";
        a.password = SecretText::fromUtf8("sip-pw");
        store->addAccount(a);
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("ami-pw");
        store->setAmiSettings(ami);
        store->saveSettings();
        settle();
        // The key arrived after these saves: they waited for it and are written now.
        ASSERT_TRUE(secure_.back()->pendingItems().isEmpty());
        ASSERT_TRUE(QFile::exists(secureFolder_ + "/accounts.enc"));
        ASSERT_TRUE(QFile::exists(secureFolder_ + "/amiCredentials.enc"));
    }
    // Takes every file of the secure folder by name, hidden ones included. Two equal results
    // therefore mean that no item was changed and also that no temporary, waiting or set-aside
    // file was added.
    QMap<QString, QByteArray> sealedItems() {
        QMap<QString, QByteArray> out;
        for (const QString& name : QDir(secureFolder_).entryList(QDir::Files | QDir::Hidden))
            out[name] = readAll(secureFolder_ + "/" + name);
        return out;
    }
    // Returns a bool instead of using EXPECT because it is polled while the key is on its way,
    // when a false answer is normal. The size is tested first, which keeps the index that follows
    // in range.
    static bool everythingBack(const SettingsManager& store) {
        return store.accounts().size() == 1 && store.accounts()[0].password.utf8() == "sip-pw" &&
               store.amiSettings().username == "manager" && store.amiSettings().password.utf8() == "ami-pw";
    }

    std::shared_ptr<StandInService> service_;
};

TEST_F(ServiceTest, AFrozenSecretServiceHoldsUpNeitherLaunchNorQuitAndItsKeyArrivesWhenItAnswers) {
    seed();
    const auto before = sealedItems();
    // Frozen before the launch, so the first read of the key is certain to hang. The launch must
    // come back all the same, with the key marked both as being read and as unavailable.
    service_->setFrozen(true);
    auto store = launchOnService();
    KeychainManager& secure = *secure_.back();
    EXPECT_TRUE(secure.keyBeingRead());
    EXPECT_TRUE(secure.keyUnavailable());
    EXPECT_TRUE(store->accounts().isEmpty());
    // Counts how often the store announces accounts that arrived after the launch. A window fills
    // its list on this signal, so none would leave it empty, and the test asks for exactly one.
    int lateAccounts = 0;
    QObject::connect(store.get(), &SettingsManager::accountsLoadedLate, [&] { ++lateAccounts; });
    // Edits meanwhile: a stored item cannot be replaced by what was made without it, a new
    // one waits for the key; the user is told either way.
    SettingsManager* s = store.get();
    // The save runs on another thread under the time limit. It must fail, not wait: the empty list
    // in memory was made without the stored accounts and may not replace them.
    const auto accountsSaved = notWaiting([s] { return s->saveAccounts(); });
    ASSERT_FALSE(accountsSaved.has_value());
    MesvaniSettings m;
    m.apiSecret = SecretText::fromUtf8("sms-pw");
    store->setMesvaniSettings(m);
    QStringList told;
    QObject::connect(store.get(), &SettingsManager::secureSaveRefused, [&](const QString& m) { told.push_back(m); });
    const auto smsSaved = notWaiting([s] { return s->saveMesvaniSettings(); });
    ASSERT_FALSE(smsSaved.has_value());
    EXPECT_TRUE(told.isEmpty()) << "a save waiting for the key's answer was reported to the user";
    // The wording is part of the behaviour: while the read is under way the message speaks of the
    // key arriving, and after a failed read, in the next test, of it being back. The first is no
    // alarm, so it is returned to the caller but not signalled to the user.
    EXPECT_TRUE(smsSaved.error().message.contains("saved as soon as the key arrives")) << smsSaved.error().message.toStdString();
    notWaiting([s] { quit(*s); });
    // A whole quit has run with the service stuck. The stored items have the same bytes, and
    // nothing was added beside them.
    EXPECT_EQ(sealedItems(), before);
    EXPECT_TRUE(fileKeychain_->items().empty()) << "a second key was made";

    service_->setFrozen(false);
    // From here nothing but the thaw drives the store: no retry and no save is called. The answer
    // to the read that has been pending since the launch must be enough to fill it.
    EXPECT_TRUE(testsupport::within(10000, [&] { return everythingBack(*store); })) << "the key's answer was lost";
    EXPECT_EQ(lateAccounts, 1) << "the accounts read late were not announced once";
    EXPECT_FALSE(secure.keyUnavailable());
    EXPECT_TRUE(secure.unreadableItems().isEmpty());
    EXPECT_TRUE(secure.pendingItems().isEmpty());
    EXPECT_TRUE(told.filter("SMS").isEmpty()) << told.join('|').toStdString();

    auto later = launchOnService();
    settle();
    EXPECT_TRUE(everythingBack(*later));
    // The SMS settings were edited and refused while the key was on its way, and not saved again
    // since. Their presence in a new launch shows that the arrival of the key wrote them.
    EXPECT_EQ(later->mesvaniSettings().apiSecret.utf8(), "sms-pw");
}

TEST_F(ServiceTest, TheSecretServiceComingBackIsAskedAgainUnpromptedAndAFloodOfChangesAsksItOnlyOnceMore) {
    seed();
    // Absent but not frozen, so the read ends with a refusal. The store has not yet taken that in
    // when the launch returns, which gives the test time to save an item while the key still
    // counts as being read.
    service_->setPresent(false);
    auto store = launchOnService();
    KeychainManager& secure = *secure_.back();
    QStringList told;
    QObject::connect(store.get(), &SettingsManager::secureSaveRefused, [&](const QString& m) { told.push_back(m); });
    // A new item saved while the key is being read waits for it; the user hears of that only
    // once the read has failed.
    MesvaniSettings m;
    m.apiSecret = SecretText::fromUtf8("sms-pw");
    store->setMesvaniSettings(m);
    ASSERT_TRUE(secure.keyBeingRead());
    EXPECT_FALSE(store->saveMesvaniSettings().has_value());
    EXPECT_TRUE(told.isEmpty()) << told.join('|').toStdString();
    settle();
    // The save above was silent because the outcome was open. Now that the read has failed the
    // user has to be told, and once: neither silence nor one message for each attempt.
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("saved as soon as the key is back")) << told[0].toStdString();
    EXPECT_TRUE(secure.keyUnavailable());
    EXPECT_TRUE(store->accounts().isEmpty());

    // The bus tells of changes faster than the service answers: questions do not pile up.
    const int readsBefore = service_->keyReads();
    service_->setFrozen(true);
    // A thousand changes are announced while a read hangs. At most two reads may result: one that
    // is already under way, and one more for whatever changed after it began. A read for each
    // announcement would tie the store up long after the service has settled.
    for (int i = 0; i < 1000; ++i) service_->announceChange();
    service_->setFrozen(false);
    settle();
    EXPECT_LE(service_->keyReads() - readsBefore, 2);
    EXPECT_EQ(log_.count(QString::fromUtf8("[Key] The keychain's service changed \u2014 asking it for the key again")), 1);
    EXPECT_TRUE(store->accounts().isEmpty());

    service_->setPresent(true);
    // Being present again is not enough, as the store hears of it through the bus. This
    // announcement takes the place of a Try Again by the user; retryKey is not called in this
    // test.
    service_->announceChange();
    EXPECT_TRUE(testsupport::within(10000, [&] { return everythingBack(*store); }))
        << "the items did not come back when the service did";
    EXPECT_FALSE(secure.keyUnavailable());
    EXPECT_TRUE(secure.pendingItems().isEmpty());
    auto later = launchOnService();
    settle();
    EXPECT_EQ(later->mesvaniSettings().apiSecret.utf8(), "sms-pw");
}

// A home that holds alice and carol, the key not yet in hand: the user deletes alice, renames
// carol (neither is shown yet) and adds bob. Whenever the key comes (its first read still under
// way, after a read that failed and a Try Again, or only at the next launch after a quit during
// the read), the accounts are exactly what the user left, and so is what the next launch reads.
TEST_F(ServiceTest, ChangesMadeBeforeTheKeyArrivesAreMadeAgainWholeAndInOrder) {
    // The three cases differ in when the key comes, not in what the user does. The same deletion,
    // renaming and addition must give the same list each time.
    enum class Comes { duringTheRead, afterAFailedReadAndTryAgain, atTheNextLaunch };
    struct Case {
        const char* what;
        Comes comes;
    };
    const Case cases[] = {
        {"the first read answers", Comes::duringTheRead},
        {"the read fails, the keyring is unlocked and Try Again is chosen", Comes::afterAFailedReadAndTryAgain},
        {"the user quits during the read; the next launch has the key", Comes::atTheNextLaunch},
    };
    const auto names = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& a : s.accounts()) out.push_back(a.name + (a.isDefault ? "*" : ""));
        return out;
    };
    // Stored are Alice, the default as the first one added, and Carol. Deleting Alice passes the
    // default to Carol, the renaming gives her the new name, and Bob comes last: Carol at home*,
    // Bob. Were the changes made in another order, or Bob put first, the star or the order would
    // differ.
    const QStringList last{"Carol at home*", "Bob"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(home_.path() + "/data").removeRecursively();
        QDir(home_.path() + "/service").removeRecursively();
        QDir(keychainFolder_ + "-waiting").removeRecursively();
        service_->setPresent(true);
        SIPAccount alice, carol;
        {
            auto store = launchOnService();
            settle();
            alice.name = "Alice";
            alice.username = "alice";
            alice.password = SecretText::fromUtf8("alice-pw");
            carol.name = "Carol";
            carol.username = "carol";
            store->addAccount(alice);
            store->addAccount(carol);
            settle();
            ASSERT_TRUE(QFile::exists(secureFolder_ + "/accounts.enc"));
            // Taken back from the store, so the copies used later are the accounts as stored, with
            // the id and flags they have there, and not merely as they were typed in.
            alice = store->accounts().at(0);
            carol = store->accounts().at(1);
        }
        // Together with the freeze in the next step this prepares a read that first hangs and
        // then, on the thaw, ends in a refusal. In the other two cases the thaw gives the key.
        if (c.comes == Comes::afterAFailedReadAndTryAgain) service_->setPresent(false);
        service_->setFrozen(true);
        auto store = launchOnService();
        ASSERT_TRUE(secure_.back()->keyBeingRead());
        ASSERT_TRUE(store->accounts().isEmpty());
        // Deletes an account that the store does not show yet. It cannot be dropped as unknown:
        // the deletion has to be remembered and made when the stored list is read.
        store->deleteAccount(alice);
        if (c.comes == Comes::afterAFailedReadAndTryAgain) {
            service_->setFrozen(false);
            settle();
            ASSERT_TRUE(store->accountsLocked());
            // Unlocked: Try Again asks once more, and the user goes on while it is asked.
            service_->setPresent(true);
            // Frozen again before the retry, so the second read hangs as well. The renaming and
            // the addition below are then made during that read, while the deletion was made
            // before the first one failed; all of them must be kept over the failure.
            service_->setFrozen(true);
            store->retryLockedAccounts();
            ASSERT_TRUE(secure_.back()->keyBeingRead());
        }
        SIPAccount renamed = carol;
        renamed.name = "Carol at home";
        store->updateAccount(renamed);
        SIPAccount bob;
        bob.name = "Bob";
        bob.username = "bob";
        store->addAccount(bob);
        // Bob does not claim the default meanwhile: carol, not yet read, takes it from alice.
        EXPECT_EQ(names(*store), (QStringList{"Bob"})) << "what is shown meanwhile";
        if (c.comes == Comes::atTheNextLaunch) {
            SettingsManager* s = store.get();
            // The quit runs while the read is still stuck, and must neither wait for it nor lose
            // the three changes. The store is destroyed before the thaw, so the answer cannot
            // reach it and the next launch has to do the work.
            notWaiting([s] { quit(*s); });
            store.reset();
            service_->setFrozen(false);
            store = launchOnService();
        } else {
            service_->setFrozen(false);
        }
        settle();
        EXPECT_EQ(names(*store), last);
        EXPECT_FALSE(store->accountsLocked());
        EXPECT_TRUE(filesUnder(secureFolder_, "accounts.waiting").isEmpty()) << "the waiting changes stayed behind";
        store.reset();
        auto later = launchOnService();
        settle();
        EXPECT_EQ(names(*later), last);
        ASSERT_EQ(later->accounts().size(), 2);
        // The same id as before shows that Carol was changed in place. An account removed and
        // added again under the new name would pass the check of names but lose whatever refers to
        // it by id.
        EXPECT_EQ(later->accounts().at(0).id, carol.id);
    }
}

TEST_F(SafetyTest, ASecureFolderThatIsALinkIsRefused) {
    ASSERT_TRUE(QDir().mkpath(appFolder_));
    // A mode that the store would not give to a folder of its own. If it tried to close the folder
    // to others through the link, the target would turn from 0755 to 0700 and both checks at the
    // end would show it.
    ASSERT_EQ(::chmod(QFile::encodeName(outside_).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(outside_, secureFolder_));
    const Snapshot before = Snapshot::of(outside_);
    auto store = launch();
    SIPAccount a;
    a.password = SecretText::fromUtf8("pw");
    store->addAccount(a);
    // Adding an account saves it on its own; this second call is made to get the result. The error
    // must name the symbolic link, so the user can tell this refusal from a full disk or a locked
    // keyring.
    const auto saved = store->saveAccounts();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.contains("symbolic link")) << saved.error().message.toStdString();
    EXPECT_TRUE(Snapshot::of(outside_) == before) << "the link's target was changed";
    EXPECT_EQ(modeOf(outside_), 0755u);
}

// Another instance starting while this one saves: its start-up clean-up must leave the save
// alone. Each run is a saving process and a starting one side by side.
TEST_F(SafetyTest, InstancesStartingWhileAnotherSavesBreakNoSave) {
    // Ten runs by default. The variable allows many more when a rare overlap of the two processes
    // is being looked for.
    const int runs = qEnvironmentVariableIsSet("TVP_START_WHILE_SAVING_RUNS")
                         ? qEnvironmentVariableIntValue("TVP_START_WHILE_SAVING_RUNS") : 10;
    ASSERT_TRUE(QDir().mkpath(secureFolder_));
    int failedSaves = 0;
    for (int run = 0; run < runs; ++run) {
        // The pipe lines the two processes up: the parent starts its clean-ups once the child has
        // written its byte, so they fall into the time of the saves and not before it.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        // The child leaves by _Exit on every path. Returning into the test framework would run the
        // fixture's tear-down a second time, on the folders that the parent is still using.
        if (saver == 0) {
            ::close(ready[0]);
            // The saving instance: the writes of one session's saves, one after another.
            const QByteArray bytes(4096, 'x');
            int failed = 0;
            char go = 1;
            if (::write(ready[1], &go, 1) != 1) std::_Exit(100);
            for (int i = 0; i < 10; ++i) {
                // A result that tests true is an error here, so it counts as a failed save. One
                // file lies in the secure folder and one in the application folder, because the
                // parent cleans up in both.
                if (appfiles::writeAtomically(secureFolder_ + "/accounts.enc", bytes)) ++failed;
                if (appfiles::writeAtomically(appFolder_ + "/settings.json", bytes)) ++failed;
            }
            // An exit status has only 8 bits, so the count is capped: 256 failures would otherwise
            // read as 0. With ten rounds of two saves the most here is 20. The value 100 stays
            // free for a child that could not report that it is ready.
            std::_Exit(failed > 99 ? 99 : failed);
        }
        ::close(ready[1]);
        char go = 0;
        // Blocks until the child has started. The parent's own writing end is closed before this,
        // so a child that dies early gives an end of file and a failed assert instead of a wait
        // without end.
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);
        // The starting instance: its folder checks, as often as the saves last.
        int status = 0;
        for (int start = 0; start < 200; ++start) {
            appstore::AppFolder(appFolder_).prepare();
            appfiles::removeStaleTemporaries(secureFolder_);
            // WNOHANG asks without waiting: it returns the child's id once it has ended and 0
            // while it runs. On a hit the loop ends at once, and status holds the real exit
            // status.
            if (::waitpid(saver, &status, WNOHANG) == saver) break;
            // Marks that the child has not been collected yet. If all 200 rounds pass before the
            // saves are done, the mark is still there after the loop and leads to the blocking
            // wait below; a child must not be waited for twice.
            status = -1;
        }
        if (status == -1) {
            ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        }
        ASSERT_TRUE(WIFEXITED(status));
        failedSaves += WEXITSTATUS(status);
    }
    EXPECT_EQ(failedSaves, 0) << "in " << runs << " runs";
    EXPECT_TRUE(filesUnder(secureFolder_, ".accounts.enc.tmp-").isEmpty());
}

TEST_F(SafetyTest, AnUnreadableItemGoesOnlyByTheUsersChoice) {
    {
        auto store = launch();
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("ami-pw");
        store->setAmiSettings(ami);
        store->saveSettings();
    }
    lockable_->locked = true;
    auto store = launch();
    KeychainManager& secure = *secure_.back();
    store->resetAllSettings();  // empties the login: the routine removal must not take the item
    // The plain removal must refuse an item it could not read, since an emptied form in a session
    // without the key says nothing about what is stored.
    EXPECT_FALSE(secure.deleteData("amiCredentials"));
    EXPECT_TRUE(QFile::exists(secureFolder_ + "/amiCredentials.enc"));
    EXPECT_FALSE(secure.discardUnreadableItem("accounts"));  // never stored: nothing to discard
    // The one call that may take the item away, because it stands for an explicit choice of the
    // user. It works without the key, and the item must then also leave the list of unreadable
    // ones.
    EXPECT_TRUE(secure.discardUnreadableItem("amiCredentials"));
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/amiCredentials.enc"));
    EXPECT_FALSE(secure.unreadableItems().contains("amiCredentials"));
}

TEST_F(SafetyTest, TheStoreSaysWhenSecretsAreProtectedOnlyByFilePermissions) {
    auto files = launch();
    // This keychain reports itself as a file store. The user must be told so, as in that case
    // nothing but file permissions guards the key.
    EXPECT_FALSE(secure_.back()->secretsInSecretService());
    EXPECT_TRUE(secure_.back()->secretsStorageNote().contains("only by the permissions of files"));
}

// ---------------------------------------------------------------- hostile files

TEST_F(SafetyTest, HostileFilesAreRefusedAndNothingOutsideTheFolderIsTouched) {
    const QString outsideFile = outside_ + "/passwords.txt";
    // Valid settings with a log level that differs from the default. Should a link be followed,
    // the store would come up with trace instead of minimal, so the reading of an outside file has
    // a visible sign.
    const QByteArray outsideBytes = R"({"uiSettings":{"logLevel":"trace"},"schemaVersion":1})";
    // A history that would read without trouble and gives one call. An empty history after the
    // launch therefore means that the file was refused, not that it held nothing.
    const QByteArray history = R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","remoteAddress":"555"}])";
    struct Case {
        const char* what;
        const char* name;
        std::function<void(SafetyTest&)> plant;
        bool keptAside;  // moved aside at the next save of that file
    };
    const Case cases[] = {
        {"FIFO as history.json", "history.json",
         [this](SafetyTest&) { ASSERT_EQ(::mkfifo(QFile::encodeName(this->path("history.json")).constData(), 0600), 0); }, true},
        {"FIFO as settings.json", "settings.json",
         [this](SafetyTest&) { ASSERT_EQ(::mkfifo(QFile::encodeName(this->path("settings.json")).constData(), 0600), 0); }, true},
        {"symlink to an outside file as settings.json", "settings.json",
         [&](SafetyTest&) { ASSERT_TRUE(QFile::link(outsideFile, this->path("settings.json"))); }, true},
        {"symlink to an outside file as blf.json", "blf.json",
         [&](SafetyTest&) { ASSERT_TRUE(QFile::link(outsideFile, this->path("blf.json"))); }, true},
        {"oversized history.json", "history.json",
         [&](SafetyTest&) {
             // Spaces after the closing bracket are still valid JSON, so nothing but the size is
             // wrong with this file. The history itself comes on top of the padding, which puts
             // the total just over the limit.
             QByteArray big = history;
             big.append(QByteArray(CallHistoryStore::kMaxFileSize, ' '));
             this->writeAll(this->path("history.json"), big);
         },
         true},
        {"history.json of another user", "history.json",
         [&](SafetyTest&) {
             // Written first and given away afterwards, so the content is sound and ownership is
             // the only ground for refusing it.
             this->writeAll(this->path("history.json"), history);
             ASSERT_EQ(::chown(QFile::encodeName(this->path("history.json")).constData(), kOtherUser, kOtherUser), 0);
         },
         true},
        {"folder in place of settings.json", "settings.json",
         [this](SafetyTest&) { ASSERT_TRUE(QDir().mkpath(this->path("settings.json"))); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(home_.path() + "/data").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(appFolder_));
        writeAll(outsideFile, outsideBytes);
        // Not the mode the store gives its own files. If it tightened the permissions through a
        // link, the outside file would turn from 0644 to 0600 and the snapshot would differ.
        ASSERT_EQ(::chmod(QFile::encodeName(outsideFile).constData(), 0644), 0);
        c.plant(*this);
        const Snapshot outsideBefore = Snapshot::of(outside_);

        // The time limit is for the FIFOs: a plain open for reading waits until another process
        // opens the other end, and here none ever does.
        auto store = launchWithin(std::chrono::seconds(10));
        EXPECT_TRUE(store->callHistory().isEmpty());
        EXPECT_EQ(store->uiSettings().logLevel, LogLevel::minimal) << "an outside file was read";
        // Adding a call and the two saves that follow make the store write each of the three files
        // that a case may have replaced. At that moment it has to move the planted thing away and
        // must not write through it.
        store->addToHistory(CallHistoryEntry{}, false);
        store->saveSettings();
        store->saveBLFEntries();

        EXPECT_TRUE(Snapshot::of(outside_) == outsideBefore) << "something outside the folder changed";
        const auto aside = store->keptAsideFiles().filter(path(c.name) + ".unreadable-");
        if (c.keptAside) {
            ASSERT_EQ(aside.size(), 1);
            struct stat st {};
            // Looked at with lstat because what was set aside may be a FIFO or a link. The
            // question is whether it is still there; opening it could block or lead outside.
            EXPECT_EQ(::lstat(QFile::encodeName(aside.first()).constData(), &st), 0) << "kept, as it was";
            // The replacement is a plain private file of ours.
            EXPECT_EQ(modeOf(path(c.name)), 0600u);
        }
    }
}

// A history damaged in part keeps what can be read: the original goes aside at launch (so the
// window can name it at once) and what was read is written back in its place. Names are cut
// where they come in, so a 5 MB name is a name of 64 characters, not a damage.
TEST_F(SafetyTest, ADamagedHistoryKeepsWhatCanBeReadAndGoesAsideAtLaunch) {
    // The sound entry that goes with most of the damaged ones. If Ann is missing from the result,
    // one bad neighbour has cost a good call.
    const QByteArray good = R"({"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","remoteAddress":"555","displayName":"Ann"})";
    struct Case {
        const char* what;
        QByteArray file;
        QStringList names;
        bool keptAside;
    };
    // The byte 0xff does not occur in UTF-8, so it becomes U+FFFD and the rest of the name stays.
    // An entry without an id is kept and an entry that is a number is left out; in each of these
    // cases the original goes aside. The long name, 5 << 20 or 5,242,880 characters, is shortened
    // to 64 and counts as no damage, so that file stays where it is.
    const Case cases[] = {
        {"a byte that is not UTF-8", "[" + good + R"(,{"id":"1E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","displayName":"B)" + "\xff" + R"("}])",
         {"Ann", QStringLiteral("B") + QChar(0xfffd)}, true},
        {"an entry without an id", "[" + good + R"(,{"remoteAddress":"556","displayName":"Bo"}])", {"Ann", "Bo"}, true},
        {"an entry that is no object", "[" + good + ",42]", {"Ann"}, true},
        {"a 5 MB name", R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","displayName":")" + QByteArray(5 << 20, 'W') + "\"}]",
         {QString(64, u'W')}, false},
        {"not JSON at all", "[{\"id\":", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(home_.path() + "/data").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(appFolder_));
        writeAll(path("history.json"), c.file);

        auto store = launchWithin(std::chrono::seconds(10));
        QStringList names;
        for (const auto& e : store->callHistory()) names << e.displayName;
        EXPECT_EQ(names, c.names);
        // Asked for before any save, because the window must be able to name the file right after
        // the start.
        const auto aside = store->keptAsideFiles().filter(path("history.json") + ".unreadable-");
        ASSERT_EQ(aside.size(), c.keptAside ? 1 : 0) << "kept aside before any save";
        if (!c.keptAside) continue;
        EXPECT_EQ(readAll(aside.first()), c.file) << "the original, unchanged";
        // What was read is the file now; nothing of it waits for the next call.
        if (!c.names.isEmpty()) EXPECT_EQ(QJsonDocument::fromJson(readAll(path("history.json"))).array().size(), c.names.size());
        else EXPECT_FALSE(QFile::exists(path("history.json")));
    }
}

TEST_F(SafetyTest, AFolderOfAnotherUserOpenToAllIsNeitherReadNorWritten) {
    ASSERT_TRUE(QDir().mkpath(appFolder_ + "/secure"));
    writeAll(path("settings.json"), R"({"uiSettings":{"logLevel":"trace"}})");
    // The folder, its secure subfolder and the settings file all change hands. The settings inside
    // are valid, so a store that did read them would show the trace level.
    for (const QString& p : {appFolder_ + "/secure", path("settings.json"), appFolder_})
        ASSERT_EQ(::chown(QFile::encodeName(p).constData(), kOtherUser, kOtherUser), 0);
    // Anyone may write here, so a refusal cannot come from a failed write. The store has to decide
    // by the owner of the folder that it will not use it.
    ASSERT_EQ(::chmod(QFile::encodeName(appFolder_).constData(), 0777), 0);
    const Snapshot before = Snapshot::of(appFolder_);

    auto store = launch();
    EXPECT_TRUE(store->folderProblem().contains("belongs to another user")) << store->folderProblem().toStdString();
    EXPECT_TRUE(log_.anyStartsWith("[Settings] The folder " + appFolder_ + " belongs to another user"));
    EXPECT_EQ(store->uiSettings().logLevel, LogLevel::minimal);
    const auto saved = store->saveSettings();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.contains("belongs to another user"));
    SIPAccount a;
    a.password = SecretText::fromUtf8("pw");
    // The account, the call and the whole quit each try to write a file of their own. The snapshot
    // below covers content, modes and owners, so not even closing the folder to others is allowed,
    // as the folder is not the user's.
    store->addAccount(a);
    store->addToHistory(CallHistoryEntry{}, false);
    quit(*store);
    EXPECT_TRUE(Snapshot::of(appFolder_) == before) << "the foreign folder was changed";
}

TEST_F(SafetyTest, AFolderOfOursOpenToOthersIsClosedAndUsed) {
    ASSERT_TRUE(QDir().mkpath(appFolder_));
    // The same open mode as in the test before, but the folder is the user's own. Here the right
    // answer is to close it to 0700 and go on, since the owner can repair it.
    ASSERT_EQ(::chmod(QFile::encodeName(appFolder_).constData(), 0777), 0);
    auto store = launch();
    EXPECT_TRUE(store->folderProblem().isEmpty());
    EXPECT_EQ(modeOf(appFolder_), 0700u);
    EXPECT_TRUE(store->saveSettings().has_value());
}

TEST_F(SafetyTest, TemporariesOfInterruptedSavesAreRemovedAtStartAndNothingElse) {
    ASSERT_TRUE(QDir().mkpath(secureFolder_));
    const QString outsideFile = outside_ + "/keep.txt";
    writeAll(outsideFile, "outside");
    // These names carry no process number, so age is all there is to judge them by. They are
    // written into both folders that the store cleans, and aged further down.
    const QStringList leftovers{
        path(".history.json.tmp-Ab3xYz"),     // holding call history
        path(".settings.json.q9W2e1"),        // the form earlier versions used
        secureFolder_ + "/.accounts.enc.tmp-000aaa",
    };
    for (const auto& f : leftovers) writeAll(f, R"([{"remoteAddress":"+40 21 555 0101"}])");
    // A leftover may itself be a link. Removing it must take the link and leave the outside file
    // as it is.
    const QString linkLeftover = path(".blf.json.tmp-LiNk00");
    ASSERT_TRUE(QFile::link(outsideFile, linkLeftover));
    // A save that was cut short is some minutes old at least; a dead process's save too.
    const QString deadSaver = path(".accounts.json.tmp-2147483646-aB1cD2");
    writeAll(deadSaver, "[]");
    for (const auto& f : leftovers + QStringList{linkLeftover, deadSaver}) ageBy(f, 3600);
    // A save killed a moment ago: young, but its process has ended.
    const QString justKilled = path(".blf.json.tmp-2147483645-cD3eF4");
    writeAll(justKilled, "[]");
    // Names that come close without being leftovers of a save. For instance
    // .settings.json.tmp-short ends in five characters where the real ones end in six, and the
    // copy set aside as unreadable is something the user may still want.
    const QStringList kept{path("notes.txt"), path(".hidden"), path(".settings.json.tmp-short"),
                           path("history.json.unreadable-20240101T000000Z")};
    for (const auto& f : kept) writeAll(f, "mine");
    // Saves that may be under way in another instance: young, or of a process that runs.
    const QStringList underWay{path(".settings.json.tmp-Yo9ng0"),
                               path(QStringLiteral(".blf.json.tmp-%1-Ru9nin").arg(::getppid()))};
    for (const auto& f : underWay) writeAll(f, "saving");
    ageBy(underWay[1], 3600);

    // Saves of other files cut short, here and where one run leaves the next its state: they
    // hold a link token, a session token, a lock, crash reports.
    const QString state = home_.path() + "/.local/state/TalvanePhone";
    const QStringList otherLeftovers{
        path(".pending_provision.token.tmp-2147483646-aB1cD2"),
        path(".last_wipe.marker.tmp-2147483646-aB1cD3"),
        state + "/.session.lock.tmp-2147483646-aB1cD4",
        state + "/CrashReports/.crash_ledger.json.tmp-2147483646-aB1cD5",
        state + "/CrashReports/pending/.0A1B.json.tmp-2147483646-aB1cD6",
    };
    for (const auto& f : otherLeftovers) writeAll(f, "token-or-report");
    // Both folders are made private by hand, so the modes they were created with have no part in
    // what the clean-up does.
    ASSERT_EQ(::chmod(QFile::encodeName(home_.path() + "/.local/state").constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0700), 0);
    const QStringList stateKept{state + "/session.lock",
                                state + QStringLiteral("/CrashReports/.crash_ledger.json.tmp-%1-Ru9nin").arg(::getppid())};
    for (const auto& f : stateKept) writeAll(f, "mine");
    // A link inside the state folder is not followed.
    const QString linkedAway = outside_ + "/.report.json.tmp-2147483646-aB1cD7";
    writeAll(linkedAway, "outside");
    ASSERT_TRUE(QFile::link(outside_, state + "/CrashReports/linked"));

    auto store = launch();
    store->saveAccounts();  // the secure folder is prepared on its first use
    for (const auto& f : otherLeftovers) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    for (const auto& f : stateKept) EXPECT_EQ(readAll(f), "mine") << f.toStdString();
    EXPECT_EQ(readAll(linkedAway), "outside");
    EXPECT_TRUE(log_.contains("[Settings] Removed the temporary file of an interrupted save: " + otherLeftovers[3]));
    for (const auto& f : leftovers + QStringList{linkLeftover}) EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    // QFileInfo::exists follows a link, so it would also be false for a link whose target had
    // gone. This looks at the link itself and shows that it is the link that was removed.
    EXPECT_FALSE(QFileInfo(linkLeftover).isSymLink());
    EXPECT_EQ(readAll(outsideFile), "outside");
    for (const auto& f : kept) EXPECT_EQ(readAll(f), "mine") << f.toStdString();
    for (const auto& f : underWay) EXPECT_EQ(readAll(f), "saving") << f.toStdString();
    EXPECT_FALSE(QFileInfo::exists(deadSaver));
    EXPECT_FALSE(QFileInfo::exists(justKilled));
    EXPECT_TRUE(log_.contains("[Settings] Removed the temporary file of an interrupted save: .history.json.tmp-Ab3xYz"));
}

// A real save killed while it writes: the next launch finds its temporary and removes it at
// once, not some minutes later.
TEST_F(SafetyTest, ASaveKilledMidWriteLeavesNoTemporaryAfterTheNextLaunch) {
    ASSERT_TRUE(QDir().mkpath(appFolder_));
    for (int run = 0; run < 5; ++run) {
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            // Four megabytes make each write long enough for the parent to catch its temporary on
            // the disk.
            const QByteArray bytes(4 << 20, 'x');
            // Writes without end. The child stops only by being killed, so it never reaches the
            // framework's tear-down.
            for (;;) appfiles::writeAtomically(appFolder_ + "/settings.json", bytes);
        }
        // Killed once its temporary is there (bounded: a few seconds at most).
        bool seen = false;
        // At most 20000 looks with 200 microseconds between them, about 4 seconds of sleep in all.
        // If no temporary was seen by then the loop gives up, and the assert below reports it.
        for (int i = 0; i < 20000 && !seen; ++i) {
            seen = !filesUnder(appFolder_, ".settings.json.tmp-").isEmpty();
            if (!seen) ::usleep(200);
        }
        ::kill(saver, SIGKILL);
        int status = 0;
        // Collecting the child is needed before the launch: until then its process number still
        // exists, and the temporary would look like one of a running save. It also comes before
        // the assert on seen, so that a failure leaves no child behind.
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        ASSERT_TRUE(seen);
        auto store = launch();
        EXPECT_TRUE(filesUnder(appFolder_, ".settings.json.tmp-").isEmpty()) << "run " << run;
    }
}

// Every store's file damaged as a crash, a full disk or a bad copy leaves it: what can be
// read of it is in use at once, the original goes aside unchanged (0600) beside where it was,
// and the store says what of it could not be read. Nothing looks locked, and the next launch
// reads what was kept without setting anything aside again.
TEST_F(SafetyTest, EachStoresDamagedFileKeepsWhatCanBeReadGoesAsideAndSaysWhatWasLost) {
    // One row is one damage. The damage function gets the sound file and the encryption key, so it
    // can either spoil the raw bytes or open, change and seal again. The kept function runs twice,
    // after the launch that finds the damage and after the next one, and must hold both times.
    struct Case {
        const char* what;
        const char* file;  // under the application folder
        std::function<QByteArray(const QByteArray& whole, const QByteArray& key)> damage;
        std::function<void(const SettingsManager&)> kept;
        const char* said;  // the sentence of what was lost, or "" when the store says none
        const char* counted = nullptr;  // history.json: how its log line ends (default: cut short)
        bool setAside = true;           // false: the file is no damage, and nothing is said of it
    };
    // history.json's calls, oldest last, with `change` made to a copy of each; a call given a
    // number of its own after them when `extra` is set.
    const auto historyChanged = [](std::vector<std::function<void(QJsonObject&)>> change, const char* extra,
                                   std::function<void(QJsonObject&)> extraChange, bool cut) {
        // Builds the damage for the history from three steps. With mistyped, an extra number and
        // cut set, three calls become five: the second gets a bad date, the third a bad answer, a
        // fourth with a bad direction is added, and a fifth is started but cut off. The file then
        // reads as four calls kept, three of them mended, and cut short.
        return [=](const QByteArray& whole, const QByteArray&) {
            const QJsonArray calls = QJsonDocument::fromJson(whole).array();
            QJsonArray out;
            for (qsizetype i = 0; i < calls.size(); ++i) {
                QJsonObject call = calls[i].toObject();
                // The list of changes may be shorter than the history, and an empty entry leaves
                // its call as it is; both are tested before the call is changed.
                if (i < qsizetype(change.size()) && change[i]) change[i](call);
                out.append(call);
            }
            if (extra) {
                QJsonObject call = calls[0].toObject();
                // The added call is a copy of the newest, so it needs an id of its own; otherwise
                // two calls would share one.
                call["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                call["remoteAddress"] = extra;
                if (extraChange) extraChange(call);
                out.append(call);
            }
            if (cut) {
                QJsonObject last = calls[0].toObject();
                last["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                last["remoteAddress"] = "0700000009";
                out.append(last);
            }
            const QByteArray b = QJsonDocument(out).toJson(QJsonDocument::Compact);
            // Ends the file four characters into the last number, at 0700, inside an open string.
            // The last call is thus certainly not whole, while all calls before it are.
            return cut ? b.left(b.indexOf("0700000009") + 4) : b;
        };
    };
    // A value there that does not read takes its default: a date as text, answered as "no",
    // an unknown direction.
    const std::vector<std::function<void(QJsonObject&)>> mistyped{
        nullptr,
        [](QJsonObject& c) { c["timestamp"] = "2025-01-01"; },
        [](QJsonObject& c) { c["wasAnswered"] = "no"; },
    };
    const auto inbound = [](QJsonObject& c) { c["direction"] = "in"; };
    // Newest first, so 0700000002 with the bad date is at index 1 and 0700000001 with the bad
    // answer at index 2. The date falls back to about the present time, which the hour of
    // tolerance allows for; the answer falls back to yes and the direction to outgoing.
    const auto shownWithDefaults = [](const SettingsManager& s) {
        const auto calls = s.callHistory();
        ASSERT_EQ(calls.size(), 4);
        QStringList numbers;
        for (const auto& e : calls) numbers.push_back(e.remoteAddress);
        EXPECT_EQ(numbers, (QStringList{"0700000003", "0700000002", "0700000001", "0700000004"}));
        EXPECT_LT(std::abs(calls[1].timestamp.secsTo(QDateTime::currentDateTimeUtc())), 3600);
        EXPECT_TRUE(calls[2].wasAnswered);
        EXPECT_EQ(calls[3].direction, CallDirection::outgoing);
    };
    const auto cutInside = [](const char* member, int into) {
        // Cuts within the name of a member and keeps as many characters of it as asked for. With
        // "voicemail" and 3 the file ends in a quote and the letters vo.
        return [member, into](const QByteArray& whole, const QByteArray&) {
            return whole.left(whole.indexOf(member) + into);
        };
    };
    const auto names = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& e : s.blfEntries()) out.push_back(e.displayName);
        return out;
    };
    const auto ruleNames = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& r : s.dialRules()) out.push_back(r.name);
        return out;
    };
    const auto accountNames = [](const SettingsManager& s) {
        QStringList out;
        for (const auto& a : s.accounts()) out.push_back(a.name);
        return out;
    };
    // A sealed item opened, changed and sealed again with its own key: damage the seal does not show.
    const auto resealed = [](std::function<QByteArray(QByteArray)> change) {
        // The new seal is made with the store's own key, so the item opens normally and the fault
        // lies in the text inside. This reaches the reading of single accounts, which a spoiled
        // seal would stop before it began.
        return [change](const QByteArray& whole, const QByteArray& key) {
            const auto plain = KeychainManager::open(key, whole);
            return plain ? *KeychainManager::seal(key, change(*plain)) : QByteArray();
        };
    };
    // Holds values that were all set away from what a fresh store has, from sections spread over
    // the file. If a cut in the last object cost an earlier section, its default would show up
    // here.
    const auto everySetting = [](const SettingsManager& s) {
        ASSERT_EQ(s.dialRules().size(), 3);
        EXPECT_EQ(s.dialRules()[0].replacement, "0$1");
        EXPECT_EQ(s.networkSettings().tlsTrustedAuthority.value_or(""), "-----BEGIN CERTIFICATE-----\nMIIB\n");
        EXPECT_EQ(s.featureCodes().voicemail, "*555");
        EXPECT_EQ(s.callPopupSettings().autoCloseDelay, 42);
        EXPECT_EQ(s.uiSettings().logLevel, LogLevel::detailed);
        EXPECT_TRUE(s.networkSettings().stunEnabled) << "a file cut short was taken for an old one";
    };
    // The texts are compared word for word, since they are what tells the user which data is gone.
    // They differ in kind: a section at its defaults, a number of entries left out, a file cut
    // short, or an item that does not open at all.
    const Case cases[] = {
        {"settings.json cut inside its last object", "settings.json",
         [](const QByteArray& whole, const QByteArray&) { return whole.left(whole.size() - 4); }, everySetting,
         "Not read from settings.json, now at their defaults: the general settings (in part)."},
        {"settings.json cut inside the feature codes", "settings.json", cutInside("\"voicemail\"", 3),
         [](const SettingsManager& s) {
             EXPECT_EQ(s.dialRules().size(), 3);                          // before the cut
             EXPECT_EQ(s.callPopupSettings().autoCloseDelay, 42);         // before the cut
             EXPECT_EQ(s.featureCodes().park, "#71");                     // in the cut record, whole
             EXPECT_EQ(s.featureCodes().voicemail, "*97");                // the member cut
             EXPECT_FALSE(s.networkSettings().tlsTrustedAuthority.has_value());  // after the cut
             EXPECT_EQ(s.uiSettings().logLevel, LogLevel::minimal);
         },
         "Not read from settings.json, now at their defaults: the feature codes (in part), the PBX connection mode, "
         "the network settings, the general settings, the port knocking settings."},
        {"settings.json that is not JSON at all", "settings.json",
         [](const QByteArray&, const QByteArray&) { return QByteArray("\x00\x01 not json", 11); },
         [](const SettingsManager& s) { EXPECT_TRUE(s.dialRules().isEmpty()); },
         "None of the settings in settings.json could be read: every setting is at its default."},
        {"settings.json with one dial rule that does not read", "settings.json",
         [](const QByteArray& whole, const QByteArray&) {
             // Spoils the type of one value and keeps the file valid JSON: "priority":1 becomes
             // "priority":"x","was":1. The 11 characters replaced are the quoted name with its
             // colon, and the search starts at the rule named Mobile, so the other two rules stay
             // whole.
             QByteArray b = whole;
             const auto at = b.indexOf("\"priority\":", b.indexOf("\"name\":\"Mobile\""));
             return b.replace(at, 11, "\"priority\":\"x\",\"was\":");
         },
         [&](const SettingsManager& s) {
             EXPECT_EQ(ruleNames(s), (QStringList{"Local", "Long"}));
             EXPECT_EQ(s.callPopupSettings().autoCloseDelay, 42);
         },
         "Not read from settings.json: one of the dial rules (2 read)."},
        // Still JSON, and the section's name one byte off: not what an older version leaves.
        {"settings.json with a section's name damaged", "settings.json",
         [](const QByteArray& whole, const QByteArray&) {
             QByteArray b = whole;
             return b.replace("\"audioSettings\"", "\"audioSe#tings\"");
         },
         [&](const SettingsManager& s) {
             // The seed set 0.8, so 0.5 shows the default in place of the section whose name was
             // spoiled. The popup delay beside it shows that the other sections were still read.
             EXPECT_FLOAT_EQ(s.audioSettings().inputVolume, 0.5f);
             EXPECT_EQ(s.callPopupSettings().autoCloseDelay, 42);
             EXPECT_TRUE(s.networkSettings().stunEnabled) << "a damaged name was taken for an old file";
             // The member under the damaged name stays in the file that replaced it.
             const QJsonObject kept = QJsonDocument::fromJson(readAll(path("settings.json"))).object();
             EXPECT_FLOAT_EQ(static_cast<float>(kept["audioSe#tings"].toObject()["inputVolume"].toDouble()), 0.8f);
         },
         "Not read from settings.json, now at their defaults: the audio settings."},
        {"blf.json cut inside its last key", "blf.json",
         [](const QByteArray& whole, const QByteArray&) { return whole.left(whole.lastIndexOf("Third") + 2); },
         [&](const SettingsManager& s) { EXPECT_EQ(names(s), (QStringList{"First", "Second"})); },
         "blf.json was cut short: the BLF keys after the last whole one (2 read) could not be read."},
        {"blf.json with a key that does not read", "blf.json",
         [](const QByteArray& whole, const QByteArray&) {
             QByteArray b = whole;
             return b.replace("\"displayName\": \"Second\"", "\"displayName\": 2");
         },
         [&](const SettingsManager& s) { EXPECT_EQ(names(s), (QStringList{"First", "Third"})); },
         "1 of the BLF keys in blf.json could not be read (2 read)."},
        {"blf.json with a key that does not read and cut inside its last", "blf.json",
         [](const QByteArray& whole, const QByteArray&) {
             // The two damages are put together in this order: first the second key is spoiled,
             // then the file is cut inside the third. One key remains, and the message has to
             // report both losses.
             QByteArray b = whole;
             b.replace("\"displayName\": \"Second\"", "\"displayName\": 2");
             return b.left(b.lastIndexOf("Third") + 2);
         },
         [&](const SettingsManager& s) { EXPECT_EQ(names(s), QStringList{"First"}); },
         "1 of the BLF keys in blf.json could not be read. blf.json was also cut short: the BLF keys after the last "
         "whole one (1 read) could not be read."},
        {"blf.json of which nothing reads", "blf.json",
         [](const QByteArray&, const QByteArray&) { return QByteArray("[{\"bad"); },
         [&](const SettingsManager& s) { EXPECT_TRUE(names(s).isEmpty()); },
         "None of the BLF keys in blf.json could be read."},
        {"history.json cut inside its last call", "history.json",
         [](const QByteArray& whole, const QByteArray&) { return whole.left(whole.size() - 10); },
         [](const SettingsManager& s) { EXPECT_EQ(s.callHistory().size(), 2); },
         "history.json was read only up to where it is damaged: 2 calls read, any after them are lost."},
        // A call whose id does not read is given one; one that is no call at all is left out; the
        // call the file is cut inside is lost with any after it. Each loss is said.
        {"history.json with a call that is no call and cut inside its last", "history.json",
         [](const QByteArray& whole, const QByteArray&) {
             const QJsonArray calls = QJsonDocument::fromJson(whole).array();
             QJsonObject badId = calls[1].toObject();
             badId["id"] = "not-an-id";
             QJsonObject last = calls[0].toObject();
             last["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
             last["remoteAddress"] = "0700000009";
             // Five entries, of which three can be read: a whole call, one with a bad id that is
             // given a new one, and another whole call. The bare string counts as the one that
             // could not be read, and the last entry is lost to the cut.
             const QJsonArray damaged{calls[0], badId, "a bare string", calls[2], last};
             const QByteArray b = QJsonDocument(damaged).toJson(QJsonDocument::Compact);
             return b.left(b.indexOf("0700000009") + 4);
         },
         [](const SettingsManager& s) {
             QStringList numbers;
             for (const auto& e : s.callHistory()) numbers.push_back(e.remoteAddress);
             EXPECT_EQ(numbers, (QStringList{"0700000003", "0700000002", "0700000001"}));
         },
         "1 of the calls in history.json could not be read. history.json was also read only up to where it is "
         "damaged: 3 calls read, any after them are lost."},
        {"history.json with three calls whose values do not read", "history.json",
         historyChanged(mistyped, "0700000004", inbound, false), shownWithDefaults,
         "3 of the calls in history.json had values that could not be read; they show defaults (4 read).",
         ": 4 entries kept, 3 mended, 0 left out"},
        {"history.json with three calls whose values do not read and cut inside its last", "history.json",
         historyChanged(mistyped, "0700000004", inbound, true), shownWithDefaults,
         "history.json was read only up to where it is damaged: 4 calls read, any after them are lost. 3 of the "
         "calls in history.json had values that could not be read; they show defaults.",
         ": 4 entries kept, 3 mended, 0 left out, cut short"},
        // An older file has no value for what came later: that is no damage.
        {"history.json with values merely missing", "history.json",
         historyChanged({[](QJsonObject& c) { c.remove("answeredElsewhere"); },
                         [](QJsonObject& c) { c.remove("recordingPaths"); },
                         [](QJsonObject& c) { c.remove("wasAnswered"); c.remove("direction"); }},
                        nullptr, nullptr, false),
         [](const SettingsManager& s) {
             ASSERT_EQ(s.callHistory().size(), 3);
             EXPECT_TRUE(s.callHistory()[2].wasAnswered);
         },
         "", nullptr, false},
        {"accounts.enc with one account's id not a UUID and cut inside the last", "secure/accounts.enc",
         resealed([](QByteArray plain) {
             QJsonArray list = QJsonDocument::fromJson(plain).array();
             QJsonObject home = list[1].toObject();
             home["id"] = "not-a-uuid";
             list[1] = home;
             // Ends inside the name of the third account. Office is then the only one read: Home
             // has a bad id and Lab is not whole. The message names Home by its address, since its
             // name and number could still be read.
             const QByteArray b = QJsonDocument(list).toJson(QJsonDocument::Compact);
             return b.left(b.lastIndexOf("\"Lab\"") + 3);
         }),
         [&](const SettingsManager& s) { EXPECT_EQ(accountNames(s), QStringList{"Office"}); },
         "1 of the SIP accounts in accounts.enc could not be read: 202@pbx.example. accounts.enc was also cut short: "
         "the SIP accounts after the last whole one (1 read) could not be read."},
        {"accounts.enc damaged", "secure/accounts.enc",
         [](const QByteArray& whole, const QByteArray&) {
             QByteArray b = whole;
             // Flips a single bit. That is enough for the seal not to open, so none of the
             // accounts can be used, while the integrations in their own file must be unaffected.
             b[20] = static_cast<char>(b[20] ^ 0x10);
             return b;
         },
         [](const SettingsManager& s) {
             EXPECT_TRUE(s.accounts().isEmpty());
             EXPECT_EQ(s.integrations().size(), 2);
         },
         "The SIP accounts could not be read: accounts.enc is damaged (it does not open with the key in the keyring)."},
        // The id is what BLF keys and provisioning know an account by: none is made up for it.
        {"accounts.enc with one account's id not a UUID", "secure/accounts.enc", resealed([](QByteArray plain) {
             QJsonArray list = QJsonDocument::fromJson(plain).array();
             QJsonObject home = list[1].toObject();
             home["id"] = "not-a-uuid";
             list[1] = home;
             return QJsonDocument(list).toJson(QJsonDocument::Compact);
         }),
         [&](const SettingsManager& s) {
             ASSERT_EQ(accountNames(s), (QStringList{"Office", "Lab"}));
             EXPECT_EQ(s.accounts()[1].password.utf8(), std::string("sip-pw-3"));
         },
         "1 of the SIP accounts in accounts.enc could not be read (2 read): 202@pbx.example."},
        {"accounts.enc cut after its first account", "secure/accounts.enc", resealed([](QByteArray plain) {
             // Keeps the first account whole and two characters of the second after its opening
             // brace. One account can be read and the second is clearly begun, so the loss is a
             // cut and not the natural end of a list.
             return plain.left(plain.indexOf("},{") + 5);
         }),
         [&](const SettingsManager& s) { EXPECT_EQ(accountNames(s), QStringList{"Office"}); },
         "accounts.enc was cut short: the SIP accounts after the last whole one (1 read) could not be read."},
        {"integrations.enc with one integration that does not read", "secure/integrations.enc",
         resealed([](QByteArray plain) { return plain.replace("\"type\":\"Odoo\"", "\"type\":\"Nope\""); }),
         [](const SettingsManager& s) {
             ASSERT_EQ(s.integrations().size(), 1);
             EXPECT_EQ(s.integrations()[0].type, IntegrationType::hubspot);
             EXPECT_EQ(s.accounts().size(), 3);
         },
         "1 of the CRM integrations in integrations.enc could not be read (1 read)."},
        {"integrations.enc sealed under another key", "secure/integrations.enc",
         [](const QByteArray&, const QByteArray&) { return *KeychainManager::seal(QByteArray(32, '\x42'), "[]"); },
         [](const SettingsManager& s) {
             EXPECT_TRUE(s.integrations().isEmpty());
             EXPECT_EQ(s.accounts().size(), 3);
         },
         "The CRM integrations could not be read: integrations.enc is damaged (it does not open with the key in the "
         "keyring)."},
        {"amiCredentials.enc that opens but is not a login", "secure/amiCredentials.enc",
         [](const QByteArray&, const QByteArray& key) { return *KeychainManager::seal(key, "{\"user"); },
         [](const SettingsManager& s) {
             EXPECT_TRUE(s.amiSettings().username.isEmpty());
             // The host comes from the general settings, not from the sealed login, so it survives
             // when the login cannot be read.
             EXPECT_EQ(s.amiSettings().host, "pbx.example");
         },
         "The AMI login could not be read: amiCredentials.enc is damaged (what it holds is not what Talvane Phone "
         "stores there)."},
        {"mesvaniSettings.enc cut short", "secure/mesvaniSettings.enc",
         [](const QByteArray& whole, const QByteArray&) { return whole.left(20); },
         [](const SettingsManager& s) { EXPECT_TRUE(s.mesvaniSettings().apiSecret.utf8().empty()); },
         "The SMS gateway settings could not be read: mesvaniSettings.enc is damaged (it does not open with the key "
         "in the keyring)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home and a fresh key for each row. A file set aside by the row before would
        // otherwise be counted as this row's.
        QDir(home_.path() + "/data").removeRecursively();
        QDir(keychainFolder_).removeRecursively();
        {
            auto store = launch();
            int made = 0;
            for (const char* name : {"Office", "Home", "Lab"}) {
                SIPAccount a;
                a.name = QLatin1String(name);
                a.username = QString::number(201 + made);
                a.domain = "pbx.example";
                a.password = SecretText::fromUtf8("sip-pw-" + std::to_string(++made));
                store->addAccount(a);
            }
            store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "", true,
                                                    {{"password", SecretText::fromUtf8("crm-pw")}}, false, false));
            store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::hubspot, "", true,
                                                    {{"apiKey", SecretText::fromUtf8("crm-key")}}, false, false));
            AMISettings ami = store->amiSettings();
            ami.host = "pbx.example";
            ami.username = "manager";
            ami.password = SecretText::fromUtf8("ami-pw");
            store->setAmiSettings(ami);
            MesvaniSettings m;
            m.apiSecret = SecretText::fromUtf8("sms-pw");
            store->setMesvaniSettings(m);
            QList<DialRule> rules;
            for (const char* name : {"Local", "Mobile", "Long"}) {
                DialRule rule;
                rule.name = QLatin1String(name);
                rule.pattern = "^9(.*)$";
                rule.replacement = "0$1";
                // The number of rules so far, which gives 0, 1 and 2 and keeps the rules in the
                // order of their names here.
                rule.priority = static_cast<int>(rules.size());
                rules.push_back(rule);
            }
            store->setDialRules(rules);
            AudioSettings audio = store->audioSettings();
            audio.inputVolume = 0.8f;
            store->setAudioSettings(audio);
            NetworkSettings n = store->networkSettings();
            n.tlsTrustedAuthority = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIB\n");
            n.stunEnabled = true;
            store->setNetworkSettings(n);
            FeatureCodes codes = store->featureCodes();
            codes.voicemail = "*555";
            codes.park = "#71";
            store->setFeatureCodes(codes);
            CallPopupSettings popup = store->callPopupSettings();
            popup.autoCloseDelay = 42;
            store->setCallPopupSettings(popup);
            UISettings ui = store->uiSettings();
            ui.logLevel = LogLevel::detailed;
            store->setUiSettings(ui);
            for (const char* name : {"First", "Second", "Third"}) {
                BLFEntry e;
                e.extension_ = "20" + QString::number(store->blfEntries().size());
                e.displayName = QLatin1String(name);
                store->addBLFEntry(e);
            }
            for (const char* number : {"0700000001", "0700000002", "0700000003"}) {
                CallHistoryEntry e;
                e.remoteAddress = QLatin1String(number);
                store->addToHistory(e, false);
            }
            // The seeding store quits and is destroyed before the file is damaged, so no late save
            // can put a sound file back.
            quit(*store);
        }
        const QString path = appFolder_ + "/" + QLatin1String(c.file);
        // Taken straight from the file keychain and not through a store, so the damage functions
        // can seal with the true key while no launch is running.
        const auto key = fileKeychain_->copyMatching("TalvanePhone", "encryptionKey");
        const QByteArray damaged = c.damage(readAll(path), QByteArray(reinterpret_cast<const char*>(key.value.data()),
                                                                      static_cast<qsizetype>(key.value.size())));
        writeAll(path, damaged);

        // Drops the lines of the seeding launch, so the counts below apply to the launch that
        // meets the damage.
        log_.clear();
        auto store = launch();
        c.kept(*store);
        if (QLatin1String(c.file) == QLatin1String("history.json")) {
            // The log counts what was kept, mended and left out, and says the file was cut.
            const QStringList said = log_.lines().filter(QStringLiteral("[Settings] history.json could not be read whole"));
            ASSERT_EQ(said.size(), c.setAside ? 1 : 0) << log_.lines().join('|').toStdString();
            if (c.setAside)
                EXPECT_TRUE(said.first().endsWith(QString::fromUtf8(c.counted ? c.counted : " left out, cut short")))
                    << said.first().toStdString();
        }
        const QString folder = QFileInfo(path).absolutePath();
        const QStringList aside = filesUnder(folder, QFileInfo(path).fileName() + ".unreadable-");
        // For files that are merely old: nothing is set aside, nothing is said, and the file keeps
        // its exact bytes. Rewriting it at the start would already treat it as damaged.
        if (!c.setAside) {
            EXPECT_TRUE(aside.isEmpty()) << c.what;
            EXPECT_TRUE(store->keptAsideFiles().isEmpty()) << c.what;
            EXPECT_TRUE(store->keptAsideLosses().isEmpty()) << store->keptAsideLosses().join('|').toStdString();
            EXPECT_EQ(readAll(path), damaged) << "a file with nothing wrong in it was rewritten";
            quit(*store);
            continue;
        }
        ASSERT_EQ(aside.size(), 1) << "the original was not kept aside at once";
        // The copy must be the damaged file byte for byte, not a cleaned version of it, as it may
        // be the only source for what the store could not read.
        EXPECT_EQ(readAll(aside.first()), damaged) << "the copy kept aside is not the original";
        EXPECT_EQ(modeOf(aside.first()), 0600u);
        EXPECT_EQ(store->keptAsideFiles(), aside);
        if (*c.said)
            EXPECT_EQ(store->keptAsideLosses(), QStringList{QString::fromUtf8(c.said)})
                << store->keptAsideLosses().join('|').toStdString();
        else
            EXPECT_TRUE(store->keptAsideLosses().isEmpty()) << store->keptAsideLosses().join('|').toStdString();
        // Of these nothing could be read: the notice must not say that what could be is in use.
        const QSet<QString> nothingRead{"settings.json that is not JSON at all", "blf.json of which nothing reads",
                                        "accounts.enc damaged",
                                        "integrations.enc sealed under another key",
                                        "amiCredentials.enc that opens but is not a login", "mesvaniSettings.enc cut short"};
        EXPECT_EQ(store->keptAsideAllLost(), nothingRead.contains(QString::fromUtf8(c.what)));
        EXPECT_FALSE(store->accountsLocked()) << "a damaged file is taken for a locked keyring";
        EXPECT_TRUE(store->accountsLockedNote().isEmpty());
        quit(*store);
        store.reset();

        auto next = launch();
        c.kept(*next);
        // The very same list as after the first launch. The file written in place of the damaged
        // one must read without loss, or each start would add another copy.
        EXPECT_EQ(filesUnder(folder, QFileInfo(path).fileName() + ".unreadable-"), aside) << "set aside again";
    }
}

// The accounts item read in part went aside with the accounts it still holds named; those read
// are the item now. Accounts the user deletes afterwards stay deleted: the copy is not brought
// back in place of the emptied list, as a copy kept aside for want of its key would be.
TEST_F(SafetyTest, AnItemReadInPartIsNotBroughtBackOverTheListThatReplacedIt) {
    {
        auto store = launch();
        for (const char* name : {"Office", "Home"}) {
            SIPAccount a;
            a.name = QLatin1String(name);
            store->addAccount(a);
        }
    }
    const QString item = secureFolder_ + "/accounts.enc";
    const auto key = fileKeychain_->copyMatching("TalvanePhone", "encryptionKey");
    const QByteArray k(reinterpret_cast<const char*>(key.value.data()), static_cast<qsizetype>(key.value.size()));
    // Opens the item, spoils the id of the second account and seals it again under the same key.
    // The next launch reads Office and sets the original, which still holds Home, aside.
    QJsonArray list = QJsonDocument::fromJson(*KeychainManager::open(k, readAll(item))).array();
    QJsonObject home = list[1].toObject();
    home["id"] = "not-a-uuid";
    list[1] = home;
    writeAll(item, *KeychainManager::seal(k, QJsonDocument(list).toJson(QJsonDocument::Compact)));
    {
        auto store = launch();
        ASSERT_EQ(store->accounts().size(), 1);
        // Empties the list by the user's own act. An empty list next to a copy that holds accounts
        // looks much like a loss, and the last launch has to respect it all the same.
        store->deleteAccount(store->accounts().first());
        store->acknowledgeKeptAsideFiles();
    }
    auto next = launch();
    EXPECT_TRUE(next->accounts().isEmpty()) << "the copy kept aside came back";
    // The copy stays on the disk for the user, although it is no longer used and, once
    // acknowledged, no longer listed.
    EXPECT_EQ(filesUnder(secureFolder_, "accounts.enc.unreadable-").size(), 1);
    EXPECT_TRUE(next->keptAsideFiles().isEmpty());
}

TEST_F(SafetyTest, KeptAsideFilesAreListedAtEachLaunchUntilSeen) {
    ASSERT_TRUE(QDir().mkpath(appFolder_));
    // One file is no JSON and the other is valid JSON whose entry lacks what a key needs, so two
    // different reasons for setting aside feed the same list.
    writeAll(path("settings.json"), "{ not json");
    writeAll(path("blf.json"), "[{\"no\":\"id\"}]");
    QStringList aside;
    {
        auto store = launch();
        store->saveSettings();
        store->saveBLFEntries();
        aside = store->keptAsideFiles();
        EXPECT_EQ(aside.size(), 2);
    }
    auto second = launch();
    // The second launch finds nothing damaged and yet lists both copies, so the list must come
    // from the disk and not from what this launch has met.
    EXPECT_EQ(second->keptAsideFiles(), aside);
    second->acknowledgeKeptAsideFiles();
    EXPECT_TRUE(second->keptAsideFiles().isEmpty());
    EXPECT_TRUE(launch()->keptAsideFiles().isEmpty());
    for (const auto& f : aside) EXPECT_TRUE(QFile::exists(f)) << "seeing them does not delete them";

    // A sealed item kept aside in this launch goes from the list once seen, as the files do;
    // a copy the user removed meanwhile is not listed by a later launch.
    {
        auto store = launch();
        // Puts a properly sealed item in place first. It is overwritten below with 40 bytes that
        // do not open, which makes this a damaged item and not a missing one.
        store->saveMesvaniSettings();
    }
    writeAll(secureFolder_ + "/mesvaniSettings.enc", QByteArray(40, 'x'));
    writeAll(path("blf.json"), "[{\"no\":\"id\"}]");
    auto third = launch();
    const QStringList thirds = third->keptAsideFiles();
    ASSERT_EQ(thirds.size(), 2) << thirds.join('|').toStdString();
    third->acknowledgeKeptAsideFiles();
    EXPECT_TRUE(third->keptAsideFiles().isEmpty()) << third->keptAsideFiles().join('|').toStdString();
    writeAll(path("blf.json"), "[{\"no\":\"id\"}]");
    auto fourth = launch();
    // Only the copy made by this launch is listed: those of the third were acknowledged, and that
    // must still hold.
    const QStringList fourths = fourth->keptAsideFiles();
    ASSERT_EQ(fourths.size(), 1);
    // The user clears the copy away without having acknowledged it. The next launch must look at
    // the disk and not name a file that is gone.
    ASSERT_TRUE(QFile::remove(fourths.first()));
    EXPECT_TRUE(launch()->keptAsideFiles().isEmpty());
}

TEST_F(SafetyTest, TheKeptAsideListIsBounded) {
    appstore::AppFolder folder(appFolder_);
    ASSERT_FALSE(folder.prepare().has_value());
    // Goes 50 entries over the limit. The paths do not exist, which shows that recording one does
    // not depend on the file being there.
    for (int i = 0; i < appstore::AppFolder::kKeptAsideLimit + 50; ++i) folder.recordKeptAside(QString("/x/%1").arg(i));
    const auto list = folder.keptAsideEntries();
    ASSERT_EQ(list.size(), appstore::AppFolder::kKeptAsideLimit);
    // Counting from 0, the last of limit + 50 paths has the number limit + 49. Finding it at the
    // end shows that the newest entries are kept and older ones make room.
    EXPECT_EQ(list.last().path, QString("/x/%1").arg(appstore::AppFolder::kKeptAsideLimit + 49));
}

// ---------------------------------------------------------------- CSV

// The first python3 on the PATH that is the interpreter itself, else the first at all. A
// version manager's shim (a script) runs a few dozen programs before the interpreter: on a
// loaded machine one start through it has taken over a minute.
QString pythonInterpreter() {
    for (const QString& folder : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"), {folder});
        QFile file(found);
        // An ELF program starts with the byte 0x7f and the letters ELF, while a script starts with
        // text. The literal is in two parts because E is a hexadecimal digit: written as one, the
        // escape would run on into the letters.
        if (!found.isEmpty() && file.open(QIODevice::ReadOnly) && file.read(4) == "\x7f" "ELF") return found;
    }
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

TEST_F(SafetyTest, CsvExportStartsNoFormulaUnderCommaSemicolonOrTab) {
    const QString python = pythonInterpreter();
    if (python.isEmpty()) GTEST_SKIP() << "python3 is not installed";
    // Covers the ways into a formula: a leading sign, a sign after a separator that a spreadsheet
    // may split on, one after a quote or a space, and one on a new line within a cell. The last
    // four are harmless and there to show that telephone numbers, negative numbers and names stay
    // usable.
    const QStringList hostile{
        "=1+1", "+cmd", "-2+3", "@SUM(A1)", "a;=1+1", "a,=1+1", "x\t=1+1", "x;\"=1+1\"", "x; =cmd|' /C calc'!A0",
        "two\n=lines", "\"=quoted\"", "a;;@x", "+40 21 555 0101", "-", "=", "name\r+1",
        "+40211234567", "-12.5", "Smith, John", "plain",
    };
    auto store = launch();
    // The same text goes into the number and the name, so each one passes through two columns of
    // the export.
    for (const auto& text : hostile) {
        CallHistoryEntry e;
        e.remoteAddress = text;
        e.displayName = text;
        store->addToHistory(e, false);
    }
    const QByteArray csv = store->exportCallHistoryCSV().toUtf8();
    const char* const separators[] = {",", ";", "\t"};
    // One reader for the three separators; the bound only stops a reader that hangs.
    QProcess reader;
    // An independent CSV reader splits the one export three times, as spreadsheets with different
    // settings would. Its answer comes back as JSON, which keeps cells with line breaks and quotes
    // apart without another round of CSV.
    reader.start(python, {"-c",
                          "import csv, io, json, sys\n"
                          "text = sys.stdin.read()\n"
                          "print(json.dumps([list(csv.reader(io.StringIO(text, newline=''), delimiter=d)) for d in sys.argv[1:]]))\n",
                          separators[0], separators[1], separators[2]});
    ASSERT_TRUE(reader.waitForStarted(30000));
    reader.write(csv);
    // The script reads its input to the end before it does anything, so without this it would wait
    // for more and the run would end at the time limit.
    reader.closeWriteChannel();
    ASSERT_TRUE(reader.waitForFinished(120000));
    ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    const QJsonArray readings = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
    ASSERT_EQ(readings.size(), 3);
    for (qsizetype reading = 0; reading < readings.size(); ++reading) {
        const char* separator = separators[reading];
        SCOPED_TRACE(separator);
        const QJsonArray rows = readings[reading].toArray();
        // More rows than calls were added, as the header is one too. This also keeps the loop
        // below from passing on an empty reading.
        ASSERT_GT(rows.size(), hostile.size());
        int cells = 0;
        for (const auto& row : rows) {
            for (const auto& cellValue : row.toArray()) {
                const QString cell = cellValue.toString();
                ++cells;
                // A cell is of interest when its first character could start a formula. An
                // exported text such as a;=1+1 is one cell under a comma but two under a
                // semicolon, and the second would then start with the equals sign.
                if (cell.isEmpty() || !QString("=+-@").contains(cell.front())) continue;
                // A signed value is allowed if the whole cell is a number: -12.5 and +40211234567
                // pass, while -2+3 and a lone minus do not and must have been altered by the
                // export.
                bool number = false;
                cell.toDouble(&number);
                EXPECT_TRUE(number) << "live cell: " << cell.toStdString();
            }
        }
        EXPECT_GT(cells, 0);
        if (QLatin1String(separator) == QLatin1String(",")) {
            // Read with our own separator, every row keeps its seven columns and its text.
            for (const auto& row : rows) EXPECT_EQ(row.toArray().size(), 7);
            QStringList names;
            // Starts at 1 to pass over the header. The fifth column is the one with the display
            // name.
            for (qsizetype r = 1; r < rows.size(); ++r) names.push_back(rows[r].toArray()[4].toString());
            // Shows how the export changes text: an apostrophe goes before a leading sign, also
            // after a line break inside a cell, and the comma in Smith, John becomes a semicolon.
            // Plain signed numbers come through as they were.
            EXPECT_TRUE(names.contains("'=1+1"));
            EXPECT_TRUE(names.contains("+40211234567"));
            EXPECT_TRUE(names.contains("-12.5"));
            EXPECT_TRUE(names.contains("Smith; John"));
            EXPECT_TRUE(names.contains("two\n'=lines"));
        }
    }
}

}  // namespace
