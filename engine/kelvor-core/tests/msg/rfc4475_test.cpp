// The SIP torture test messages of RFC 4475, typed in as fixtures. The valid ones parse
// and their views read what the RFC says; the invalid ones fail where this layer judges
// them: in the parser, or in the view that refuses the offending value. What only an
// endpoint can judge (missing fields, method mismatches, repeated single fields) is left
// to the layers above.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"
#include "lookup.hpp"

namespace kelvor {
namespace {

using namespace std::string_literals;
using test::crlf;
using test::items;
using test::single;
using test::values;
using HK = HeaderName::Known;

// The body the RFC uses in many messages, with its address spelled out.
std::string sdp150(std::string_view addr) {
    return "v=0\n"
           "o=mhandley 29739 7272939 IN IP4 " + std::string(addr) + "\n"
           "s=-\n"
           "c=IN IP4 " + std::string(addr) + "\n"
           "t=0 0\n"
           "m=audio 49217 RTP/AVP 0 12\n"
           "m=video 3227 RTP/AVP 31\n"
           "a=rtpmap:31 LPC\n";
}

struct Parsed {
    std::string text;
    std::vector<HeaderSlot> slots;
    std::expected<RawMessage, ParseError> msg;

    explicit Parsed(std::string t) : text(std::move(t)), msg(parse(text, slots, true)) {}
    const RawMessage& m() const { return *msg; }
};

// ---------------------------------------------------------------------------------------
// 3.1.1 Valid messages

TEST(Rfc4475Valid, ShortTortuousInvite_wsinv) {
    Parsed p(crlf(
        "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\n"
        "TO :\n"
        " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\n"
        "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\n"
        "  ;\n"
        "  tag = 98asjd8\n"
        "MaX-fOrWaRdS: 0068\n"
        "Call-ID: wsinv.ndaksdj@192.0.2.1\n"
        "Content-Length   : 150\n"
        "cseq: 0009\n"
        "  INVITE\n"
        "Via  : SIP  /   2.0\n"
        " /UDP\n"
        "    192.0.2.2;branch=390skdjuw\n"
        "s :\n"
        "NewFangledHeader:   newfangled value\n"
        " continued newfangled value\n"
        "UnknownHeaderWithUnusualValue: ;;,,;;,;\n"
        "Content-Type: application/sdp\n"
        "Route:\n"
        " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>\n"
        "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\n"
        "  branch  =   z9hG4bK9ikj8  ,\n"
        " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\n"
        " z9hG4bK30239\n"
        "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\n"
        "      newvalue ;\n"
        "  secondparam ; q = 0.33\n"
        "\n" + sdp150("192.0.2.3").replace(sdp150("192.0.2.3").find("c=IN IP4 192.0.2.3"), 18, "c=IN IP4 192.0.2.4")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    EXPECT_EQ(m.slots.size(), 14u);
    EXPECT_EQ(m.body().size(), 150u);
    auto ruri = m.request_uri();
    ASSERT_TRUE(ruri && *ruri);
    EXPECT_EQ((*ruri)->sip()->user, "vivekg");
    EXPECT_EQ((*ruri)->sip()->params, "unknownparam");

    auto to = NameAddrRef::parse(single(m, HK::To));
    ASSERT_TRUE(to) << to.error();
    EXPECT_FALSE(to->bracketed);
    EXPECT_EQ(to->tag()->view(), "1918181833n");
    auto from = NameAddrRef::parse(single(m, HK::From));
    ASSERT_TRUE(from) << from.error();
    EXPECT_EQ(from->display_name()->view(), "J Rosenberg \\\"");
    EXPECT_EQ(from->tag()->view(), "98asjd8");
    EXPECT_EQ(*digits(single(m, HK::MaxForwards)), (Decimal{68, 4}));
    EXPECT_EQ(single(m, HK::CallId), "wsinv.ndaksdj@192.0.2.1");
    EXPECT_EQ(*CSeq::parse(single(m, HK::CSeq)), (CSeq{9, Method::Known::Invite}));
    EXPECT_EQ(single(m, HK::Subject), "");
    EXPECT_EQ(unfold(single(m, HeaderName::extension("newfangledheader"))).view(),
              "newfangled value continued newfangled value");
    EXPECT_EQ(single(m, HeaderName::extension("UnknownHeaderWithUnusualValue")), ";;,,;;,;");
    EXPECT_TRUE(MediaTypeRef::parse(single(m, HK::ContentType))->is("application", "sdp"));

    auto route = RouteRef::parse(single(m, HK::Route));
    ASSERT_TRUE(route) << route.error();
    EXPECT_TRUE(route->uri.sip()->is_loose_route());
    EXPECT_TRUE(route->uri.sip()->has_param("unknown-no-value"));

    const auto vias = items(m, HK::Via);
    ASSERT_EQ(vias.size(), 3u);
    struct WantVia { std::string_view transport, host, branch; };
    const WantVia want[] = {{"UDP", "192.0.2.2", "390skdjuw"},
                            {"TCP", "spindle.example.com", "z9hG4bK9ikj8"},
                            {"UDP", "192.168.255.111", "z9hG4bK30239"}};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = ViaRef::parse(vias[i]);
        ASSERT_TRUE(v) << vias[i] << ": " << v.error();
        EXPECT_EQ(v->protocol, "SIP");
        EXPECT_EQ(v->version, "2.0");
        EXPECT_EQ(v->transport, want[i].transport);
        EXPECT_EQ(v->host.to_string(), want[i].host);
        EXPECT_FALSE(v->port);
        EXPECT_EQ(v->branch()->view(), want[i].branch);
    }

    auto contact = NameAddrRef::parse(single(m, HK::Contact));
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(contact->display_name()->view(), "Quoted string \"\"");
    EXPECT_EQ(contact->params().get("newparam")->view(), "newvalue");
    EXPECT_TRUE(contact->params().has("secondparam"));
    EXPECT_EQ(contact->params().get("secondparam")->view(), "");
    EXPECT_EQ(*contact->q(), 330);
}

TEST(Rfc4475Valid, WideRangeOfValidCharacters_intmeth) {
    const std::string method = "!interesting-Method0123456789_*+`.%indeed'~";
    const std::string weird_user = "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*";
    Parsed p(crlf(
        method + " sip:" + weird_user + ":&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0\n"
        "Via: SIP/2.0/TCP host1.example.com;branch=z9hG4bK-.!%66*_+`'~\n"
        "To: \"BEL:\\\x07 NUL:\\\x00 DEL:\\\x7F\" <sip:"s + weird_user + "@example.com>\n"
        "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="
        "\"\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9\";tag=_token~1'+`*%!-.\n"
        "Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\n"
        "CSeq: 139122385 " + method + "\n"
        "Max-Forwards: 255\n"
        "extensionHeader-!.%*+_`'~:\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB\n"
        "Content-Length: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    EXPECT_EQ(*m.method(), Method::extension(method));
    EXPECT_EQ(m.method()->to_string(), method);
    auto ruri = m.request_uri();
    ASSERT_TRUE(ruri && *ruri) << (*ruri).error().message();
    EXPECT_EQ((*ruri)->sip()->user, weird_user);
    EXPECT_EQ((*ruri)->sip()->password, "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
    EXPECT_EQ((*ruri)->sip()->host.name, "example.com");

    auto via = ViaRef::parse(single(m, HK::Via));
    ASSERT_TRUE(via);
    EXPECT_EQ(via->branch()->view(), "z9hG4bK-.!%66*_+`'~");
    auto to = NameAddrRef::parse(single(m, HK::To));
    ASSERT_TRUE(to) << to.error();
    EXPECT_EQ(to->display_name()->view(), "BEL:\x07 NUL:\x00 DEL:\x7F"s);
    EXPECT_EQ(to->uri.sip()->user, weird_user);
    auto from = NameAddrRef::parse(single(m, HK::From));
    ASSERT_TRUE(from) << from.error();
    EXPECT_EQ(from->display_name()->view(), "token1~` token2'+_ token3*%!.-");
    EXPECT_EQ(from->tag()->view(), "_token~1'+`*%!-.");
    EXPECT_EQ(from->params().get("fromParam''~+*_!.-%")->view(),
              "\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9");
    EXPECT_EQ(single(m, HK::CallId), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
    auto cseq = CSeq::parse(single(m, HK::CSeq));
    ASSERT_TRUE(cseq);
    EXPECT_EQ(cseq->number, 139122385u);
    EXPECT_EQ(cseq->method, *m.method());
    EXPECT_EQ(*digits(single(m, HK::MaxForwards))->value, 255u);
    EXPECT_EQ(single(m, HeaderName::extension("extensionHeader-!.%*+_`'~")),
              "\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB");
}

TEST(Rfc4475Valid, PercentEscapes_esc01) {
    Parsed p(crlf(
        "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0\n"
        "To: sip:%75se%72@example.com\n"
        "From: <sip:I%20have%20spaces@example.net>;tag=938\n"
        "Max-Forwards: 87\n"
        "i: esc01.239409asdfakjkn23onasd0-3234\n"
        "CSeq: 234234 INVITE\n"
        "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw\n"
        "C: application/sdp\n"
        "Contact:\n"
        "  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\n"
        "Content-Length: 150\n"
        "\n" + sdp150("192.0.2.1")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    auto ruri = m.request_uri();
    ASSERT_TRUE(ruri && *ruri);
    // The escaped user is a user, not a sips URI inside a URI.
    EXPECT_EQ((*ruri)->sip()->scheme, UriScheme::sip());
    EXPECT_EQ((*ruri)->sip()->user, "sips%3Auser%40example.com");
    EXPECT_EQ((*ruri)->sip()->host.name, "example.net");
    EXPECT_EQ(NameAddrRef::parse(single(m, HK::To))->uri.sip()->user, "%75se%72");
    EXPECT_EQ(NameAddrRef::parse(single(m, HK::From))->uri.sip()->user, "I%20have%20spaces");
    EXPECT_EQ(single(m, HK::CallId), "esc01.239409asdfakjkn23onasd0-3234");
    EXPECT_TRUE(MediaTypeRef::parse(single(m, HK::ContentType))->is("application", "sdp"));
    auto contact = NameAddrRef::parse(single(m, HK::Contact));
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(contact->uri.sip()->user, "cal%6Cer");
    EXPECT_EQ(contact->uri.sip()->params, "%6C%72;n%61me=v%61lue%25%34%31");
}

TEST(Rfc4475Valid, EscapedNulls_escnull) {
    Parsed p(crlf(
        "REGISTER sip:example.com SIP/2.0\n"
        "To: sip:null-%00-null@example.com\n"
        "From: sip:null-%00-null@example.com;tag=839923423\n"
        "Max-Forwards: 70\n"
        "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\n"
        "CSeq: 14398234 REGISTER\n"
        "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw\n"
        "Contact: <sip:%00@host5.example.com>\n"
        "Contact: <sip:%00%00@host5.example.com>\n"
        "L:0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    EXPECT_EQ(NameAddrRef::parse(single(m, HK::To))->uri.sip()->user, "null-%00-null");
    EXPECT_EQ(NameAddrRef::parse(single(m, HK::From))->tag()->view(), "839923423");
    const auto contacts = items(m, HK::Contact);
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(NameAddrRef::parse(contacts[0])->uri.sip()->user, "%00");
    EXPECT_EQ(NameAddrRef::parse(contacts[1])->uri.sip()->user, "%00%00");
    EXPECT_EQ(m.body(), "");
}

TEST(Rfc4475Valid, PercentThatIsNotAnEscape_esc02) {
    Parsed p(crlf(
        "RE%47IST%45R sip:registrar.example.com SIP/2.0\n"
        "To: \"%Z%45\" <sip:resource@example.com>\n"
        "From: \"%Z%45\" <sip:resource@example.com>;tag=f232jadfj23\n"
        "Call-ID: esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf\n"
        "Via: SIP/2.0/TCP host.example.com;branch=z9hG4bK209%fzsnel234\n"
        "CSeq: 29344 RE%47IST%45R\n"
        "Max-Forwards: 70\n"
        "Contact: <sip:alias1@host1.example.com>\n"
        "C%6Fntact: <sip:alias2@host2.example.com>\n"
        "Contact: <sip:alias3@host3.example.com>\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    // RE%47IST%45R is an extension method, not REGISTER; C%6Fntact is not Contact.
    EXPECT_EQ(*m.method(), Method::extension("RE%47IST%45R"));
    EXPECT_NE(*m.method(), Method(Method::Known::Register));
    EXPECT_EQ(CSeq::parse(single(m, HK::CSeq))->method, *m.method());
    EXPECT_EQ(NameAddrRef::parse(single(m, HK::To))->display_name()->view(), "%Z%45");
    EXPECT_EQ(ViaRef::parse(single(m, HK::Via))->branch()->view(), "z9hG4bK209%fzsnel234");
    EXPECT_EQ(values(m, HK::Contact).size(), 2u);
    EXPECT_EQ(values(m, HeaderName::extension("c%6fntact")).size(), 1u);
}

TEST(Rfc4475Valid, NoSpaceBeforeAngleBracket_lwsdisp) {
    Parsed p(crlf(
        "OPTIONS sip:user@example.com SIP/2.0\n"
        "To: sip:user@example.com\n"
        "From: caller<sip:caller@example.com>;tag=323\n"
        "Max-Forwards: 70\n"
        "Call-ID: lwsdisp.1234abcd@funky.example.com\n"
        "CSeq: 60 OPTIONS\n"
        "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    auto from = NameAddrRef::parse(single(p.m(), HK::From));
    ASSERT_TRUE(from) << from.error();
    EXPECT_EQ(from->display, "caller");
    EXPECT_EQ(from->uri_text, "sip:caller@example.com");
    EXPECT_EQ(from->tag()->view(), "323");
}

TEST(Rfc4475Valid, LongValues_longreq) {
    const std::string very = "verylonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong";
    const std::string callername =
        "amazinglylongcallernameamazinglylongcallernameamazinglylongcallernameamazinglylongcallername"
        "amazinglylongcallername";
    const std::string tag =
        "12982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982982"
        "982982982982982982982982982982982982982982982982982982982424";
    const std::string branch =
        "verylonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong"
        "longlonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong"
        "longlonglonglongbranchvalue";
    std::string text =
        "INVITE sip:user@example.com SIP/2.0\n"
        "To: \"I have a user name of extremeextremeextremeextremeextremeextremeextremeextremeextremeextreme "
        "proportion\"<sip:user@example.com:6000;unknownparam1=" + very + "value;"
        "longparamnamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamename"
        "=shortvalue;" + very + "longlonglongParameterNameWithNoValue>\n"
        "F: sip:" + callername + "@example.net;tag=" + tag +
        ";unknownheaderparamnamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamename"
        "=unknowheaderparamvaluevaluevaluevaluevaluevaluevaluevaluevaluevaluevaluevaluevaluevaluevalue"
        ";unknownValuelessparamnameparamnameparamnameparamnameparamnameparamnameparamnameparamnameparamnameparamname\n"
        "Call-ID: longreq.onereallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreally"
        "reallyreallyreallyreallyreallyreallyreallylongcallid\n"
        "CSeq: 3882340 INVITE\n"
        "Unknown-LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLong-Name: "
        "unknown-longlonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong-value; "
        "unknown-longlonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong-parameter-name = "
        "unknown-longlonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglong-parameter-value\n"
        "Via: SIP/2.0/TCP sip33.example.com\n"
        "v: SIP/2.0/TCP sip32.example.com\n"
        "V: SIP/2.0/TCP sip31.example.com\n"
        "Via: SIP/2.0/TCP sip30.example.com\n"
        "ViA: SIP/2.0/TCP sip29.example.com\n"
        "VIa: SIP/2.0/TCP sip28.example.com\n"
        "VIA: SIP/2.0/TCP sip27.example.com\n"
        "via: SIP/2.0/TCP sip26.example.com\n"
        "viA: SIP/2.0/TCP sip25.example.com\n"
        "vIa: SIP/2.0/TCP sip24.example.com\n"
        "vIA: SIP/2.0/TCP sip23.example.com\n"
        "V :  SIP/2.0/TCP sip22.example.com\n"
        "v :  SIP/2.0/TCP sip21.example.com\n"
        "V  : SIP/2.0/TCP sip20.example.com\n"
        "v  : SIP/2.0/TCP sip19.example.com\n"
        "Via : SIP/2.0/TCP sip18.example.com\n"
        "Via  : SIP/2.0/TCP sip17.example.com\n";
    for (int i = 16; i >= 1; --i) text += "Via: SIP/2.0/TCP sip" + std::to_string(i) + ".example.com\n";
    text += "Via: SIP/2.0/TCP host.example.com;received=192.0.2.5;branch=" + branch + "\n"
            "Max-Forwards: 70\n"
            "Contact: <sip:" + callername + "@host5.example.net>\n"
            "Content-Type: application/sdp\n"
            "l: 150\n"
            "\n" + sdp150("192.0.2.1");
    Parsed p(crlf(text));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    EXPECT_EQ(m.slots.size(), 43u);
    auto to = NameAddrRef::parse(single(m, HK::To));
    ASSERT_TRUE(to) << to.error();
    EXPECT_EQ(to->display_name()->view(),
              "I have a user name of extremeextremeextremeextremeextremeextremeextremeextremeextremeextreme "
              "proportion");
    EXPECT_EQ(to->uri.sip()->port, 6000);
    auto from = NameAddrRef::parse(single(m, HK::From));
    ASSERT_TRUE(from) << from.error();
    EXPECT_EQ(from->tag()->view(), tag);
    EXPECT_EQ(from->uri.sip()->user, callername);
    const auto vias = items(m, HK::Via);
    ASSERT_EQ(vias.size(), 34u);
    for (std::size_t i = 0; i < 33; ++i)
        EXPECT_EQ(ViaRef::parse(vias[i])->host.name, "sip" + std::to_string(33 - i) + ".example.com");
    auto last = ViaRef::parse(vias[33]);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->branch()->view(), branch);
    EXPECT_EQ(last->params().get("received")->view(), "192.0.2.5");
    EXPECT_EQ(m.body().size(), 150u);
}

TEST(Rfc4475Valid, TrailingOctetsInADatagram_dblreq) {
    const std::string first =
        "REGISTER sip:example.com SIP/2.0\n"
        "To: sip:j.user@example.com\n"
        "From: sip:j.user@example.com;tag=43251j3j324\n"
        "Max-Forwards: 8\n"
        "I: dblreq.0ha0isndaksdj99sdfafnl3lk233412\n"
        "Contact: sip:j.user@host.example.com\n"
        "CSeq: 8 REGISTER\n"
        "Via: SIP/2.0/UDP 192.0.2.125;branch=z9hG4bKkdjuw23492\n"
        "Content-Length: 0\n"
        "\n";
    const std::string second =
        "\n"
        "INVITE sip:joe@example.com SIP/2.0\n"
        "t: sip:joe@example.com\n"
        "From: sip:caller@example.net;tag=141334\n"
        "Max-Forwards: 8\n"
        "Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15\n"
        "CSeq: 8 INVITE\n"
        "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\n"
        "Content-Type: application/sdp\n"
        "Content-Length: 150\n"
        "\n" + sdp150("192.0.2.15").replace(sdp150("192.0.2.15").find("m=video"), 7, "m =video") + "\n";
    Parsed p(crlf(first + second));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    // The REGISTER ends where its Content-Length says; what follows is ignored.
    EXPECT_EQ(m.message_end, crlf(first).size());
    EXPECT_EQ(m.body(), "");
    EXPECT_EQ(*m.method(), Method(Method::Known::Register));
    EXPECT_EQ(single(m, HK::CallId), "dblreq.0ha0isndaksdj99sdfafnl3lk233412");
    EXPECT_EQ(m.to_owned().bytes(), crlf(first));
}

TEST(Rfc4475Valid, SemicolonsInUserPart_semiuri) {
    Parsed p(crlf(
        "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\n"
        "To: sip:j_user@example.com\n"
        "From: sip:caller@example.org;tag=33242\n"
        "Max-Forwards: 3\n"
        "Call-ID: semiuri.0ha0isndaksdj\n"
        "CSeq: 8 OPTIONS\n"
        "Accept: application/sdp, application/pkcs7-mime,\n"
        "        multipart/mixed, multipart/signed,\n"
        "        message/sip, message/sipfrag\n"
        "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    auto ruri = m.request_uri();
    ASSERT_TRUE(ruri && *ruri);
    EXPECT_EQ((*ruri)->sip()->user, "user;par=u%40example.net");
    EXPECT_EQ((*ruri)->sip()->host.name, "example.com");
    EXPECT_EQ((*ruri)->sip()->params, "");
    const auto accept = items(m, HK::Accept);
    const std::vector<std::string_view> want = {"application/sdp", "application/pkcs7-mime", "multipart/mixed",
                                                "multipart/signed", "message/sip", "message/sipfrag"};
    EXPECT_EQ(accept, want);
    for (auto a : accept) EXPECT_TRUE(MediaTypeRef::parse(a)) << a;
}

TEST(Rfc4475Valid, VariedTransports_transports) {
    Parsed p(crlf(
        "OPTIONS sip:user@example.com SIP/2.0\n"
        "To: sip:user@example.com\n"
        "From: <sip:caller@example.com>;tag=323\n"
        "Max-Forwards: 70\n"
        "Call-ID:  transports.kijh4akdnaqjkwendsasfdj\n"
        "Accept: application/sdp\n"
        "CSeq: 60 OPTIONS\n"
        "Via: SIP/2.0/UDP t1.example.com;branch=z9hG4bKkdjuw\n"
        "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf\n"
        "Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj\n"
        "Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en\n"
        "Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const char* transports[] = {"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"};
    const auto vias = items(p.m(), HK::Via);
    ASSERT_EQ(vias.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        auto v = ViaRef::parse(vias[i]);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->transport, transports[i]);
        EXPECT_EQ(v->host.name, "t" + std::to_string(i + 1) + ".example.com");
    }
    EXPECT_EQ(single(p.m(), HK::CallId), "transports.kijh4akdnaqjkwendsasfdj");
}

TEST(Rfc4475Valid, UnusualReasonPhrase_unreason) {
    const std::string reason =
        "= 2**3 * 5**2 \xD0\xBD\xD0\xBE\x20\xD1\x81\xD1\x82\xD0\xBE\x20\xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD0\xBD"
        "\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\x20\xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C\x20\x2D\x20\xD0\xBF"
        "\xD1\x80\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5";
    Parsed p(crlf(
        "SIP/2.0 200 " + reason + "\n"
        "Via: SIP/2.0/UDP 192.0.2.198;branch=z9hG4bK1324923\n"
        "Call-ID: unreason.1234ksdfak3j2erwedfsASdf\n"
        "CSeq: 35 INVITE\n"
        "From: sip:user@example.com;tag=11141343\n"
        "To: sip:user@example.edu;tag=2229\n"
        "Content-Length: 154\n"
        "Content-Type: application/sdp\n"
        "Contact: <sip:user@host198.example.com>\n"
        "\n" + sdp150("192.0.2.198")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const auto& sl = std::get<StatusLine>(p.m().start_line);
    EXPECT_EQ(sl.code, 200);
    EXPECT_EQ(p.m().text(sl.reason), reason);
    EXPECT_EQ(p.m().body().size(), 154u);
    EXPECT_FALSE(p.m().request_uri());
}

TEST(Rfc4475Valid, EmptyReasonPhrase_noreason) {
    Parsed p(crlf(
        "SIP/2.0 100 \n"
        "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe\n"
        "Call-ID: noreason.asndj203insdf99223ndf\n"
        "CSeq: 35 INVITE\n"
        "From: <sip:user@example.com>;tag=39ansfi3\n"
        "To: <sip:user@example.edu>;tag=902jndnke3\n"
        "Content-Length: 0\n"
        "Contact: <sip:user@host105.example.com>\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const auto& sl = std::get<StatusLine>(p.m().start_line);
    EXPECT_EQ(sl.code, 100);
    EXPECT_EQ(p.m().text(sl.reason), "");
    EXPECT_EQ(NameAddrRef::parse(single(p.m(), HK::To))->tag()->view(), "902jndnke3");
}

// ---------------------------------------------------------------------------------------
// 3.1.2 Invalid messages

TEST(Rfc4475Invalid, ExtraneousSeparators_badinv01_ViaRefusesTheEmptyEntries) {
    Parsed p(crlf(
        "INVITE sip:user@example.com SIP/2.0\n"
        "To: sip:j.user@example.com\n"
        "From: sip:caller@example.net;tag=134161461246\n"
        "Max-Forwards: 7\n"
        "Call-ID: badinv01.0ha0isndaksdjasdf3234nas\n"
        "CSeq: 8 INVITE\n"
        "Via: SIP/2.0/UDP 192.0.2.15;;,;,,\n"
        "Contact: \"Joe\" <sip:joe@example.org>;;;;\n"
        "Content-Length: 152\n"
        "Content-Type: application/sdp\n"
        "\n" + sdp150("192.0.2.15")));
    ASSERT_TRUE(p.msg) << p.msg.error();  // framing is fine
    const auto vias = items(p.m(), HK::Via);
    ASSERT_EQ(vias.size(), 4u);
    EXPECT_TRUE(ViaRef::parse(vias[0]));
    for (std::size_t i = 1; i < vias.size(); ++i)
        EXPECT_EQ(ViaRef::parse(vias[i]).error(), HeaderError::malformed("Via has no sent-protocol")) << vias[i];
    EXPECT_TRUE(NameAddrRef::parse(single(p.m(), HK::Contact)));
}

TEST(Rfc4475Invalid, ContentLengthLargerThanMessage_clerr) {
    Parsed p(crlf(
        "INVITE sip:user@example.com SIP/2.0\n"
        "Max-Forwards: 80\n"
        "To: sip:j.user@example.com\n"
        "From: sip:caller@example.net;tag=93942939o2\n"
        "Contact: <sip:caller@hungry.example.net>\n"
        "Call-ID: clerr.0ha0isndaksdjweiafasdk3\n"
        "CSeq: 8 INVITE\n"
        "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523\n"
        "Content-Type: application/sdp\n"
        "Content-Length: 9999\n"
        "\n" + sdp150("192.0.2.155")));
    ASSERT_FALSE(p.msg);
    EXPECT_EQ(p.msg.error(), ParseError::body_truncated(9999, 154));
    EXPECT_EQ(p.msg.error().message(), "Content-Length says 9999, 154 available");
    // The endpoint can still answer it.
    std::vector<HeaderSlot> slots;
    auto salvaged = salvage_request(p.text, slots, 128);
    ASSERT_TRUE(salvaged);
    EXPECT_EQ(salvaged->slots.size(), 5u);
}

TEST(Rfc4475Invalid, NegativeContentLength_ncl) {
    const std::string head =
        "INVITE sip:user@example.com SIP/2.0\n"
        "Max-Forwards: 254\n"
        "To: sip:j.user@example.com\n"
        "From: sip:caller@example.net;tag=32394234\n"
        "Call-ID: ncl.0ha0isndaksdj2193423r542w35\n"
        "CSeq: 0 INVITE\n"
        "Via: SIP/2.0/UDP 192.0.2.53;branch=z9hG4bKkdjuw\n"
        "Contact: <sip:caller@example53.example.net>\n"
        "Content-Type: application/sdp\n";
    Parsed p(crlf(head + "Content-Length: -999\n\n" + sdp150("192.0.2.53")));
    ASSERT_FALSE(p.msg);
    EXPECT_EQ(p.msg.error(), ParseError::bad_header_line(static_cast<std::uint32_t>(crlf(head).size())));
}

TEST(Rfc4475Invalid, OverlargeScalars_scalar02_CSeqOutOfRange) {
    Parsed p(crlf(
        "REGISTER sip:example.com SIP/2.0\n"
        "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3\n"
        "To: <sip:user@example.com>\n"
        "From: <sip:user@example.com>;tag=239232jh3\n"
        "CSeq: 36893488147419103232 REGISTER\n"
        "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32\n"
        "Max-Forwards: 300\n"
        "Expires: 1" + std::string(100, '0') + "\n"
        "Contact: <sip:user@host129.example.com>\n"
        "  ;expires=280297596632815\n"
        "Content-Length: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    const RawMessage& m = p.m();
    EXPECT_EQ(CSeq::parse(single(m, HK::CSeq)).error(), HeaderError::out_of_range());
    EXPECT_EQ(*digits(single(m, HK::MaxForwards)), (Decimal{300, 3}));  // range is the endpoint's call
    EXPECT_EQ(*digits(single(m, HK::Expires)), (Decimal{std::nullopt, 101}));
    EXPECT_EQ(*NameAddrRef::parse(single(m, HK::Contact))->expires(), (Decimal{std::nullopt, 15}));
}

TEST(Rfc4475Invalid, OverlargeScalarsInAResponse_scalarlg) {
    Parsed p(crlf(
        "SIP/2.0 503 Service Unavailable\n"
        "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129\n"
        "To: <sip:user@example.com>\n"
        "From: <sip:other@example.net>;tag=2easdjfejw\n"
        "CSeq: 9292394834772304023312 OPTIONS\n"
        "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r\n"
        "Retry-After: 949302838503028349304023988\n"
        "Warning: 1812 overture \"In Progress\"\n"
        "Content-Length: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    EXPECT_EQ(CSeq::parse(single(p.m(), HK::CSeq)).error(), HeaderError::out_of_range());
    EXPECT_FALSE(digits(single(p.m(), HK::RetryAfter))->value);
}

TEST(Rfc4475Invalid, UnterminatedQuotedDisplayName_quotbal) {
    Parsed p(crlf(
        "INVITE sip:user@example.com SIP/2.0\n"
        "To: \"Mr. J. User <sip:j.user@example.com>\n"
        "From: sip:caller@example.net;tag=93334\n"
        "Max-Forwards: 10\n"
        "Call-ID: quotbal.aksdj\n"
        "Contact: <sip:caller@host59.example.net>\n"
        "CSeq: 8 INVITE\n"
        "Via: SIP/2.0/UDP 192.0.2.59:5050;branch=z9hG4bKkdjuw39234\n"
        "Content-Type: application/sdp\n"
        "Content-Length: 152\n"
        "\n" + sdp150("192.0.2.15")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    EXPECT_EQ(NameAddrRef::parse(single(p.m(), HK::To)).error(), HeaderError::malformed("unterminated quoted string"));
    EXPECT_EQ(ViaRef::parse(single(p.m(), HK::Via))->port, 5050);
}

// Request lines this parser refuses outright (BadStartLine at 0).
TEST(Rfc4475Invalid, MalformedRequestLines) {
    struct Case { std::string_view name; std::string line; };
    const Case cases[] = {
        {"ltgtruri", "INVITE <sip:user@example.com> SIP/2.0"},
        {"lwsruri", "INVITE sip:user@example.com; lr SIP/2.0"},
        {"lwsstart", "INVITE  sip:user@example.com  SIP/2.0"},
        {"trws", "OPTIONS sip:remote-target@example.com SIP/2.0  "},
        // RFC 4475 expects a 505 for SIP/7.0; here any version but 2.0 is a bad start line.
        {"badvers", "OPTIONS sip:t.watson@example.org SIP/7.0"},
        // The code field is three digits followed by a space.
        {"bigcode", "SIP/2.0 4294967301 better not break the receiver"},
    };
    for (const auto& c : cases) {
        Parsed p(crlf(c.line + "\n"
                      "Via: SIP/2.0/UDP host1.example.com;branch=z9hG4bKkdjuw3923\n"
                      "To: sip:user@example.com\n"
                      "From: sip:caller@example.net;tag=8814\n"
                      "Call-ID: " + std::string(c.name) + ".dfknq234oi243099adsdfnawe3@example.com\n"
                      "CSeq: 1893884 INVITE\n"
                      "Max-Forwards: 8\n"
                      "Content-Length: 0\n"
                      "\n"));
        ASSERT_FALSE(p.msg) << c.name;
        EXPECT_EQ(p.msg.error(), ParseError::bad_start_line(0)) << c.name;
        // Nor can it be salvaged: without a readable start line nothing can be answered.
        std::vector<HeaderSlot> slots;
        EXPECT_FALSE(salvage_request(p.text, slots, 128)) << c.name;
    }
}

TEST(Rfc4475Invalid, EscapedHeadersInRequestUri_escruri) {
    Parsed p(crlf(
        "INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0\n"
        "To: sip:user@example.com\n"
        "From: sip:caller@example.net;tag=341518\n"
        "Max-Forwards: 7\n"
        "Contact: <sip:caller@host39923.example.net>\n"
        "Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5\n"
        "CSeq: 149209342 INVITE\n"
        "Via: SIP/2.0/UDP host-of-the-hour.example.com;branch=z9hG4bKkdjuw\n"
        "Content-Type: application/sdp\n"
        "Content-Length: 150\n"
        "\n" + sdp150("192.0.2.1")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    // The Request-URI reads, and shows the header part that request validation refuses.
    auto ruri = p.m().request_uri();
    ASSERT_TRUE(ruri && *ruri);
    EXPECT_EQ((*ruri)->sip()->headers, "Route=%3Csip:example.com%3E");
}

TEST(Rfc4475Invalid, DateInAnotherZone_baddate) {
    Parsed p(crlf(
        "INVITE sip:user@example.com SIP/2.0\n"
        "To: sip:user@example.com\n"
        "From: sip:caller@example.net;tag=2234923\n"
        "Max-Forwards: 70\n"
        "Call-ID: baddate.239423mnsadf3j23lj42--sedfnm234\n"
        "CSeq: 1392934 INVITE\n"
        "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
        "Date: Fri, 01 Jan 2010 16:00:00 EST\n"
        "Contact: <sip:caller@host5.example.net>\n"
        "Content-Type: application/sdp\n"
        "Content-Length: 150\n"
        "\n" + sdp150("192.0.2.5")));
    ASSERT_TRUE(p.msg) << p.msg.error();
    EXPECT_EQ(SipDate::parse(single(p.m(), HK::Date)).error(), HeaderError::malformed("Date is GMT or nothing"));
}

TEST(Rfc4475Invalid, AddrSpecViews) {
    struct Case { std::string_view name; std::string_view value; std::string_view text; };
    const Case cases[] = {
        // regbadct: a URI with headers needs the name-addr form.
        {"regbadct", "sip:user@example.com?Route=%3Csip:sip.example.com%3E",
         "an address with a comma or a question mark needs angle brackets"},
        // badaspec: spaces inside the angle brackets.
        {"badaspec", "\"Watson, Thomas\" < sip:t.watson@example.org >", "whitespace inside the address"},
        // baddn: a comma in an unquoted display name.
        {"baddn", "Bell, Alexander <sip:a.g.bell@example.com>;tag=43",
         "display name is neither a token run nor a quoted string"},
    };
    for (const auto& c : cases) {
        auto r = NameAddrRef::parse(c.value);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), HeaderError::malformed(c.text)) << c.name;
    }
    // The quoted form of the same display name is fine.
    EXPECT_TRUE(NameAddrRef::parse("\"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423"));

    // And the messages carrying them still frame correctly.
    Parsed p(crlf(
        "OPTIONS sip:user@example.org SIP/2.0\n"
        "Via: SIP/2.0/UDP host4.example.com:5060;branch=z9hG4bKkdju43234\n"
        "Max-Forwards: 70\n"
        "From: \"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423\n"
        "To: \"Watson, Thomas\" < sip:t.watson@example.org >\n"
        "Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3\n"
        "Accept: application/sdp\n"
        "CSeq: 3923239 OPTIONS\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p.msg) << p.msg.error();
    EXPECT_FALSE(NameAddrRef::parse(single(p.m(), HK::To)));
}

TEST(Rfc4475Invalid, MethodMismatchesFrameAndReadBack_mismatch01_mismatch02) {
    // Judging the mismatch is the endpoint's job; this layer reads both sides.
    Parsed p1(crlf(
        "OPTIONS sip:user@example.com SIP/2.0\n"
        "To: sip:j.user@example.com\n"
        "From: sip:caller@example.net;tag=34525\n"
        "Max-Forwards: 6\n"
        "Call-ID: mismatch01.dj0234sxdfl3\n"
        "CSeq: 8 INVITE\n"
        "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\n"
        "l: 0\n"
        "\n"));
    ASSERT_TRUE(p1.msg);
    EXPECT_NE(CSeq::parse(single(p1.m(), HK::CSeq))->method, *p1.m().method());
    Parsed p2(crlf(
        "NEWMETHOD sip:user@example.com SIP/2.0\n"
        "To: sip:j.user@example.com\n"
        "From: sip:caller@example.net;tag=34525\n"
        "Max-Forwards: 6\n"
        "Call-ID: mismatch02.dj0234sxdfl3\n"
        "CSeq: 8 INVITE\n"
        "Contact: <sip:caller@host.example.net>\n"
        "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\n"
        "Content-Type: application/sdp\n"
        "l: 138\n"
        "\n"
        "v=0\n"
        "o=mhandley 29739 7272939 IN IP4 192.0.2.1\n"
        "c=IN IP4 192.0.2.1\n"
        "m=audio 49217 RTP/AVP 0 12\n"
        "m=video 3227 RTP/AVP 31\n"
        "a=rtpmap:31 LPC\n"));
    ASSERT_TRUE(p2.msg) << p2.msg.error();
    EXPECT_EQ(*p2.m().method(), Method::extension("NEWMETHOD"));
    EXPECT_EQ(p2.m().body().size(), 138u);
}

// ---------------------------------------------------------------------------------------
// 3.2, 3.3, 3.4: transaction and application layer tests; this layer reads them.

TEST(Rfc4475Layers, MultipleContentLengths_mcl01) {
    const std::string head =
        "OPTIONS sip:user@example.com SIP/2.0\n"
        "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bK293423\n"
        "To: sip:user@example.com\n"
        "From: sip:other@example.net;tag=3923942\n"
        "Call-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf\n"
        "CSeq: 15932 OPTIONS\n"
        "Content-Length: 13\n"
        "Max-Forwards: 60\n"
        "Content-Length: 5\n"
        "Content-Type: text/plain\n"
        "\n"
        "There's no way to know how many octets are supposed to be here.\n";
    Parsed p(crlf(head));
    ASSERT_FALSE(p.msg);
    EXPECT_EQ(p.msg.error(), ParseError::conflicting_content_length(13, 5));
    EXPECT_EQ(p.msg.error().message(), "Content-Length given as both 13 and 5");
}

TEST(Rfc4475Layers, ReadableButForTheEndpointToJudge) {
    {  // badbranch: the bare magic cookie is a branch all the same
        Parsed p(crlf(
            "OPTIONS sip:user@example.com SIP/2.0\n"
            "To: sip:user@example.com\n"
            "From: sip:caller@example.org;tag=33242\n"
            "Max-Forwards: 3\n"
            "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK\n"
            "Accept: application/sdp\n"
            "Call-ID: badbranch.sadonfo23i420jv0as0derf3j3n\n"
            "CSeq: 8 OPTIONS\n"
            "l: 0\n"
            "\n"));
        ASSERT_TRUE(p.msg);
        EXPECT_EQ(ViaRef::parse(single(p.m(), HK::Via))->branch()->view(), "z9hG4bK");
    }
    {  // insuf: missing To, From, Call-ID and Max-Forwards
        Parsed p(crlf(
            "INVITE sip:user@example.com SIP/2.0\n"
            "CSeq: 193942 INVITE\n"
            "Via: SIP/2.0/UDP 192.0.2.95;branch=z9hG4bKkdj.insuf\n"
            "Content-Type: application/sdp\n"
            "l: 152\n"
            "\n" + sdp150("192.0.2.95")));
        ASSERT_TRUE(p.msg) << p.msg.error();
        EXPECT_TRUE(values(p.m(), HK::To).empty());
        EXPECT_TRUE(values(p.m(), HK::CallId).empty());
    }
    {  // unkscm, novelsc: other schemes are opaque
        for (std::string_view ruri : {"nobodyKnowsThisScheme:totallyopaquecontent", "soap.beep://192.0.2.103:3002"}) {
            Parsed p(crlf("OPTIONS " + std::string(ruri) + " SIP/2.0\n"
                          "To: sip:user@example.com\n"
                          "From: sip:caller@example.net;tag=384\n"
                          "Max-Forwards: 3\n"
                          "Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34\n"
                          "CSeq: 3923423 OPTIONS\n"
                          "Via: SIP/2.0/TCP host9.example.com;branch=z9hG4bKkdjuw39234\n"
                          "Content-Length: 0\n"
                          "\n"));
            ASSERT_TRUE(p.msg) << ruri;
            auto u = p.m().request_uri();
            ASSERT_TRUE(u && *u) << ruri;
            ASSERT_TRUE((*u)->opaque()) << ruri;
            EXPECT_EQ((*u)->opaque()->scheme.kind, UriScheme::Other);
        }
    }
    {  // unksm2: unknown schemes in To, From and Contact
        Parsed p(crlf(
            "REGISTER sip:example.com SIP/2.0\n"
            "To: isbn:2983792873\n"
            "From: <http://www.example.com>;tag=3234233\n"
            "Call-ID: unksm2.daksdj@hyphenated-host.example.com\n"
            "CSeq: 234902 REGISTER\n"
            "Max-Forwards: 70\n"
            "Via: SIP/2.0/UDP 192.0.2.21:5060;branch=z9hG4bKkdjuw\n"
            "Contact: <name:John_Smith>\n"
            "l: 0\n"
            "\n"));
        ASSERT_TRUE(p.msg);
        auto to = NameAddrRef::parse(single(p.m(), HK::To));
        ASSERT_TRUE(to) << to.error();
        EXPECT_EQ(to->uri.opaque()->scheme.text(), "isbn");
        auto from = NameAddrRef::parse(single(p.m(), HK::From));
        ASSERT_TRUE(from) << from.error();
        EXPECT_EQ(from->uri.opaque()->rest, "//www.example.com");
        EXPECT_EQ(from->tag()->view(), "3234233");
        EXPECT_EQ(NameAddrRef::parse(single(p.m(), HK::Contact))->uri.opaque()->rest, "John_Smith");
    }
    {  // regaut01: an unknown authorization scheme reads as a scheme with parameters
        auto c = CredentialsRef::parse("NoOneKnowsThisScheme opaque-data=here");
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->scheme, "NoOneKnowsThisScheme");
        EXPECT_EQ(c->param_raw("opaque-data"), "here");
    }
    {  // bcast: the broadcast address in a Via is an IPv4 address
        auto v = ViaRef::parse("SIP/2.0/UDP 255.255.255.255;branch=z9hG4bK1saber23");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->host.kind, UriHost::Ipv4);
    }
    {  // cparam01 / cparam02: the parameter belongs to the header, or to the URI in brackets
        auto bare = NameAddrRef::parse("sip:+19725552222@gw1.example.net;unknownparam");
        ASSERT_TRUE(bare);
        EXPECT_TRUE(bare->params().has("unknownparam"));
        EXPECT_FALSE(bare->uri.sip()->has_param("unknownparam"));
        auto bracketed = NameAddrRef::parse("<sip:+19725552222@gw1.example.net;unknownparam>");
        ASSERT_TRUE(bracketed);
        EXPECT_FALSE(bracketed->params().has("unknownparam"));
        EXPECT_TRUE(bracketed->uri.sip()->has_param("unknownparam"));
    }
    {  // regescrt: an escaped header inside a bracketed Contact
        auto c = NameAddrRef::parse("<sip:user@example.com?Route=%3Csip:sip.example.com%3E>");
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->uri.sip()->headers, "Route=%3Csip:sip.example.com%3E");
    }
    {  // inv2543: no Content-Length, so the body runs to the end of the datagram
        const std::string body =
            "v=0\n"
            "o=mhandley 29739 7272939 IN IP4 192.0.2.5\n"
            "s=-\n"
            "c=IN IP4 192.0.2.5\n"
            "t=0 0\n"
            "m=audio 49217 RTP/AVP 0\n";
        Parsed p(crlf(
            "INVITE sip:UserB@example.com SIP/2.0\n"
            "Via: SIP/2.0/UDP iftgw.example.com\n"
            "From: <sip:+13035551111@ift.client.example.net;user=phone>\n"
            "Record-Route: <sip:UserB@example.com;maddr=ss1.example.com>\n"
            "To: sip:+16505552222@ss1.example.net;user=phone\n"
            "Call-ID: inv2543.1717@ift.client.example.com\n"
            "CSeq: 56 INVITE\n"
            "Content-Type: application/sdp\n"
            "\n" + body));
        ASSERT_TRUE(p.msg) << p.msg.error();
        EXPECT_EQ(p.m().body(), crlf(body));
        EXPECT_FALSE(ViaRef::parse(single(p.m(), HK::Via))->branch());
        auto rr = RouteRef::parse(single(p.m(), HK::RecordRoute));
        ASSERT_TRUE(rr);
        EXPECT_EQ(rr->uri.sip()->maddr(), "ss1.example.com");
        // In RFC 2543 form the To URI's user=phone parameter is a header parameter here.
        EXPECT_TRUE(NameAddrRef::parse(single(p.m(), HK::To))->params().has("user"));
    }
}

}  // namespace
}  // namespace kelvor
