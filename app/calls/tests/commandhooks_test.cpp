// Command hooks: how a template is filled and encoded, which filled addresses are handed to
// the opener (and that nothing else is), and how the stored settings are read back.
#include "calls/commandhooks.hpp"

#include "calls/kelvormanager.hpp"
#include "calls/tests/handclock.hpp"

#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

#include <QSettings>

namespace commandhooks_test {

class CommandHooksTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        hooks = std::make_unique<CommandHookManager>();
        hooks->setOpener([this](const QUrl& url) { opened << url; });
        hooks->setClock([] { return QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC); });
    }

    static ActiveCall call() {
        ActiveCall c;
        c.id = QStringLiteral("A1B2-C3");
        c.remoteAddress = QStringLiteral("+49 30 1234");
        c.displayName = QStringLiteral("José Ärger");
        c.direction = CallDirection::incoming;
        return c;
    }

    void enable(CallHookEvent event, const QString& url) {
        CommandHookSettings s;
        s.enabled = true;
        s.hooks.insert(rawValue(event), url);
        hooks->setSettings(s);
    }

    std::unique_ptr<CommandHookManager> hooks;
    QList<QUrl> opened;
};

TEST_F(CommandHooksTest, PlaceholdersAreFilledAndValuesPercentEncoded) {
    struct Row {
        const char* name;
        QString text;
        std::function<void(ActiveCall&)> change;
        int duration;
        QString filled;
    };
    const Row rows[] = {
        {"number with plus and blanks", "n=%NUMBER%", {}, 0, "n=%2B49%2030%201234"},
        {"caller with accents as UTF-8 bytes", "c=%CALLER%", {}, 0, "c=Jos%C3%A9%20%C3%84rger"},
        {"lower-case placeholder is left alone", "n=%number%", {}, 0, "n=%number%"},
        {"sip URI from the number without PAI", "u=%SIPURI%", {}, 0, "u=sip%3A%2B49%2030%201234"},
        {"sip URI and PAI from the asserted identity", "u=%SIPURI%&p=%PAI%",
         [](ActiveCall& c) { c.paiUri = QStringLiteral("sip:100@pbx;user=phone"); }, 0,
         "u=sip%3A100%40pbx%3Buser%3Dphone&p=sip%3A100%40pbx%3Buser%3Dphone"},
        {"absent PAI and diversion are empty", "p=%PAI%&d=%DIVERSION%", {}, 0, "p=&d="},
        {"diversion", "d=%DIVERSION%", [](ActiveCall& c) { c.diversionUri = QStringLiteral("sip:7@x"); }, 0,
         "d=sip%3A7%40x"},
        {"incoming is in", "%DIRECTION%", {}, 0, "in"},
        {"internal is out", "%DIRECTION%", [](ActiveCall& c) { c.direction = CallDirection::internal; }, 0, "out"},
        {"outgoing is out", "%DIRECTION%", [](ActiveCall& c) { c.direction = CallDirection::outgoing; }, 0, "out"},
        {"duration and time", "%DURATION%/%TIMESTAMP%", {}, 42, "42/1700000000"},
        {"call id", "%CALLID%", {}, 0, "A1B2-C3"},
        {"no account gives empty", "a=%ACCOUNT%", {}, 0, "a="},
        {"every occurrence", "%DIRECTION%-%DIRECTION%", {}, 0, "in-in"},
        // A value that spells a later placeholder cannot be filled a second time.
        {"value spelling a placeholder", "%NUMBER%", [](ActiveCall& c) { c.remoteAddress = QStringLiteral("%CALLER%"); },
         0, "%25CALLER%25"},
        {"unreserved characters kept", "%NUMBER%", [](ActiveCall& c) { c.remoteAddress = QStringLiteral("aZ09-._~"); },
         0, "aZ09-._~"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ActiveCall c = call();
        if (row.change) row.change(c);
        EXPECT_EQ(hooks->substituteVariables(row.text, c, row.duration), row.filled);
    }
}

TEST_F(CommandHooksTest, TheAccountIsTheFirstConfiguredUserName) {
    auto secure = newSecureStore();
    SettingsManager store(secure.get());
    for (const char* user : {"ana lee", "bo"}) {
        SIPAccount a;
        a.username = QString::fromUtf8(user);
        a.domain = QStringLiteral("pbx.example");
        store.addAccount(a);
    }
    hooks->setSettingsStore(&store);
    EXPECT_EQ(hooks->substituteVariables(QStringLiteral("a=%ACCOUNT%"), call(), 0), QStringLiteral("a=ana%20lee"));
}

TEST_F(CommandHooksTest, OnlyHttpAndHttpsAddressesWithAHostAreOpened) {
    struct Row {
        QString templateText;
        QString remote;
        const char* opened;  // null: nothing is opened
    };
    const Row rows[] = {
        {"https://crm.example/in?n=%NUMBER%", "+49 30", "https://crm.example/in?n=%2B49%2030"},
        {"HTTPS://crm.example/x", "1", "https://crm.example/x"},
        {"http://10.0.0.5:8080/c?d=%DIRECTION%", "1", "http://10.0.0.5:8080/c?d=in"},
        {"tel:%NUMBER%", "100", nullptr},
        {"https:///no-host", "1", nullptr},
        {"https:%NUMBER%", "1", nullptr},
        {"file:///etc/passwd", "1", nullptr},
        {"javascript:alert(1)", "1", nullptr},
        {"ftp://files.example/", "1", nullptr},
        // A value cannot bring its own scheme or host: it is encoded before parsing.
        {"%NUMBER%", "http://evil.example/", nullptr},
        {"https://%NUMBER%/x", "a/b@evil.example", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.templateText.toStdString());
        opened.clear();
        testsupport::LogCapture log;
        enable(CallHookEvent::incoming, row.templateText);
        ActiveCall c = call();
        c.remoteAddress = row.remote;
        hooks->executeHook(CallHookEvent::incoming, c, 0);
        EXPECT_TRUE(log.contains(QStringLiteral("[CommandHook] incoming: opening the hook URL")));
        if (row.opened) {
            ASSERT_EQ(opened.size(), 1);
            EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), QString::fromLatin1(row.opened));
        } else {
            EXPECT_TRUE(opened.isEmpty()) << opened.value(0).toString().toStdString();
            EXPECT_TRUE(log.contains(
                QStringLiteral(" [CommandHook] incoming: the hook URL is not a valid http/https address — not opened")));
        }
        for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("crm.example"))) << line.toStdString();
    }
}

