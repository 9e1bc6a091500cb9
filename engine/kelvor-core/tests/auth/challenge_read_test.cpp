// Reading challenges from header values and whole 401/407 messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor-core/auth/auth_cache.hpp"
#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {
namespace {

std::optional<Challenge> read_digest(std::string_view value, bool proxy = false) {
    const auto field = ChallengeRef::parse(value);
    if (!field) return std::nullopt;
    return Challenge::read(*field, proxy);
}

std::optional<BearerChallenge> read_bearer(std::string_view value, bool proxy = false) {
    const auto field = ChallengeRef::parse(value);
    if (!field) return std::nullopt;
    return BearerChallenge::read(*field, proxy);
}

TEST(ChallengeRead, WhichDigestChallengesAreReadable) {
    struct Case {
        const char* value;
        bool readable;
        DigestAlgorithm alg;
        bool qop;
    };
    const Case cases[] = {
        {R"(Digest realm="r", nonce="n", qop="auth,auth-int", algorithm=MD5)", true, DigestAlgorithm::Md5, true},
        {R"(digest realm="r", nonce="n")", true, DigestAlgorithm::Md5, false},  // RFC 2069 style
        {R"(Digest realm="r", nonce="n", algorithm=SHA-256)", false, {}, false},
        {R"(Digest realm="r", nonce="n", algorithm=sha-256, qop=auth)", true, DigestAlgorithm::Sha256, true},
        {R"(Digest realm="r", nonce="n", algorithm="SHA-512-256-sess", qop=" auth ")", true,
         DigestAlgorithm::Sha512_256Sess, true},
        {R"(Digest realm="r", nonce="n", algorithm=MD5, qop="auth-int")", true, DigestAlgorithm::Md5, false},
        {R"(Digest realm="r", nonce="n", algorithm=MD5-sess, qop="auth-int")", false, {}, false},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-1, qop=auth)", false, {}, false},
        {R"(Digest realm="r", qop=auth)", false, {}, false},
        {R"(Digest nonce="n", qop=auth)", false, {}, false},
        {R"(Digest realm="", nonce="n")", true, DigestAlgorithm::Md5, false},
        {R"(Digest realm="r\xff", nonce="n")", true, DigestAlgorithm::Md5, false},  // escapes only, still UTF-8
        {"Digest realm=\"\xff\", nonce=\"n\"", false, {}, false},
        {R"(Digestx realm="r", nonce="n")", false, {}, false},
        {R"(Bearer realm="r")", false, {}, false},
    };
    for (const auto& c : cases) {
        const auto got = read_digest(c.value);
        ASSERT_EQ(got.has_value(), c.readable) << c.value;
        if (!got) continue;
        EXPECT_EQ(got->algorithm, c.alg) << c.value;
        EXPECT_EQ(got->qop_auth, c.qop) << c.value;
    }
}

TEST(ChallengeRead, KeepsRealmNonceOpaqueStaleAndProxy) {
    const auto c = read_digest(R"(Digest realm="a \"b\"", nonce="n1", opaque="op", stale=TRUE, qop=auth)", true);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->realm, "a \"b\"");
    EXPECT_EQ(*c->nonce, "n1");
    ASSERT_TRUE(c->opaque);
    EXPECT_EQ(**c->opaque, "op");
    EXPECT_TRUE(c->stale);
    EXPECT_TRUE(c->proxy);
    EXPECT_FALSE(read_digest(R"(Digest realm="r", nonce="n", stale=maybe)")->stale);
    EXPECT_FALSE(read_digest(R"(Digest realm="r", nonce="n", stale=false)")->stale);
    EXPECT_FALSE(read_digest(R"(Digest realm="r", nonce="n")")->opaque);
}

TEST(ChallengeRead, BearerFields) {
    auto b = read_bearer(
        R"(Bearer realm="sip.example.com", scope="sip", authz_server="HTTPS://as.example.com/token", error="invalid_token")",
        true);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->realm, "sip.example.com");
    ASSERT_TRUE(b->scope);
    EXPECT_EQ(**b->scope, "sip");
    ASSERT_TRUE(b->authz_server);
    EXPECT_EQ(**b->authz_server, "HTTPS://as.example.com/token");
    EXPECT_EQ(b->error, (BearerError{BearerError::Kind::InvalidToken, {}}));
    EXPECT_TRUE(b->proxy);

    b = read_bearer(R"(bearer scope="", authz_server="http://as.example.com", error="Invalid_Token")");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->realm, "");
    EXPECT_FALSE(b->scope);
    EXPECT_FALSE(b->authz_server);
    ASSERT_TRUE(b->error);
    EXPECT_EQ(b->error->kind, BearerError::Kind::Other);
    EXPECT_EQ(b->error->text(), "Invalid_Token");
    EXPECT_FALSE(read_bearer(R"(Digest realm="r", nonce="n")"));
}

// Owns the bytes and slots a parsed message points into.
struct Msg {
    std::string bytes;
    std::vector<HeaderSlot> slots;
    RawMessage raw;
    explicit Msg(std::string text) : bytes(std::move(text)) {
        auto parsed = parse(bytes, slots, false);
        EXPECT_TRUE(parsed.has_value()) << bytes;
        if (parsed) raw = *parsed;
    }
};

