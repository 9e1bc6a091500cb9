/*
 * Runs the settings store end to end over files in a temporary home. A test plants files or fills
 * a store, acts through the store's methods, then checks the bytes on disk, file modes, sealed
 * items and log lines. A later launch is played by building a second secure store and a second
 * settings manager over the same folders, while earlier ones may stay alive. Settings managers
 * built by the fixture borrow its secure store, so it has to outlive them. The hooks for
 * neighbouring parts and the call-app handlers are reached through static accessors, so what one
 * test sets there is visible beyond that test.
 */
#include "support.hpp"

#include "defaultapp/schemehandlers.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "settings/models/json.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/store/defaultcallapp.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QNetworkDatagram>
#include <QThreadPool>
#include <QUdpSocket>

#include <sys/stat.h>

#include <array>
#include <thread>

using testsupport::HomeTest;

namespace {

// Turns the event loop until the predicate holds or the time is up. The predicate runs at least
// twice, once in the loop test and once in the return, so it must have no side effects. The last
// call also means that a condition which came true during the final pass still counts as success.
// Results that arrive through the calling thread's event loop need this rather than a plain sleep.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!pred() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // With a time limit, processEvents returns as soon as nothing is pending, so without this
        // pause the loop would spin at full load while a worker thread or child process gets on
        // with its job.
        QThread::msleep(1);
    }
    return pred();
}

// Sorted with the same comparison as sorted(), so an expected list may be written in any order.
// Comparing the two whole lists catches an extra key as well as a missing one, which a row of
// contains() checks would not.
QStringList sortedKeys(const QJsonObject& o) {
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

// Takes its list by value, so a braced list can be passed straight in and sorted in place.
// Duplicates stay, so two lists are equal here only when each string occurs equally often in both.
QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

// Permission bits alone: the mask drops the file type, so a regular file's 0100600 comes back as
// 0600. If stat fails, the test is marked failed and the zeroed struct gives 0, which matches none
// of the modes expected below.
mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Fixture for the tests below. Stores are locals of a test body, so they are destroyed before the
// secure stores held as members here; a store kept in a member would need its place in the
// destruction order thought through.
class StoreTest : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        secure_ = newSecureStore();
    }
    // The store gets a plain pointer and does not own the secure store. Its constructor already
    // loads, and tests look at the resulting log lines straight afterwards, so files have to be
    // planted before this call.
    std::unique_ptr<SettingsManager> newStore() { return std::make_unique<SettingsManager>(secure_.get()); }
    // A fresh launch: a new secure store object over the same keychain and folders.
    std::unique_ptr<SettingsManager> relaunch() {
        // Earlier stores may still be used by the test, so their secure stores stay alive.
        retired_.push_back(std::move(secure_));
        // Moving the unique_ptr above did not move the object it owns, so pointers held by earlier
        // stores still point at a live secure store. Only secure_ changes: from here on it means
        // the newest launch.
        secure_ = newSecureStore();
        return newStore();
    }
    // The saves that a test runs as its shutdown step. History is not among them because
    // addToHistory() writes history.json itself; a test that wants history saved has to add or
    // change an entry.
    void quit(SettingsManager& s) {
        s.saveAccounts();
        s.saveBLFEntries();
        s.saveSettings();
        s.saveIntegrations();
        s.saveMesvaniSettings();
    }
    // For files directly in the application folder. Sealed items lie in secureFolder_ and are
    // addressed through that instead.
    QString path(const char* name) const { return appFolder_ + "/" + name; }

    std::unique_ptr<KeychainManager> secure_;
    // Grows by one with each relaunch() and is normally emptied with the fixture. The memory-scan
    // test clears it by hand, because an older secure store still alive could hold what the scan
    // looks for.
    std::vector<std::unique_ptr<KeychainManager>> retired_;
};

// ---------------------------------------------------------------- settings.json

TEST_F(StoreTest, FirstLaunchHasInitialValuesAndWritesAllTwelveKeys) {
    // With no file at all the store logs the same "could not load" line as for broken JSON. It
    // starts at schema 1 and must not pass through the migration, which is meant for files that
    // carry an older number or none.
    auto store = newStore();
    EXPECT_TRUE(log_.contains(" [Settings] Could not load settings from file"));
    EXPECT_EQ(store->settingsSchemaVersion, 1);
    EXPECT_FALSE(log_.anyStartsWith("[Settings] Migrated"));
    EXPECT_FLOAT_EQ(store->audioSettings().inputVolume, 0.5f);
    EXPECT_EQ(store->pbxConnectionMode(), PBXConnectionMode::disabled);
    store->saveSettings();
    const QJsonObject root = readJson(path("settings.json")).object();
    // The complete set of top-level keys is part of the file format, so a new section has to be
    // added to this list as well.
    EXPECT_EQ(sortedKeys(root), sorted({"featureCodes", "amiSettings", "pbxConnectionMode", "callPopupSettings",
                                         "networkSettings", "audioSettings", "uiSettings", "dialRules",
                                         "blockedNumbers", "portKnockingSettings", "columnWidths", "schemaVersion"}));
    EXPECT_EQ(sortedKeys(root["uiSettings"].toObject()),
              sorted({"showInMenuBar", "showInDock", "launchAtLogin", "logLevel", "detailedLogging",
                      "allowCommandApi", "setAsDefaultCallApp", "hideOfflineBLF", "voiceEngine"}));
    EXPECT_EQ(sortedKeys(root["portKnockingSettings"].toObject()), sorted({"enabled", "host", "port", "payload"}));
    // These records are checked by size only, so adding or dropping one field in any of them
    // changes its number here, while renaming a field would go unnoticed.
    EXPECT_EQ(root["featureCodes"].toObject().size(), 17);
    EXPECT_EQ(root["amiSettings"].toObject().size(), 12);
    EXPECT_EQ(root["networkSettings"].toObject().size(), 11);
    EXPECT_EQ(root["callPopupSettings"].toObject().size(), 12);
    EXPECT_EQ(root["audioSettings"].toObject().size(), 10);
    EXPECT_EQ(root["schemaVersion"].toInt(), 1);
    // Column widths are an object with one map inside, keyed first by view and then by column, as
    // weights["history"]["number"] in the next test. Before a width is stored the inner map is
    // written empty.
    EXPECT_EQ(root["columnWidths"].toObject()["weights"].toObject().size(), 0);
    EXPECT_FALSE(readAll(path("settings.json")).contains('\n'));  // compact
    EXPECT_EQ(modeOf(path("settings.json")), 0600u);
    EXPECT_EQ(modeOf(appFolder_), 0700u);
    EXPECT_TRUE(filesUnder(appFolder_, ".settings.json").isEmpty());  // no temporary file left
}

// The fixture's values differ from the initial ones where this suite shows both: localSipPort is
// 5062 against 0, and logLevel is trace against minimal. A key that was skipped on loading would
// therefore show up as its default instead of passing by accident.
TEST_F(StoreTest, HandWrittenSettingsFileReadsBackAndRoundTrips) {
    writeAll(path("settings.json"), fixture("settings.json"));
    auto store = newStore();
    EXPECT_TRUE(log_.contains("[Settings] Loaded settings from file"));
    EXPECT_TRUE(log_.contains("[Settings] Loaded 1 dial rules, pbxMode=agent, audio: input='USB Headset' output='USB Headset'"));
    const auto fc = store->featureCodes();
    EXPECT_EQ(fc.transferMethod, TransferMethod::sipRefer);
    EXPECT_EQ(fc.blindTransfer, "#1");
    EXPECT_EQ(fc.voicemail, "*98");
    // This value is JSON text held inside a JSON string. It must come through as text, with its
    // inner quotes intact, and not be parsed into an object.
    EXPECT_EQ(fc.provisionedSignature, QString("2:{\"voicemail\":\"*98\"}"));
    EXPECT_TRUE(store->amiSettings().enabled);
    EXPECT_EQ(store->amiSettings().reconnectInterval, 7);
    EXPECT_EQ(store->amiSettings().subscribeToEvents, (QStringList{"Newchannel", "Hangup"}));
    EXPECT_EQ(store->pbxConnectionMode(), PBXConnectionMode::agent);
    EXPECT_EQ(store->callPopupSettings().position, PopupPosition::bottomLeft);
    EXPECT_EQ(store->callPopupSettings().autoCloseDelay, 20);
    EXPECT_FALSE(store->callPopupSettings().showIntegrationData);
    EXPECT_EQ(store->networkSettings().localSipPort, 5062);
    EXPECT_EQ(store->networkSettings().srtpMode, SRTPMode::mandatory);
    EXPECT_TRUE(store->networkSettings().iceEnabled);  // schema 1: no migration
    EXPECT_FLOAT_EQ(store->audioSettings().outputVolume, 0.25f);
    EXPECT_EQ(store->audioSettings().preferredCodecs, (QStringList{"g722", "pcma"}));
    EXPECT_EQ(store->uiSettings().logLevel, LogLevel::trace);
    EXPECT_EQ(store->uiSettings().sipEngine, SIPEngine::pjsip);
    EXPECT_FALSE(store->uiSettings().setAsDefaultCallApp);
    ASSERT_EQ(store->dialRules().size(), 1);
    EXPECT_EQ(store->dialRules()[0].replacement, "0");
    ASSERT_EQ(store->blockedNumbers().size(), 1);
    EXPECT_EQ(store->blockedNumbers()[0].matchType, BlockedNumberMatchType::prefix);
    EXPECT_EQ(store->portKnockingSettings().port, 7000);
    EXPECT_DOUBLE_EQ(store->columnWidths.weights["history"]["number"], 1.5);

    // Written and read again, every record is the same.
    store->saveSettings();
    // The baseline is the store's own first save, not the fixture, so the check is that loading
    // and saving again changes nothing. Comparing parsed objects leaves key order and spacing out
    // of it.
    const QJsonObject first = readJson(path("settings.json")).object();
    auto again = relaunch();
    again->saveSettings();
    EXPECT_EQ(readJson(path("settings.json")).object(), first);
    EXPECT_EQ(again->dialRules(), store->dialRules());
    EXPECT_EQ(again->blockedNumbers(), store->blockedNumbers());
    EXPECT_EQ(again->columnWidths, store->columnWidths);
    // The enum is stored as this readable text, capital and space included. Rewording it would
    // change the file format and not just a label.
    EXPECT_EQ(first["dialRules"].toArray()[0].toObject()["condition"].toString(), "Starts with");
}

