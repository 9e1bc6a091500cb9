// The settings window rendered offscreen as a user sees it, one picture per page and state,
// written to build/screenshots/settings-window/. The checks read the object tree.
#include "support.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountspagemodel.hpp"
#include "settings-window/addaccountmodel.hpp"
#include "settings-window/audiopagemodel.hpp"
#include "settings-window/networkpagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "calls/ringtones.hpp"

#include <QLocale>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// Looks through QObject children and visual children both: delegates of repeaters and
// lists hang off the item tree only.
QObject* findIn(QObject* o, const QString& name, int depth = 0) {
    if (!o || depth > 64) return nullptr;
    if (o->objectName() == name) return o;
    for (QObject* c : o->children())
        if (QObject* f = findIn(c, name, depth + 1)) return f;
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* c : item->childItems())
            if (QObject* f = findIn(c, name, depth + 1)) return f;
    return nullptr;
}

constexpr int kPasswordEcho = 2;  // QML's TextInput.Password

class ViewTest : public swtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        sip_.setIsInitialized(true);
        sip_.codecs = {"opus/48000", "G722/16000", "PCMA/8000", "PCMU/8000", "GSM/8000"};
        sip_.setAudioDeviceList(QList<AudioDevice>{{1, "Built-in Microphone", 2, 0}, {2, "Jabra Evolve2 65 USB Headset", 1, 2}, {3, "Built-in Speakers", 0, 2}});
    }

    SIPAccount add(const char* name, const char* username, const char* domain, TransportType transport = TransportType::udp) {
        SIPAccount a;
        a.name = name;
        a.username = username;
        a.domain = domain;
        a.transport = transport;
        a.password = SecretText::fromUtf8("pw");
        store_->addAccount(a);
        return storedAccount(username);
    }

    void open(OffscreenView& view) {
        ASSERT_TRUE(view.load("import Talvane.SettingsWindow\nSettingsView {}",
                              {{"settingsManager", QVariant::fromValue<QObject*>(store_.get())},
                               {"sipManager", QVariant::fromValue<QObject*>(&sip_)}}))
            << view.errors().toStdString();
        settle(100);
    }
    QObject* windowModel(OffscreenView& view) { return view.root()->property("windowModel").value<QObject*>(); }
    template <class T>
    T* model(OffscreenView& view) {
        return view.root()->findChild<T*>();
    }
    QObject* object(OffscreenView& view, const char* name) {
        QObject* o = findIn(view.root(), QString::fromLatin1(name));
        if (!o) o = findIn(view.window().contentItem(), QString::fromLatin1(name));
        EXPECT_NE(o, nullptr) << "no object " << name;
        return o;
    }
    QQuickItem* item(OffscreenView& view, const char* name) { return qobject_cast<QQuickItem*>(object(view, name)); }
    bool visible(OffscreenView& view, const char* name) {
        auto* i = item(view, name);
        return i && i->isVisible();
    }
    bool enabled(OffscreenView& view, const char* name) {
        auto* i = item(view, name);
        return i && i->isEnabled();
    }
    QString text(OffscreenView& view, const char* name) {
        QObject* o = object(view, name);
        return o ? o->property("text").toString() : QString();
    }
};

TEST_F(ViewTest, AccountsPageShowsLampsBadgeAndTheFailedAccountsStatusHeader) {
    const SIPAccount alice = add("Alice (front desk)", "alice", "127.0.0.1");
    const SIPAccount bob = add("Bob — a rather long account name that must not push the badge away", "bob",
                               "pbx.example.com");
    add("", "carol", "sip.example.net");
    sip_.setAccountStatus(alice.id, AccountStatus{alice.id, RegistrationState::ok, {}, {}});
    sip_.setAccountStatus(bob.id, AccountStatus{bob.id, RegistrationState::failed, QString("403 Forbidden"), {}});

    OffscreenView view({900, 620});
    open(view);
    EXPECT_TRUE(visible(view, "selectPlaceholder")) << "no account is selected when the page opens";
    EXPECT_FALSE(enabled(view, "removeAccountButton"));
    // Entries of pages not built yet are there but cannot be chosen.
    EXPECT_FALSE(enabled(view, "sidebar-Phonebook"));
    EXPECT_TRUE(enabled(view, "sidebar-Network"));
    EXPECT_FALSE(visible(view, "lockBanner"));
    view.save("settings-window", "accounts-none-selected");

    auto* page = model<AccountsPageModel>(view);
    ASSERT_NE(page, nullptr);
    page->setSelectedAccountId(bob.id.toString(QUuid::WithoutBraces));
    settle(100);
    ASSERT_TRUE(visible(view, "accountEditor"));
    EXPECT_EQ(object(view, "statusLamp")->property("lampName").toString(), "red");
    EXPECT_EQ(text(view, "statusTitle"), "Registration failed");
    EXPECT_EQ(text(view, "statusDetail"), "403 Forbidden");
    EXPECT_TRUE(enabled(view, "removeAccountButton"));
    EXPECT_TRUE(enabled(view, "setDefaultButton"));
    // The stored password is never put back into the field, which masks what is typed.
    EXPECT_EQ(text(view, "field-Password"), "");
    EXPECT_EQ(object(view, "field-Password")->property("echoMode").toInt(), kPasswordEcho);
    view.save("settings-window", "accounts-failed-account");

    // A port that cannot be saved: the reason beside it, Save and Apply held.
    auto* editor = view.root()->findChild<AccountEditorModel*>();
    ASSERT_NE(editor, nullptr);
    editor->setPort("70000");
    settle(100);
    EXPECT_TRUE(visible(view, "error-Port"));
    EXPECT_EQ(text(view, "error-Port"), "Enter a port from 1 to 65535.");
    EXPECT_FALSE(enabled(view, "saveButton"));
    EXPECT_FALSE(enabled(view, "applyButton"));
    windowModel(view)->setProperty("lockedNames", QStringList{"network.stun_server"});
    settle(50);
    EXPECT_TRUE(visible(view, "lockBanner"));
    view.save("settings-window", "accounts-port-refused-and-lock-banner");
}

