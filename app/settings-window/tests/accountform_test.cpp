// The account fields as the add sheet and the editor check and store them: every field that
// fails its check says why and keeps the form from being saved; every field that passes is
// stored sanitised.
#include "support.hpp"

#include "settings-window/accounteditormodel.hpp"
#include "settings-window/accountform.hpp"
#include "settings-window/addaccountmodel.hpp"

namespace {

using swtest::StoreTest;

// One change to an otherwise good form, and what becomes of it.
struct FieldCase {
    // Named in the trace of a failure, since all rows run inside one test.
    const char* what;
    std::function<void(AccountFormModel&)> change;
    // When the change fails: the field's error property and its text.
    const char* errorProperty = nullptr;
    // Compared whole with the property's text. A row whose `errorProperty` is null has to give
    // `stored`: it is called unchecked, and an empty std::function throws.
    QString error;
    // When it passes: a check of the stored account.
    std::function<void(const SIPAccount&)> stored = {};
};

// Values that pass every check, so a row's failure comes from the one field it changes. The port
// matters to the domain rows too: "pbx.example.com:5080" has to replace this 5060, while
// "[::1]:5062" has to leave it.
void fillGood(AccountFormModel& form) {
    form.setUsername(QStringLiteral("alice"));
    form.setDomain(QStringLiteral("127.0.0.1"));
    form.setPort(QStringLiteral("5060"));
    form.setPassword(QStringLiteral("alice-pw"));
}

// The rows also fix the order of the checks. "pbx.example.com\r" and "alice\t" are refused
// although a trim would drop their endings, so control characters count in the text as typed; a
// user name of " \t " is reported as empty instead, so emptiness goes first. Names, domains and
// proxies lose their outer blanks, passwords keep them.
std::vector<FieldCase> fieldCases() {
    using namespace accountform;
    // Binds a setter to its text for later. The pointer may outlive this function because it
    // points to a literal, and fromUtf16 reads up to the terminating zero.
    auto sets = [](auto setter, const char16_t* value) {
        return [setter, value](AccountFormModel& f) { (f.*setter)(QString::fromUtf16(value)); };
    };
    return {
        {"name with a tab", sets(&AccountFormModel::setName, u"Front\tdesk"), "nameError", kControlCharacters},
        {"name with a zero-width space", sets(&AccountFormModel::setName, u"Front\u200Bdesk"), "nameError", kControlCharacters},
        {"name padded with blanks", sets(&AccountFormModel::setName, u"  Front desk  "), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.name, "Front desk"); }},
        {"user name padded", sets(&AccountFormModel::setUsername, u"  alice  "), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.username, "alice"); }},
        {"user name with a line break", sets(&AccountFormModel::setUsername, u"ali\nce"), "usernameError", kControlCharacters},
        {"user name only blanks", sets(&AccountFormModel::setUsername, u" \t "), "usernameError", kUsernameEmpty},
        {"domain empty", sets(&AccountFormModel::setDomain, u""), "domainError", kDomainEmpty},
        {"domain only blanks", sets(&AccountFormModel::setDomain, u"   "), "domainError", kDomainEmpty},
        {"domain with a carriage return", sets(&AccountFormModel::setDomain, u"pbx.example.com\r"), "domainError", kControlCharacters},
        {"domain with its port", sets(&AccountFormModel::setDomain, u"pbx.example.com:5080"), nullptr, {},
         [](const SIPAccount& a) {
             // The port typed with the domain is split off and wins over the port field's 5060.
             EXPECT_EQ(a.domain, "pbx.example.com");
             EXPECT_EQ(a.port, 5080);
         }},
        {"domain with port 0", sets(&AccountFormModel::setDomain, u"pbx.example.com:0"), "domainError", kDomainPort},
        {"domain with port 70000", sets(&AccountFormModel::setDomain, u"pbx.example.com:70000"), "domainError", kDomainPort},
        {"domain ending in a colon", sets(&AccountFormModel::setDomain, u"pbx.example.com:"), "domainError", kDomainPort},
        {"IPv6 literal kept whole", sets(&AccountFormModel::setDomain, u"[::1]:5062"), nullptr, {},
         [](const SIPAccount& a) {
             // The colons of the literal are not taken for a port separator: the text is stored
             // unsplit and the port field's value stays.
             EXPECT_EQ(a.domain, "[::1]:5062");
             EXPECT_EQ(a.port, 5060);
         }},
        {"port empty means 5060", sets(&AccountFormModel::setPort, u""), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.port, 5060); }},
        {"port with a plus sign", sets(&AccountFormModel::setPort, u"+5080"), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.port, 5080); }},
        {"port 65535", sets(&AccountFormModel::setPort, u"65535"), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.port, 65535); }},
        {"port 0", sets(&AccountFormModel::setPort, u"0"), "portError", kPortRange},
        {"port 65536", sets(&AccountFormModel::setPort, u"65536"), "portError", kPortRange},
        {"port negative", sets(&AccountFormModel::setPort, u"-5060"), "portError", kPortRange},
        {"port with a leading blank", sets(&AccountFormModel::setPort, u" 5080"), "portError", kPortRange},
        {"port with a letter", sets(&AccountFormModel::setPort, u"5o60"), "portError", kPortRange},
        {"port beyond 64 bits", sets(&AccountFormModel::setPort, u"99999999999999999999"), "portError", kPortRange},
        {"password with a control character", sets(&AccountFormModel::setPassword, u"pass\u0007word"), "passwordError", kControlCharacters},
        {"password keeps its blanks", sets(&AccountFormModel::setPassword, u"  spaced pw  "), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.password.utf8(), "  spaced pw  "); }},
        {"auth user name with a tab", sets(&AccountFormModel::setAuthUsername, u"alice\t"), "authUsernameError", kControlCharacters},
        {"outbound proxy with a line break", sets(&AccountFormModel::setOutboundProxy, u"proxy\n.example.com"), "outboundProxyError", kControlCharacters},
        {"outbound proxy trimmed", sets(&AccountFormModel::setOutboundProxy, u" proxy.example.com "), nullptr, {},
         [](const SIPAccount& a) { EXPECT_EQ(a.outboundProxy, "proxy.example.com"); }},
    };
}

