// The call values: Reason, Privacy, History-Info, identity evidence, answer hints,
// redirect targets and the checks on a call target.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-core/isup/isup.hpp"
#include "kelvor-ua/hints.hpp"
#include "kelvor-ua/identity.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/target.hpp"

namespace kelvor::ua {
namespace {

using testing::Parsed;
using testing::SipRequest;

// Builds the INVITE text the tables feed to Parsed. Headers keep their order and may repeat, which
// the first-wins tests rely on; the From can be swapped to carry a verstat.
std::string invite_with(std::vector<std::pair<std::string, std::string>> headers,
                        std::string from = "<sip:bob@198.51.100.7>;tag=far1") {
    SipRequest r;
    r.from = std::move(from);
    r.headers = std::move(headers);
    return r.text();
}

// A missing protocol in the table means the whole value is refused, while a bad cause costs just
// the cause. So "SIP;cause=70000" still gives a Reason, without a cause because 70000 does not fit
// in 16 bits, and "+487" reads as 487 but "4 87" as nothing.
TEST(ReasonValues, ReadTable) {
    const struct {
        std::string_view value;
        std::optional<std::string> protocol;
        std::optional<std::uint16_t> cause;
        std::optional<std::string> text;
    } cases[] = {
        {"SIP;cause=200;text=\"Call completed elsewhere\"", "SIP", 200, "Call completed elsewhere"},
        {"q.850 ; cause=abc", "Q.850", std::nullopt, std::nullopt},
        {"SIP;cause=70000", "SIP", std::nullopt, std::nullopt},
        {"sip;cause=+487", "SIP", 487, std::nullopt},
        {"SIP;cause=4 87", "SIP", std::nullopt, std::nullopt},
        {"preemption;cause=1;text=\"  spaced \"", "preemption", 1, "spaced"},
        {"bad/token;cause=1", std::nullopt, std::nullopt, std::nullopt},
        {";cause=1", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = reason::parse(c.value);
        ASSERT_EQ(r.has_value(), c.protocol.has_value()) << c.value;
        if (!r) continue;
        // The name "q.850" comes back as "Q.850" and "sip" as "SIP", while "preemption" is kept as
        // written.
        EXPECT_EQ(r->protocol, *c.protocol) << c.value;
        EXPECT_EQ(r->cause, c.cause) << c.value;
        EXPECT_EQ(r->text, c.text) << c.value;
    }
}

TEST(ReasonValues, WriteEscapesAndDropsControls) {
    // An empty text leaves the parameter out altogether instead of writing text="".
    EXPECT_EQ(reason::to_value(reason::q850(16, "")), "Q.850;cause=16");
    EXPECT_EQ(reason::to_value(reason::sip(200, "Call completed elsewhere")),
              "SIP;cause=200;text=\"Call completed elsewhere\"");
    // The quote and the backslash each gain a backslash, the tab comes out as a space, and the
    // line feed and the DEL vanish, so d and e end up side by side. A line feed let through would
    // break the header line.
    EXPECT_EQ(reason::to_value(reason::sip(480, "a\"b\\c\td\ne\x7F")), "SIP;cause=480;text=\"a\\\"b\\\\c de\"");
    // What is written reads back as it was meant.
    auto back = reason::parse(reason::to_value(reason::sip(600, "x \"y\"")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, "x \"y\"");
}

TEST(ReasonValues, OnePerProtocolInMessagesAndFields) {
    // Two separate fields name the same protocol; the first, 487, stands.
    Parsed two(invite_with({{"Reason", "SIP;cause=487"}, {"Reason", "SIP;cause=200"}}));
    auto r = reason::all_in(two.raw);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cause, 487);
    // Covers comma lists, a lower-case field name and a bad entry in one message. "bad/x" is
    // skipped without losing the rest of its line, and then Q.850;cause=17 is dropped because 16
    // came earlier, which leaves two reasons.
    Parsed both(invite_with({{"Reason", "SIP;cause=487, Q.850;cause=16"}, {"reason", "bad/x, Q.850;cause=17"}}));
    r = reason::all_in(both.raw);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].protocol, "Q.850");
    EXPECT_EQ(r[1].cause, 16);

