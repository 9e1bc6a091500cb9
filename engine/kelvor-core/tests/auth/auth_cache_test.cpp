#include "kelvor-core/auth/auth_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

Challenge digest(std::string_view realm, std::string_view nonce, bool proxy = false, bool stale = false,
                 DigestAlgorithm alg = DigestAlgorithm::Md5) {
    Challenge c;
    c.realm = make_shared_text(realm);
    c.nonce = make_shared_text(nonce);
    c.algorithm = alg;
    c.qop_auth = true;
    c.stale = stale;
    c.proxy = proxy;
    return c;
}

BearerChallenge bearer(std::string_view realm, bool proxy = false) {
    BearerChallenge b;
    b.realm = make_shared_text(realm);
    b.proxy = proxy;
    return b;
}

std::string nc_of(const Answered::Field& f) {
    const auto at = f.value.view().find("nc=");
    return at == std::string_view::npos ? std::string() : std::string(f.value.view().substr(at + 3, 8));
}

struct CacheFixture : ::testing::Test {
    AuthCache cache;
    Credentials creds{"alice", "secret"};

    std::optional<bool> learn(std::vector<AuthCache::Offer> offers, std::vector<AuthCache::Carried> carried = {},
                              std::string_view call_id = "call-1", std::string_view cnonce = "cn1") {
        AuthCache::RequestSeen seen;
        seen.answered = carried;
        seen.call_id = call_id;
        return cache.learn_offers(offers, seen, cnonce);
    }
    Answered send(std::string_view call_id = "call-1", const Credentials* c = nullptr) {
        Answered a = cache.authorize(c ? *c : creds, "REGISTER", "sip:example.com", call_id);
        cache.spend(a);
        return a;
    }
};

TEST_F(CacheFixture, NonceCountsAdvancePerSentRequestAndRestartWithANewNonce) {
    EXPECT_EQ(learn({digest("r", "n1")}), std::optional<bool>(false));
    auto a = send();
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].name, HeaderName(HeaderName::Known::Authorization));
    EXPECT_EQ(nc_of(a.fields[0]), "00000001");
    EXPECT_EQ(nc_of(send().fields[0]), "00000002");
    // authorize alone does not count; only spend does
    EXPECT_EQ(nc_of(cache.authorize(creds, "INVITE", "sip:x", "call-1").fields[0]), "00000003");
    EXPECT_EQ(nc_of(send().fields[0]), "00000003");

    EXPECT_EQ(learn({digest("r", "n2")}, {}, "call-1", "cn2"), std::optional<bool>(false));
    a = send();
    EXPECT_EQ(nc_of(a.fields[0]), "00000001");
    EXPECT_NE(a.fields[0].value.view().find("cnonce=\"cn2\""), std::string_view::npos);
    EXPECT_EQ(cache.entries().size(), 1u);
}

TEST_F(CacheFixture, RepeatedNonceToAnAnsweredRequestIsRefusedUnlessStale) {
    learn({digest("r", "n1")});
    send();
    const std::vector<AuthCache::Carried> carried = {{false, "r", "n1"}};
    EXPECT_EQ(learn({digest("r", "n1", false, true)}, carried), std::optional<bool>(false));  // stale
    EXPECT_EQ(nc_of(send().fields[0]), "00000002");
    EXPECT_EQ(learn({digest("r", "n1")}, carried), std::optional<bool>(true));
    EXPECT_TRUE(cache.entries()[0].refused);
    EXPECT_TRUE(send().fields.empty());
    // a refused entry stays refused for the same nonce, even unanswered ...
    EXPECT_EQ(learn({digest("r", "n1")}), std::optional<bool>(true));
    // ... and a new nonce revives it
    EXPECT_EQ(learn({digest("r", "n9")}), std::optional<bool>(false));
    EXPECT_EQ(send().fields.size(), 1u);
}

TEST_F(CacheFixture, FirstChallengePerRealmAndKindCounts) {
    EXPECT_EQ(learn({digest("r", "n1", false, false, DigestAlgorithm::Sha256), digest("r", "n2"),
                     digest("r", "n3", true)}),
              std::optional<bool>(false));
    ASSERT_EQ(cache.entries().size(), 2u);
    EXPECT_EQ(cache.entries()[0].challenge.algorithm, DigestAlgorithm::Sha256);
    EXPECT_TRUE(cache.entries()[1].challenge.proxy);
}

TEST_F(CacheFixture, OutcomeIsAllRefusedOnlyWhenEveryChallengeWas) {
    learn({digest("a", "n1"), digest("b", "n1")});
    const std::vector<AuthCache::Carried> carried = {{false, "a", "n1"}, {false, "b", "n1"}};
    EXPECT_EQ(learn({digest("a", "n1"), digest("b", "n2")}, carried), std::optional<bool>(false));
    EXPECT_EQ(learn({digest("a", "n1"), digest("b", "n2")}, {{false, "a", "n1"}, {false, "b", "n2"}}),
              std::optional<bool>(true));
    EXPECT_EQ(learn({}), std::nullopt);
}

TEST_F(CacheFixture, ProxyAnswersStayWithinTheChallengedCallId) {
    learn({digest("proxy", "pn", true), digest("www", "wn")}, {}, "call-1");
    auto same = send("call-1");
    ASSERT_EQ(same.fields.size(), 2u);
    auto other = send("call-2");
    ASSERT_EQ(other.fields.size(), 1u);
    EXPECT_EQ(other.fields[0].name, HeaderName(HeaderName::Known::Authorization));
}