// Decoding falls back one top-level key at a time. networkSettings has the wrong type altogether,
// while uiSettings is an object with one wrongly typed member, and that single member is enough to
// make the whole record fall back.
TEST_F(StoreTest, OneUndecodableKeyFallsBackAloneAndTheFileIsKeptAsideOnSave) {
    QJsonObject root = QJsonDocument::fromJson(fixture("settings.json")).object();
    root["networkSettings"] = "not an object";
    root["uiSettings"] = QJsonObject{{"showInDock", "yes"}};
    const QByteArray original = QJsonDocument(root).toJson();
    writeAll(path("settings.json"), original);
    auto store = newStore();
    EXPECT_EQ(store->networkSettings().stunServer, kDefaultStunServer);
    EXPECT_EQ(store->networkSettings().localSipPort, 0);
    EXPECT_TRUE(store->uiSettings().showInDock);  // the whole UI record stays initial
    EXPECT_EQ(store->uiSettings().logLevel, LogLevel::minimal);
    EXPECT_EQ(store->featureCodes().blindTransfer, "#1");  // the others load
    EXPECT_EQ(store->audioSettings().inputDevice, "USB Headset");
    EXPECT_EQ(store->dialRules().size(), 1);

    store->saveSettings();
    const auto aside = filesUnder(appFolder_, "settings.json.unreadable-");
    ASSERT_EQ(aside.size(), 1);
    // A byte comparison on purpose: the original was written indented and the store writes compact
    // JSON, so a parsed and re-serialised copy would fail here.
    EXPECT_EQ(readAll(aside.first()), original);
    EXPECT_EQ(store->keptAsideFiles(), aside);
    // Once rewritten, the next save does not move the good file aside again.
    store->saveSettings();
    // The count stays at one because the first save replaced the damaged file with a readable one.
    // If the store kept treating the file as damaged, each later save would push a good file
    // aside.
    EXPECT_EQ(filesUnder(appFolder_, "settings.json.unreadable-").size(), 1);
}

// A file without schemaVersion counts as schema 0 and is migrated to 1, which turns ICE off
// although the fixture has it on. The earlier test loads the same fixture at schema 1 and keeps
// ICE on, so the version number alone makes the difference.
TEST_F(StoreTest, OldSchemaTurnsIceAndStunOffAndNewerSchemaIsKept) {
    QJsonObject root = QJsonDocument::fromJson(fixture("settings.json")).object();
    root.remove("schemaVersion");
    writeAll(path("settings.json"), QJsonDocument(root).toJson());
    auto store = newStore();
    EXPECT_FALSE(store->networkSettings().iceEnabled);
    EXPECT_FALSE(store->networkSettings().stunEnabled);
    // The log line has a non-ASCII arrow, so the expected text is decoded from UTF-8 explicitly.
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[Settings] Migrated NAT defaults: ICE off, STUN off (schema 0 \u2192 1)")));
    store->saveSettings();
    EXPECT_EQ(readJson(path("settings.json")).object()["schemaVersion"].toInt(), 1);

    // A number above the one this code writes has to survive a save. Writing 1 back would make the
    // file look older than it is to the version that wrote it.
    root["schemaVersion"] = 5;
    writeAll(path("settings.json"), QJsonDocument(root).toJson());
    auto newer = relaunch();
    EXPECT_EQ(newer->settingsSchemaVersion, 5);
    newer->saveSettings();
    EXPECT_EQ(readJson(path("settings.json")).object()["schemaVersion"].toInt(), 5);

    // Another version's file: a section this one knows is missing and one it does not know is
    // there. Neither is damage: nothing goes aside, and the member not known is saved back.
    root.remove("portKnockingSettings");
    root["ringtoneSettings"] = QJsonObject{{"tone", "classic"}};
    writeAll(path("settings.json"), QJsonDocument(root).toJson());
    auto other = relaunch();
    EXPECT_TRUE(other->keptAsideFiles().isEmpty());
    other->saveSettings();
    const QJsonObject saved = readJson(path("settings.json")).object();
    EXPECT_EQ(saved["ringtoneSettings"].toObject()["tone"].toString(), "classic");
    // The missing section comes back through the save, since a save writes every section known
    // here whether or not the loaded file had it.
    EXPECT_TRUE(saved.contains("portKnockingSettings"));
    EXPECT_TRUE(filesUnder(appFolder_, "settings.json.unreadable-").isEmpty());
}

// Without the key the mode is derived from amiSettings.enabled. Enabled gives ami; disabled leaves
// the mode that is already in memory, and the two halves of the test cover one case each.
TEST_F(StoreTest, PbxModeFollowsAmiWhenTheKeyIsMissing) {
    QJsonObject root = QJsonDocument::fromJson(fixture("settings.json")).object();
    root.remove("pbxConnectionMode");
    writeAll(path("settings.json"), QJsonDocument(root).toJson());
    EXPECT_EQ(newStore()->pbxConnectionMode(), PBXConnectionMode::ami);
    QJsonObject ami = root["amiSettings"].toObject();
    ami["enabled"] = false;
    root["amiSettings"] = ami;
    writeAll(path("settings.json"), QJsonDocument(root).toJson());
    auto store = relaunch();
    // Set in memory before reloading, because a fresh store starts as disabled. With agent in
    // place, the check can tell "keep the current mode" from "go back to the initial one".
    store->setPbxConnectionMode(PBXConnectionMode::agent);
    store->loadSettings();
    EXPECT_EQ(store->pbxConnectionMode(), PBXConnectionMode::agent);
}

// A login found in the plain file is sealed during loading, and the file is rewritten then too. No
// save is called here before the file is checked.
TEST_F(StoreTest, AmiLoginMovesFromThePlainFileIntoTheSecureStore) {
    QJsonObject root = QJsonDocument::fromJson(fixture("settings.json")).object();
    QJsonObject ami = root["amiSettings"].toObject();
    ami["username"] = "manager";
    ami["password"] = "ami-secret-123";
    root["amiSettings"] = ami;
    writeAll(path("settings.json"), QJsonDocument(root).toJson());

    auto store = newStore();
    EXPECT_TRUE(log_.contains("[Settings] Moved the AMI login from settings.json to the encrypted store"));
    EXPECT_EQ(store->amiSettings().username, "manager");
    EXPECT_EQ(store->amiSettings().password.utf8(), "ami-secret-123");
    const QJsonObject written = readJson(path("settings.json")).object()["amiSettings"].toObject();
    EXPECT_EQ(written["username"].toString(), "");
    EXPECT_EQ(written["password"].toString(), "");
    // The raw bytes are searched as well as the two fields, so a password copied to some other
    // place in the file would be caught.
    EXPECT_FALSE(readAll(path("settings.json")).contains("ami-secret-123"));
    // The plain file no longer has the login at this point, so a password seen by the next launch
    // can only have come from the sealed item.
    EXPECT_EQ(relaunch()->amiSettings().password.utf8(), "ami-secret-123");

    auto cleared = relaunch();
    // An empty login is stored by removing the sealed item, not by sealing empty strings. That
    // makes an empty login in memory a destructive value on save, which is why two later tests
    // check what happens when it is empty merely because something could not be read.
    AMISettings empty = cleared->amiSettings();
    empty.username.clear();
    empty.password.clear();
    cleared->setAmiSettings(empty);
    cleared->saveSettings();
    EXPECT_FALSE(QFile::exists(secureFolder_ + "/amiCredentials.enc"));
    EXPECT_EQ(relaunch()->amiSettings().username, "");
}

// Two things meet here: an undecodable section, which sends the file aside, and a plain-text
// login, which forces a rewrite during loading. The kept copy therefore exists without any
// explicit save, and it must lose the password while keeping the rest.
TEST_F(StoreTest, ASettingsFileKeptAsideForAnUndecodableKeyKeepsNoAmiPassword) {
    QJsonObject root = QJsonDocument::fromJson(fixture("settings.json")).object();
    QJsonObject ami = root["amiSettings"].toObject();
    ami["username"] = "manager";
    ami["password"] = "ami-secret-456";
    root["amiSettings"] = ami;
    root["callPopupSettings"] = "not an object";
    writeAll(path("settings.json"), QJsonDocument(root).toJson());

    auto store = newStore();
    EXPECT_EQ(store->amiSettings().password.utf8(), "ami-secret-456");
    const auto aside = filesUnder(appFolder_, "settings.json.unreadable-");
    ASSERT_EQ(aside.size(), 1);
    const QByteArray kept = readAll(aside.first());
    EXPECT_FALSE(kept.contains("ami-secret-456")) << "the password stayed in plain text";
    // The rest is kept for the user as it was, the undecodable part included.
    EXPECT_EQ(QJsonDocument::fromJson(kept).object()["callPopupSettings"].toString(), "not an object");
    // Only the password is taken out of the kept copy; the user name stays as it was. This copy is
    // therefore not byte-identical to the original, unlike those made when there was no password
    // to remove.
    EXPECT_EQ(QJsonDocument::fromJson(kept).object()["amiSettings"].toObject()["username"].toString(), "manager");
    EXPECT_FALSE(readAll(path("settings.json")).contains("ami-secret-456"));
    EXPECT_EQ(relaunch()->amiSettings().password.utf8(), "ami-secret-456");
}