    // With no reasons there is no field at all, rather than an empty one.
    EXPECT_FALSE(reason::field({}).has_value());
    // Writing applies the same first-wins rule: the second SIP and the second "x" go. "X" stays
    // beside "x", so protocol names are compared here with their case.
    EXPECT_EQ(reason::field({reason::sip(487), reason::q850(16), reason::sip(200), Reason{"x", 1, {}},
                             Reason{"x", 2, {}}, Reason{"X", 3, {}}}),
              "SIP;cause=487, Q.850;cause=16, x;cause=1, X;cause=3");
}

TEST(ReasonValues, MergeReplacesTheApplicationsReasonOnlyWithReasons) {
    const std::vector<Extra> app{{"X-A", "1"}, {"reason", "SIP;cause=1"}, {"X-B", "2"}};
    // Without reasons of its own the agent leaves the application's list untouched, including its
    // "reason" entry.
    EXPECT_EQ(reason::with_reason(app, {}), app);
    // With a reason to add, the application's entry is removed whatever the case of its name, and
    // the new field goes last; the other fields keep their order.
    EXPECT_EQ(reason::with_reason(app, {reason::q850(16)}),
              (std::vector<Extra>{{"X-A", "1"}, {"X-B", "2"}, {"Reason", "Q.850;cause=16"}}));
}

// The same number object is changed step by step, so each check inherits what the previous one
// left. Nature 4 is international and 3 is national.
TEST(IsupParties, OnlyInternationalPlainDigitsMakeATelUri) {
    kelvor::isup::Number n;
    n.nature = kelvor::isup::Nature::from(4);
    n.digits = "4930123";
    EXPECT_EQ(identity::global_uri(n), "tel:+4930123");
    // A digit above 9 has no place in a global number, so the whole number is refused rather than
    // shortened.
    n.digits = "49A0";
    EXPECT_FALSE(identity::global_uri(n));
    n.digits = "";
    EXPECT_FALSE(identity::global_uri(n));
    n.digits = "030123";
    // The digits are plain again here, so the nature alone causes the refusal.
    n.nature = kelvor::isup::Nature::from(3);
    EXPECT_FALSE(identity::global_uri(n));
    EXPECT_EQ(identity::isup_party("tel:+1"), (identity::Party{"tel:+1", ""}));
}

// The output order is fixed by to_value. "none" is written when it stands alone and dropped beside
// other values, as it would contradict them; with nothing set there is no value, and so no header.
TEST(PrivacyValues, WrittenInOrderAndNoneOnlyAlone) {
    const struct {
        Privacy p;
        std::optional<std::string> value;
    } cases[] = {
        {{}, std::nullopt},
        {{.none = true}, "none"},
        {{.user = true, .id = true}, "user;id"},
        {{.header = true, .session = true, .user = true, .id = true, .critical = true, .none = true},
         "header;session;user;id;critical"},
        {{.critical = true}, "critical"},
    };
    for (const auto& c : cases) EXPECT_EQ(Privacy::to_value(c.p), c.value);
}

// Three fields hold four entries, and three are expected back, because the one without an index is
// refused. Each remaining entry tests another source of cause, reason and retarget.
TEST(HistoryInfo, EntriesWithRetargetReasonAndCause) {
    Parsed m(invite_with({
        {"History-Info", "<sip:x?Reason=SIP%3Bcause%3D302>;index=1.1;rc=1"},
        {"History-Info", "<sip:noindex@h>;rc=2, \"Desk\" <sip:y;cause=404>;index=1.2;np=1;mp=2"},
        {"History-Info", "<sip:z;cause=99999?X=1&reason=Q.850%3bcause%3d16%zz>;index=1.3"},
    }));
    std::vector<identity::HistoryEntry> got;
    // Walks the entries across repeated fields and comma lists in message order, which the
    // positions checked below depend on.
    for (std::string_view v : field_values(m.raw, HeaderName::extension("History-Info")))
        if (auto h = identity::history_of(v)) got.push_back(*h);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, "1.1");
    // The rc parameter gives Changed with the index it points to; mp gives Mapped further down.
    EXPECT_EQ(got[0].target, std::make_pair(identity::Retarget::Changed, std::string("1")));
    ASSERT_TRUE(got[0].reason);
    // The reason is percent-encoded in the URI's header part: "SIP%3Bcause%3D302" decodes to
    // "SIP;cause=302" and is then read like a Reason value.
    EXPECT_EQ(got[0].reason->protocol, "SIP");
    EXPECT_EQ(got[0].reason->cause, 302);
    EXPECT_EQ(got[1].index, "1.2");
    EXPECT_EQ(got[1].party, (identity::Party{"sip:y;cause=404", "Desk"}));
    // This cause is a parameter of the URI itself, kept apart from the reason, and it also stays
    // in the party's URI.
    EXPECT_EQ(got[1].cause, 404);
    // The entry has both np=1 and mp=2; the mp value is the one reported.
    EXPECT_EQ(got[1].target, std::make_pair(identity::Retarget::Mapped, std::string("2")));
    // 99999 does not fit in 16 bits, so the cause is dropped while the entry itself survives.
    EXPECT_FALSE(got[2].cause);
    ASSERT_TRUE(got[2].reason);  // a stray "%" is kept and decoding goes on
    EXPECT_EQ(got[2].reason->protocol, "Q.850");
    EXPECT_FALSE(got[2].target);
}

