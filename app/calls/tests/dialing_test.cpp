// What a typed destination becomes before a call is placed, and the caller texts shown
// and logged for a call that arrives.
#include "calls/callertext.hpp"
#include "calls/dialing.hpp"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace {

QString noRules(const QString& number) { return number; }

struct DialCase {
    const char* destination;
    const char* dialled;  // nullptr: refused
    const char* target;   // with domain "pbx.example" and port 5060
};

TEST(Dialing, DestinationsBecomeTheNumberAndAddressCalled) {
    const DialCase cases[] = {
        {"201", "201", "sip:201@pbx.example"},
        {"+49 (30) 123-45", "+493012345", "sip:+493012345@pbx.example"},
        {" *72#", "*72#", "sip:*72#@pbx.example"},
        {"\u0661\u0662", "\u0661\u0662", "sip:\u0661\u0662@pbx.example"},  // Arabic-Indic digits are numbers
        // Addresses are kept whole: the cleaning would have turned them into other numbers.
        {"sip:bob@127.0.0.1:25060", "sip:bob@127.0.0.1:25060", "sip:bob@127.0.0.1:25060"},
        {"SIP:alice2@pbx.example", "SIP:alice2@pbx.example", "SIP:alice2@pbx.example"},
        {"sips:7@secure.example", "sips:7@secure.example", "sips:7@secure.example"},
        {"carol@pbx.example", "sip:carol@pbx.example", "sip:carol@pbx.example"},
        // Nothing to dial, or a name the cleaning would destroy: refused before any call exists.
        {"bob", nullptr, nullptr},
        {"alice2", nullptr, nullptr},
        {"", nullptr, nullptr},
        {" - ( ) ", nullptr, nullptr},
        {"sip:@pbx.example", nullptr, nullptr},
        {"@pbx.example", nullptr, nullptr},
        {"sip:bob@", nullptr, nullptr},
        {"sip:bob", nullptr, nullptr},
        {"sip:bob@pbx.example\r\nX-Injected: 1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto dialled = dialledNumber(QString::fromUtf8(c.destination), noRules);
        if (!c.dialled) {
            ASSERT_FALSE(dialled.has_value()) << dialled->toStdString();
            EXPECT_FALSE(dialled.error().isEmpty());
            continue;
        }
        ASSERT_TRUE(dialled.has_value()) << dialled.error().toStdString();
        EXPECT_EQ(*dialled, QString::fromUtf8(c.dialled));
        const auto target = callTargetUri(*dialled, QStringLiteral("pbx.example"), 5060);
        ASSERT_TRUE(target.has_value()) << target.error().toStdString();
        EXPECT_EQ(*target, QString::fromUtf8(c.target));
    }
}

TEST(Dialing, RefusalsSayWhatWasWritten) {
    const auto name = dialledNumber(QStringLiteral("bob"), noRules);
    ASSERT_FALSE(name.has_value());
    EXPECT_TRUE(name.error().contains(QStringLiteral("'bob'"))) << name.error().toStdString();
    const auto empty = dialledNumber(QString(), noRules);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().startsWith(QStringLiteral("Nothing to dial"))) << empty.error().toStdString();
}

TEST(Dialing, DialRulesSeeOnlyTheCleanedDigitsAndMayAnswerAnAddress) {
    QStringList seen;
    const auto rules = [&](const QString& number) {
        seen << number;
        if (number.startsWith(u'0')) return QStringLiteral("+49") + number.mid(1);
        if (number == QStringLiteral("9")) return QStringLiteral("sip:operator@pbx.example");
        if (number == QStringLiteral("8")) return QString();
        if (number == QStringLiteral("7")) return QStringLiteral("sip:@pbx.example");
        return number;
    };
    EXPECT_EQ(dialledNumber(QStringLiteral("030 / 123"), rules).value(), QStringLiteral("+4930123"));
    const auto address = dialledNumber(QStringLiteral("9"), rules);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(callTargetUri(*address, QStringLiteral("pbx.example"), 5080).value(), QStringLiteral("sip:operator@pbx.example"));
    // A rule that empties the number, or answers an address without a user, dials nothing.
    EXPECT_FALSE(dialledNumber(QStringLiteral("8"), rules).has_value());
    EXPECT_FALSE(dialledNumber(QStringLiteral("7"), rules).has_value());
    // Addresses never reach the rules.
    (void)dialledNumber(QStringLiteral("sip:0123@pbx.example"), rules);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("030123"), QStringLiteral("9"), QStringLiteral("8"), QStringLiteral("7")}));
}