// Two separate matters: values locked by policy win over an edit when settings are saved, and a
// reset clears settings without touching accounts, BLF keys or history.
TEST_F(StoreTest, SaveReappliesLockedValuesAndResetLeavesOtherFilesAlone) {
    auto store = newStore();
    SIPAccount account;
    account.name = "A";
    store->addAccount(account);
    BLFEntry key;
    key.extension_ = "201";
    store->addBLFEntry(key);
    store->addToHistory(CallHistoryEntry{}, false);
    store->toggleBlockedNumber("0900", "");
    store->setDndAccounts({account.id});
    // Taken before the reset and compared as bytes afterwards, so even a harmless rewrite in
    // another format would be noticed.
    const QByteArray blf = readAll(path("blf.json"));
    const QByteArray history = readAll(path("history.json"));

    // The save calls this hook before it writes, so the policy has the last word: the edit below
    // sets true, the hook puts false back, and false reaches the file.
    SettingsManager::neighbours().reapplyAdminPolicy = [](SettingsManager& s) {
        auto ui = s.uiSettings();
        ui.allowCommandApi = false;  // locked by the administrator
        s.setUiSettings(ui);
    };
    auto ui = store->uiSettings();
    ui.allowCommandApi = true;
    store->setUiSettings(ui);
    store->saveSettings();
    // The hook is shared by all settings managers in the process, so it is cleared here; otherwise
    // the reset below and later tests would run it too.
    SettingsManager::neighbours().reapplyAdminPolicy = nullptr;
    EXPECT_FALSE(readJson(path("settings.json")).object()["uiSettings"].toObject()["allowCommandApi"].toBool());

    // The reset saves by itself: the file is read back at the end without another save.
    // Do-not-disturb lives in memory only, yet it is cleared along with the rest.
    store->resetAllSettings();
    EXPECT_TRUE(log_.contains("[Settings] Every setting reset to its default"));
    EXPECT_TRUE(store->blockedNumbers().isEmpty());
    EXPECT_TRUE(store->dndAccounts().isEmpty());
    EXPECT_EQ(store->accounts().size(), 1);
    EXPECT_EQ(readAll(path("blf.json")), blf);
    EXPECT_EQ(readAll(path("history.json")), history);
    EXPECT_TRUE(readJson(path("settings.json")).object()["blockedNumbers"].toArray().isEmpty());
}

// ---------------------------------------------------------------- accounts, DND

TEST_F(StoreTest, AccountOperationsKeepOneDefault) {
    // The first account added to an empty list becomes the default by itself. Later ones keep the
    // flag they come with, so b stays unflagged and c stays flagged.
    auto store = newStore();
    SIPAccount a, b, c;
    a.name = "A";
    b.name = "B";
    c.name = "C";
    store->addAccount(a);
    EXPECT_TRUE(store->accounts()[0].isDefault);
    store->addAccount(b);
    EXPECT_FALSE(store->accounts()[1].isDefault);
    c.isDefault = true;
    store->addAccount(c);
    EXPECT_TRUE(store->accounts()[2].isDefault);
    // Adding c does not take the default away from a. With more than one account flagged, the one
    // earlier in the list is returned.
    EXPECT_EQ(store->defaultAccount()->id, a.id);

    store->deleteAccount(a);
    EXPECT_EQ(store->defaultAccount()->id, c.id);
    // An unknown account clears the flags of both remaining accounts. With no flag left,
    // defaultAccount() falls back to the first in the list, b. Deleting b then leaves c alone and
    // unflagged, and the deletion gives it the flag.
    store->setDefaultAccount(SIPAccount{});  // not in the list
    EXPECT_FALSE(store->accounts()[0].isDefault);
    EXPECT_FALSE(store->accounts()[1].isDefault);
    EXPECT_EQ(store->defaultAccount()->id, b.id);
    store->deleteAccount(b);
    EXPECT_TRUE(store->accounts()[0].isDefault);

    SIPAccount edited = store->accounts()[0];
    // A port written into the domain is taken over into the port field when the account is
    // updated.
    edited.domain = "pbx.example.test:5070";
    store->updateAccount(edited);
    EXPECT_EQ(store->accounts()[0].port, 5070);
    // No save is called before this launch, so equality shows that adding, deleting and updating
    // accounts each reach the sealed item on their own.
    auto after = relaunch();
    EXPECT_EQ(after->accounts(), store->accounts());
    // Deleting the last account leaves nothing to fall back to, and the result is then empty.
    // Callers have to check it before they dereference it.
    after->deleteAccount(after->accounts()[0]);
    EXPECT_FALSE(after->defaultAccount());
}

// The dirty account is sealed directly through the secure store, which bypasses the settings
// store. Cleaning therefore has to happen on loading: the newline is dropped, not replaced, so
// "al\nice" becomes "alice", and the sealed item is rewritten so the work is not repeated.
TEST_F(StoreTest, StoredControlCharactersAreCleanedAndTheItemRewritten) {
    SIPAccount dirty;
    dirty.username = "al\nice";
    ASSERT_TRUE(secure_->saveSecureCodable(QList<SIPAccount>{dirty}, "accounts"));
    // This is not JSON and is never needed: once a sealed item exists it takes precedence, and the
    // leftover plain file is removed.
    writeAll(path("accounts.json"), "leftover");
    auto store = newStore();
    EXPECT_EQ(store->accounts()[0].username, "alice");
    EXPECT_TRUE(log_.contains("Removed stray control characters from saved SIP accounts"));
    EXPECT_EQ(secure_->loadSecureCodable<QList<SIPAccount>>("accounts")->at(0).username, "alice");
    EXPECT_FALSE(QFile::exists(path("accounts.json")));
}

// Plain files from before encryption are read, sealed and then deleted. The second half repeats
// this with one bad element in each file, where the good elements still have to get through and
// the original must not be lost.
TEST_F(StoreTest, LegacyPlainFilesMigrateIntoTheSecureStore) {
    SIPAccount a;
    a.password = SecretText::fromUtf8("legacy-pass-42");
    IntegrationConfig i(QUuid::createUuid(), IntegrationType::odoo, "", true, {{"password", SecretText::fromUtf8("odoo-pass-42")}}, false, false);
    writeAll(path("accounts.json"), QJsonDocument(QJsonArray{a.toJson()}).toJson());
    writeAll(path("integrations.json"), QJsonDocument(QJsonArray{i.toJson()}).toJson());
    auto store = newStore();
    EXPECT_TRUE(log_.contains(" Migrating 1 accounts to encrypted storage"));
    EXPECT_TRUE(log_.contains("Migration complete, removed unencrypted file"));
    EXPECT_TRUE(log_.contains(" Migrating 1 integrations to encrypted storage"));
    EXPECT_FALSE(QFile::exists(path("accounts.json")));
    EXPECT_FALSE(QFile::exists(path("integrations.json")));
    auto again = relaunch();
    EXPECT_EQ(again->accounts()[0].password.utf8(), "legacy-pass-42");
    // The record was built with an empty name; it comes out named after its type.
    EXPECT_EQ(again->integrations()[0].name, "Odoo");
    again.reset();

    // A legacy file with an element that does not read migrates the others; the file goes
    // aside as it was, and the notice names the account left out by its address.
    ASSERT_TRUE(QFile::remove(secureFolder_ + "/accounts.enc"));
    ASSERT_TRUE(QFile::remove(secureFolder_ + "/integrations.enc"));
    QJsonObject bad = a.toJson();
    // Each record is broken in one field only: the account's id does not parse as a UUID, and the
    // integration's settings are text where a map belongs. Either is enough to leave that whole
    // element out.
    bad["id"] = "not-a-uuid";
    bad["username"] = "202";
    bad["domain"] = "pbx.example";
    QJsonObject badIntegration = i.toJson();
    badIntegration["settings"] = "no map";
    const QByteArray accounts = QJsonDocument(QJsonArray{a.toJson(), bad}).toJson();
    writeAll(path("accounts.json"), accounts);
    writeAll(path("integrations.json"), QJsonDocument(QJsonArray{badIntegration, i.toJson()}).toJson());
    auto partly = relaunch();
    ASSERT_EQ(partly->accounts().size(), 1);
    EXPECT_EQ(partly->accounts()[0].password.utf8(), "legacy-pass-42");
    EXPECT_EQ(partly->integrations().size(), 1);
    const QStringList aside = filesUnder(appFolder_, "accounts.json.unreadable-");
    ASSERT_EQ(aside.size(), 1);
    // The kept file is the complete original, with the good account still in it, not just the
    // element that failed.
    EXPECT_EQ(readAll(aside.first()), accounts);
    EXPECT_EQ(filesUnder(appFolder_, "integrations.json.unreadable-").size(), 1);
    // Each file held two elements, one of which was read, hence "1 of" and "(1 read)". The account
    // left out is named by user and domain, while the integration line gives counts only.
    EXPECT_EQ(partly->keptAsideLosses(),
              (QStringList{"1 of the SIP accounts in accounts.json could not be read (1 read): 202@pbx.example.",
                           "1 of the CRM integrations in integrations.json could not be read (1 read)."}));
    // Something was read from each file, so this is a partial loss. The flag is for the case where
    // nothing could be saved.
    EXPECT_FALSE(partly->keptAsideAllLost());
}

// The toggle looks at whether any account is on. With one of three on it switches all off, and
// with none on it switches all three on; a mixed state is never inverted account by account.
TEST_F(StoreTest, DoNotDisturbTogglesAllAccountsAndIsNotKept) {
    auto store = newStore();
    for (int n = 0; n < 3; ++n) store->addAccount(SIPAccount{});
    store->setDndAccounts({store->accounts()[1].id});
    EXPECT_TRUE(store->isDNDEnabledForAnyAccount());
    store->toggleDNDForAllAccounts();
    EXPECT_TRUE(store->dndAccounts().isEmpty());
    EXPECT_TRUE(log_.contains("DND disabled for all 3 account(s)"));
    store->toggleDNDForAllAccounts();
    EXPECT_EQ(store->dndAccounts().size(), 3);
    EXPECT_TRUE(log_.contains("DND enabled for all 3 account(s)"));
    quit(*store);
    // quit() has just run each of its saves with three accounts on, so an empty set after the
    // relaunch shows that none of them writes this state.
    EXPECT_TRUE(relaunch()->dndAccounts().isEmpty());
}

// ---------------------------------------------------------------- BLF keys, integrations

