/*
 * Checks digest answers from the challenge values down to the finished header text. Most tests
 * fill a Challenge by hand, call respond() with credentials, method, URI, nonce count and cnonce,
 * then compare either the hash alone or the whole credentials string. One test goes through the
 * header parser instead, to show that folded values end up the same as unfolded ones. The rest
 * cover the helpers around it: algorithm names, hex and quoting, UTF-8 checks, access token syntax
 * and the renewal of credentials. The expected hashes are fixed strings, so a change in how the
 * inputs are joined shows at once.
 */
#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/msg/views.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

// Sets the fields directly, without going through the header parser, so a test can hold raw bytes
// such as quotes in the realm. When no opaque is given the field stays unset, which is not the
// same as an empty opaque.
Challenge make_challenge(std::string_view realm, std::string_view nonce, DigestAlgorithm alg, bool qop,
                         std::optional<std::string_view> opaque = std::nullopt) {
    Challenge c;
    c.realm = make_shared_text(realm);
    c.nonce = make_shared_text(nonce);
    if (opaque) c.opaque = make_shared_text(*opaque);
    c.algorithm = alg;
    c.qop_auth = qop;
    return c;
}

// Gives the text between the quotes after response=, or an empty string when there is none, which
// then fails the comparison with the expected hash. The first closing quote ends the value, which
// is enough because a hex digest holds no quotes.
std::string response_param(std::string_view value) {
    const auto at = value.find("response=\"");
    if (at == std::string_view::npos) return {};
    // The searched text response=" is ten characters long, so the value starts ten places after
    // the match.
    const auto start = at + 10;
    return std::string(value.substr(start, value.find('"', start) - start));
}

// One row of respond() input and the hex digest it must give. nc and cnonce are filled in even
// where qop is false; such a row checks that neither gets into the hash. The name is only printed
// on failure.
struct Vector {
    const char* name;
    DigestAlgorithm alg;
    bool qop;
    const char* user;
    const char* realm;
    const char* password;
    const char* method;
    const char* uri;
    const char* nonce;
    std::uint32_t nc;
    const char* cnonce;
    const char* expected;
};