// Everything from "?" on is cut, and so is a method parameter with a value, in any case and
// position; the parameters around it stay, as "lr" does. A bare "method" without "=" is left
// alone.
TEST(RedirectTargets, HeadersAndMethodAreCutAway) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"sip:x;transport=tcp;METHOD=INVITE?subject=y", "sip:x;transport=tcp"},
        {"sip:x", "sip:x"},
        {"sip:x;method", "sip:x;method"},
        {"sip:x;method=BYE;lr", "sip:x;lr"},
        {"tel:+1;phone-context=a?x", "tel:+1;phone-context=a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redirect::requestable(in), out) << in;
}

// Reads one message twice, as trusted and as untrusted, to show which parts depend on trust.
// Asserted identity, Remote-Party-ID and verstat need it; privacy, diversions and history do not.
TEST(CallerIdentityTable, TrustDecidesWhatIsTaken) {
    const std::string text = invite_with(
        {{"P-Asserted-Identity", "\"Bob\" <sip:+4930@pbx;user=phone>, <tel:+4930;verstat=TN-Validation-Passed>"},
         {"Remote-Party-ID", "<sip:rpid@pbx>;party=called, \"R\" <sip:r@pbx>;screen=yes;privacy=full"},
         {"Privacy", "user; id"},
         {"privacy", "critical,bogus"},
         {"Diversion", "<sip:desk@pbx>;reason=no-answer;counter=+3;screen=no, nonsense, <sip:d2@pbx>;counter=300"},
         {"History-Info", "<sip:a@pbx>;index=1"}},
        "<sip:bob@198.51.100.7;verstat=TN-Validation-Failed>;tag=far1");
    Parsed m(text);
    const auto trusted = identity::caller_of(m.raw, true);
    const auto untrusted = identity::caller_of(m.raw, false);

    // One P-Asserted-Identity field may hold a sip and a tel identity, and both are kept in order.
    ASSERT_EQ(trusted.asserted.size(), 2u);
    EXPECT_EQ(trusted.asserted[0], (identity::Party{"sip:+4930@pbx;user=phone", "Bob"}));
    ASSERT_EQ(trusted.remote_party.size(), 2u);
    // party=called describes the other side, so this entry is kept but not marked as the caller.
    EXPECT_FALSE(trusted.remote_party[0].calling);
    EXPECT_TRUE(trusted.remote_party[1].calling);
    EXPECT_TRUE(trusted.remote_party[1].screened);
    EXPECT_EQ(trusted.remote_party[1].privacy, "full");
    ASSERT_TRUE(trusted.verstat);  // the second asserted URI carries it; From's is not looked at
    // The From says Failed here, so a Passed result proves that the asserted identity came first.
    EXPECT_EQ(trusted.verstat->kind, identity::Verstat::Kind::Passed);
    EXPECT_EQ(trusted.shown(), trusted.asserted[0]);

    EXPECT_TRUE(untrusted.asserted.empty());
    // Nothing replaces what was refused: the From's verstat is ignored as well, and shown() has no
    // party to give.
    EXPECT_TRUE(untrusted.remote_party.empty());
    EXPECT_FALSE(untrusted.verstat);
    EXPECT_FALSE(untrusted.shown());

    for (const auto* c : {&trusted, &untrusted}) {
        // The two Privacy fields are merged although one separates with ";" and the other with
        // ","; the unknown "bogus" adds nothing.
        EXPECT_EQ(c->privacy, (Privacy{.user = true, .id = true, .critical = true}));
        // Three entries stand in the field and "nonsense" is skipped, so two remain. "+3" reads as
        // 3, while 300 exceeds the 8-bit counter and leaves it empty.
        ASSERT_EQ(c->diversions.size(), 2u);
        EXPECT_EQ(c->diversions[0].reason, "no-answer");
        EXPECT_EQ(c->diversions[0].counter, 3);
        // Compared with false rather than negated, because an absent screen parameter is a third
        // state.
        EXPECT_EQ(c->diversions[0].screened, false);
        EXPECT_FALSE(c->diversions[1].counter);
        ASSERT_EQ(c->history.size(), 1u);
    }

    // Without an asserted verstat a trusted call takes the From's; RPID shows when no PAI.
    Parsed bare(invite_with({{"Remote-Party-ID", "<sip:r@pbx>;party=calling"}},
                            "<sip:bob@h;verstat=No-TN-Validation>;tag=1"));
    const auto b = identity::caller_of(bare.raw, true);
    ASSERT_TRUE(b.verstat);
    EXPECT_EQ(b.verstat->kind, identity::Verstat::Kind::NotValidated);
    // The display name is empty because the header has none; the party still comes from
    // Remote-Party-ID, not from the From.
    EXPECT_EQ(b.shown(), (identity::Party{"sip:r@pbx", ""}));
}