TEST_F(StoreTest, BlfFileRoundTripsWithItsExactKeys) {
    // The file is planted rather than built by the store, so the key names and the UUID spelling
    // are checked against a fixed text and not against the store's own output.
    writeAll(path("blf.json"), fixture("blf.json"));
    auto store = newStore();
    ASSERT_EQ(store->blfEntries().size(), 2);
    EXPECT_TRUE(log_.contains("[Settings] Loaded 2 BLF entries"));
    EXPECT_EQ(store->blfEntries()[0].extension_, "201");
    // UUIDs are written in capitals without braces, unlike QUuid's default text. json::uuidText
    // gives the form used in the files.
    EXPECT_EQ(json::uuidText(*store->blfEntries()[0].accountId), "5B9D1C2E-7F3A-4B6C-8D9E-0F1A2B3C4D5E");
    EXPECT_FALSE(store->blfEntries()[1].accountId);

    store->saveBLFEntries();
    const QByteArray written = readAll(path("blf.json"));
    EXPECT_TRUE(written.contains('\n'));  // pretty-printed
    const QJsonArray array = QJsonDocument::fromJson(written).array();
    EXPECT_EQ(sortedKeys(array[0].toObject()), sorted({"id", "extension_", "displayName", "accountId"}));
    // An entry without an account has no accountId key at all, rather than one holding null. The
    // second fixture entry shows that such an entry also loads.
    EXPECT_EQ(sortedKeys(array[1].toObject()), sorted({"id", "extension_", "displayName"}));
    EXPECT_EQ(array[0].toObject()["id"].toString(), "0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11");
    EXPECT_TRUE(log_.contains("[Settings] BLF file size: " + QString::number(written.size()) + " bytes"));
    EXPECT_EQ(modeOf(path("blf.json")), 0600u);
    EXPECT_EQ(relaunch()->blfEntries(), store->blfEntries());

    // A fresh entry whose id is not in the list: the deletion is logged all the same, but both
    // entries stay. The log line is therefore no proof that something was removed.
    BLFEntry missing;
    missing.extension_ = "999";
    store->deleteBLFEntry(missing);
    EXPECT_TRUE(log_.contains(" [Settings] Deleted BLF entry: 999"));
    EXPECT_EQ(store->blfEntries().size(), 2);
}

// Updates find their record by id. An unknown id changes nothing and, in particular, does not add
// a record, which is why the count is still one after both updates.
TEST_F(StoreTest, IntegrationsUpdateById) {
    auto store = newStore();
    IntegrationConfig i(QUuid::createUuid(), IntegrationType::hubspot, "CRM", true, {}, false, false);
    store->addIntegration(i);
    IntegrationConfig edited = i;
    edited.name = "Renamed";
    store->updateIntegration(edited);
    store->updateIntegration(IntegrationConfig{});  // unknown id: ignored
    EXPECT_EQ(store->integrations().size(), 1);
    EXPECT_EQ(relaunch()->integrations()[0].name, "Renamed");
    store->deleteIntegration(i);
    EXPECT_TRUE(store->integrations().isEmpty());
}

// ---------------------------------------------------------------- dial rules, blocked numbers

TEST_F(StoreTest, DialRulesRunInPriorityOrderEachOnThePreviousOutput) {
    auto store = newStore();
    // Expected path for "+40211": to-local (5) gives "0211", strip (10) gives "211", first (20)
    // gives "A", second (20) gives "B". Lower numbers run first whatever their place in the list,
    // and each rule sees what the one before it produced.
    DialRule strip, prefix, same1, same2;
    strip.name = "strip";
    strip.priority = 10;
    strip.condition = DialRuleCondition::startsWith;
    strip.pattern = "0";
    strip.action = DialRuleAction::remove;
    prefix.name = "to-local";
    prefix.priority = 5;
    prefix.condition = DialRuleCondition::startsWith;
    prefix.pattern = "+40";
    prefix.action = DialRuleAction::replace;
    prefix.replacement = "0";
    same1.name = "first";
    same1.condition = DialRuleCondition::equals;
    same1.pattern = "211";
    same1.action = DialRuleAction::replace;
    same1.replacement = "A";
    same1.priority = 20;
    same2 = same1;
    // Copying a rule copies its id too. Updates and removals go by id, so the copy needs its own
    // or the two could not be told apart.
    same2.id = QUuid::createUuid();
    same2.name = "second";
    same2.pattern = "A";
    same2.replacement = "B";
    // to-local is deliberately last in the list although it must run first. For the two rules at
    // priority 20 the list order decides: with second before first, its pattern "A" would meet
    // "211" and the result would stop at "A".
    store->setDialRules({strip, same1, same2, prefix});
    EXPECT_EQ(store->applyDialRules("+40211"), "B");
    EXPECT_TRUE(log_.contains("Dial rule 'to-local' matched: '+40211' -> '0211'"));
    EXPECT_TRUE(log_.contains("Dial rule 'strip' matched: '0211' -> '211'"));
    EXPECT_TRUE(log_.contains("Dial rule 'second' matched: 'A' -> 'B'"));
    EXPECT_EQ(store->applyDialRules("555"), "555");

    store->removeDialRule(strip.id);
    EXPECT_EQ(store->dialRules().size(), 3);
    DialRule edited = prefix;
    edited.enabled = false;
    store->updateDialRule(edited);
    // After the removal the list is first, second, to-local, so index 2 is the edited rule. That
    // also shows the stored list keeps the order it was given and is not sorted by priority, and
    // that the edit was saved without a separate call.
    EXPECT_EQ(relaunch()->dialRules()[2].enabled, false);
}

// The toggle works on exact entries alone. A prefix entry with the same pattern neither counts as
// already blocked nor gets removed, so the number is added next to it and later taken away without
// it.
TEST_F(StoreTest, ToggleBlockedNumberAddsAndRemovesExactEntries) {
    auto store = newStore();
    BlockedNumber prefix;
    prefix.pattern = "0211";
    prefix.matchType = BlockedNumberMatchType::prefix;
    store->setBlockedNumbers({prefix});
    // Surrounding spaces and the newline are trimmed before the lookup, so a pasted number matches
    // the entry stored for "0211".
    store->toggleBlockedNumber("  0211 \n", "spam");
    ASSERT_EQ(store->blockedNumbers().size(), 2);
    EXPECT_EQ(store->blockedNumbers()[1].pattern, "0211");
    EXPECT_EQ(store->blockedNumbers()[1].matchType, BlockedNumberMatchType::exact);
    EXPECT_EQ(store->blockedNumbers()[1].note, "spam");
    EXPECT_EQ(relaunch()->blockedNumbers(), store->blockedNumbers());
    store->toggleBlockedNumber("0211", "");
    EXPECT_EQ(store->blockedNumbers(), QList<BlockedNumber>{prefix});
    // After trimming, nothing is left of the blank number, so the call must do nothing. The log is
    // emptied first so that the absence of a save line speaks for this call alone.
    log_.clear();
    store->toggleBlockedNumber("   ", "");
    EXPECT_FALSE(log_.anyStartsWith("[Settings] saveSettings()"));
}

// ---------------------------------------------------------------- history

TEST_F(StoreTest, HistoryFileRoundTripsWithItsExactKeys) {
    writeAll(path("history.json"), fixture("history.json"));
    auto store = newStore();
    const auto history = store->callHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].displayName, "Ana, Sales");
    EXPECT_EQ(history[0].direction, CallDirection::incoming);
    EXPECT_FALSE(history[0].wasAnswered);
    // ivrSteps and the step's name are optional values, so entries without menu steps need a check
    // before they are dereferenced like this.
    EXPECT_EQ(history[0].ivrSteps->at(0).name, QString("Main"));
    EXPECT_EQ(history[0].waitTime, 12);
    EXPECT_EQ(history[1].direction, CallDirection::internal);
    EXPECT_EQ(history[1].recordingPaths, QStringList{"/tmp/rec-1.wav"});
    EXPECT_EQ(json::uuidText(history[1].id), "C0FFEE00-2222-4222-8333-444455556666");

    EXPECT_EQ(store->markAnsweredElsewhere("nothing", "Bob"), 0);
    // Bytes equal to the hand-written file show that a search without a match skips the save; a
    // rewrite would have changed the formatting.
    EXPECT_EQ(readAll(path("history.json")), fixture("history.json"));  // untouched
    // The return value is the number of entries changed. One match is enough to rewrite the file,
    // which the checks below then read.
    EXPECT_EQ(store->markAnsweredElsewhere("1700000000.42", "Bob"), 1);
    const QJsonArray written = readJson(path("history.json")).array();
    const QJsonObject first = written[0].toObject();
    EXPECT_EQ(sortedKeys(first), sorted({"id", "remoteAddress", "displayName", "direction", "timestamp", "duration",
                                          "wasAnswered", "answeredElsewhere", "didNumber", "ivrSteps", "queueName",
                                          "waitTime", "recordingPaths", "linkedId", "answeredBy"}));
    EXPECT_EQ(first["answeredBy"].toString(), "Bob");
    // The timestamp is a plain JSON number, and its fraction has to survive being read and written
    // again.
    EXPECT_DOUBLE_EQ(first["timestamp"].toDouble(), 760000000.5);
    EXPECT_EQ(written[1].toObject()["id"].toString(), "C0FFEE00-2222-4222-8333-444455556666");
    EXPECT_FALSE(readAll(path("history.json")).contains('\n'));
    EXPECT_EQ(relaunch()->callHistory(), store->callHistory());
}

// Six threads insert 100 entries each, 600 in total, so 100 must fall out at the limit of 500. How
// the threads interleave is not fixed, so the checks rest on what holds for any interleaving.
TEST_F(StoreTest, HistoryKeepsTheNewest500UnderConcurrentInserts) {
    auto store = newStore();
    constexpr int kThreads = 6, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kEach; ++i) {
                CallHistoryEntry e;
                e.remoteAddress = QStringLiteral("%1-%2").arg(t).arg(i);
                // The second argument ends up as the entry's answeredElsewhere flag. Tying it to
                // the parity of the index lets the check below notice a flag stored with the wrong
                // entry.
                store->addToHistory(e, i % 2 == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto history = store->callHistory();
    ASSERT_EQ(history.size(), 500);
    // Newest first: within each thread, later inserts come earlier in the list, and what
    // was dropped is each thread's oldest (what a thread kept runs up to its last insert).
    QMap<int, QList<int>> kept;
    QSet<QUuid> ids;
    for (const auto& e : history) {
        const int t = e.remoteAddress.section('-', 0, 0).toInt();
        const int i = e.remoteAddress.section('-', 1, 1).toInt();
        if (!kept[t].isEmpty()) {
            // The list runs newest first, so one thread's indices must fall strictly from front to
            // back.
            EXPECT_LT(i, kept[t].last());
        }
        kept[t].push_back(i);
        EXPECT_EQ(e.answeredElsewhere, i % 2 == 0);
        ids.insert(e.id);
    }
    // No id occurs twice, so a race cannot have stored one entry in two places while losing
    // another.
    EXPECT_EQ(ids.size(), 500);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        EXPECT_EQ(it.value().first(), kEach - 1) << "thread " << it.key();
        // Shows there are no gaps. If a thread's oldest kept index is 17 and its newest is 99, it
        // must have 100 - 17 = 83 entries; fewer would mean one was lost from the middle.
        EXPECT_EQ(it.value().size(), kEach - it.value().last()) << "thread " << it.key();
    }
    // The file must have caught up with the last insert once the threads are joined, since no save
    // is called here.
    const QJsonArray onDisk = readJson(path("history.json")).array();
    ASSERT_EQ(onDisk.size(), 500);
    EXPECT_EQ(onDisk[0].toObject()["id"].toString(), json::uuidText(history[0].id));
    EXPECT_EQ(modeOf(path("history.json")), 0600u);
}