TEST_F(ViewTest, TheAddAccountSheetFilledIn) {
    add("Alice", "alice", "127.0.0.1");
    OffscreenView view({900, 620});
    open(view);
    QObject* sheet = object(view, "addSheet");
    ASSERT_NE(sheet, nullptr);
    QMetaObject::invokeMethod(sheet, "open");
    settle(150);
    auto* vm = view.root()->findChild<AddAccountModel*>();
    ASSERT_NE(vm, nullptr);
    EXPECT_FALSE(enabled(view, "addButton"));
    vm->setName("Bob at the office");
    vm->setUsername("bob");
    vm->setDomain("pbx.example.com");
    object(view, "field-Password")->setProperty("text", "bob-password");
    vm->setPassword("bob-password");
    vm->setShowAdvanced(true);
    vm->setAuthUsername("bob-auth");
    settle(100);
    EXPECT_TRUE(enabled(view, "addButton"));
    EXPECT_EQ(object(view, "field-Password")->property("echoMode").toInt(), kPasswordEcho);
    view.save("settings-window", "add-account-filled");

    QMetaObject::invokeMethod(object(view, "addButton"), "clicked");
    settle(150);
    EXPECT_EQ(sip_.calls, QStringList{"registerAccount bob"});
    EXPECT_EQ(store_->accounts().size(), 2);
    EXPECT_FALSE(sheet->property("visible").toBool());
}

TEST_F(ViewTest, NetworkPage) {
    // A locale that groups thousands ("10,000"), as a user's may.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Restore {
        QLocale locale;
        ~Restore() { QLocale::setDefault(locale); }
    } restore{before};
    add("Alice", "alice", "pbx.example.com", TransportType::tls);
    OffscreenView view({900, 700});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Network");
    settle(100);
    auto* page = model<NetworkPageModel>(view);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->loaded());
    EXPECT_TRUE(visible(view, "tlsAlwaysVerified")) << "the Kelvor engine always checks";
    // Ports read as the numbers they are, never grouped.
    page->setProperty("rtpPortMin", 10000);
    page->setProperty("rtpPortMax", 20000);
    settle(50);
    EXPECT_EQ(object(view, "rtpPortMin")->property("displayText").toString(), "10000");
    EXPECT_EQ(object(view, "rtpPortMax")->property("displayText").toString(), "20000");
    view.save("settings-window", "network");

    page->setEngine(SIPEngine::pjsip);
    page->requestTlsVerify(false);
    settle(150);
    EXPECT_TRUE(object(view, "confirmTlsOff")->property("visible").toBool());
    view.save("settings-window", "network-confirm-tls-off");
    page->cancelTlsOff();

    // Trust added instead: the summary names it; a refused pin says why beside the fields.
    EXPECT_EQ(text(view, "trustSummary"), "None: only the system's certificate authorities are trusted");
    EXPECT_FALSE(visible(view, "removeTrust"));
    ASSERT_TRUE(page->addTrustedAuthority(QStringLiteral(TEST_DATA_DIR "/data/trust-ca.pem")));
    EXPECT_FALSE(page->pinCertificate("AB:CD"));
    settle(100);
    EXPECT_EQ(text(view, "trustSummary"), "CA certificate: Talvane Test PBX CA");
    EXPECT_TRUE(visible(view, "trustError"));
    EXPECT_TRUE(visible(view, "removeTrust"));
    // Tall enough that the trust rows are in the picture.
    view.resize({900, 1250});
    settle(150);
    view.save("settings-window", "network-trust-added");
}

TEST_F(ViewTest, AudioPageWithTheCodecOrder) {
    OffscreenView view({900, 900});
    open(view);
    windowModel(view)->setProperty("selectedTab", "Audio");
    settle(250);
    auto* page = model<AudioPageModel>(view);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->codecRows().size(), 5);
    EXPECT_NE(findIn(view.root(), "codec-G722/16000"), nullptr);
    EXPECT_FALSE(visible(view, "codecsHint"));
    EXPECT_EQ(object(view, "ringtone")->property("count").toInt(), 7);
    EXPECT_EQ(object(view, "ringtone")->property("currentText").toString(), "System Default");
    EXPECT_TRUE(enabled(view, "previewRingtone"));
    view.save("settings-window", "audio");

    // With "None" chosen there is nothing to preview.
    RingtoneManager silent;
    silent.findSound = [](const QString&) { return std::nullopt; };
    silent.beep = [] {};
    page->setRingtones(&silent);
    page->setRingtoneIndex(6);
    settle(100);
    EXPECT_EQ(object(view, "ringtone")->property("currentText").toString(), "None");
    EXPECT_FALSE(enabled(view, "previewRingtone"));
    page->setRingtoneIndex(0);  // user defaults outlive the test in this process
    page->setRingtones(nullptr);
}

}  // namespace