// Runs each row on a new sheet over one store. The error property and canAdd() show what the form
// reports, the store's account count what add() really did.
TEST_F(StoreTest, TheAddSheetRefusesEachFailingFieldAndStoresEachPassingOneSanitised) {
    for (const auto& c : fieldCases()) {
        SCOPED_TRACE(c.what);
        AddAccountModel sheet;
        sheet.setSettings(store_.get());
        sheet.setSip(&sip_);
        fillGood(sheet);
        // Checked before the change, so a sheet that was not ready to begin with is not taken for
        // a refusal.
        ASSERT_TRUE(sheet.canAdd());
        c.change(sheet);
        // The store is shared by the rows and keeps the accounts of those that passed, so the
        // count is compared with the one just before.
        const int before = static_cast<int>(store_->accounts().size());
        if (c.errorProperty) {
            EXPECT_EQ(sheet.property(c.errorProperty).toString(), c.error);
            EXPECT_FALSE(sheet.canAdd());
            // Called although canAdd() is false: add() itself has to refuse, not just the button.
            sheet.add();
            EXPECT_EQ(store_->accounts().size(), before) << "a failing form was stored";
        } else {
            EXPECT_TRUE(sheet.canAdd());
            // property() gives an invalid variant for an undeclared name, which also reads as
            // empty text, so these names have to match the declared ones.
            for (const char* p : {"nameError", "usernameError", "passwordError", "domainError", "portError",
                                  "authUsernameError", "outboundProxyError", "outboundProxyPortError"})
                EXPECT_EQ(sheet.property(p).toString(), QString()) << p;
            sheet.add();
            // Stops the test here, because last() needs a list that is not empty and without a new
            // entry would give an older row's account.
            ASSERT_EQ(store_->accounts().size(), before + 1);
            c.stored(store_->accounts().last());
        }
    }
}

// A failing field in the editor has to reach the window: canSave turns false and apply() posts
// nothing until the field is mended.
TEST_F(StoreTest, TheEditorHoldsTheWindowsSaveWhileAFieldFailsAndSavesOnceItIsMended) {
    SIPAccount a;
    a.username = "alice";
    a.domain = "127.0.0.1";
    a.password = SecretText::fromUtf8("alice-pw");
    store_->addAccount(a);

    SettingsWindowModel window;
    AccountEditorModel editor;
    editor.setSettings(store_.get());
    editor.setSip(&sip_);
    editor.setWindow(&window);
    editor.setAccountId(a.id);
    ASSERT_EQ(editor.username(), "alice");
    ASSERT_TRUE(window.canSave());

    // Each row is mended before the next begins, so one field at a time holds the save. The mended
    // values stay in the form and are what the last apply stores.
    const struct {
        const char* what;
        std::function<void()> breakIt, mendIt;
        const char* errorProperty;
    } cases[] = {
        {"port", [&] { editor.setPort("70000"); }, [&] { editor.setPort("5070"); }, "portError"},
        {"proxy port", [&] { editor.setOutboundProxyPort("0"); }, [&] { editor.setOutboundProxyPort(""); }, "outboundProxyPortError"},
        {"domain", [&] { editor.setDomain(""); }, [&] { editor.setDomain("127.0.0.1"); }, "domainError"},
        {"name", [&] { editor.setName("Desk\x1b"); }, [&] { editor.setName("Desk"); }, "nameError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        EXPECT_FALSE(editor.property(c.errorProperty).toString().isEmpty());
        EXPECT_FALSE(window.canSave());
        // Emptied so that a call seen below can come from this apply alone.
        sip_.calls.clear();
        window.apply();  // refused while a field fails: nothing is posted
        // The condition is never true, so the wait lasts the full 50 ms: a save posted through
        // apply()'s zero timer would show up in that time.
        swtest::within(50, [] { return false; });
        EXPECT_TRUE(sip_.calls.isEmpty());
        c.mendIt();
        EXPECT_TRUE(editor.property(c.errorProperty).toString().isEmpty());
        EXPECT_TRUE(window.canSave());
    }

    window.apply();
    // apply() posts the save, so nothing has been registered yet when it returns.
    ASSERT_TRUE(swtest::within(2000, [&] { return !sip_.calls.isEmpty(); }));
    // One save registers the account once, though four fields were edited.
    EXPECT_EQ(sip_.calls, QStringList{"registerAccount alice"});
    const SIPAccount saved = storedAccount("alice");
    // Left by the mend of the "port" row, as the name below is by that of the "name" row.
    EXPECT_EQ(saved.port, 5070);
    // An empty proxy port is stored as 0, though a typed "0" was refused above.
    EXPECT_EQ(saved.outboundProxyPort, 0);
    EXPECT_EQ(saved.name, "Desk");
    EXPECT_EQ(saved.password.utf8(), "alice-pw") << "an untouched password field keeps the stored password";
}

}  // namespace