// When several headers ask for automatic answer, the shortest delay counts: Auto means 0 and beats
// answer-after=5, and 3 from Alert-Info beats 10 from Call-Info. An alert-autoanswer without a
// delay means 0, and an unreadable "soon" asks for nothing.
TEST(AnswerHints, SmallestDelayFirstSourceAndTrust) {
    using answering::Answering;
    using answering::RingSource;
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> after;
        // The first source named wins, so internal before external gives Internal; the URN matches
        // in any case.
        std::optional<RingSource> source;
        // Holds the URIs of Alert-Info as written; the Call-Info URI is not among them. The info=
        // values go to names.
        std::vector<std::string> info;
        std::vector<std::string> names;
    } cases[] = {
        {{{"Answer-Mode", "Auto"}, {"Call-Info", "<http://x>;answer-after=5"}}, 0, std::nullopt, {}, {}},
        {{{"Call-Info", "<http://x>;answer-after=10"}, {"Alert-Info", "<http://r>;answer-after=3"}}, 3, std::nullopt,
         {"http://r"}, {}},
        {{{"Alert-Info", "<http://r>;info=alert-autoanswer;delay=7"}}, 7, std::nullopt, {"http://r"},
         {"alert-autoanswer"}},
        {{{"Alert-Info", "<http://r>;info=alert-autoanswer"}}, 0, std::nullopt, {"http://r"}, {"alert-autoanswer"}},
        {{{"Alert-Info", "info=external"}}, std::nullopt, RingSource::External, {}, {"external"}},
        {{{"Alert-Info", "<urn:alert:source:internal>, <urn:alert:source:external>"}}, std::nullopt,
         RingSource::Internal, {"urn:alert:source:internal", "urn:alert:source:external"}, {}},
        {{{"Alert-Info", "<URN:ALERT:SOURCE:INTERNAL>"}}, std::nullopt, RingSource::Internal,
         {"URN:ALERT:SOURCE:INTERNAL"}, {}},
        {{{"Answer-Mode", "Manual"}, {"Call-Info", "<http://x>;answer-after=soon"}}, std::nullopt, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        Parsed m(invite_with(c.headers));
        // Both settings must give the same hints, since trust is reported beside them and does not
        // filter them. Acting on it is left to the reader of the result.
        for (bool trusted : {false, true}) {
            const Answering a = Answering::of(m.raw, trusted);
            EXPECT_EQ(a.trusted, trusted);
            EXPECT_EQ(a.answer_after, c.after ? std::optional<Duration>(Duration{*c.after, 0}) : std::nullopt)
                << c.headers.front().second;
            EXPECT_EQ(a.source, c.source) << c.headers.front().second;
            EXPECT_EQ(a.alert_info, c.info);
            EXPECT_EQ(a.alert_names, c.names);
        }
    }
    Parsed m(invite_with({{"Answer-Mode", "Auto;require"}, {"Priv-Answer-Mode", "Odd"}}));
    const Answering a = Answering::of(m.raw, false);
    ASSERT_TRUE(a.answer_mode);
    EXPECT_TRUE(a.answer_mode->required);
    ASSERT_TRUE(a.priv_answer_mode);
    // An unknown mode is reported as Other, so the field still counts as present.
    EXPECT_EQ(a.priv_answer_mode->mode, answering::AnswerModeField::Mode::Other);
    EXPECT_FALSE(a.trusted);  // an untrusted sender's auto-answer is never reported as trusted
}