// Loading does not enforce the limit of 500, so a longer file is not cut merely by being opened.
// The next addition makes 601 entries and cuts to 500: the new one at index 0, then old entries 0
// to 498, which puts "498" at index 499.
TEST_F(StoreTest, ALongerHistoryFileLoadsWholeAndIsCutAtTheNextAddition) {
    QJsonArray many;
    for (int i = 0; i < 600; ++i) {
        CallHistoryEntry e;
        e.remoteAddress = QString::number(i);
        many.append(e.toJson());
    }
    writeAll(path("history.json"), QJsonDocument(many).toJson(QJsonDocument::Compact));
    auto store = newStore();
    EXPECT_EQ(store->callHistory().size(), 600);
    CallHistoryEntry newest;
    newest.remoteAddress = "new";
    store->addToHistory(newest, false);
    EXPECT_EQ(store->callHistory().size(), 500);
    EXPECT_EQ(store->callHistory()[0].remoteAddress, "new");
    EXPECT_EQ(store->callHistory()[499].remoteAddress, "498");
}

// A history of a megabyte or more is read beside the launch: the store is made at once, the
// views hear callHistoryChanged when the list is in, and whoever asks earlier gets it whole.
// A short one is in before the constructor returns.
TEST_F(StoreTest, ALongHistoryArrivesAfterTheStoreIsMadeAndAShortOneAtOnce) {
    const auto write = [&](int count) {
        QJsonArray many;
        for (int i = 0; i < count; ++i) {
            CallHistoryEntry e;
            // Starting at 20000000 keeps each number eight digits long, so the size of the file
            // depends on the count alone.
            e.remoteAddress = QString::number(20000000 + i);
            many.append(e.toJson());
        }
        const QByteArray bytes = QJsonDocument(many).toJson(QJsonDocument::Compact);
        writeAll(path("history.json"), bytes);
        return bytes.size();
    };
    // Guards the test itself: if the entries became shorter or the threshold rose, the file would
    // be read during construction and the background path would go untested. The small file is
    // guarded in the same way further down.
    ASSERT_GE(write(20000), CallHistoryStore::kBackgroundReadSize);
    auto store = newStore();
    int announced = 0;
    QObject::connect(store.get(), &SettingsManager::callHistoryChanged, [&] { ++announced; });
    // The announcement comes through the loop, after the constructor, once the read is done.
    EXPECT_TRUE(testsupport::within(10000, [&] { return announced == 1; })) << "no callHistoryChanged after the read";
    EXPECT_TRUE(store->callHistoryLoaded());
    EXPECT_EQ(store->callHistory().size(), 20000);
    EXPECT_EQ(store->callHistory()[19999].remoteAddress, "20019999");

    // Asked at once, a relaunch's history is whole, the read waited for.
    auto again = relaunch();
    // callHistory() has to block here until the background read ends. Returning what is there so
    // far would show the caller an empty or partial list.
    EXPECT_EQ(again->callHistory().size(), 20000);
    CallHistoryEntry newest;
    newest.remoteAddress = "new";
    again->addToHistory(newest, false);
    EXPECT_EQ(again->callHistory().size(), 500);

    ASSERT_LT(write(50), CallHistoryStore::kBackgroundReadSize);
    auto small = relaunch();
    // No event loop turn lies between construction and this check, so the short file must have
    // been read within the constructor.
    EXPECT_TRUE(small->callHistoryLoaded());
    EXPECT_EQ(small->callHistory().size(), 50);
}

// The export is judged by an independent CSV parser, because text comparison would not show
// whether quotes, commas and line breaks come out as the right cells.
TEST_F(StoreTest, CsvExportOpensCorrectlyInACsvReader) {
    auto store = newStore();
    struct Row { QString number, name; double duration; bool answered, elsewhere; CallDirection dir; };
    const Row rows[] = {
        {"+40211234567", "Plain Name", 59.9, true, false, CallDirection::incoming},
        {"100", "Smith, John", 1, false, false, CallDirection::outgoing},
        {"101", "The \"Boss\"", 0, true, true, CallDirection::internal},
        {"102", "two\nlines", 2, true, false, CallDirection::incoming},
        {"103", "=HYPERLINK(\"http://example.test\")", 3, true, false, CallDirection::incoming},
        {"=1+1", "@SUM(A1)", 4, true, false, CallDirection::incoming},
        {"-2+3", "+cmd", 5, true, false, CallDirection::incoming},
    };
    // Added in reverse, because each addition goes to the front of the history. rows[0] is thus
    // the newest and becomes the first data line, so parsed row r matches rows[r - 1], with row 0
    // as the header.
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
        CallHistoryEntry e;
        e.remoteAddress = it->number;
        e.displayName = it->name;
        e.duration = it->duration;
        e.wasAnswered = it->answered;
        e.answeredElsewhere = it->elsewhere;
        e.direction = it->dir;
        store->addToHistory(e, false);
    }
    const QString csv = store->exportCallHistoryCSV();
    EXPECT_TRUE(csv.startsWith("Date,Time,Direction,Number,Name,Duration (s),Answered\n"));

    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    QProcess reader;
    reader.start(python, {"-c",
                          "import csv, json, sys\n"
                          "rows = list(csv.reader(sys.stdin.read().splitlines(keepends=True)))\n"
                          "print(json.dumps(rows))\n"});
    ASSERT_TRUE(reader.waitForStarted(10000));
    reader.write(csv.toUtf8());
    // The script reads its input to the end, so it would wait until the timeout if this channel
    // stayed open.
    reader.closeWriteChannel();
    ASSERT_TRUE(reader.waitForFinished(30000));
    ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    const QJsonArray parsed = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
    // One header and seven records make eight rows. The name with a line break in it would add a
    // ninth if its quoting were broken.
    ASSERT_EQ(parsed.size(), 1 + static_cast<int>(std::size(rows)));
    auto cell = [&](int row, int column) { return parsed[row].toArray()[column].toString(); };
    for (int r = 0; r < parsed.size(); ++r) EXPECT_EQ(parsed[r].toArray().size(), 7) << r;
    EXPECT_EQ(cell(1, 3), "+40211234567");  // a phone number stays a phone number
    EXPECT_EQ(cell(1, 4), "Plain Name");
    EXPECT_EQ(cell(1, 2), "Incoming");
    // Durations are cut to whole seconds, not rounded: 59.9 gives 59.
    EXPECT_EQ(cell(1, 5), "59");
    // A comma in a name is replaced by a semicolon, while quotes and line breaks keep their
    // characters and rely on quoting.
    EXPECT_EQ(cell(2, 4), "Smith; John");
    EXPECT_EQ(cell(2, 6), "No");
    EXPECT_EQ(cell(3, 4), "The \"Boss\"");
    // The third record is an internal call, which the export lists as outgoing. It is also marked
    // both answered and answered elsewhere, and the latter decides the last column.
    EXPECT_EQ(cell(3, 2), "Outgoing");
    EXPECT_EQ(cell(3, 6), "Elsewhere");
    EXPECT_EQ(cell(4, 4), "two\nlines");
    // A leading apostrophe makes spreadsheets take text that begins with =, @, + or - as text and
    // not as a formula. The number +40211234567 above is left without it, so the first character
    // alone does not decide.
    EXPECT_EQ(cell(5, 4), "'=HYPERLINK(\"http://example.test\")");
    EXPECT_EQ(cell(6, 3), "'=1+1");
    EXPECT_EQ(cell(6, 4), "'@SUM(A1)");
    EXPECT_EQ(cell(7, 3), "'-2+3");
    EXPECT_EQ(cell(7, 4), "'+cmd");
    const QDateTime local = store->callHistory()[0].timestamp.toLocalTime();
    EXPECT_EQ(cell(1, 0), local.toString("yyyy-MM-dd"));
    EXPECT_EQ(cell(1, 1), local.toString("HH:mm:ss"));
}

// ---------------------------------------------------------------- damage and secrets