std::string request(std::string_view extra_headers, std::string_view call_id = "abc@host") {
    return "REGISTER sip:example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
           "From: <sip:alice@example.com>;tag=1\r\n"
           "To: <sip:alice@example.com>\r\n"
           "Call-ID:  " + std::string(call_id) + " \r\n"
           "CSeq: 1 REGISTER\r\n" + std::string(extra_headers) + "Content-Length: 0\r\n\r\n";
}

std::string response(std::string_view code, std::string_view challenge_headers) {
    return "SIP/2.0 " + std::string(code) + " Unauthorized\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
           "From: <sip:alice@example.com>;tag=1\r\n"
           "To: <sip:alice@example.com>;tag=2\r\n"
           "Call-ID: abc@host\r\n"
           "CSeq: 1 REGISTER\r\n" + std::string(challenge_headers) + "Content-Length: 0\r\n\r\n";
}

std::string field_nc(const Answered::Field& f) {
    const auto at = f.value.view().find("nc=");
    return at == std::string_view::npos ? std::string() : std::string(f.value.view().substr(at + 3, 8));
}

TEST(AuthCacheMessages, ChallengeAnswerRefusalAndStaleRetry) {
    AuthCache cache;
    const Credentials creds("alice", "pw");
    const Method reg = Method::Known::Register;
    const Msg first(request(""));
    const Msg challenge(response("401", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\", "
                                        "algorithm=SHA-256\r\n"
                                        "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\"\r\n"
                                        "WWW-Authenticate: Basic realm=\"example.com\"\r\n"
                                        "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\", algorithm=SHA-999, qop=auth\r\n"));
    EXPECT_EQ(cache.learn(challenge.raw, first.raw, "cn1"), std::optional<bool>(false));
    ASSERT_EQ(cache.entries().size(), 1u);  // first per realm; Basic and unknown algorithms ignored
    EXPECT_EQ(*cache.entries()[0].call_id, "abc@host");

    Answered a = cache.authorize(creds, reg, "sip:example.com", "abc@host");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].name.as_str(), "Authorization");
    EXPECT_EQ(field_nc(a.fields[0]), "00000001");
    cache.spend(a);

    // the retried request carries that answer and gets the same nonce back
    const Msg retry(request("Authorization: " + std::string(a.fields[0].value.view()) + "\r\n"));
    EXPECT_EQ(cache.learn(challenge.raw, retry.raw, "cn2"), std::optional<bool>(true));
    EXPECT_TRUE(cache.authorize(creds, reg, "sip:example.com", "abc@host").fields.empty());

    // stale=true revives it with the same nonce and the next count
    const Msg stale(response("401", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=auth, "
                                    "algorithm=SHA-256, stale=true\r\n"));
    EXPECT_EQ(cache.learn(stale.raw, retry.raw, "cn3"), std::optional<bool>(false));
    a = cache.authorize(creds, reg, "sip:example.com", "abc@host");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(field_nc(a.fields[0]), "00000002");
    EXPECT_NE(a.fields[0].value.view().find("cnonce=\"cn1\""), std::string_view::npos);

    // a response naming the realm refuses it
    cache.refuse(stale.raw);
    EXPECT_TRUE(cache.entries()[0].refused);
}

TEST(AuthCacheMessages, ProxyChallengeAndBearerTokenOfTheRequest) {
    AuthCache cache;
    const Msg req(request("Proxy-Authorization: Bearer  tokA \r\n", "call-7"));
    const Msg challenge(response("407", "Proxy-Authenticate: Bearer realm=\"proxy\"\r\n"
                                        "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"pn\", qop=auth\r\n"));
    EXPECT_EQ(cache.learn(challenge.raw, req.raw, "cn"), std::optional<bool>(false));
    ASSERT_EQ(cache.bearer_entries().size(), 1u);
    ASSERT_TRUE(cache.bearer_entries()[0].token_hash);
    EXPECT_EQ(*cache.bearer_entries()[0].token_hash, crypto::sha256(crypto::as_bytes("tokA")));

    auto tok_a = Credentials::renewed(Credentials("alice", "pw"), "tokA");
    // tokA was challenged: the digest answer goes instead, and only in call-7
    Answered a = cache.authorize(*tok_a, Method::Known::Invite, "sip:bob@example.com", "call-7");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].name.as_str(), "Proxy-Authorization");
    EXPECT_EQ(a.fields[0].value.view().substr(0, 7), "Digest ");
    EXPECT_TRUE(cache.authorize(*tok_a, Method::Known::Invite, "sip:bob@example.com", "call-8").fields.empty());

    auto tok_b = Credentials::renewed(*tok_a, "tokB");
    a = cache.authorize(*tok_b, Method::Known::Invite, "sip:bob@example.com", "call-7");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].value.view(), "Bearer tokB");
}

TEST(AuthCacheMessages, NothingLearnedFromUnreadableChallenges) {
    AuthCache cache;
    const Msg req(request(""));
    const Msg challenge(response("401", "WWW-Authenticate: Digest\r\n"
                                        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\",\r\n"
                                        "WWW-Authenticate: Newauth realm=\"r\"\r\n"));
    EXPECT_EQ(cache.learn(challenge.raw, req.raw, "cn"), std::nullopt);
    EXPECT_TRUE(cache.entries().empty());
}

}  // namespace
}  // namespace kelvor