TEST_F(CacheFixture, BearerWinsOverDigestForTheSameRealmWhileATokenIsHeld) {
    learn({bearer("r"), digest("r", "n")});
    auto with_token = Credentials::renewed(creds, "tokA");
    auto a = send("call-1", &*with_token);
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].value.view(), "Bearer tokA");
    EXPECT_TRUE(a.answers.empty());
    a = send("call-1");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].value.view().substr(0, 7), "Digest ");
}

TEST_F(CacheFixture, AChallengedTokenIsNotSentAgainUntilItChanges) {
    auto tok_a = Credentials::bearer("tokA");
    AuthCache::RequestSeen seen;
    seen.www_token_hash = crypto::sha256(crypto::as_bytes("tokA"));
    seen.call_id = "c";
    const std::vector<AuthCache::Offer> offers = {bearer("r")};
    EXPECT_EQ(cache.learn_offers(offers, seen, "cn"), std::optional<bool>(false));
    EXPECT_TRUE(cache.authorize(*tok_a, "INVITE", "sip:x", "c").fields.empty());
    auto tok_b = Credentials::renewed(*tok_a, "tokB");
    auto a = cache.authorize(*tok_b, "INVITE", "sip:x", "c");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].value.view(), "Bearer tokB");
    // a later challenge without a carried token keeps the remembered hash
    learn({bearer("r")});
    EXPECT_TRUE(cache.authorize(*tok_a, "INVITE", "sip:x", "c").fields.empty());
}

TEST_F(CacheFixture, RefuseMarksNamedEntries) {
    learn({digest("a", "n"), digest("b", "n"), bearer("b")});
    const std::vector<AuthCache::Offer> refusal = {bearer("b")};
    cache.refuse_offers(refusal);
    EXPECT_FALSE(cache.entries()[0].refused);
    EXPECT_TRUE(cache.entries()[1].refused);
    EXPECT_TRUE(cache.bearer_entries()[0].refused);
    const std::vector<AuthCache::Offer> digest_refusal = {digest("a", "other", true)};
    cache.refuse_offers(digest_refusal);  // proxy flag differs: untouched
    EXPECT_FALSE(cache.entries()[0].refused);
}

TEST_F(CacheFixture, OneResponseTeachesAtMostAFewRealms) {
    std::vector<AuthCache::Offer> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(digest("realm" + std::to_string(i), "n"));
    EXPECT_EQ(learn(flood), std::optional<bool>(false));
    ASSERT_EQ(cache.entries().size(), AuthCache::kMaxEntries < AuthCache::kMaxLearnedPerResponse
                                          ? AuthCache::kMaxEntries
                                          : AuthCache::kMaxLearnedPerResponse);
    EXPECT_EQ(*cache.entries()[0].challenge.realm, "realm0");
}

TEST_F(CacheFixture, FullCacheEvictsRefusedThenOldest) {
    // eight realms over two responses
    learn({digest("r0", "n"), digest("r1", "n"), digest("r2", "n"), digest("r3", "n")});
    learn({digest("r4", "n"), digest("r5", "n"), digest("r6", "n"), digest("r7", "n")});
    ASSERT_EQ(cache.entries().size(), 8u);
    // r5 gets refused; r0 is renewed by a fresh nonce, so r1 is the oldest
    learn({digest("r5", "n")}, {{false, "r5", "n"}});
    learn({digest("r0", "n2")});
    learn({digest("r8", "n")});  // evicts the refused r5
    learn({digest("r9", "n")});  // evicts r1, learned longest ago
    ASSERT_EQ(cache.entries().size(), 8u);
    std::vector<std::string> realms;
    for (const auto& e : cache.entries()) realms.push_back(*e.challenge.realm);
    EXPECT_EQ(realms, (std::vector<std::string>{"r0", "r2", "r3", "r4", "r6", "r7", "r8", "r9"}));

    // Bearer entries are capped the same way
    for (int i = 0; i < 12; ++i) learn({bearer("b" + std::to_string(i))});
    EXPECT_EQ(cache.bearer_entries().size(), AuthCache::kMaxEntries);
    EXPECT_EQ(*cache.bearer_entries().front().challenge.realm, "b4");
}

TEST_F(CacheFixture, EntriesFromTheResponseBeingReadAreNotEvicted) {
    for (int i = 0; i < 8; i += 4)
        learn({digest("o" + std::to_string(i), "n"), digest("o" + std::to_string(i + 1), "n"),
               digest("o" + std::to_string(i + 2), "n"), digest("o" + std::to_string(i + 3), "n")});
    // o0 is the oldest; renewing it and adding a new realm in one response must
    // evict another entry, not o0
    learn({digest("o0", "fresh"), digest("new", "n")});
    bool has_o0 = false, has_new = false;
    for (const auto& e : cache.entries()) {
        has_o0 |= *e.challenge.realm == "o0";
        has_new |= *e.challenge.realm == "new";
    }
    EXPECT_TRUE(has_o0);
    EXPECT_TRUE(has_new);
    EXPECT_EQ(cache.entries().size(), 8u);
}

TEST_F(CacheFixture, CredentialsWithoutPasswordGiveNoDigestAnswer) {
    learn({digest("r", "n")});
    auto only_token = Credentials::bearer("t");
    const auto a = cache.authorize(*only_token, "INVITE", "sip:x", "call-1");
    EXPECT_TRUE(a.fields.empty());
    EXPECT_TRUE(a.answers.empty());
}

}  // namespace
}  // namespace kelvor