TEST_F(StoreTest, DamagedFilesSurviveALoadAndSaveOnQuitCycle) {
    // A working launch first, so the key exists and the items are sealed.
    {
        auto store = newStore();
        SIPAccount a;
        a.password = SecretText::fromUtf8("pw-1");
        store->addAccount(a);
        store->addToHistory(CallHistoryEntry{}, false);
        store->saveSettings();
        // An item that still opens shows the key is the right one: the others are damaged.
        store->saveMesvaniSettings();
    }
    const QByteArray badAccounts = "\x01\x02 not a sealed box at all, but 28+ bytes long....";
    const QByteArray badHistory = "[{\"remoteAddress\":\"no id here\"}]";
    const QByteArray badSettings = "{ this is not json";
    // A properly sealed item, but under a different key, so it is well formed and still cannot be
    // opened with the key of this keychain. The accounts item above is plain rubbish, which covers
    // the other way of failing.
    const QByteArray badAmi = *KeychainManager::seal(QByteArray(32, '\x01'), "{}");
    writeAll(secureFolder_ + "/accounts.enc", badAccounts);
    writeAll(secureFolder_ + "/amiCredentials.enc", badAmi);
    writeAll(path("history.json"), badHistory);
    writeAll(path("settings.json"), badSettings);

    // Emptied so that the load lines checked below belong to the second launch and not to the
    // healthy first one.
    log_.clear();
    auto store = relaunch();
    EXPECT_TRUE(store->accounts().isEmpty());
    // The entry without an id is given one: it is not lost, and the original goes aside.
    ASSERT_EQ(store->callHistory().size(), 1);
    EXPECT_EQ(store->callHistory().first().remoteAddress, "no id here");
    EXPECT_TRUE(log_.contains(" [Decrypt] Cannot decrypt accounts, keeping the file aside"));
    EXPECT_TRUE(log_.contains(" [Settings] Could not load settings from file"));

    // The critical moment: the store holds empty or partly read data and now saves. Each damaged
    // original must have gone aside before its place is overwritten or its item removed. History
    // is not saved by quit(), so the next line brings it in.
    quit(*store);
    store->addToHistory(CallHistoryEntry{}, false);

    const auto accountsAside = filesUnder(secureFolder_, "accounts.enc.unreadable-");
    const auto historyAside = filesUnder(appFolder_, "history.json.unreadable-");
    const auto settingsAside = filesUnder(appFolder_, "settings.json.unreadable-");
    const auto amiAside = filesUnder(secureFolder_, "amiCredentials.enc.unreadable-");
    ASSERT_EQ(amiAside.size(), 1);  // the empty login's routine removal did not destroy it
    EXPECT_EQ(readAll(amiAside.first()), badAmi);
    ASSERT_EQ(accountsAside.size(), 1);
    ASSERT_EQ(historyAside.size(), 1);
    ASSERT_EQ(settingsAside.size(), 1);
    EXPECT_EQ(readAll(accountsAside.first()), badAccounts);
    EXPECT_EQ(readAll(historyAside.first()), badHistory);
    EXPECT_EQ(readAll(settingsAside.first()), badSettings);
    EXPECT_TRUE(log_.contains("[Decrypt] Kept the unreadable item accounts aside as " + accountsAside.first()));
    EXPECT_TRUE(log_.contains("[Settings] Kept the unreadable history.json aside as " + historyAside.first()));
    EXPECT_TRUE(log_.contains("[Settings] Kept the unreadable settings.json aside as " + settingsAside.first()));
    EXPECT_EQ(sorted(store->keptAsideFiles()), sorted(accountsAside + historyAside + settingsAside + amiAside));
    for (const auto& f : accountsAside + historyAside + settingsAside) EXPECT_EQ(modeOf(f), 0600u);
    // The store works on: the new files read back.
    auto next = relaunch();
    // One entry recovered from the damaged file, which was given an id, plus the one added after
    // quit().
    EXPECT_EQ(next->callHistory().size(), 2);
    EXPECT_TRUE(log_.contains("[Settings] Loaded settings from file"));
}

// A list file cut short (a crash or a full disk during a write elsewhere) keeps its whole
// entries: they are in use at once, the original is kept aside as it is read and named among
// the kept-aside files, and what was read is written in its place.
TEST_F(StoreTest, AHistoryCutShortKeepsItsWholeEntriesInUseAndTheOriginalAside) {
    // The timestamp is fixed so that the bytes of an entry do not depend on when the test runs.
    const auto entry = [](const char* number, const char* name) {
        CallHistoryEntry e;
        e.remoteAddress = QString::fromLatin1(number);
        e.displayName = QString::fromUtf8(name);
        e.timestamp = QDateTime::fromSecsSinceEpoch(1760000000);
        return e.toJson();
    };
    // Names that look like the list's own punctuation must not end an entry early.
    const QByteArray whole = QJsonDocument(QJsonArray{entry("201", "Ann, \"A]\" {x}"), entry("202", "Bob \\"),
                                                     entry("203", "Cara")})
                                 .toJson(QJsonDocument::Compact);
    // The search starts at "Bob", which is in the second entry, so it finds the border between
    // entries two and three. Adding 2 steps over the closing brace and the comma. A search without
    // a result gives -1 + 2 = 1, which the assertion below rejects.
    const qsizetype third = whole.indexOf("},{", whole.indexOf("Bob")) + 2;  // where the third entry begins
    ASSERT_GT(third, 2);
    // The cuts fall inside an entry, inside a string, right after a separator and just before the
    // closing bracket. Losing only that bracket costs no entry, so all three names are expected;
    // cutting at 30 bytes ends within the first entry, so none is.
    const struct {
        const char* what;
        QByteArray bytes;
        QStringList names;  // the entries read, in order
    } cases[] = {
        {"cut inside the last entry", whole.left(third + 20), {"Ann, \"A]\" {x}", "Bob \\"}},
        {"cut inside a name of the last entry", whole.left(whole.indexOf("Cara") + 2), {"Ann, \"A]\" {x}", "Bob \\"}},
        {"cut after the comma of an entry", whole.left(third), {"Ann, \"A]\" {x}", "Bob \\"}},
        {"cut after the last entry", whole.left(whole.size() - 1), {"Ann, \"A]\" {x}", "Bob \\", "Cara"}},
        {"cut inside the first entry", whole.left(30), {}},
        {"not a list", "{\"remoteAddress\":", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The prefix also matches the kept-aside copy of the previous case, and removing it is
        // what lets the check below expect exactly one.
        for (const QString& f : filesUnder(appFolder_, "history.json")) QFile::remove(f);
        writeAll(path("history.json"), c.bytes);
        auto store = relaunch();
        QStringList names;
        for (const CallHistoryEntry& e : store->callHistory()) names << e.displayName;
        EXPECT_EQ(names, c.names);
        const auto aside = filesUnder(appFolder_, "history.json.unreadable-");
        ASSERT_EQ(aside.size(), 1) << "not kept aside as it was read";
        EXPECT_EQ(readAll(aside.first()), c.bytes);
        EXPECT_TRUE(store->keptAsideFiles().contains(aside.first()));
        if (!c.names.isEmpty()) {
            EXPECT_EQ(readJson(path("history.json")).array().size(), c.names.size());
        }
        store->acknowledgeKeptAsideFiles();
    }
}

// With settings.json unreadable, the save on quit must not mistake a login it could not establish
// for one the user cleared, because saving an empty login removes the sealed item.
TEST_F(StoreTest, AnUnreadableSettingsFileDoesNotCostTheStoredAmiLogin) {
    {
        auto store = newStore();
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromUtf8("kept");
        store->setAmiSettings(ami);
        store->saveSettings();
    }
    writeAll(path("settings.json"), "not json");
    auto store = relaunch();
    quit(*store);
    EXPECT_EQ(relaunch()->amiSettings().password.utf8(), "kept");
}

// The entry has no displayName, and that is enough for the whole list to be refused. A missing
// accountId, by contrast, is allowed. The store then holds an empty list, and saving it would wipe
// the user's keys if the file had not gone aside first.
TEST_F(StoreTest, DamagedBlfFileIsKeptAsideBeforeTheNextSave) {
    const QByteArray bad = R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","extension_":"201"}])";
    writeAll(path("blf.json"), bad);
    auto store = newStore();
    EXPECT_TRUE(store->blfEntries().isEmpty());
    EXPECT_TRUE(log_.anyStartsWith("[Settings] Failed to decode BLF entries: "));
    store->saveBLFEntries();
    const auto aside = filesUnder(appFolder_, "blf.json.unreadable-");
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(aside.first()), bad);
}

// Puts a distinct secret into each kind of record that holds one, saves everything, then searches
// each file under the application folder. Distinct values let a failure message tell which record
// leaked.
TEST_F(StoreTest, NoPasswordIsStoredInTheClearAnywhereInTheApplicationFolder) {
    const QStringList secrets{"sip-secret-Alpha9", "ami-secret-Bravo8", "crm-secret-Charlie7", "sms-secret-Delta6"};
    {
        auto store = newStore();
        SIPAccount a;
        a.password = SecretText::fromString(secrets[0]);
        store->addAccount(a);
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = SecretText::fromString(secrets[1]);
        store->setAmiSettings(ami);
        store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::odoo, "", true,
                                                {{"password", SecretText::fromString(secrets[2])}}, false, false));
        MesvaniSettings m;
        m.apiSecret = SecretText::fromString(secrets[3]);
        store->setMesvaniSettings(m);
        BLFEntry key;
        key.extension_ = "201";
        store->addBLFEntry(key);
        store->addToHistory(CallHistoryEntry{}, false);
        quit(*store);
    }
    int files = 0;
    // Hidden files are included so that a leftover temporary file with a leading dot is searched
    // too, and subfolders so that the sealed items are.
    for (QDirIterator it(appFolder_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString file = it.next();
        ++files;
        const QByteArray bytes = readAll(file);
        for (const auto& s : secrets) {
            EXPECT_FALSE(bytes.contains(s.toUtf8())) << s.toStdString() << " in " << file.toStdString();
            // Catches a secret that was merely base64-encoded by itself instead of being
            // encrypted.
            EXPECT_FALSE(bytes.contains(s.toUtf8().toBase64())) << s.toStdString() << " in " << file.toStdString();
        }
        EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();
        // The encryption key must not lie in the same folder as the items it opens.
        EXPECT_FALSE(file.endsWith(".enckey"));
    }
    // Three plain files plus the sealed accounts, AMI login, integrations and gateway settings
    // make seven. Without this lower bound the loop would also pass on an empty folder.
    EXPECT_GE(files, 7);  // settings, blf, history and four sealed items
    EXPECT_EQ(modeOf(secureFolder_), 0700u);
    // And everything comes back in the next launch.
    auto again = relaunch();
    EXPECT_EQ(again->accounts()[0].password.toString(), secrets[0]);
    EXPECT_EQ(again->amiSettings().password.toString(), secrets[1]);
    EXPECT_EQ(again->integrations()[0].settings["password"].toString(), secrets[2]);
    EXPECT_EQ(again->mesvaniSettings().apiSecret.toString(), secrets[3]);
}