TEST_F(CommandHooksTest, NothingRunsWhenDisabledOrWithoutAHookForTheEvent) {
    testsupport::LogCapture log;
    CommandHookSettings s;
    s.hooks.insert(QStringLiteral("incoming"), QStringLiteral("https://crm.example/"));
    s.hooks.insert(QStringLiteral("ended"), QStringLiteral("https://crm.example/end?d=%DURATION%"));
    hooks->setSettings(s);
    for (auto event : allCases<CallHookEvent>()) hooks->executeHook(event, call(), 0);
    EXPECT_TRUE(opened.isEmpty());
    s.enabled = true;
    s.hooks.remove(QStringLiteral("incoming"));
    s.hooks.insert(QStringLiteral("answered"), QString());
    hooks->setSettings(s);
    hooks->executeHook(CallHookEvent::incoming, call(), 0);
    hooks->executeHook(CallHookEvent::answered, call(), 0);
    hooks->executeHook(CallHookEvent::outgoing, call(), 0);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    hooks->executeHook(CallHookEvent::ended, call(), 0);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().toString(), QStringLiteral("https://crm.example/end?d=0"));
}

TEST_F(CommandHooksTest, StoredSettingsAreReadOnlyWhenWhole) {
    struct Row {
        const char* name;
        QByteArray stored;
        bool read;
    };
    const Row rows[] = {
        {"whole", R"({"hooks":{"ended":"https://x.example/"},"enabled":true})", true},
        {"no enabled key", R"({"hooks":{"ended":"https://x.example/"}})", false},
        {"no hooks key", R"({"enabled":true})", false},
        {"enabled not a flag", R"({"hooks":{},"enabled":"yes"})", false},
        {"a hook not text", R"({"hooks":{"ended":5},"enabled":true})", false},
        {"not JSON", "hooks=1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
            defaults.setValue(CommandHookManager::settingsKey, row.stored);
        }
        CommandHookManager loaded;
        if (row.read) {
            EXPECT_TRUE(loaded.settings().enabled);
            EXPECT_EQ(loaded.settings().url(CallHookEvent::ended), QStringLiteral("https://x.example/"));
        } else {
            EXPECT_EQ(loaded.settings(), CommandHookSettings{});
        }
    }
    // What is saved is read back the same.
    CommandHookSettings s;
    s.enabled = true;
    s.hooks.insert(QStringLiteral("incoming"), QStringLiteral("https://crm.example/?n=%NUMBER%"));
    hooks->setSettings(s);
    hooks->saveSettings();
    CommandHookManager again;
    EXPECT_EQ(again.settings(), s);
}

// The adapter raises the events: an ended call runs the "ended" hook with the whole seconds
// it was connected, 0 when it never was.
TEST_F(CommandHooksTest, TheAdapterRunsTheEndedHookWithTheConnectedSeconds) {
    auto secure = newSecureStore();
    SettingsManager store(secure.get());
    KelvorEnvironment env = KelvorEnvironment::system();
    env.scheduler = std::make_shared<testsupport::HandClock>();
    env.resolveHostIPv4 = [](const std::string&) { return std::vector<std::string>{}; };
    env.pseudonymSalt = [] { return std::optional<std::vector<std::uint8_t>>(); };
    KelvorManager manager(&store, env);
    manager.setCommandHooks(hooks.get());
    manager.setRingtones(nullptr);
    ASSERT_TRUE(manager.initialize().has_value());
    enable(CallHookEvent::ended, QStringLiteral("https://crm.example/end?d=%DURATION%&n=%NUMBER%"));

    ActiveCall talked = call();
    talked.id = QStringLiteral("c1");
    talked.state = CallState::connected;
    talked.connectTime = QDateTime::currentDateTime().addMSecs(-5700);
    ActiveCall missed = call();
    missed.id = QStringLiteral("c2");
    missed.state = CallState::incoming;
    manager.setActiveCalls({talked, missed});
    manager.endCall(QStringLiteral("c1"), 200, QStringLiteral("BYE"));
    manager.endCall(QStringLiteral("c2"), 487, QStringLiteral("Request Terminated"));
    manager.endCall(QStringLiteral("c2"), 487, QStringLiteral("Request Terminated"));  // ends once
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded), QStringLiteral("https://crm.example/end?d=5&n=%2B49%2030%201234"));
    EXPECT_EQ(opened[1].toString(QUrl::FullyEncoded), QStringLiteral("https://crm.example/end?d=0&n=%2B49%2030%201234"));
}

}  // namespace commandhooks_test