TEST(Dialing, TargetCarriesThePortUnless5060AndNeedsADomain) {
    EXPECT_EQ(callTargetUri(QStringLiteral("201"), QStringLiteral("pbx"), 5060).value(), QStringLiteral("sip:201@pbx"));
    EXPECT_EQ(callTargetUri(QStringLiteral("201"), QStringLiteral("pbx"), 5080).value(), QStringLiteral("sip:201@pbx:5080"));
    EXPECT_FALSE(callTargetUri(QStringLiteral("201"), QString(), 5060).has_value());
    EXPECT_FALSE(callTargetUri(QString(), QStringLiteral("pbx"), 5060).has_value());
}

TEST(Dialing, TheUriBuilderRefusesControlCharactersInTypedUserText) {
    // A number a dial rule rewrote, or an extension typed into a busy-lamp key, is never
    // spliced into a header line with a line break or another control character in it.
    const std::pair<const char*, bool> users[] = {
        {"201", true},
        {" 201", true},  // blanks are the key's own text; only control characters are refused
        {"201\r\nX-Injected: 1", false},
        {"20\x01" "1", false},
        {"201\t", false},
        {"201\u2028", false},
        {"\x7f", false},
    };
    for (const auto& [user, accepted] : users) {
        SCOPED_TRACE(user);
        const auto uri = sipUserUri(QString::fromUtf8(user), QStringLiteral("pbx.example"));
        EXPECT_EQ(uri.has_value(), accepted);
        if (accepted) {
            EXPECT_EQ(*uri, QStringLiteral("sip:") + QString::fromUtf8(user) + QStringLiteral("@pbx.example"));
        }
        const auto target = callTargetUri(QString::fromUtf8(user), QStringLiteral("pbx.example"), 5080);
        EXPECT_EQ(target.has_value(), accepted);
        if (!accepted) {
            EXPECT_TRUE(target.error().contains(QStringLiteral("control characters"))) << target.error().toStdString();
        }
    }
    EXPECT_FALSE(sipUserUri(QString(), QStringLiteral("pbx")).has_value());
    EXPECT_FALSE(sipUserUri(QStringLiteral("201"), QString()).has_value());
}

TEST(CallerText, UserPartsOfCallerAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"<sip:+123@pbx>", "+123"},  {" sip:201@10.0.0.1;user=phone ", "201"},
        {"SIP:bob@host", "bob"},     {"sips:1000@host", "sips:1000"},
        {"tel:+4930", "tel:+4930"},  {"", ""},
        {"<sip:@pbx>", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parseSIPUri(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(CallerText, WhyAnOutgoingCallFailed) {
    const struct {
        std::uint32_t status;
        const char* reason;
        std::optional<const char*> text;
    } cases[] = {
        {404, "Not Found", "404 Not Found"},
        {486, "Busy Here", "486 Busy Here"},
        {603, "Decline", "603 Decline"},
        {486, "Line in use", "486 Line in use"},   // the far end's own phrase
        {486, "", "486 Busy Here"},                // none given: the usual one
        {404, "refused", "404 Not Found"},         // the engine's end reason is no phrase
        {499, "", "499"},
        {487, "Request Terminated", std::nullopt},  // this end's CANCEL
        {0, "", "no response — INVITE timed out"},
        {0, "unreachable", "no response — INVITE timed out"},
        {0, "localHangup", std::nullopt},
        {0, "cancelled", std::nullopt},
        {0, "the network is unreachable", "the network is unreachable"},
        {180, "Ringing", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto text = callFailureText(c.status, QString::fromUtf8(c.reason));
        EXPECT_EQ(text, c.text ? std::optional(QString::fromUtf8(*c.text)) : std::nullopt) << c.status << " " << c.reason;
    }
}

TEST(CallerText, DisplayNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Alice", "Alice"}, {"[1234]", "1234"}, {"ab", "ab"},          {"42", "42"},
        {"", "Unknown"},    {" \"Bob\" ", "Bob"}, {"<UNKNOWN>", "UNKNOWN"}, {"(x[1]y)", "1"},
        // A name's own closing bracket or quote at its end stays.
        {"Bob (Sales)", "Bob (Sales)"}, {"\"Bob (Sales)\"", "Bob (Sales)"}, {"Ann \"Jo\"", "Ann \"Jo\""},
        {"(Sales) Bob", "(Sales) Bob"}, {"<Bob (Sales)>", "Bob (Sales)"}, {"(a) (b)", "(a) (b)"},
        // Markup in a display name is the caller's text: its first "<" stays.
        {"<b>Eve</b>", "<b>Eve</b>"}, {"<i>x</i> y", "<i>x</i> y"},
        // Unpaired ones at the ends go, as do nested enclosing pairs.
        {"Bob)", "Bob"}, {"\"Bob", "Bob"}, {"(Bob", "Bob"}, {"<\"Eve\">", "Eve"}, {"((Bob))", "Bob"},
        {"\"\"", "Unknown"}, {")(", "Unknown"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanCallerInfo(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

}  // namespace