// A store made without a secure store of its own takes the launch's, which goes with it: once
// the store is gone, so is the key (wiped, not merely freed).
TEST_F(StoreTest, TheLaunchsKeyIsGoneFromMemoryOnceTheStoreIsGone) {
    // The test needs its own copy of the key to search for, and that copy must not be what the
    // scan finds. It is held XORed with this byte, and the scan is told the mask.
    constexpr char kMask = 0x5a;
    // No session bus: the launch's keychain is the file store in this test's home.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS"), runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    // Made before the store goes: made after, it could take the freed block of the key.
    QByteArray key(32, '\0');
    {
        SettingsManager store;
        SIPAccount a;
        a.password = SecretText::fromUtf8("pw");
        // Storing an account needs a sealed item, and so a key, which puts the key into the file
        // keychain where it can be read below.
        store.addAccount(a);
        ASSERT_TRUE(QFile::exists(path("secure/accounts.enc")));
        const auto file = fileKeychain_->itemPath("TalvanePhone", "encryptionKey");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Plain open and read into a stack array that can be wiped; a buffering file class could
        // leave another copy of the key behind. The array is larger than the key so that a file
        // longer than 32 bytes fails the length check instead of being cut unnoticed.
        std::array<char, 64> raw{};
        const ssize_t n = ::read(fd, raw.data(), raw.size());
        ::close(fd);
        ASSERT_EQ(n, 32);
        for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(raw[static_cast<size_t>(i)] ^ kMask);
        kelvor::crypto::secure_wipe(raw.data(), raw.size());
        // The scan sees the key while the store holds it.
        EXPECT_TRUE(testsupport::inProcessMemory(key, kMask));
    }
    EXPECT_FALSE(testsupport::inProcessMemory(key, kMask)) << "the key outlived the store";
    // Put back for the tests that follow. A variable that was unset or empty stays unset.
    if (!bus.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!runtime.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtime);
}

// The passwords, CRM credentials and session tokens pass from the records to the sealed items
// and back in wiping storage only:
// once the stores are gone, none is left in the process's memory as UTF-8 or as UTF-16.
TEST_F(StoreTest, NoPasswordStaysInMemoryOnceTheStoresAreGone) {
    // Same masking as in the previous test: the patterns stay XORed, so the test's own copies are
    // not taken for leaks.
    constexpr char kMask = 0x5a;
    // Distinctive enough that nothing else in the process holds them; kept masked here.
    std::vector<QByteArray> masked;
    for (const char* text : {"Zq8-tvp-scan-sip-pass-4Rw1", "Zq8-tvp-scan-ami-pass-9Lx3", "Zq8-tvp-scan-sms-pass-2Mv6",
                             "Zq8-tvp-scan-crm-key-7Tq5", "Zq8-tvp-scan-session-8Pz0"}) {
        QByteArray m(text);
        for (auto& c : m) c = static_cast<char>(c ^ kMask);
        masked.push_back(m);
    }
    // Rebuilds a secret for a moment on the stack and wipes that buffer before returning. From
    // then on the only plain copy made here is the one in SecretText.
    const auto secret = [&](std::size_t i) {
        std::array<char, 64> plain{};
        for (qsizetype k = 0; k < masked[i].size(); ++k) plain[static_cast<std::size_t>(k)] = static_cast<char>(masked[i][k] ^ kMask);
        SecretText s = SecretText::fromUtf8({plain.data(), static_cast<std::size_t>(masked[i].size())});
        kelvor::crypto::secure_wipe(plain.data(), plain.size());
        return s;
    };
    // Builds the masked pattern for text held as UTF-16 with the low byte first. For 'q', 0x71,
    // the masked input byte is 0x2b; the output is 0x2b 0x5a, which unmasks to 0x71 0x00.
    const auto utf16 = [&](const QByteArray& m) {
        QByteArray wide;
        for (const char c : m) {
            wide.append(c);
            wide.append(kMask);  // the zero high byte of an ASCII character, masked
        }
        return wide;
    };
    {
        auto store = newStore();
        SIPAccount a;
        a.password = secret(0);
        store->addAccount(a);
        AMISettings ami = store->amiSettings();
        ami.username = "manager";
        ami.password = secret(1);
        store->setAmiSettings(ami);
        MesvaniSettings m;
        m.apiSecret = secret(2);
        store->setMesvaniSettings(m);
        store->addIntegration(IntegrationConfig(QUuid::createUuid(), IntegrationType::custom, "", true,
                                                {{"url", SecretText::fromUtf8("https://crm.example.test")}, {"api_key", secret(3)}},
                                                false, false));
        ProvisioningConfig provisioning;
        ProvisionedSession session;
        session.sessionToken = secret(4);
        session.sipExtension = "101";
        provisioning.sessions = {session};
        // Saved straight through the secure store, since the provisioning session is not one of
        // the records the settings manager is given here.
        ASSERT_TRUE(secure_->saveSecureCodable(provisioning, "tvp_provisioning_session"));
        quit(*store);
    }
    {
        auto again = relaunch();
        ASSERT_EQ(again->accounts().size(), 1);
        // Compared inside EXPECT_TRUE so that a failure prints the expression and not the secret,
        // which would also put more copies of it into memory.
        EXPECT_TRUE(again->accounts()[0].password == secret(0));
        EXPECT_TRUE(again->amiSettings().password == secret(1));
        EXPECT_TRUE(again->mesvaniSettings().apiSecret == secret(2));
        ASSERT_EQ(again->integrations().size(), 1);
        EXPECT_TRUE(again->integrations()[0].settings["api_key"] == secret(3));
        EXPECT_EQ(again->integrations()[0].settings["url"].utf8(), "https://crm.example.test");
        const auto provisioning = secure_->loadSecureCodable<ProvisioningConfig>("tvp_provisioning_session");
        ASSERT_TRUE(provisioning && provisioning->sessions.size() == 1);
        EXPECT_TRUE(provisioning->sessions[0].sessionToken == secret(4));
        // An edit and a save of what was read, as the settings window does.
        SIPAccount edited = again->accounts()[0].sanitized();
        edited.name = "Office";
        again->updateAccount(edited);
        quit(*again);
    }
    // The secure store of the first launch has been parked here since relaunch(). It goes before
    // the scans, leaving only the newest one for the single reads below.
    retired_.clear();
    // Each item read alone and let go, then looked for at once, before later work takes back
    // (and overwrites) what the reading freed.
    const auto readAlone = [&](std::size_t i, const std::function<bool()>& read) {
        ASSERT_TRUE(read()) << "secret " << i << " was not read";
        EXPECT_FALSE(testsupport::inProcessMemory(masked[i], kMask)) << "secret " << i << " left as UTF-8 by its reading";
        EXPECT_FALSE(testsupport::inProcessMemory(utf16(masked[i]), kMask)) << "secret " << i << " left as UTF-16 by its reading";
    };
    readAlone(0, [&] { return secure_->loadSecureCodable<QList<SIPAccount>>("accounts").has_value(); });
    readAlone(1, [&] { return secure_->loadSecureCodable<AMICredentials>("amiCredentials").has_value(); });
    readAlone(2, [&] { return secure_->loadSecureCodable<MesvaniSettings>("mesvaniSettings").has_value(); });
    readAlone(3, [&] { return secure_->loadSecureCodable<QList<IntegrationConfig>>("integrations").has_value(); });
    readAlone(4, [&] { return secure_->loadSecureCodable<ProvisioningConfig>("tvp_provisioning_session").has_value(); });
    // With the last secure store gone, no object of this test should hold a secret any more, so
    // the final pass looks for each of them once more in both encodings.
    secure_.reset();
    for (std::size_t i = 0; i < masked.size(); ++i) {
        EXPECT_FALSE(testsupport::inProcessMemory(masked[i], kMask)) << "secret " << i << " stayed as UTF-8";
        EXPECT_FALSE(testsupport::inProcessMemory(utf16(masked[i]), kMask)) << "secret " << i << " stayed as UTF-16";
    }
    // The scan finds text Qt holds as UTF-16.
    QByteArray control("Zq8-tvp-scan-wide-control");
    for (auto& c : control) c = static_cast<char>(c ^ kMask);
    QString live;
    for (const char c : control) live.append(QChar(static_cast<char>(c ^ kMask)));
    // Proves that the UTF-16 pattern has the right shape; with a wrong byte order the checks above
    // would pass for the wrong reason. live must still be in scope here, as it is the copy to be
    // found.
    EXPECT_TRUE(testsupport::inProcessMemory(utf16(control), kMask));
}

// ---------------------------------------------------------------- gateway settings, port knock

TEST_F(StoreTest, GatewaySettingsDefaultAndRoundTrip) {
    auto store = newStore();
    EXPECT_TRUE(log_.contains(QString::fromUtf8("\u2139 [Mesvani] No saved SMS settings found \u2014 using defaults")));
    EXPECT_EQ(store->mesvaniSettings().pollingIntervalSeconds, 30);
    EXPECT_EQ(store->mesvaniSettings().defaultSim, 1);
    EXPECT_EQ(store->mesvaniSettings().lastUsedChannelRawValue, "SMS");
    MesvaniSettings m = store->mesvaniSettings();
    m.enabled = true;
    m.defaultSim = 2;
    store->setMesvaniSettings(m);
    // The setter is followed by an explicit save, and the second launch then reports enabled=true
    // from the sealed item. The first launch, with no item, had to report defaults instead of an
    // error.
    store->saveMesvaniSettings();
    EXPECT_TRUE(log_.contains("[Mesvani] SMS settings saved securely"));
    auto again = relaunch();
    EXPECT_TRUE(log_.contains("[Mesvani] Loaded SMS settings from secure storage (enabled=true)"));
    EXPECT_EQ(again->mesvaniSettings().defaultSim, 2);
}

