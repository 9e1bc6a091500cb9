// The ICE-lite agent answering connectivity checks built with the STUN message
// writer, as a full peer sends them: the signed success with the check's source
// as XOR-MAPPED-ADDRESS, the unsigned refusals and their texts, role conflicts,
// nomination, and answering across a restart.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-nat/ice/lite.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "support.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using A = LiteAnswer::Kind;
namespace attr = stun::attr;

// Four characters for a fragment and 22 for a password are the least ICE allows. These constants
// meet both, so a refusal in these tests comes from a mismatch rather than from a length.
constexpr std::string_view kUfrag = "LoCl";
constexpr std::string_view kPwd = "localpasswordlocalpassw";
constexpr std::string_view kNewUfrag = "NeW1";
constexpr std::string_view kNewPwd = "newpasswordnewpassword";

// The two remote addresses differ in family and port, so a comparison of pairs shows at once which
// check set the pair.
const SocketAddr kLocal = addr("192.0.2.1", 5000);
const SocketAddr kRemote = addr("198.51.100.7", 40000);
const SocketAddr kRemoteV6 = addr("2001:db8::7", 40001);

// Reinterprets the characters in place without copying them, so the string behind the view has to
// outlive the use of the result.
stun::Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Writes the low n bytes of v, most significant first, as STUN puts numbers on the wire:
// big_endian(0x0041, 4) gives 00 00 00 41. Higher bytes are dropped. n must not exceed 8, since a
// shift by 64 bits or more is undefined.
std::vector<std::uint8_t> big_endian(std::uint64_t v, int n) {
    std::vector<std::uint8_t> out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// A connectivity check as a full agent writes it.
struct Check {
    // Picks which integrity attribute bytes() appends, if any. expect_success reads the same value
    // to decide which kind the answer must carry.
    enum class Sign : std::uint8_t { None, Sha1, Sha256 };
    // The receiver's fragment comes first, then a colon and the sender's, here "LoCl:ReMt". An
    // empty optional leaves the attribute out, which differs from sending an empty name.
    std::optional<std::string> username = std::string(kUfrag) + ":ReMt";
    Sign sign = Sign::Sha1;
    std::string key = std::string(kPwd);
    // The defaults describe a controlling peer. That fits the agent from controlled_agent(), so an
    // unchanged Check meets no role conflict. A test that wants the other claim has to reset this
    // field as well as set controlled, or both attributes are written.
    std::optional<std::uint64_t> controlling = 0x10;
    std::optional<std::uint64_t> controlled;
    bool use_candidate = false;
    bool fingerprint = true;
    // Has its meaning only together with fingerprint: bytes() alters the last byte of the message,
    // which belongs to the CRC just when FINGERPRINT was written last.
    bool corrupt_fingerprint = false;
    // Extra attribute types to append. Types below 0x8000 are the ones STUN requires a receiver to
    // understand, so the tests choose theirs from 0x0041 upwards.
    std::vector<std::uint16_t> unknown;
    stun::Class cls = stun::Class::Request;
    std::uint8_t id = 1;

    // Repeats id over the whole transaction ID, so checks with different ids count as different
    // transactions and an answer can be matched to its check.
    stun::TransactionId transaction_id() const {
        stun::TransactionId t{};
        t.fill(id);
        return t;
    }

    // Serializes the fields in a fixed order. The integrity attribute has to follow everything it
    // covers, and the fingerprint has to close the message, so new attributes belong before the
    // signing step. The builder results are tested with EXPECT because ASSERT needs a function
    // returning void.
    std::vector<std::uint8_t> bytes() const {
        stun::MessageBuilder b(cls, stun::method::Binding, transaction_id());
        if (username) {
            EXPECT_TRUE(b.add(attr::Username, as_bytes(*username)));
        }
        EXPECT_TRUE(b.add(attr::Priority, big_endian(0x6E7F00FF, 4)));
        if (controlling) {
            EXPECT_TRUE(b.add(attr::IceControlling, big_endian(*controlling, 8)));
        }
        if (controlled) {
            EXPECT_TRUE(b.add(attr::IceControlled, big_endian(*controlled, 8)));
        }
        if (use_candidate) {
            EXPECT_TRUE(b.add(attr::UseCandidate, {}));
        }
        // The value is the type number itself in four bytes, which needs no padding.
        for (std::uint16_t type : unknown) EXPECT_TRUE(b.add(type, big_endian(type, 4)));
        if (sign == Sign::Sha1) {
            EXPECT_TRUE(b.add_message_integrity(as_bytes(key)));
        }
        if (sign == Sign::Sha256) {
            EXPECT_TRUE(b.add_message_integrity_sha256(as_bytes(key)));
        }
        if (fingerprint) {
            EXPECT_TRUE(b.add_fingerprint());
        }
        auto out = b.take();
        // Flips one bit of the CRC after the message is complete. The structure and the integrity
        // value stay intact, so the fingerprint is the one thing that fails.
        if (corrupt_fingerprint) out.back() ^= 0x01;
        return out;
    }
};

// The tie-breaker 0x20 lies between the 0x10 and 0x30 that the role tests send, so both a smaller
// and a larger peer value can be tried.
LiteAgent controlled_agent() { return LiteAgent(kUfrag, kPwd, IceRole::Controlled, 0x20); }

// The answer is a success for `check`, signed with `key` in the check's own
// integrity kind, naming `source`, with FINGERPRINT last.
void expect_success(const LiteAnswer& answer, const Check& check, std::string_view key, const SocketAddr& source) {
    ASSERT_EQ(answer.kind, A::Answer);
    auto m = stun::Message::parse(answer.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_class(), stun::Class::Success);
    EXPECT_EQ(m->method(), stun::method::Binding);
    EXPECT_EQ(m->transaction_id(), check.transaction_id());
    EXPECT_EQ(m->xor_mapped_address(), source);
    EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
    // Besides verifying the expected kind, each branch requires the other kind to be absent, so an
    // answer signed both ways fails. A sign value other than Sha256 is treated as SHA-1.
    if (check.sign == Check::Sign::Sha256) {
        EXPECT_EQ(m->verify_integrity_sha256(as_bytes(key)), stun::Verification::Valid);
        EXPECT_FALSE(m->locate(attr::MessageIntegrity));
        // The full HMAC-SHA256 is 32 bytes. STUN permits shorter truncated values, so the size is
        // pinned here separately from the verification.
        EXPECT_EQ(m->locate(attr::MessageIntegritySha256)->value.size(), 32u);
    } else {
        EXPECT_EQ(m->verify_integrity(as_bytes(key)), stun::Verification::Valid);
        EXPECT_FALSE(m->locate(attr::MessageIntegritySha256));
    }
}

// Returns nothing if the bytes do not parse, are not of the error class, or carry no error code.
// In those cases *reason is left as it was, so a caller should test the code along with the text.
std::optional<std::uint16_t> error_of(const LiteAnswer& answer, std::string* reason = nullptr) {
    auto m = stun::Message::parse(answer.bytes);
    if (!m || m->message_class() != stun::Class::Error) return std::nullopt;
    auto e = m->error_code();
    if (!e) return std::nullopt;
    if (reason) reason->assign(e->reason.begin(), e->reason.end());
    return e->code;
}

TEST(LiteAgentAnswers, SignedSuccessNamesTheSourceInTheCheckIntegrityKind) {
    struct Case {
        const char* name;
        Check check;
        SocketAddr source;
    };
    Check sha256;
    sha256.sign = Check::Sign::Sha256;
    // "LoCl:" has a colon but nothing after it. The case pins that the agent accepts an empty peer
    // fragment, while the next test shows that it refuses a missing colon.
    Check empty_remote;
    empty_remote.username = std::string(kUfrag) + ":";
    Check unfingerprinted;
    unfingerprinted.fingerprint = false;
    const std::vector<Case> cases = {
        {"Sha1", Check{}, kRemote},
        {"Sha256", sha256, kRemote},
        {"IPv6Source", Check{}, kRemoteV6},
        {"EmptyRemoteFragment", empty_remote, kRemote},
        {"NoFingerprintInCheck", unfingerprinted, kRemote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent for each case keeps nominations and role changes from leaking into the next
        // one.
        LiteAgent agent = controlled_agent();
        expect_success(agent.answer_binding_request(1, kLocal, c.source, c.check.bytes()), c.check, kPwd, c.source);
        // These checks carry no USE-CANDIDATE, so a success by itself must not select a pair.
        EXPECT_FALSE(agent.valid_pair(1));
    }
}

TEST(LiteAgentAnswers, BadChecksAreRefusedUnsignedOrDropped) {
    struct Case {
        const char* name;
        Check check;
        std::optional<std::uint16_t> code;  // none: answer nothing
        const char* reason;
    };
    // Applies one change to an otherwise valid check and returns the result, so each row differs
    // from an accepted check just in what it names. The parameter is auto because every lambda has
    // its own type.
    auto with = [](auto change) {
        Check c;
        change(c);
        return c;
    };
    // The rows fix how the refusals are told apart. A name without integrity gives 401, integrity
    // without a name also gives 401 but with another text, and lacking both gives 400. The 420 row
    // is correctly signed, so its refusal is due to the unknown attribute alone.
    const std::vector<Case> cases = {
        {"WrongKey", with([](Check& c) { c.key = "someoneelsespasswordxx"; }), 401, "integrity check failed"},
        {"WrongKeySha256", with([](Check& c) { c.key = "someoneelsespasswordxx"; c.sign = Check::Sign::Sha256; }), 401,
         "integrity check failed"},
        {"NoIntegrity", with([](Check& c) { c.sign = Check::Sign::None; }), 401, "integrity check failed"},
        {"FragmentWithoutColon", with([](Check& c) { c.username = std::string(kUfrag); }), 401, "unknown username"},
        {"OtherFragment", with([](Check& c) { c.username = "XXXX:ReMt"; }), 401, "unknown username"},
        {"RemoteFirst", with([](Check& c) { c.username = "ReMt:" + std::string(kUfrag); }), 401, "unknown username"},
        {"NoUsernameSigned", with([](Check& c) { c.username.reset(); }), 401, "missing username"},
        {"NoUsernameSignedSha256",
         with([](Check& c) {
             c.username.reset();
             c.sign = Check::Sign::Sha256;
         }),
         401, "missing username"},
        {"NoCredentials", with([](Check& c) { c.username.reset(); c.sign = Check::Sign::None; }), 400,
         "missing credentials"},
        {"UnknownRequired", with([](Check& c) { c.unknown = {0x0041}; }), 420, "unknown attribute"},
        {"Indication", with([](Check& c) { c.cls = stun::Class::Indication; }), std::nullopt, ""},
        {"Success", with([](Check& c) { c.cls = stun::Class::Success; }), std::nullopt, ""},
        {"BadFingerprint", with([](Check& c) { c.corrupt_fingerprint = true; }), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiteAgent agent = controlled_agent();
        auto answer = agent.answer_binding_request(1, kLocal, kRemote, c.check.bytes());
        // Non-requests and checks with a bad fingerprint get silence instead of an error, and the
        // byte buffer must be empty so that there is nothing to send by mistake.
        if (!c.code) {
            EXPECT_EQ(answer.kind, A::Nothing);
            EXPECT_TRUE(answer.bytes.empty());
            continue;
        }
        // Reject marks an unsigned refusal. A signed role conflict is reported as Answer instead,
        // so the kind alone does not tell success from error.
        ASSERT_EQ(answer.kind, A::Reject);
        std::string reason;
        EXPECT_EQ(error_of(answer, &reason), c.code);
        EXPECT_EQ(reason, c.reason);
        auto m = stun::Message::parse(answer.bytes);
        EXPECT_EQ(m->transaction_id(), c.check.transaction_id());
        EXPECT_EQ(m->has_integrity(), stun::Integrity::None);
        EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
    }
    // Bytes that are no STUN message at all.
    LiteAgent agent = controlled_agent();
    // The first two bits of a STUN message are zero, but 0x80 starts with 10. The packet is also
    // 12 bytes long, less than the 20-byte STUN header.
    const std::uint8_t rtp[] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(agent.answer_binding_request(1, kLocal, kRemote, rtp).kind, A::Nothing);
}

TEST(LiteAgentAnswers, NineUnknownRequiredAttributesListTheFirstEight) {
    Check check;
    // Runs from 0x0041 to 0x0049 inclusive, which is nine types, one more than the answer is
    // expected to list.
    for (std::uint16_t t = 0x0041; t <= 0x0049; ++t) check.unknown.push_back(t);
    LiteAgent agent = controlled_agent();
    auto answer = agent.answer_binding_request(1, kLocal, kRemote, check.bytes());
    ASSERT_EQ(answer.kind, A::Reject);
    auto m = stun::Message::parse(answer.bytes);
    ASSERT_TRUE(m);
    auto listed = m->locate(attr::UnknownAttributes);
    ASSERT_TRUE(listed);
    // Each listed type takes two bytes in network order, so eight types fill 16 bytes. They keep
    // the order of the check, and 0x0049 is the one left out.
    EXPECT_EQ(std::vector<std::uint8_t>(listed->value.begin(), listed->value.end()),
              (std::vector<std::uint8_t>{0, 0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0, 0x45, 0, 0x46, 0, 0x47, 0, 0x48}));
}

TEST(LiteAgentRoles, ConflictsAndSwitches) {
    // conflict means a 487 answer is expected, and after is the role the agent must hold once it
    // has answered.
    struct Case {
        const char* name;
        IceRole role;
        std::optional<std::uint64_t> controlling;
        std::optional<std::uint64_t> controlled;
        bool conflict;
        IceRole after;
    };
    // The agent's tie-breaker is 0x20; a lite agent never wins a tie.
    const Case cases[] = {
        {"ControlledMeetsControlling", IceRole::Controlled, 0x10, {}, false, IceRole::Controlled},
        {"ControlledMeetsControlledSmaller", IceRole::Controlled, {}, 0x10, true, IceRole::Controlled},
        {"ControlledMeetsControlledLarger", IceRole::Controlled, {}, 0x30, true, IceRole::Controlled},
        {"ControllingMeetsControllingLarger", IceRole::Controlling, 0x30, {}, false, IceRole::Controlled},
        {"ControllingMeetsControllingSmaller", IceRole::Controlling, 0x10, {}, false, IceRole::Controlled},
        {"ControllingMeetsControlled", IceRole::Controlling, {}, 0x10, false, IceRole::Controlling},
        {"NoClaim", IceRole::Controlled, {}, {}, false, IceRole::Controlled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent is built inside this loop because a role switch persists: a second check sent
        // to an agent that had switched would start from the wrong role.
        for (auto sign : {Check::Sign::Sha1, Check::Sign::Sha256}) {
            LiteAgent agent(kUfrag, kPwd, c.role, 0x20);
            Check check;
            // Both claims are overwritten, including the default controlling value, so the NoClaim
            // row really sends neither attribute.
            check.controlling = c.controlling;
            check.controlled = c.controlled;
            // Every check nominates, so the presence or absence of a valid pair shows how the
            // agent treated the nomination in its role.
            check.use_candidate = true;
            check.sign = sign;
            auto answer = agent.answer_binding_request(1, kLocal, kRemote, check.bytes());
            EXPECT_EQ(agent.role(), c.after);
            if (c.conflict) {
                // Signed like a success, in the check's integrity kind.
                ASSERT_EQ(answer.kind, A::Answer);
                std::string reason;
                EXPECT_EQ(error_of(answer, &reason), 487);
                EXPECT_EQ(reason, "role conflict");
                auto m = stun::Message::parse(answer.bytes);
                if (sign == Check::Sign::Sha256)
                    EXPECT_EQ(m->verify_integrity_sha256(as_bytes(kPwd)), stun::Verification::Valid);
                else
                    EXPECT_EQ(m->verify_integrity(as_bytes(kPwd)), stun::Verification::Valid);
                EXPECT_EQ(m->verify_fingerprint(), stun::Verification::Valid);
                // The conflicting check nominated too, but a 487 must not select a pair.
                EXPECT_FALSE(agent.valid_pair(1));
            } else {
                // In the rows where a controlling agent gives way, the same check that switches it
                // also nominates, so the pair must exist right after this one answer.
                expect_success(answer, check, kPwd, kRemote);
                // Only a controlled agent learns the nominated pair.
                EXPECT_EQ(agent.valid_pair(1).has_value(), c.after == IceRole::Controlled);
            }
        }
    }
}

TEST(LiteAgentNomination, UseCandidateLearnsThePairPerComponent) {
    LiteAgent agent = controlled_agent();
    Check plain;
    expect_success(agent.answer_binding_request(1, kLocal, kRemote, plain.bytes()), plain, kPwd, kRemote);
    EXPECT_FALSE(agent.valid_pair(1));

    Check nominate;
    nominate.use_candidate = true;
    nominate.id = 2;
    expect_success(agent.answer_binding_request(1, kLocal, kRemote, nominate.bytes()), nominate, kPwd, kRemote);
    // The pair joins the local address the check arrived on with its source. Component 2 has
    // received nothing yet and so has no pair.
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemote}));
    EXPECT_FALSE(agent.valid_pair(2));

    // A later nomination replaces the pair; other components keep theirs.
    const SocketAddr local_rtcp = addr("192.0.2.1", 5001);
    nominate.id = 3;
    expect_success(agent.answer_binding_request(2, local_rtcp, kRemoteV6, nominate.bytes()), nominate, kPwd, kRemoteV6);
    nominate.id = 4;
    expect_success(agent.answer_binding_request(1, kLocal, kRemoteV6, nominate.bytes()), nominate, kPwd, kRemoteV6);
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemoteV6}));
    EXPECT_EQ(agent.valid_pair(2), (LitePair{local_rtcp, kRemoteV6}));

    // A refused nomination learns nothing.
    Check forged;
    forged.use_candidate = true;
    forged.key = "someoneelsespasswordxx";
    // The source here is kRemote while the current pair holds kRemoteV6, so a nomination accepted
    // by mistake would be visible in the next line.
    EXPECT_EQ(agent.answer_binding_request(1, kLocal, kRemote, forged.bytes()).kind, A::Reject);
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemoteV6}));
}