// An empty refused means the target is accepted. Parameter names are matched in any case, as MADDR
// shows, and ordinary ones such as transport pass.
TEST(CallTargets, OnlyPlainSipSipsAndTel) {
    using K = call::TargetRefused::Kind;
    const struct {
        std::string_view target;
        std::optional<K> refused;
    } cases[] = {
        {"sip:bob@example.org", std::nullopt},
        {"sips:bob@example.org;transport=tls", std::nullopt},
        {"tel:+4930123;phone-context=x", std::nullopt},
        {"SIP:bob@example.org", std::nullopt},
        {"http://example.org", K::Scheme},
        {"mailto:bob@example.org", K::Scheme},
        {"sip:bob@example.org?Route=%3Csip:evil%3E", K::UriHeaders},
        {"tel:+1?x=y", K::UriHeaders},
        {"sip:bob@example.org;method=REGISTER", K::Method},
        {"sip:bob@example.org;MADDR=203.0.113.9", K::Maddr},
        {"tel:+1;maddr=x", K::Maddr},
        {"sip:bob@example.org\r\nX: y", K::ControlByte},
        {std::string_view("sip:bob\0@x", 10), K::ControlByte},
        {"sip:bob@example.org\x7f", K::ControlByte},
        {"", K::Unreadable},
        {"bob", K::Unreadable},
    };
    for (const auto& c : cases) {
        auto r = call::checked_target(c.target);
        ASSERT_EQ(r.has_value(), !c.refused.has_value()) << c.target;
        if (r) {
            // An accepted target keeps its exact text, including an upper-case scheme.
            EXPECT_EQ(r->text(), c.target);
        } else {
            EXPECT_EQ(r.error().kind, *c.refused) << c.target;
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    // The offset counts bytes from zero: "sip:a" fills 0 to 4, so the line feed is at 5.
    EXPECT_EQ(call::checked_target("sip:a\nb").error().offset, 5u);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

// An INVITE carrying an ISUP IAM: called 4930, then the given optional parameters.
std::string sip_t(std::vector<std::pair<std::string, std::string>> headers, std::string optional) {
    SipRequest r;
    r.headers = std::move(headers);
    r.content_type = "application/isup;version=itu-t92+";
    // Built from single characters because a string literal would end at the first zero byte.
    std::string iam{'\x01', '\x00', '\x00', '\x00', '\x0A', '\x00', '\x02', '\x06',
                    '\x04', '\x04', '\x10', '\x94', '\x03'};
    iam += optional;
    // A zero octet closes the list of optional parameters, so it has to come after them.
    iam.push_back('\x00');
    std::string text = r.text();
    const std::string cl = "Content-Length: 0\r\n";
    // The request is written with an empty body, so its length has to be corrected before the
    // binary part is appended. With one calling number the body is 13 + 6 + 1 = 20 bytes. If the
    // header line were written differently, find() would fail and replace() would throw.
    text.replace(text.find(cl), cl.size(), "Content-Length: " + std::to_string(iam.size()) + "\r\n");
    return text + iam;
}

// A number parameter of international nature with an even count of BCD digits.
std::string number(char code, char octet2, std::string bcd) {
    // The length octet counts what follows it: the two fixed octets plus the digits, so two BCD
    // bytes give 4. Digits are packed low half first, which is why 4930 is passed as 94 03. A
    // literal with a zero byte would be cut short on its way into bcd.
    std::string p{code, static_cast<char>(2 + bcd.size()), '\x04', octet2};
    return p + bcd;
}

const std::string kCallingNetwork = number('\x0A', '\x13', "\x94\x03");     // 4930, allowed, network
const std::string kCallingRestricted = number('\x0A', '\x17', "\x94\x03");  // restricted, network
const std::string kCallingUnverified = number('\x0A', '\x10', "\x94\x03");  // allowed, user not verified
const std::string kRedirecting = number('\x0B', '\x10', "\x21\x43");        // 1234
const std::string kOriginal = number('\x28', '\x10', "\x65\x87");           // 5678
const std::string kRedirection{'\x13', '\x02', '\x03', '\x13'};            // diverted; counter 3, user busy

// ISUP fills in what the SIP headers leave open. A trusted calling number becomes the asserted
// identity unless P-Asserted-Identity is there, and redirections become diversions unless a
// Diversion header is there.
TEST(CallerIdentityTable, IsupCallingNumberAndRedirections) {
    const struct {
        std::string optional;
        bool trusted;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> asserted;
        // A restricted number is still asserted, but with id privacy set, so whoever displays it
        // must check the flag. The number the user gave without verification is not asserted at
        // all.
        bool id_privacy;
        // URI, reason, counter and privacy, latest diversion first. The total of 3 is split: the
        // original number takes 1 and the redirecting number the remaining 2, along with the
        // reason user-busy.
        std::vector<std::tuple<std::string, std::string, std::optional<std::uint8_t>, std::string>> diversions;
    } cases[] = {
        {kCallingNetwork, true, {}, {"tel:+4930"}, false, {}},
        {kCallingNetwork, false, {}, {}, false, {}},
        {kCallingRestricted, true, {}, {"tel:+4930"}, true, {}},
        {kCallingUnverified, true, {}, {}, false, {}},
        {kCallingNetwork, true, {{"P-Asserted-Identity", "<sip:pai@h>"}}, {"sip:pai@h"}, false, {}},
        {kCallingNetwork + kRedirecting + kOriginal + kRedirection, true, {}, {"tel:+4930"}, false,
         {{"tel:+1234", "user-busy", 2, "off"}, {"tel:+5678", "unknown", 1, "off"}}},
        {kRedirecting + kOriginal + kRedirection, true, {{"Diversion", "<sip:d@h>"}}, {}, false,
         {{"sip:d@h", "", std::nullopt, ""}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Parsed m(sip_t(c.headers, c.optional));
        const auto id = identity::caller_of(m.raw, c.trusted);
        // Holds for the untrusted case too: the ISUP part is still decoded, and trust decides just
        // what is drawn from it.
        ASSERT_TRUE(id.isup) << i;
        std::vector<std::string> asserted;
        for (const auto& p : id.asserted) asserted.push_back(p.uri);
        EXPECT_EQ(asserted, c.asserted) << i;
        EXPECT_EQ(id.privacy.id, c.id_privacy) << i;
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(id.diversions.size(), c.diversions.size()) << i;
        for (std::size_t d = 0; d < c.diversions.size(); ++d) {
            const auto& [uri, reason, counter, privacy] = c.diversions[d];
            EXPECT_EQ(id.diversions[d].party.uri, uri) << i;
            // An absent reason or privacy reads as "" here, which is how the Diversion header case
            // writes it.
            EXPECT_EQ(id.diversions[d].reason.value_or(""), reason) << i;
            EXPECT_EQ(id.diversions[d].counter, counter) << i;
            EXPECT_EQ(id.diversions[d].privacy.value_or(""), privacy) << i;
        }
    }
    Parsed m(sip_t({}, kCallingNetwork + kRedirection));
    const auto id = identity::caller_of(m.raw, true);
    ASSERT_TRUE(id.isup && id.isup->calling && id.isup->redirection);
    EXPECT_EQ(id.isup->calling->digits, "4930");
    // The decoded parameter keeps the full count of 3; the split happens when diversions are
    // built, and this message has no number to build them from.
    EXPECT_EQ(id.isup->redirection->counter, 3);
    EXPECT_EQ(id.isup->category, 0x0A);
    // Taken from the version parameter of the Content-Type, not from the ISUP bytes.
    EXPECT_EQ(id.isup->version, "itu-t92+");
}

// The parameter is found after the host, in a tel URI and inside the user part before "@", with
// its name and known values in any case. An empty value counts as no verstat.
TEST(CallerIdentityTable, VerstatWhereverItStands) {
    const struct {
        std::string_view uri;
        std::optional<identity::Verstat::Kind> kind;
        std::string other;
    } cases[] = {
        {"sip:+1@h;user=phone;VERSTAT=no-tn-validation", identity::Verstat::Kind::NotValidated, ""},
        {"tel:+1;verstat=TN-Validation-Failed", identity::Verstat::Kind::Failed, ""},
        {"sip:+1;verstat=Odd;x=y@h", identity::Verstat::Kind::Other, "Odd"},
        {"sip:+1@h;verstat=", std::nullopt, ""},
        {"sip:+1@h", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto v = identity::Verstat::in_uri(c.uri);
        ASSERT_EQ(v.has_value(), c.kind.has_value()) << c.uri;
        if (!v) continue;
        EXPECT_EQ(v->kind, *c.kind) << c.uri;
        // The raw text is kept just for a value that is not recognised; for the known kinds it is
        // empty.
        EXPECT_EQ(v->text, c.other) << c.uri;
    }
}

}  // namespace
}  // namespace kelvor::ua