// Sends to a real socket on the loopback interface. Sending does not finish within the call, so
// both the datagram and the log line are waited for.
TEST_F(StoreTest, PortKnockSendsOneDatagramToLoopback) {
    QUdpSocket receiver;
    // Port 0 lets the system choose a free port, which is then copied into the settings, so the
    // test cannot collide with another program.
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    auto store = newStore();
    PortKnockingSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = receiver.localPort();
    // The accented letter takes two bytes in UTF-8, so this tests that the payload is sent as
    // UTF-8: seven characters, eight bytes.
    s.payload = QString::fromUtf8("knock-\u00e9");
    store->setPortKnockingSettings(s);
    store->performPortKnock();
    ASSERT_TRUE(waitFor([&] { return receiver.hasPendingDatagrams(); }));
    const auto datagram = receiver.receiveDatagram();
    EXPECT_EQ(datagram.data(), s.payload.toUtf8());
    ASSERT_TRUE(waitFor([&] { return log_.contains(QStringLiteral("[PortKnock] Sent UDP packet to 127.0.0.1:%1").arg(s.port)); }));

    // Disabled, out of range, or not an IPv4 address: nothing is sent.
    for (auto [enabled, host, port] : {std::tuple{false, QString("127.0.0.1"), int(s.port)},
                                       std::tuple{true, QString("127.0.0.1"), 0},
                                       std::tuple{true, QString("127.0.0.1"), 70000}}) {
        PortKnockingSettings off = s;
        off.enabled = enabled;
        off.host = host;
        off.port = port;
        store->setPortKnockingSettings(off);
        store->performPortKnock();
    }
    PortKnockingSettings name = s;
    // Host names are not resolved: only a dotted IPv4 address is accepted, even though this name
    // would normally lead to the same machine and the datagram would arrive.
    name.host = "localhost";
    store->setPortKnockingSettings(name);
    store->performPortKnock();
    ASSERT_TRUE(waitFor([&] { return log_.anyStartsWith("[PortKnock] Not a dotted IPv4 address: localhost"); }));
    // Waits for work still in the global pool before looking at the socket. Without it, a knock
    // sent late by mistake could arrive after the check and go unnoticed.
    QThreadPool::globalInstance()->waitForDone(5000);
    EXPECT_FALSE(receiver.hasPendingDatagrams());
}

// ---------------------------------------------------------------- login item, default call app

TEST_F(StoreTest, LoginItemWritesAndRemovesTheAutostartEntry) {
    const QString entry = home_.path() + "/config/autostart/talvane-phone.desktop";
    // An entry an earlier version wrote under the bundle identifier: one entry starts the phone.
    const QString earlier = home_.path() + "/config/autostart/com.talvane.phone.desktop";
    // Created by hand because the older entry has to be in place before the login item is set.
    QDir().mkpath(home_.path() + "/config/autostart");
    writeAll(earlier, "[Desktop Entry]\nType=Application\nExec=/old/talvane-phone\n");
    SettingsManager::setLoginItem(true);
    EXPECT_TRUE(log_.contains("[Settings] Registered as Login Item"));
    EXPECT_TRUE(readAll(entry).contains("Exec=" + QCoreApplication::applicationFilePath().toUtf8()));
    // If the older entry stayed next to the new one, the session would start the phone twice at
    // login.
    EXPECT_FALSE(QFile::exists(earlier));
    SettingsManager::setLoginItem(false);
    EXPECT_TRUE(log_.contains("[Settings] Unregistered from Login Items"));
    EXPECT_FALSE(QFile::exists(entry));
}

// Expected calls by level: trace starts the capture and turns the SIP trace on, detailed starts
// the capture and turns the trace off, minimal stops the capture and turns the trace off. The
// start hook is called again even though the capture was started before.
TEST_F(StoreTest, ApplyLogLevelDrivesCaptureAndTrace) {
    QStringList calls;
    auto& n = SettingsManager::neighbours();
    n.startLogCapture = [&] { calls << "start"; };
    n.stopLogCapture = [&] { calls << "stop"; };
    n.setSipTrace = [&](bool on) { calls << (on ? "trace on" : "trace off"); };
    SettingsManager::applyLogLevel(LogLevel::trace);
    SettingsManager::applyLogLevel(LogLevel::detailed);
    SettingsManager::applyLogLevel(LogLevel::minimal);
    // The hooks hold a reference to the local list, so they must be dropped before it goes out of
    // scope; a later call would otherwise write to a dead object.
    n = {};
    EXPECT_EQ(calls, (QStringList{"start", "trace on", "start", "trace off", "stop", "trace off"}));
}

// Stands in for xdg-mime, with one file per scheme as its database. "query default
// x-scheme-handler/tel" prints the file "tel", or nothing with exit code 0 if there is none.
// "default X x-scheme-handler/tel" writes X into it. The prefix is cut from the third argument to
// get the file name.
constexpr const char* kFakeXdgMime = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_XDG_STATE/calls"; done
case "$1" in
  query) f="$FAKE_XDG_STATE/${3#x-scheme-handler/}"; [ -f "$f" ] && cat "$f"; exit 0 ;;
  default) printf '%s\n' "$2" > "$FAKE_XDG_STATE/${3#x-scheme-handler/}"; exit 0 ;;
esac
exit 2
)";

// A scheme is claimed only if another handler holds it. The test covers one foreign holder, then
// all schemes held, then the setting turned off.
TEST_F(StoreTest, DefaultCallAppClaimsOnlySchemesOthersHold) {
    const QString state = home_.path() + "/xdg-state";
    QDir().mkpath(state);
    writeAll(home_.path() + "/xdg-mime", kFakeXdgMime);
    QFile::setPermissions(home_.path() + "/xdg-mime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The scripts find their state folder through the environment, which the child process
    // inherits from the test.
    qputenv("FAKE_XDG_STATE", state.toUtf8());
    auto& handlers = DefaultCallAppManager::handlers();
    handlers.setXdgMimeProgram(home_.path() + "/xdg-mime");
    handlers.setApplicationsFolder(home_.path() + "/data/applications");

    // Spelled in capitals to show that the handler name is compared without regard to case; no log
    // line and no claim may follow for tel.
    writeAll(state + "/tel", "COM.Talvane.Phone.desktop\n");
    writeAll(state + "/callto", "com.talvane.phone.desktop\n");
    writeAll(state + "/sip", "org.example.Softphone.desktop\n");
    bool done = false;
    DefaultCallAppManager::reclaimNow([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(log_.contains(QString::fromUtf8("[DefaultCallApp] sip: currently 'org.example.Softphone' \u2014 reclaiming")));
    EXPECT_TRUE(log_.contains("[DefaultCallApp] Now the default for sip:"));
    EXPECT_FALSE(log_.anyStartsWith("[DefaultCallApp] tel"));
    EXPECT_FALSE(log_.anyStartsWith("[DefaultCallApp] callto"));
    EXPECT_EQ(readAll(state + "/sip"), "com.talvane.phone.desktop\n");
    // The desktop entry lists five schemes, two more than the three that are claimed, so links
    // with the phone's own schemes can be opened too.
    EXPECT_TRUE(readAll(home_.path() + "/data/applications/com.talvane.phone.desktop")
                    .contains("MimeType=x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;"
                              "x-scheme-handler/talvane;x-scheme-handler/talvane-phone;"));

    // Everything held: nothing logged, nothing changed.
    log_.clear();
    done = false;
    DefaultCallAppManager::reclaimNow([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(log_.anyStartsWith("[DefaultCallApp]"));

    // Setting off: only the Toggle OFF line, even with another handler in place.
    writeAll(state + "/tel", "org.example.Other.desktop\n");
    // Made before the log is emptied, because loading writes its own lines and the check below
    // expects exactly one line in total.
    auto store = newStore();
    auto ui = store->uiSettings();
    ui.setAsDefaultCallApp = false;
    store->setUiSettings(ui);
    log_.clear();
    done = false;
    // The callback has to run even when nothing is claimed, or a caller waiting for the end would
    // wait forever. The tel file is checked as well, to show that another program's claim is left
    // as it was.
    DefaultCallAppManager::reclaimIfEnabled(*store, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(log_.lines(), QStringList{QString::fromUtf8("[DefaultCallApp] Toggle OFF \u2014 not claiming tel/callto/sip")});
    EXPECT_EQ(readAll(state + "/tel"), "org.example.Other.desktop\n");
}

// xdg-mime that takes a while to answer, as the desktop's does, and notes when it was run
// while another copy of it still ran.
constexpr const char* kSlowXdgMime = R"(#!/bin/sh
s="$FAKE_XDG_STATE"
if mkdir "$s/busy" 2>/dev/null; then mine=1; else echo overlap >> "$s/calls"; mine=; fi
sleep 0.2
f="$s/${3#x-scheme-handler/}"
case "$1" in
  query) [ -f "$f" ] && cat "$f" ;;
  default) printf '%s\n' "$2" > "$f" ;;
esac
echo "$1 ${3#x-scheme-handler/}" >> "$s/calls"
[ -n "$mine" ] && rmdir "$s/busy"
exit 0
)";

// The script marks itself as running by making a folder, which works for one process at a time; a
// second copy that starts meanwhile notes "overlap". Each run takes at least 0.2 seconds, so
// parallel runs would be likely to meet.
TEST_F(StoreTest, DefaultCallAppAsksOneSchemeAtATimeAndAClaimAskedMeanwhileJoinsTheRunningOne) {
    const QString state = home_.path() + "/xdg-state";
    QDir().mkpath(state);
    writeAll(home_.path() + "/xdg-mime", kSlowXdgMime);
    QFile::setPermissions(home_.path() + "/xdg-mime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("FAKE_XDG_STATE", state.toUtf8());
    auto& handlers = DefaultCallAppManager::handlers();
    handlers.setXdgMimeProgram(home_.path() + "/xdg-mime");
    handlers.setApplicationsFolder(home_.path() + "/data/applications");
    // All three schemes belong to another program, so each one needs a query and then a claim,
    // which gives the longest sequence.
    for (const char* scheme : {"tel", "callto", "sip"}) writeAll(state + '/' + scheme, "org.example.Other.desktop\n");

    int first = 0, second = 0;
    DefaultCallAppManager::reclaimNow([&] { ++first; });
    // Asked while the first claim is still under way. It must not start a second round, but its
    // callback still has to be called when the running one ends.
    DefaultCallAppManager::reclaimNow([&] { ++second; });
    ASSERT_TRUE(waitFor([&] { return first && second; }));
    // Six lines in strict order: query and claim for one scheme before the next is asked. A second
    // round would add lines, and two processes at once would add "overlap".
    EXPECT_EQ(readAll(state + "/calls"),
              "query tel\ndefault tel\nquery callto\ndefault callto\nquery sip\ndefault sip\n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    for (const char* scheme : {"tel", "callto", "sip"}) EXPECT_EQ(readAll(state + '/' + scheme), "com.talvane.phone.desktop\n");

    // Once it has ended, the next claim asks again.
    QFile::remove(state + "/calls");
    DefaultCallAppManager::reclaimNow([&] { ++first; });
    ASSERT_TRUE(waitFor([&] { return first == 2; }));
    EXPECT_EQ(readAll(state + "/calls"), "query tel\nquery callto\nquery sip\n");
}

}  // namespace