TEST(LiteAgentRestart, OldCredentialsAnswerUntilTheNewOnesNominate) {
    LiteAgent agent = controlled_agent();
    Check first;
    first.use_candidate = true;
    ASSERT_EQ(agent.answer_binding_request(1, kLocal, kRemote, first.bytes()).kind, A::Answer);

    // The new fragment is reported at once, but the pair chosen before the restart stays in force
    // until a check with the new credentials nominates another.
    agent.restart(kNewUfrag, kNewPwd);
    EXPECT_EQ(agent.local_ufrag(), kNewUfrag);
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemote}));

    // A check with the old credentials is answered with the old password and
    // nominates nothing.
    Check old;
    // It nominates from kRemoteV6, not from the selected kRemote, so the unchanged pair afterwards
    // proves that the flag was ignored.
    old.use_candidate = true;
    old.id = 2;
    expect_success(agent.answer_binding_request(1, kLocal, kRemoteV6, old.bytes()), old, kPwd, kRemoteV6);
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemote}));

    // An old-credential check can still meet a role conflict, signed with the old password.
    Check old_conflict;
    // Clearing the default claim first leaves ICE-CONTROLLED alone in the check, which conflicts
    // with the agent's controlled role even under the old credentials.
    old_conflict.controlling.reset();
    old_conflict.controlled = 0x10;
    auto conflict = agent.answer_binding_request(1, kLocal, kRemote, old_conflict.bytes());
    ASSERT_EQ(conflict.kind, A::Answer);
    EXPECT_EQ(error_of(conflict), 487);
    EXPECT_EQ(stun::Message::parse(conflict.bytes)->verify_integrity(as_bytes(kPwd)), stun::Verification::Valid);

    // New credentials without nomination: answered, the old ones still work.
    Check fresh;
    fresh.username = std::string(kNewUfrag) + ":ReM2";
    fresh.key = std::string(kNewPwd);
    fresh.id = 3;
    expect_success(agent.answer_binding_request(1, kLocal, kRemote, fresh.bytes()), fresh, kNewPwd, kRemote);
    // The reused check still has its nomination flag set. It is answered because a plain success
    // under the new credentials does not retire the old ones.
    old.id = 4;
    expect_success(agent.answer_binding_request(1, kLocal, kRemote, old.bytes()), old, kPwd, kRemote);

    // The first nomination with the new credentials sets the pair and retires the old ones.
    fresh.use_candidate = true;
    fresh.id = 5;
    expect_success(agent.answer_binding_request(1, kLocal, kRemoteV6, fresh.bytes()), fresh, kNewPwd, kRemoteV6);
    EXPECT_EQ(agent.valid_pair(1), (LitePair{kLocal, kRemoteV6}));
    old.id = 6;
    // The refusal is about the name, not the signature: once retired, the old fragment is no
    // longer recognized, although the check is signed with the password that used to fit it.
    auto refused = agent.answer_binding_request(1, kLocal, kRemote, old.bytes());
    ASSERT_EQ(refused.kind, A::Reject);
    std::string reason;
    EXPECT_EQ(error_of(refused, &reason), 401);
    EXPECT_EQ(reason, "unknown username");

    // A second restart replaces the previous credentials: the first set is gone.
    agent.restart("ThRd", "thirdpasswordthirdpass");
    old.id = 7;
    EXPECT_EQ(agent.answer_binding_request(1, kLocal, kRemote, old.bytes()).kind, A::Reject);
    fresh.use_candidate = false;
    fresh.id = 8;
    expect_success(agent.answer_binding_request(1, kLocal, kRemote, fresh.bytes()), fresh, kNewPwd, kRemote);
}

}  // namespace
}  // namespace kelvor::nat::ice
