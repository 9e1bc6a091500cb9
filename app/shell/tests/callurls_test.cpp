// What each URL handed to the application asks for.
#include "shell/callurls.hpp"

#include <gtest/gtest.h>

namespace {

// Feeds literal URLs to callurls::route and checks which alternative of the returned variant comes
// back and what it carries: a number to dial, a provisioning token, or a verb with its argument.
// dialOf flattens the first case to a string that a table can compare. A route to another
// alternative yields the marker text, which differs from the empty number of a Dial with nothing
// to dial, so the rows that expect "" also prove that the URL still routes to Dial. The tests
// share no state.
QString dialOf(const QString& url) {
    const auto r = callurls::route(url);
    const auto* d = std::get_if<callurls::Dial>(&r);
    return d ? d->number : QStringLiteral("<not a dial>");
}

TEST(CallUrlTest, CallUrlsDialOnlyTheirNumber) {
    const struct {
        const char* url;
        const char* number;
    } cases[] = {
        {"tel:+1 (201) 555-0100", "+12015550100"},
        {"tel:%2B201", "+201"},                      // escapes are decoded before digits are picked
        {"tel:+1%20(555)%20010-9999", "+15550109999"},
        {"tel:%2b1%2D555", "+1555"},                 // lower-case and upper-case hex alike
        {"tel:201%3Bext=55", "20155"},               // an escaped ';' is no parameter separator
        {"tel:%C2%BD201%", "201"},                   // a decoded non-digit and a lone '%' are dropped
        {"tel:%D9%A2%D9%A0%D9%A1", "201"},           // escaped UTF-8 digits of another script
        {"sip:%2B44%20201@pbx.example", "+44201"},
        {"callto:0049%2030%201234", "0049301234"},
        {"tel:201;ext=55", "201"},                   // parameters are not dialled
        {"tel:201;phone-context=+44", "201"},
        {"tel:201?body=9", "201"},
        {"sip:201@pbx.example", "201"},
        {"sip:201;user=phone@pbx.example", "201"},
        {"sip:*97#", "*97#"},
        {"callto:0049 30 1234", "0049301234"},
        {"callto:201;x=7", "201"},
        {"TEL:201", ""},                             // prefixes are case-sensitive
        {"sips:201@pbx.example", ""},
        {"talvane-phone:provision?token=abc", ""},   // without "//" not a provisioning link
        {"mailto:someone@example.com", ""},
        {"tel:", ""},
    };
    // EXPECT lets the remaining rows run after a failure, and the URL printed with it tells which
    // row it was.
    for (const auto& c : cases) EXPECT_EQ(dialOf(QString::fromUtf8(c.url)), QString::fromUtf8(c.number)) << c.url;
}

TEST(CallUrlTest, DigitsOfAnyScriptDialAsAsciiAndOtherNumberSignsAreDropped) {
    EXPECT_EQ(callurls::dialableNumber(QString::fromUtf8("٢٠١")), "201");          // Arabic-Indic
    EXPECT_EQ(callurls::dialableNumber(QString::fromUtf8("२०१")), "201");          // Devanagari
    EXPECT_EQ(callurls::dialableNumber(QString::fromUtf8("２０１")), "201");       // full width
    EXPECT_EQ(callurls::dialableNumber(QString::fromUtf8("2½0Ⅻ1")), "201");        // no digit value
    EXPECT_EQ(callurls::dialableNumber(QString::fromUtf8("𝟚𝟘𝟙")), "201");          // outside the BMP
    // The whole route folds digits too: the ASCII plus stays, the blank goes, and the four
    // Arabic-Indic digits come out as 4420.
    EXPECT_EQ(dialOf(QString::fromUtf8("tel:+٤٤ ٢٠")), "+4420");
}

// A wrong host, a missing token and an empty one all still give a Provision, only with an empty
// token. Of two tokens the first wins, and the key must match whole, so "tokens" does not count.
TEST(CallUrlTest, ProvisioningLinksNeedTheProvisionHostAndAToken) {
    const struct {
        const char* url;
        const char* token;
    } cases[] = {
        {"talvane-phone://provision?token=abcdef123456", "abcdef123456"},
        {"talvane-phone://provision?other=1&token=first&token=second", "first"},
        {"talvane-phone://provision?token=", ""},
        {"talvane-phone://provision", ""},
        {"talvane-phone://elsewhere?token=abc", ""},
        {"talvane-phone://provision?tokens=abc", ""},
    };
    for (const auto& c : cases) {
        const auto r = callurls::route(QString::fromUtf8(c.url));
        const auto* p = std::get_if<callurls::Provision>(&r);
        // Must be an ASSERT, because the next line dereferences p.
        ASSERT_NE(p, nullptr) << c.url;
        EXPECT_EQ(p->token, QString::fromUtf8(c.token)) << c.url;
    }
    // The prefix is the first eight characters at most; a shorter token comes back whole.
    EXPECT_EQ(callurls::tokenPrefix("abcdef123456"), "abcdef12");
    EXPECT_EQ(callurls::tokenPrefix("abc"), "abc");
}

// Only the verb is lower-cased, and only the first slash splits: "transfer/sip:201/x" keeps
// "sip:201/x" as one argument.
TEST(CallUrlTest, CommandsSplitIntoAVerbAndAWholeArgument) {
    const struct {
        const char* url;
        const char* verb;
        const char* argument;
    } cases[] = {
        {"talvane:call/201", "call", "201"},
        {"talvane://call/201", "call", "201"},
        {"talvane:ANSWER", "answer", ""},
        {"talvane:transfer/sip:201/x", "transfer", "sip:201/x"},
        {"talvane:Call/Bob", "call", "Bob"},
        {"talvane:", "", ""},
    };
    for (const auto& c : cases) {
        const auto r = callurls::route(QString::fromUtf8(c.url));
        const auto* cmd = std::get_if<callurls::Command>(&r);
        ASSERT_NE(cmd, nullptr) << c.url;
        EXPECT_EQ(cmd->verb, QString::fromUtf8(c.verb)) << c.url;
        EXPECT_EQ(cmd->argument, QString::fromUtf8(c.argument)) << c.url;
    }
    // The scheme is lower-cased here although route matches prefixes by case; text without a colon
    // comes back unchanged.
    EXPECT_EQ(callurls::schemeForLog("TEL:201"), "tel");
    EXPECT_EQ(callurls::schemeForLog("no-colon"), "no-colon");
}

}  // namespace
