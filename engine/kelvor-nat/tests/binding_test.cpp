// The binding client on a fake clock: its retransmission schedule, the answers
// it takes and ignores, and how it follows long-term credential challenges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelvor-nat/stun/address.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "support.hpp"

namespace kelvor::nat::stun {
namespace {

using PK = BindingProgress::Kind;
using F = BindingFailure::Kind;

// 1500 becomes 1 second and 500,000,000 nanoseconds. ms_of reverses this exactly for whole
// milliseconds and drops anything finer.
Instant at_ms(std::uint64_t ms) { return Instant{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)}; }
std::uint64_t ms_of(Instant t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

// All twelve bytes take the same value, so ids made from different numbers never match.
TransactionId tid(std::uint8_t n) {
    TransactionId id{};
    id.fill(n);
    return id;
}

// One retransmission schedule, with times in milliseconds counted from the first send. last_wait
// is a multiple of rto_ms and covers only the wait after the final send.
struct ScheduleCase {
    const char* name;
    std::uint64_t rto_ms;
    std::uint32_t max_sends;
    std::uint32_t last_wait;
    std::vector<std::uint64_t> sends_ms;
    std::uint64_t failure_ms;
};

TEST(BindingSchedule, SendsDoubleUpToTheLastWaitAndNoWaitExceedsTenMinutes) {
    // With a 500 ms start and four sends, the waits are 500, 1000 and 2000, then 4 x 500 after the
    // last send, so failure comes at 3500 + 2000 = 5500. In the capped case the second wait would
    // be 800,000 but is cut to 600,000, which puts the third send at 1,000,000. In the exponent
    // case the wait stops growing at 2^16 = 65,536 ms, so 65535, 131071, 196607 and 262143 are
    // evenly spaced, and the last wait is 1 ms.
    const std::vector<ScheduleCase> cases = {
        {"MappingSettings", 500, 4, 4, {0, 500, 1500, 3500}, 5500},
        {"GatheringSettings", 500, 7, 16, {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
        {"OneSend", 500, 1, 4, {0}, 2000},
        {"CappedAt600s", 400'000, 3, 1, {0, 400'000, 1'000'000}, 1'400'000},
        {"ExponentHeldAt16", 1, 20, 1,
         {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071, 196607, 262143},
         262144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BindingConfig config;
        config.rto = Duration::from_millis(c.rto_ms);
        config.max_sends = c.max_sends;
        config.last_wait = c.last_wait;
        BindingClient client(config);
        std::vector<std::uint64_t> sends;
        ASSERT_EQ(client.start(tid(1), at_ms(0)).kind, PK::Transmit);
        sends.push_back(0);
        // The first datagram is copied so that each retransmission can be compared with it byte
        // for byte, transaction id included.
        const auto first = std::vector<std::uint8_t>(client.datagram().begin(), client.datagram().end());
        std::optional<std::uint64_t> failed;
        // The guard keeps a client that never fails from hanging the test. The longest case needs
        // 20 rounds: 19 repeated sends and the failure.
        for (int guard = 0; guard < 100 && !failed; ++guard) {
            ASSERT_TRUE(client.deadline());
            // The clock jumps straight from deadline to deadline, so no real time passes. The
            // assertion before this makes the dereference valid.
            const Instant t = *client.deadline();
            // Just before the deadline nothing happens.
            if (t.nanos >= 1'000'000) {
                // This probe runs only when the deadline has a millisecond part. A deadline on a
                // whole second, such as 2000, goes straight to the time-out.
                EXPECT_EQ(client.on_timeout(at_ms(ms_of(t) - 1)).kind, PK::Nothing);
            }
            // Reaching the deadline exactly is enough to fire it; the client must not wait for a
            // later instant.
            auto p = client.on_timeout(t);
            if (p.kind == PK::Transmit) {
                sends.push_back(ms_of(t));
                EXPECT_TRUE(std::ranges::equal(client.datagram(), first));
            } else {
                ASSERT_EQ(p.kind, PK::Failed);
                EXPECT_EQ(p.failure.kind, F::NoResponse);
                failed = ms_of(t);
            }
        }
        EXPECT_EQ(sends, c.sends_ms);
        // An empty optional never equals a number, so a loop that used up its guard without a
        // failure is caught here too.
        EXPECT_EQ(failed, c.failure_ms);
        EXPECT_FALSE(client.deadline());
    }
}

// A server's answer to the client's current request.
struct Answer {
    // The defaults describe a success answer with no attributes except the fingerprint. Each
    // optional left empty leaves its attribute out of the message.
    Class cls = Class::Success;
    std::optional<std::uint16_t> code;
    std::optional<std::string> realm;
    std::optional<std::string> nonce;
    std::optional<std::vector<std::uint8_t>> algorithms;
    std::optional<SocketAddr> xor_mapped;
    std::optional<SocketAddr> mapped;
    std::optional<SocketAddr> alternate;
    std::optional<TransactionId> id;           // default: the request's
    // Borrowed, so the key has to outlive the call to answer().
    const Key* sign_with = nullptr;            // MESSAGE-INTEGRITY with this key
    bool bad_fingerprint = false;

    Answer() = default;
    explicit Answer(Class c, std::optional<std::uint16_t> error = {}, std::optional<std::string> r = {},
                    std::optional<std::string> n = {})
        : cls(c), code(error), realm(std::move(r)), nonce(std::move(n)) {}
};

// The client must already have sent a request that parses, because its transaction id is read even
// when the answer supplies its own.
std::vector<std::uint8_t> answer(const BindingClient& client, const Answer& a) {
    auto request = Message::parse(client.datagram());
    MessageBuilder b(a.cls, method::Binding, a.id.value_or(request->transaction_id()));
    if (a.code) (void)b.add_error_code(*a.code, "x");
    if (a.realm) (void)b.add(attr::Realm, test::bytes(*a.realm));
    if (a.nonce) (void)b.add(attr::Nonce, test::bytes(*a.nonce));
    if (a.algorithms) (void)b.add(attr::PasswordAlgorithms, *a.algorithms);
    if (a.xor_mapped) (void)b.add_xor_address(attr::XorMappedAddress, *a.xor_mapped);
    if (a.mapped) {
        // MAPPED-ADDRESS and ALTERNATE-SERVER carry the address in plain form, so they are encoded
        // by hand and do not go through add_xor_address.
        std::vector<std::uint8_t> v;
        address::encode(*a.mapped, v);
        (void)b.add(attr::MappedAddress, v);
    }
    if (a.alternate) {
        std::vector<std::uint8_t> v;
        address::encode(*a.alternate, v);
        (void)b.add(attr::AlternateServer, v);
    }
    // Signing follows all the ordinary attributes because the MAC covers only what precedes it.
    // The fingerprint comes last, since its CRC covers the MAC as well.
    if (a.sign_with) (void)b.add_message_integrity(a.sign_with->bytes());
    (void)b.add_fingerprint();
    auto bytes = b.take();
    // FINGERPRINT is the last attribute, so the final byte belongs to its CRC. Flipping one bit
    // there spoils only that check and leaves the id and address intact.
    if (a.bad_fingerprint) bytes.back() ^= 1;
    return bytes;
}

const SocketAddr kPublic = test::addr("203.0.113.7", 40000);

TEST(BindingAnswers, OnlyTheMatchingWellFormedAnswerMaps) {
    BindingConfig config;
    BindingClient client(config);
    client.start(tid(1), at_ms(0));
    // Each of the next three datagrams has to be dropped without ending the exchange. The good
    // answer further down is accepted only if the client is still waiting.
    Answer other_id;
    other_id.xor_mapped = test::addr("198.51.100.1", 1);
    other_id.id = tid(9);
    EXPECT_EQ(client.on_datagram(answer(client, other_id)).kind, PK::Nothing);
    Answer bad_fp;
    bad_fp.xor_mapped = test::addr("198.51.100.1", 1);
    bad_fp.bad_fingerprint = true;
    EXPECT_EQ(client.on_datagram(answer(client, bad_fp)).kind, PK::Nothing);
    // These 27 bytes are longer than a STUN header, so length alone does not rule them out. The
    // first byte, 'n' (0x6E), has its second-highest bit set, where STUN requires the top two bits
    // to be zero.
    EXPECT_EQ(client.on_datagram(test::bytes("not stun at all, not at all")).kind, PK::Nothing);
    Answer both;
    both.xor_mapped = kPublic;
    both.mapped = test::addr("10.0.0.1", 5);
    auto p = client.on_datagram(answer(client, both));
    ASSERT_EQ(p.kind, PK::Mapped);
    EXPECT_EQ(p.address, kPublic);
    EXPECT_EQ(client.mapped(), kPublic);
    EXPECT_EQ(client.state(), BindingClient::State::Done);
    // Done: later answers and time-outs change nothing.
    EXPECT_EQ(client.on_datagram(answer(client, both)).kind, PK::Nothing);
    EXPECT_EQ(client.on_timeout(at_ms(100'000)).kind, PK::Nothing);
}

TEST(BindingAnswers, ErrorAnswersEndWithTheirFailure) {
    struct Case {
        const char* name;
        Answer answer;
        BindingFailure failure;
    };
    // A 300 counts as a redirect only when it names an alternate server. Without one, the table
    // expects an ordinary error response that keeps the code 300.
    Answer redirect{Class::Error, 300};
    redirect.alternate = test::addr("192.0.2.9", 3478);
    Answer success_empty;
    // The last number of a failure is the error code, and it is filled in only for ErrorResponse:
    // 500 is kept, while 420 has a kind of its own and leaves it 0. The 401 row carries both realm
    // and nonce, so the missing credentials are the sole reason for its refusal.
    const std::vector<Case> cases = {
        {"Redirect", redirect, {F::Redirected, test::addr("192.0.2.9", 3478), 0}},
        {"RedirectWithoutServer", Answer{Class::Error, 300}, {F::ErrorResponse, {}, 300}},
        {"UnknownAttribute420", Answer{Class::Error, 420}, {F::UnknownAttribute, {}, 0}},
        {"ServerError", Answer{Class::Error, 500}, {F::ErrorResponse, {}, 500}},
        {"ErrorWithoutCode", Answer{Class::Error}, {F::ErrorResponse, {}, 0}},
        {"SuccessWithoutAddress", success_empty, {F::NoAddress, {}, 0}},
        {"ChallengeWithoutCredentials", Answer{Class::Error, 401, "r", "n"}, {F::CredentialsRefused, {}, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BindingClient client(BindingConfig{});
        client.start(tid(1), at_ms(0));
        auto p = client.on_datagram(answer(client, c.answer));
        ASSERT_EQ(p.kind, PK::Failed);
        EXPECT_EQ(p.failure, c.failure);
        EXPECT_FALSE(client.deadline());
    }
}

// A client with credentials that answers each challenge as its caller would.
struct Authenticating {
    BindingClient client;
    // Starts at 2 because the constructor has used tid(1). Every signed request then gets a fresh
    // id.
    std::uint8_t next_id = 2;
    explicit Authenticating(BindingConfig c) : client(std::move(c)) { client.start(tid(1), at_ms(0)); }

    // Hands the answer to the client and, if it is a challenge, completes it by deriving the key
    // and sending the next request. Later answers are therefore built against that new request.
    BindingProgress receive(const Answer& a, std::uint64_t now_ms = 0) {
        auto p = client.on_datagram(answer(client, a));
        if (p.kind == PK::Challenged) {
            // A copy, because the key is filled in here and the whole challenge is then moved into
            // send().
            Challenge c = *client.challenge();
            const auto& cred = *client.config().credentials;
            c.key = Key::derive(c.chosen, cred.username, c.realm, cred.password);
            auto sent = client.send(tid(next_id++), at_ms(now_ms), std::move(c));
            EXPECT_EQ(sent.kind, PK::Transmit);
        }
        // The result is the client's reaction to the answer, not that of the send, so callers see
        // Challenged even though a new request is already out.
        return p;
    }
    // Derives the key again from the client's current challenge, so a challenge must have been
    // accepted first.
    Key key() const {
        const auto& cred = *client.config().credentials;
        return Key::derive(client.challenge()->chosen, cred.username, client.challenge()->realm, cred.password);
    }
};

BindingConfig with_credentials() {
    BindingConfig c;
    c.credentials.emplace(test::bytes("alice"), test::bytes("secret"));
    return c;
}

std::vector<std::uint8_t> algorithms(std::initializer_list<std::uint16_t> list) {
    std::vector<std::uint8_t> v;
    // Each entry takes four bytes: the number in big-endian order, then a zero parameter length.
    // {3} becomes 00 03 00 00.
    for (auto a : list) v.insert(v.end(), {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), 0, 0});
    return v;
}

// A nonce with the cookie and the password-algorithms feature ("g" is 32: the first of the 24 bits set).
const std::string kFeatureNonce = "obMatJos2gAAAxyz";

TEST(BindingChallenges, EachChallengeIsAcceptedOrRefusedByItsRule) {
    struct Step {
        // One client receives all the steps of a case in order, so each result depends on the
        // challenges before it.
        Answer answer;
        PK kind;
        std::optional<BindingFailure::Kind> failure = {};
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    auto c401 = [](std::optional<std::string> realm, std::optional<std::string> nonce) {
        return Answer{Class::Error, 401, std::move(realm), std::move(nonce)};
    };
    // The realm stays "r" throughout, so only the nonce can make a 438 acceptable.
    auto c438 = [](std::string nonce) { return Answer{Class::Error, 438, std::string("r"), std::move(nonce)}; };
    // The list is present but holds no number the client supports, whereas no_list below has a
    // nonce that announces the feature and no list at all.
    Answer only_three = c401("r", kFeatureNonce);
    only_three.algorithms = algorithms({3});
    Answer no_list = c401("r", kFeatureNonce);
    // After a signed request, a 438 with a new nonce is followed, but a 401 in the same realm is
    // refused even if its nonce is new, as is a 438 that repeats the nonce. A 401 from another
    // realm is accepted with the nonce unchanged. Three challenges are the limit: n4 is new and
    // still refused.
    const std::vector<Case> cases = {
        {"NoRealm", {{c401(std::nullopt, "n"), PK::Failed, F::CredentialsRefused}}},
        {"NoNonce", {{c401("r", std::nullopt), PK::Failed, F::CredentialsRefused}}},
        {"FourthChallenge",
         {{c401("r", "n1"), PK::Challenged}, {c438("n2"), PK::Challenged}, {c438("n3"), PK::Challenged},
          {c438("n4"), PK::Failed, F::CredentialsRefused}}},
        {"StaleNonceAfterSignedRequestIsFollowed", {{c401("r", "n1"), PK::Challenged}, {c438("n2"), PK::Challenged}}},
        {"NewNonceOn401AfterSignedRequest",
         {{c401("r", "n1"), PK::Challenged}, {c401("r", "n2"), PK::Failed, F::CredentialsRefused}}},
        {"SameNonceAgain", {{c401("r", "n1"), PK::Challenged}, {c438("n1"), PK::Failed, F::CredentialsRefused}}},
        {"OtherRealm", {{c401("r", "n1"), PK::Challenged}, {c401("r2", "n1"), PK::Challenged}}},
        {"FeatureWithoutList", {{no_list, PK::Failed, F::MissingAlgorithms}}},
        {"NoCommonAlgorithm", {{only_three, PK::Failed, F::NoCommonAlgorithm}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Authenticating a(with_credentials());
        for (const auto& step : c.steps) {
            auto p = a.receive(step.answer);
            ASSERT_EQ(p.kind, step.kind);
            if (step.failure) {
                EXPECT_EQ(p.failure.kind, *step.failure);
            }
        }
    }
}

TEST(BindingChallenges, TheFirstSupportedAlgorithmOfTheListSignsTheRequest) {
    struct Case {
        std::initializer_list<std::uint16_t> offered;
        Algorithm chosen;
    };
    // The server's order decides, not strength. {3, 2, 1} skips the unsupported 3 and takes 2,
    // while {1, 2} takes MD5 although SHA-256 is offered too.
    for (const auto& c : {Case{{3, 2, 1}, Algorithm::Sha256}, Case{{1, 2}, Algorithm::Md5}}) {
        Authenticating a(with_credentials());
        // This nonce lacks the feature cookie, so the list alone is enough to start algorithm
        // selection.
        Answer challenge{Class::Error, 401, std::string("r"), std::string("plain-nonce")};
        challenge.algorithms = algorithms(c.offered);
        ASSERT_EQ(a.receive(challenge).kind, PK::Challenged);
        EXPECT_EQ(a.client.challenge()->chosen, c.chosen);
        auto request = Message::parse(a.client.datagram());
        ASSERT_TRUE(request);
        // The offered list must come back unchanged, with the unsupported 3 still in it.
        EXPECT_TRUE(std::ranges::equal(request->locate(attr::PasswordAlgorithms)->value, algorithms(c.offered)));
        const std::uint8_t number = c.chosen == Algorithm::Md5 ? 1 : 2;
        // The number is big-endian, so its low byte sits at index 1.
        EXPECT_EQ(request->locate(attr::PasswordAlgorithm)->value[1], number);
        // The chosen algorithm affects only how the key is derived. The request is signed with
        // HMAC-SHA256 even when the key comes from MD5.
        EXPECT_EQ(request->has_integrity(), Integrity::Sha256);
        EXPECT_EQ(request->verify_integrity_sha256(a.key().bytes()), Verification::Valid);
        EXPECT_EQ(a.key().bytes().size(), c.chosen == Algorithm::Md5 ? 16u : 32u);
    }
}

TEST(BindingChallenges, WithAKeyOnlySignedAnswersCountAndUnsignedOnesEndUnauthentic) {
    Authenticating a(with_credentials());
    ASSERT_EQ(a.receive(Answer{Class::Error, 401, std::string("r"), std::string("n")}).kind, PK::Challenged);
    auto request = Message::parse(a.client.datagram());
    // No algorithm list was offered here, so the request carries the SHA-1 integrity attribute.
    EXPECT_EQ(request->verify_integrity(a.key().bytes()), Verification::Valid);
    EXPECT_EQ(std::string(request->username()->begin(), request->username()->end()), "alice");

    Answer unsigned_success;
    unsigned_success.xor_mapped = kPublic;
    EXPECT_EQ(a.receive(unsigned_success).kind, PK::Nothing);
    EXPECT_EQ(a.receive(Answer{Class::Error, 400}).kind, PK::Nothing);  // unsigned 400: dropped
    // Nothing else comes: the schedule ends in Unauthentic, not NoResponse.
    BindingProgress p;
    // Walks the remaining deadlines until the schedule runs out. The deadline is read only while
    // the client has not failed, since a failed client has none.
    for (int i = 0; i < 20 && p.kind != PK::Failed; ++i) p = a.client.on_timeout(*a.client.deadline());
    ASSERT_EQ(p.kind, PK::Failed);
    EXPECT_EQ(p.failure.kind, F::Unauthentic);

    Authenticating b(with_credentials());
    ASSERT_EQ(b.receive(Answer{Class::Error, 401, std::string("r"), std::string("n")}).kind, PK::Challenged);
    // Held in a local variable because sign_with stores its address, and key() returns a
    // temporary.
    const Key key = b.key();
    Answer signed_success;
    signed_success.xor_mapped = kPublic;
    signed_success.sign_with = &key;
    auto mapped = b.receive(signed_success);
    ASSERT_EQ(mapped.kind, PK::Mapped);
    EXPECT_EQ(mapped.address, kPublic);
}

TEST(BindingCredentials, NonceFeaturesNeedTheCookieAndBase64) {
    // Four base64 characters after the nine-character cookie give 24 bits. 'g' is 32, binary
    // 100000, so only the top bit is set; 'P' is 15, and 15 shifted left by 18 is 0x3C0000. Text
    // after the thirteenth character is ignored, and a nonce that is too short, malformed or
    // without the cookie yields 0.
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos2gAAA")), binding::kPasswordAlgorithmsFeature);
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos2PAAA")), 0x3C0000u);
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos2////rest")), 0xFFFFFFu);
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos2PAA")), 0u);    // 12 bytes
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos2P*AA")), 0u);   // outside the alphabet
    EXPECT_EQ(binding::security_features(test::bytes("obMatJos3PAAA")), 0u);   // not the cookie
}

}  // namespace
}  // namespace kelvor::nat::stun
