// Caller verification of incoming calls: the modes, an INVITE held for its
// certificate, the verdict judged against the call's numbers, and refusals.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-stir/tests/chain.hpp"
#include "kelvor-ua/caller_verification.hpp"

namespace kelvor::ua {
namespace {

using testing::SipRequest;
using testing::status_of;
using testing::UaHarness;

constexpr std::uint64_t kUnixNow = 1'700'000'000;
constexpr const char* kUrl = "https://cert.example.org/sti.pem";

// A stack that trusts one root, an account with the given mode, and a signer whose
// certificate covers 12025550100 to 12025550199.
struct Stack {
    stir_test::Chain chain;
    UaHarness h;
    AccountId account;
    std::optional<sign::Signer> signer;

    explicit Stack(StirVerification mode, bool settings = true, bool anchors = true) {
        chain.make();
        Account a = UaHarness::account("alice", false);
        a.stir_verification = mode;
        account = h.ua.add_account(std::move(a));
        h.ua.set_stir(kUnixNow, h.now);
        if (settings) {
            stir::Settings s;
            if (anchors) {
                EXPECT_TRUE(s.anchors.add(stir_test::text_bytes(chain.ca_cert.pem())));
            }
            EXPECT_TRUE(h.ua.set_stir(std::move(s)));
        }
        const auto d = chain.leaf_key.scalar();
        signer = *sign::Signer::create(std::span<const std::uint8_t, 32>(d.data(), 32), kUrl);
    }
    std::string identity(std::string_view orig = "12025550123", std::uint64_t iat = kUnixNow) const {
        passport::Claims claims{*passport::Tn::create(orig), passport::Dest::tn(*passport::Tn::create("12025550999")), iat,
                                passport::Attest::A, *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
        return *signer->identity(claims);
    }
    static SipRequest invite() {
        SipRequest r;
        r.from = "<sip:+1-202-555-0123@198.51.100.7>;tag=far1";
        r.to = "<sip:+12025550999@192.0.2.10>";
        r.request_uri = "sip:alice@192.0.2.10";
        return r;
    }
    std::string material() const { return chain.material(); }
};

struct Seen {
    std::vector<std::uint16_t> finals;
    std::vector<std::string> reasons;
    std::optional<CallerVerification> verdict;
    std::optional<std::string> wanted;
    std::optional<CallHandle> call;
    bool incoming = false;
};

Seen seen(UaHarness& h) {
    Seen out;
    for (const auto& t : h.sent()) {
        const auto s = status_of(t);
        if (s >= 200) {
            out.finals.push_back(s);
            const std::string_view b = t.payload.bytes();
            out.reasons.emplace_back(b.substr(12, b.find('\r') - 12));
        }
    }
    for (const auto& e : h.events()) {
        if (auto* v = e.get_if<event::CallerVerified>()) out.verdict = *v->verification;
        if (auto* w = e.get_if<event::CertificateWanted>()) {
            out.wanted = w->url;
            out.call = w->call;
        }
        if (auto* c = e.get_if<event::IncomingCall>()) {
            out.incoming = true;
            out.call = c->call;
            if (out.verdict) {
                EXPECT_EQ(c->identity->verification ? *c->identity->verification : CallerVerification{}, *out.verdict);
            }
        }
    }
    return out;
}

TEST(CallerVerifying, ModesDecideWhetherACallIsChecked) {
    struct Case {
        const char* name;
        StirVerification mode;
        bool settings, anchors;
        bool verified;  // a CallerVerified goes out
        std::uint16_t refused;
    };
    const Case cases[] = {
        {"off", StirVerification::Off, true, true, false, 0},
        {"report without settings", StirVerification::Report, false, false, false, 0},
        {"report without anchors", StirVerification::Report, true, false, false, 0},
        {"report with anchors", StirVerification::Report, true, true, true, 0},
        {"refuse", StirVerification::Refuse, true, true, true, 428},
        {"refuse without settings", StirVerification::Refuse, false, false, true, 428},
    };
    for (const auto& c : cases) {
        Stack s(c.mode, c.settings, c.anchors);
        ASSERT_TRUE(s.h.from_peer(Stack::invite()));
        const Seen out = seen(s.h);
        EXPECT_EQ(out.verdict.has_value(), c.verified) << c.name;
        EXPECT_EQ(out.incoming, c.refused == 0) << c.name;
        if (c.refused) {
            EXPECT_EQ(out.finals, std::vector<std::uint16_t>{c.refused}) << c.name;
            EXPECT_EQ(out.reasons, std::vector<std::string>{"Use Identity Header"}) << c.name;
        } else {
            EXPECT_TRUE(out.finals.empty()) << c.name;
        }
        if (out.verdict) {
            EXPECT_EQ(out.verdict->outcome, VerificationOutcome::Absent) << c.name;
            EXPECT_EQ(out.verdict->failure, VerificationFailure::NoIdentity) << c.name;
            EXPECT_EQ(out.verdict->refused, c.refused != 0) << c.name;
        }
    }
}

TEST(CallerVerifying, HeldCallIsReleasedWithItsVerdict) {
    Stack s(StirVerification::Refuse);
    SipRequest invite = Stack::invite();
    invite.header("Identity", "not-a-token;info=<https://x.example/c>");  // the first one does not start
    invite.header("Identity", s.identity());
    ASSERT_TRUE(s.h.from_peer(invite));
    Seen held = seen(s.h);
    ASSERT_EQ(held.wanted, kUrl);
    EXPECT_FALSE(held.incoming);
    EXPECT_TRUE(held.finals.empty());
    const std::string material = s.material();
    ASSERT_TRUE(s.h.ua.stir_certificate(*held.call, stir_test::text_bytes(material), s.h.now));
    const Seen out = seen(s.h);
    ASSERT_TRUE(out.verdict);
    EXPECT_EQ(out.verdict->outcome, VerificationOutcome::Valid) << out.verdict->detail.value_or("");
    EXPECT_EQ(out.verdict->attestation, Attestation::A);
    EXPECT_EQ(out.verdict->orig, "12025550123");
    EXPECT_EQ(out.verdict->origid, "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(out.verdict->certificate_url, kUrl);
    EXPECT_TRUE(out.incoming);
    EXPECT_TRUE(out.finals.empty());
    EXPECT_TRUE(s.h.ua.stir_certificate(*held.call, std::nullopt, s.h.now).error().is<UaError::NoSuchCall>());
}

TEST(CallerVerifying, RefusalTable) {
    struct Case {
        const char* name;
        std::function<void(Stack&, SipRequest&)> edit;
        // How the host answers: material, none, or no answer at all (the wait runs out).
        enum { Material, Nothing, Silence } host = Material;
        VerificationFailure failure;
        std::uint16_t code;
        const char* reason;
        std::optional<std::string> detail = std::nullopt;
    };
    const Case cases[] = {
        {"no material", [](Stack& s, SipRequest& r) { r.header("Identity", s.identity()); }, Case::Nothing,
         VerificationFailure::CertificateUnavailable, 436, "Bad Identity Info"},
        {"the wait runs out", [](Stack& s, SipRequest& r) { r.header("Identity", s.identity()); }, Case::Silence,
         VerificationFailure::CertificateUnavailable, 436, "Bad Identity Info"},
        {"signed for another caller", [](Stack& s, SipRequest& r) { r.header("Identity", s.identity("12025550124")); },
         Case::Material, VerificationFailure::OrigMismatch, 438, "Invalid Identity Header",
         "a PASSporT signed for another calling number: signed for tn 12025550124, the request is from 12025550123"},
        {"called elsewhere",
         [](Stack& s, SipRequest& r) {
             r.header("Identity", s.identity());
             r.to = "<sip:bob@192.0.2.10>";
         },
         Case::Material, VerificationFailure::DestMismatch, 438, "Invalid Identity Header",
         "a PASSporT signed for another called party: signed for tn 12025550999, the request is for uri sip:bob@192.0.2.10, "
         "uri sip:alice@192.0.2.10"},
        {"a stale Date",
         [](Stack& s, SipRequest& r) {
             r.header("Identity", s.identity());
             r.header("Date", stir::imf_fixdate(kUnixNow - 61));
         },
         Case::Material, VerificationFailure::Stale, 403, "Stale Date"},
        {"a stale iat", [](Stack& s, SipRequest& r) { r.header("Identity", s.identity("12025550123", kUnixNow - 61)); },
         Case::Material, VerificationFailure::Stale, 403, "Stale Date"},
        {"only an unsupported ppt",
         [](Stack& s, SipRequest& r) {
             std::string field = s.identity();
             field.replace(field.find(";ppt=shaken"), 11, ";ppt=div");
             r.header("Identity", field);
         },
         Case::Material,
         VerificationFailure::UnsupportedPpt, 428, "Use Supported PASSporT Format"},
        {"a certificate over http",
         [](Stack&, SipRequest& r) { r.header("Identity", "..c2lnbmF0dXJl;info=<http://cert.example.org/a.pem>"); },
         Case::Material, VerificationFailure::CertificateUnreadable, 436, "Bad Identity Info"},
        {"a certificate URL naming a user",
         [](Stack& s, SipRequest& r) {
             const std::string full = s.identity();
             const std::string token = full.substr(0, full.find(';'));
             r.header("Identity", ".." + token.substr(token.rfind('.') + 1) + ";info=<https://user@cert.example.org/a.pem>");
         },
         Case::Material, VerificationFailure::CertificateUnreadable, 436, "Bad Identity Info"},
        {"a certificate URL past 2,048 bytes",
         [](Stack& s, SipRequest& r) {
             const std::string full = s.identity();
             const std::string token = full.substr(0, full.find(';'));
             r.header("Identity", ".." + token.substr(token.rfind('.') + 1) + ";info=<https://cert.example.org/" +
                                      std::string(2049 - 25, 'a') + ">");
         },
         Case::Material, VerificationFailure::CertificateUnreadable, 436, "Bad Identity Info"},
        {"a chain whose root only shares the trusted root's name",
         [](Stack& s, SipRequest& r) {
             r.header("Identity", s.identity());
             stir_test::Chain other;
             other.make();
             s.chain = other;  // the material handed in is the other chain's
         },
         Case::Material, VerificationFailure::InvalidChain, 437, "Unsupported Credential",
         "invalid certificate chain: a signature that does not verify at depth 1"},
    };
    for (const auto& c : cases) {
        Stack s(StirVerification::Refuse);
        SipRequest invite = Stack::invite();
        c.edit(s, invite);
        ASSERT_TRUE(s.h.from_peer(invite)) << c.name;
        Seen out = seen(s.h);
        if (out.wanted) {
            if (c.host == Case::Silence) {
                s.h.run_until(s.h.now.plus(Duration::from_millis(3999)));
                EXPECT_FALSE(seen(s.h).verdict) << c.name;
                s.h.run_until(s.h.now.plus(Duration::from_millis(1)));
            } else {
                const std::string material = s.material();
                std::optional<std::span<const std::uint8_t>> given;
                if (c.host == Case::Material) given = stir_test::text_bytes(material);
                ASSERT_TRUE(s.h.ua.stir_certificate(*out.call, given, s.h.now)) << c.name;
            }
            out = seen(s.h);
        }
        ASSERT_TRUE(out.verdict) << c.name;
        EXPECT_EQ(out.verdict->failure, c.failure) << c.name << ": " << out.verdict->detail.value_or("");
        EXPECT_TRUE(out.verdict->refused) << c.name;
        EXPECT_EQ(out.finals, std::vector<std::uint16_t>{c.code}) << c.name;
        EXPECT_EQ(out.reasons, std::vector<std::string>{c.reason}) << c.name;
        EXPECT_FALSE(out.incoming) << c.name;
        if (c.detail) {
            EXPECT_EQ(out.verdict->detail, *c.detail) << c.name;
        }
    }
}

TEST(CallerVerifying, ACallCancelledWhileHeldWaitsForNothing) {
    Stack s(StirVerification::Refuse);
    SipRequest invite = Stack::invite();
    invite.header("Identity", s.identity());
    ASSERT_TRUE(s.h.from_peer(invite));
    const Seen held = seen(s.h);
    ASSERT_TRUE(held.call);
    SipRequest cancel = Stack::invite();
    cancel.method = "CANCEL";
    ASSERT_TRUE(s.h.from_peer(cancel));
    bool cancelled = false;
    for (const auto& e : s.h.events()) {
        if (auto* end = e.get_if<event::CallEnded>()) cancelled = end->reason == CallEndReason::Cancelled;
        EXPECT_FALSE(e.is<event::CallerVerified>());
    }
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(s.h.ua.poll_timeout() && *s.h.ua.poll_timeout() == s.h.now.plus(Duration::from_millis(4000)));
    const std::string material = s.material();
    EXPECT_TRUE(s.h.ua.stir_certificate(*held.call, stir_test::text_bytes(material), s.h.now).error().is<UaError::NoSuchCall>());
}

TEST(CallerVerifying, ACopyForTheSameAccountIsAReplay) {
    Stack s(StirVerification::Refuse);
    Account bob = UaHarness::account("bob", false);
    bob.stir_verification = StirVerification::Refuse;
    s.h.ua.add_account(std::move(bob));
    const std::string material = s.material();
    const auto run = [&](const char* branch, const char* request_uri, const char* call_id = "call-1@198.51.100.7") {
        SipRequest invite = Stack::invite();
        invite.branch = branch;
        invite.call_id = call_id;
        invite.request_uri = request_uri;
        invite.header("Identity", s.identity());
        EXPECT_TRUE(s.h.from_peer(invite));
        Seen held = seen(s.h);
        EXPECT_TRUE(held.wanted);
        if (!held.call) return Seen{};
        EXPECT_TRUE(s.h.ua.stir_certificate(*held.call, stir_test::text_bytes(material), s.h.now));
        return seen(s.h);
    };
    EXPECT_EQ(run("z9hG4bKa", "sip:alice@192.0.2.10").verdict->outcome, VerificationOutcome::Valid);
    EXPECT_EQ(run("z9hG4bKb", "sip:bob@192.0.2.10").verdict->outcome, VerificationOutcome::Valid);
    // Another request carrying the same PASSporT (a copy merged elsewhere would not even reach the call code).
    const Seen again = run("z9hG4bKc", "sip:alice@192.0.2.10", "call-2@198.51.100.7");
    EXPECT_EQ(again.verdict->failure, VerificationFailure::Stale);
    EXPECT_EQ(again.finals, std::vector<std::uint16_t>{403});
}

TEST(CallerVerifying, RefusingWithoutTrustAnchorsIsRefusedAtConfiguration) {
    Stack s(StirVerification::Refuse, false);
    const auto refused = s.h.ua.set_stir(stir::Settings{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<UaError::NoTrustAnchors>());
    EXPECT_EQ(refused.error().message(), "an account that refuses unverified callers needs at least one trust anchor");
    Stack report(StirVerification::Report, false);
    EXPECT_TRUE(report.h.ua.set_stir(stir::Settings{}));
}

}  // namespace
}  // namespace kelvor::ua