// Shared between the table and the test of the whole header, so both must arrive at the same
// SHA-256 response for these inputs.
constexpr const char* kRfc7616Nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kRfc7616Cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Worked examples of RFC 2617 section 3.5 and RFC 7616 section 3.9.1 give the
// printed responses. The rows marked "hashlib" have no usable printed figure
// (RFC 7616 section 3.9.2's SHA-512-256 response does not reproduce; the -sess and
// RFC 2069 forms have no example) and were computed once, independently of this
// code, with python3's hashlib:
//   H = lambda s: hashlib.new(ALG, s.encode()).hexdigest()
//   ha1 = H(f"{user}:{realm}:{password}")
//   (sess) ha1 = H(f"{ha1}:{nonce}:{cnonce}")
//   ha2 = H(f"{method}:{uri}")
//   qop:    H(f"{ha1}:{nonce}:{nc:08x}:{cnonce}:auth:{ha2}")
//   no qop: H(f"{ha1}:{nonce}:{ha2}")
const Vector kVectors[] = {
    {"rfc2617", DigestAlgorithm::Md5, true, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
     "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", 1, "0a4f113b", "6629fae49393a05397450978507c4ef1"},
    {"rfc7616 md5", DigestAlgorithm::Md5, true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
     "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce, "8ca523f5e9506fed4657c9700eebdbec"},
    {"rfc7616 sha256", DigestAlgorithm::Sha256, true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
     "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce,
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    // hashlib, ALG "md5", no qop (RFC 2069 form)
    {"rfc2069 form", DigestAlgorithm::Md5, false, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
     "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", 1, "0a4f113b", "670fd8c2df070c60b045671b8b24ff02"},
    // hashlib, RFC 7616 section 3.9.1 inputs with the -sess forms
    {"md5-sess", DigestAlgorithm::Md5Sess, true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
     "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce, "e783283f46242139c486a698fec7211d"},
    {"sha256-sess", DigestAlgorithm::Sha256Sess, true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
     "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce,
     "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
    {"sha512-256", DigestAlgorithm::Sha512_256, true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
     "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce,
     "430d05014cecc49cab6fbe03176d41a1da86cbfe24a16580e22aaad928d960d0"},
    {"sha512-256-sess", DigestAlgorithm::Sha512_256Sess, true, "Mufasa", "http-auth@example.org", "Circle of Life",
     "GET", "/dir/index.html", kRfc7616Nonce, 1, kRfc7616Cnonce,
     "3f2a34f923c38b0fb26dce2fdfc2ce326c23cecf86fbb1444f3e51fbbc2cb92e"},
    // hashlib, ALG "sha512_256", RFC 7616 section 3.9.2 inputs (UTF-8 user name
    // sent as is, no userhash), nc 1 and 2
    {"rfc7616 3.9.2", DigestAlgorithm::Sha512_256, true, "J\xc3\xa4s\xc3\xb8n Doe", "api@example.org",
     "Secret, or not?", "GET", "/doe.json", "5TbOARIctTtibN7RuugAVZS+67AqXZ75A0GGtZ/IGgwE", 1,
     "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
     "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5"},
    {"rfc7616 3.9.2 nc2", DigestAlgorithm::Sha512_256, true, "J\xc3\xa4s\xc3\xb8n Doe", "api@example.org",
     "Secret, or not?", "GET", "/doe.json", "5TbOARIctTtibN7RuugAVZS+67AqXZ75A0GGtZ/IGgwE", 2,
     "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
     "e927893a2f627afee4fa43f30f06ee11be716b87a3bfc55e6d12ac3c4b31fb1f"},
};

// Only the response parameter is compared here; the other parameters have their own tests below.
// The check for a value comes first because the next line dereferences it.
TEST(DigestRespond, WorkedExamples) {
    for (const auto& v : kVectors) {
        const auto c = make_challenge(v.realm, v.nonce, v.alg, v.qop);
        const Credentials creds(v.user, v.password);
        const auto value = c.respond(creds, v.method, v.uri, v.nc, v.cnonce);
        ASSERT_TRUE(value.has_value()) << v.name;
        EXPECT_EQ(response_param(value->view()), v.expected) << v.name;
    }
}

// Compares the whole string, so the order, the separators and the quoting are all fixed:
// algorithm, qop and nc stand without quotes, the other values with them, and opaque comes last.
TEST(DigestRespond, WritesEveryParameterInOrder) {
    const auto c = make_challenge("http-auth@example.org", kRfc7616Nonce, DigestAlgorithm::Sha256, true,
                                  "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    const auto value = c.respond(Credentials("Mufasa", "Circle of Life"), "GET", "/dir/index.html", 1, kRfc7616Cnonce);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->view(),
              "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
              "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
              "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", algorithm=SHA-256, "
              "qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
              "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

// The nonce count 7 and cnonce abc differ from the "rfc2069 form" row (1 and 0a4f113b), yet the
// response is the same 670fd8c2..., which shows that without qop neither value is hashed.
TEST(DigestRespond, WithoutQopOmitsQopNcAndCnonceButNamesTheAlgorithm) {
    const auto c = make_challenge("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", DigestAlgorithm::Md5, false);
    const auto value = c.respond(Credentials("Mufasa", "Circle Of Life"), "GET", "/dir/index.html", 7, "abc");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->view(),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5");
}

// The comma at the end of each searched text fixes the width as well as the digits: 0xabc must be
// padded to 00000abc in lower case, and the largest 32-bit count must still fit in eight digits.
TEST(DigestRespond, NonceCountIsEightHexDigits) {
    const auto c = make_challenge("r", "n", DigestAlgorithm::Md5, true);
    const Credentials creds("u", "p");
    EXPECT_NE(c.respond(creds, "REGISTER", "sip:a", 1, "c")->view().find("nc=00000001,"), std::string_view::npos);
    EXPECT_NE(c.respond(creds, "REGISTER", "sip:a", 0xabc, "c")->view().find("nc=00000abc,"), std::string_view::npos);
    EXPECT_NE(c.respond(creds, "REGISTER", "sip:a", 0xffffffffu, "c")->view().find("nc=ffffffff,"),
              std::string_view::npos);
}

// The realm a"b\c goes out as a\"b\\c, but the hash must use the five raw bytes, since the server
// hashes the value it knows and not its quoted form. The wrong order, escaping before hashing,
// would change the response while the header still looked right.
TEST(DigestRespond, EscapesQuotesAndBackslashesButHashesTheRawBytes) {
    const auto c = make_challenge("a\"b\\c", "n", DigestAlgorithm::Md5, false);
    const auto value = c.respond(Credentials("x\"y", "p"), "INVITE", "sip:b@c", 1, "");
    ASSERT_TRUE(value);
    EXPECT_NE(value->view().find("username=\"x\\\"y\""), std::string_view::npos) << value->view();
    EXPECT_NE(value->view().find("realm=\"a\\\"b\\\\c\""), std::string_view::npos) << value->view();
    // hashlib: md5 of x"y:a"b\c:p, then md5 of INVITE:sip:b@c, then ha1:n:ha2
    EXPECT_EQ(response_param(value->view()), "7910ca950c1867f611bed815dc543bd1");
}

// Quotes and backslashes anywhere in a long value, on either side of each
// sixteen-byte stretch and in the short rest, are escaped one for one: the
// value is written into a buffer of the counted length, so a miscount shows
// as a missing or stray byte at the end.
TEST(DigestRespond, EscapesEveryQuoteAndBackslashOfALongValue) {
    // A plain byte-by-byte version to compare with, which shares nothing with the code under test.
    const auto escaped = [](std::string_view v) {
        std::string out;
        for (const char ch : v) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        return out;
    };
    // Forty bytes make two stretches of sixteen and a rest of eight. The marked positions are the
    // first and last byte of each: the odd ones (15, 31, 39) get a quote, the even ones (0, 16,
    // 32) a backslash.
    std::string edges(40, 'r');
    for (const std::size_t at : {0u, 15u, 16u, 31u, 32u, 39u}) edges[at] = at % 2 ? '"' : '\\';
    // The first three realms consist of escapes alone and double in size, 15 to 30, 16 to 32 and
    // 17 to 34 bytes. The edges value grows from 40 to 46, the next has a single quote as the
    // first byte of its second stretch, and the last has nothing to escape and must keep its 48
    // bytes.
    const std::string realms[] = {
        std::string(15, '"'), std::string(16, '\\'), std::string(17, '"'), edges,
        std::string(16, 'r') + "\"" + std::string(15, 'r'), std::string(48, 'r'),
    };
    for (const std::string& realm : realms) {
        const auto c = make_challenge(realm, "n", DigestAlgorithm::Md5, true, "o\"q");
        const auto value = c.respond(Credentials("u", "p"), "INVITE", "sip:b@c", 1, "c");
        ASSERT_TRUE(value) << realm;
        EXPECT_NE(value->view().find(", realm=\"" + escaped(realm) + "\", nonce=\"n\""), std::string_view::npos)
            << value->view();
        // The end of the string is where a wrong count would show, so the last two parameters are
        // matched right up to the final quote. A count that is too large could also leave zero
        // bytes, which the next check looks for.
        EXPECT_TRUE(value->view().ends_with(", cnonce=\"c\", opaque=\"o\\\"q\"")) << value->view();
        EXPECT_EQ(value->view().find('\0'), std::string_view::npos) << value->view();
    }
}

// A realm and nonce folded across lines are read, hashed and sent back unfolded,
// exactly as an unfolded challenge would be.
TEST(DigestRespond, FoldedRealmAndNonceAreHashedAsSent) {
    const Credentials creds("Mufasa", "Circle Of Life");
    // Parses the header, reads a challenge from it and returns the answer as its own string, so
    // nothing refers to the local challenge afterwards. EXPECT is used because the ASSERT macros
    // cannot return from a function that gives a value.
    auto answer = [&](std::string_view header) {
        auto ref = ChallengeRef::parse(header);
        EXPECT_TRUE(ref) << header;
        auto c = Challenge::read(*ref, false);
        EXPECT_TRUE(c) << header;
        return std::string(c->respond(creds, "INVITE", "sip:b@c", 1, "cn")->view());
    };
    // Each line break together with the space or tab after it counts as one space: "ab", CRLF,
    // tab, "cd" becomes "ab cd". The same cnonce and count are used for both headers, so the two
    // answers can be compared whole.
    const std::string folded = answer("Digest realm=\"atlanta\r\n .example.com\", nonce=\"ab\r\n\tcd\", qop=\"auth\"");
    const std::string plain = answer("Digest realm=\"atlanta .example.com\", nonce=\"ab cd\", qop=\"auth\"");
    EXPECT_EQ(folded, plain);
    EXPECT_EQ(folded.find('\r'), std::string::npos);
    EXPECT_NE(folded.find("realm=\"atlanta .example.com\""), std::string::npos) << folded;
}

// Bearer credentials hold a token and no password, so there is nothing to hash and respond() gives
// no value instead of an answer made with an empty password.
TEST(DigestRespond, NoPasswordGivesNothing) {
    const auto c = make_challenge("r", "n", DigestAlgorithm::Md5, true);
    const auto bearer = Credentials::bearer("abc");
    ASSERT_TRUE(bearer);
    EXPECT_FALSE(c.respond(*bearer, "INVITE", "sip:x", 1, "c"));
}

// Apart from letter case the whole name has to match: a trailing space, a dropped hyphen or an
// empty name gives nothing, as does an algorithm outside the set.
TEST(DigestAlgorithmNames, FromNameIgnoresCase) {
    const std::pair<std::string_view, std::optional<DigestAlgorithm>> cases[] = {
        {"MD5", DigestAlgorithm::Md5},
        {"md5-SESS", DigestAlgorithm::Md5Sess},
        {"sha-256", DigestAlgorithm::Sha256},
        {"SHA-256-sess", DigestAlgorithm::Sha256Sess},
        {"SHA-512-256", DigestAlgorithm::Sha512_256},
        {"sha-512-256-SESS", DigestAlgorithm::Sha512_256Sess},
        {"SHA-1", std::nullopt},
        {"SHA256", std::nullopt},
        {"", std::nullopt},
        {"MD5 ", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        const auto got = DigestAlgorithm::from_name(name);
        ASSERT_EQ(got.has_value(), expected.has_value()) << name;
        if (got) {
            EXPECT_EQ(static_cast<DigestAlgorithm::Value>(*got), static_cast<DigestAlgorithm::Value>(*expected));
            // The returned name may differ from the input in case only, so the lengths must agree.
            // This catches a -sess form that is mapped to its plain one.
            EXPECT_EQ(got->name().size(), name.size());
        }
    }
}

TEST(SecretText, JoinedHexQuotedText) {
    // An empty part keeps its separator, so a, nothing and c give a::c. Dropping it would shift
    // the fields of a hash input.
    EXPECT_EQ(Secret::joined({crypto::as_bytes("a"), crypto::as_bytes(""), crypto::as_bytes("c")}).view(), "a::c");
    EXPECT_EQ(hex(crypto::as_bytes("\x01\xab\xff")), "01abff");
    std::string out;
    quoted(out, "n", "plain \xc3\xa4 \"q\" \\");
    EXPECT_EQ(out, "n=\"plain \xc3\xa4 \\\"q\\\" \\\\\"");
    // The valid name has two-byte UTF-8 sequences; in the second text 0xC3 opens such a sequence
    // but "(" cannot continue it.
    EXPECT_TRUE(text("J\xc3\xa4s\xc3\xb8n"));
    EXPECT_FALSE(text("\xc3("));
}

// Equals signs may stand only at the end and need at least one other character before them. The
// syntax check, token_secret() and Credentials::bearer() are run on the same list so that they
// cannot drift apart.
TEST(CredentialsTokens, AccessTokenSyntax) {
    const std::pair<std::string_view, bool> cases[] = {
        {"abc", true},         {"a-._~+/Z9", true}, {"abc==", true}, {"abc=", true},
        {"", false},           {"=", false},        {"==abc", false}, {"ab=c", false},
        {"abc=d=", false},     {"a b", false},      {"a,b", false},   {"abc\r\n", false},
        {"a\xc3\xa4", false},  {"abc\"", false},
    };
    for (const auto& [token, ok] : cases) {
        EXPECT_EQ(is_access_token(token), ok) << token;
        EXPECT_EQ(token_secret(token).has_value(), ok) << token;
        EXPECT_EQ(Credentials::bearer(token).has_value(), ok) << token;
    }
}

// Passing a token replaces the old one and passing nullopt drops it, while user and password stay
// in both cases. A malformed token gives no credentials at all instead of a copy without it.
// Bearer credentials made from scratch have an empty user, which is set, and no password.
TEST(CredentialsTokens, RenewedKeepsUserAndPasswordAndReplacesToken) {
    const Credentials digest("alice", "pw");
    auto renewed = Credentials::renewed(digest, "tok1");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(*renewed->user, "alice");
    EXPECT_EQ(renewed->password->view(), "pw");
    EXPECT_EQ(renewed->token->view(), "tok1");
    auto dropped = Credentials::renewed(*renewed, std::nullopt);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->token);
    EXPECT_EQ(dropped->password->view(), "pw");
    EXPECT_FALSE(Credentials::renewed(digest, "bad token"));
    const auto bearer = Credentials::bearer("t");
    EXPECT_EQ(*bearer->user, "");
    EXPECT_FALSE(bearer->password);
}

}  // namespace
}  // namespace kelvor
