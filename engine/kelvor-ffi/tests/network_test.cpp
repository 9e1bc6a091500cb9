// The host's news about the network and the machine's sleep, and its answers to the
// stack's name questions, through kelvor.h: what each report starts, what it refuses
// before touching the stack, and where the answers send the stack's requests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace network {

// Serves as the source of the registrar's answers, the server given to rebind, and the destination
// expected of each REGISTER after the address change.
constexpr const char* registrar_at = "127.0.0.1:5070";

// The peer's side of the call, placed in the INVITE by confirmed(). kAnswer is the host's side.
// Both name PCMU on payload 0, so the two descriptions agree on a codec.
const std::string kOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
const std::string kAnswer =
    "v=0\r\no=host 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// A stack on 127.0.0.1:5060 with helpers for calls and a registration.
class FfiNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(stack.handle, 0u) << last_error();
        // The first poll and the clear remove events from the stack's creation, so tests count
        // only what they cause themselves.
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        config.events.seen.clear();
    }
    std::uint64_t h() const { return stack.handle; }

    // Everything the stack sends after a poll at the next millisecond.
    std::vector<Taken> sent() {
        // The clock moves forward 1 ms on each call, so a helper that calls sent() also advances
        // now for whatever the test does next.
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK) << last_error();
        std::vector<Taken> out;
        // Bounded at 64 messages so that a stack that never ran dry could not hang the test.
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }
    // Takes everything pending, drops what does not match and returns the last match. With no
    // match the result has empty bytes, which callers test for. Anything else a test wants to see
    // must be looked for with sent() instead.
    Taken sent_one(const std::string& start) {
        Taken found;
        for (Taken& t : sent()) {
            if (t.bytes.starts_with(start)) found = std::move(t);
        }
        return found;
    }

    // An incoming call from `source` whose Contact is `contact`, answered and acknowledged.
    std::uint64_t confirmed(const std::string& call_id, const std::string& source,
                            const std::string& contact = "sip:peer@127.0.0.1:5070") {
        std::string invite = request("INVITE", call_id);
        const auto c = invite.find("Contact: ");
        // Replaces the header up to but not including its CRLF, so the line ending stays in place.
        invite.replace(c, invite.find("\r\n", c) - c, "Contact: <" + contact + ">");
        // The cut runs from Content-Length to the end of the message and takes the blank line with
        // it, so the replacement writes that line again before the body. The length is computed
        // from kOffer, so the offer can be edited freely.
        invite.replace(invite.find("Content-Length: 0"), std::string::npos,
                       "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kOffer.size()) +
                           "\r\n\r\n" + kOffer);
        // Emptied so that the INCOMING_CALL found below belongs to this INVITE and not to an
        // earlier call of the same test.
        config.events.seen.clear();
        EXPECT_EQ(hand_in(h(), invite, source, now), KELVOR_STATUS_OK) << last_error();
        std::uint64_t call = 0;
        // Run for its poll and to clear out the early responses. The messages themselves are not
        // needed.
        for (const Taken& t : sent()) (void)t;
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = s.call;
        }
        // Zero tells the caller that no call came in, and tests assert on it.
        if (call == 0) return 0;
        EXPECT_EQ(kelvor_call_answer(h(), call, reinterpret_cast<const std::uint8_t*>(kAnswer.data()), kAnswer.size(),
                                     now),
                  KELVOR_STATUS_OK)
            << last_error();
        const Taken ok = sent_one("SIP/2.0 200 ");
        std::string ack = request("ACK", call_id);
        const auto to = ack.find("To: ");
        // The 200 carries the To tag the stack chose. The ACK must repeat it, since a dialog is
        // identified by the Call-ID and both tags.
        ack.replace(to, ack.find("\r\n", to) - to, "To: " + field_of(ok.bytes, "To"));
        EXPECT_EQ(hand_in(h(), ack, source, now), KELVOR_STATUS_OK) << last_error();
        // Flushes what the ACK set off, so that the next sent() in a test shows only later
        // traffic.
        sent();
        std::uint32_t state = 0;
        EXPECT_EQ(kelvor_call_state(h(), call, &state), KELVOR_STATUS_OK);
        EXPECT_EQ(state, static_cast<std::uint32_t>(KELVOR_CALL_STATE_CONFIRMED));
        return call;
    }

    // Alice, registered on 127.0.0.1:5070 for an hour.
    std::uint64_t registered() {
        std::uint64_t account = 0;
        EXPECT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(kelvor_account_register(h(), account, now), KELVOR_STATUS_OK) << last_error();
        // Must follow the register call directly: sent_one() makes the poll that lets the REGISTER
        // out, and its bytes are needed to build the answer.
        const Taken reg = sent_one("REGISTER ");
        EXPECT_FALSE(reg.bytes.empty());
        grant(reg);
        return account;
    }
    void grant(const Taken& reg) {
        // The response echoes the Contact of the request, because a registrar lists the bindings
        // it holds and the stack looks for its own among them. An hour is long enough that no
        // refresh falls within these tests.
        const std::string ok = answer(reg.bytes, "200 OK", "Contact: " + field_of(reg.bytes, "Contact") +
                                                               ";expires=3600\r\nExpires: 3600\r\n");
        EXPECT_EQ(hand_in(h(), ok, registrar_at, now), KELVOR_STATUS_OK) << last_error();
        sent();
    }

    // The first four arguments describe the network left, the next four the one joined. Empty
    // strings are passed with length 0, and recovery may be null.
    std::uint32_t changed(std::uint32_t from_link, const std::string& from_address, const std::string& from_if,
                          std::uint32_t from_resolves, std::uint32_t to_link, const std::string& to_address,
                          const std::string& to_if, std::uint32_t to_resolves, std::uint32_t* recovery) {
        return kelvor_stack_network_changed(h(), from_link, from_address.data(), from_address.size(), from_if.data(),
                                            from_if.size(), from_resolves, to_link, to_address.data(),
                                            to_address.size(), to_if.data(), to_if.size(), to_resolves, now,
                                            recovery);
    }

    // The pointers lead into config.events.seen, so they should be used before the next poll or
    // clear changes that list.
    std::vector<const Seen*> seen(std::uint32_t kind) const {
        std::vector<const Seen*> out;
        for (const Seen& s : config.events.seen) {
            if (s.kind == kind) out.push_back(&s);
        }
        return out;
    }

    // Declared ahead of the stack, which is built from it. Members are destroyed in reverse order,
    // so the stack goes first, while the config and its event list still exist.
    Config config;
    Stack stack{config};
    AccountRecord record;
    // Each test's clock starts here, which leaves room to step back without going below zero.
    std::uint64_t now = 100;
};

// ---- network change ---------------------------------------------------------------

struct ChangeRow {
    const char* name;
    std::uint32_t from_link;
    const char* from_address;
    const char* from_if;
    std::uint32_t from_resolves;
    std::uint32_t to_link;
    const char* to_address;
    const char* to_if;
    std::uint32_t to_resolves;
    // The expected status as a number: 0 in the rows that succeed, 1 in those that refuse an
    // argument.
    std::uint32_t status;
    std::uint32_t recovery;  // 77: left unwritten
    const char* sentence;
};

TEST_F(FfiNetwork, ANetworkChangeRefusesItsArgumentsOrStartsTheLevelTheTwoNetworksCallFor) {
    // The rows also fix which change wins. A downed link gives 6 whatever else differs. "new
    // interface" changes the link kind too, 1 to 2, yet gives 4 and not the 2 of a link kind
    // change alone.
    const ChangeRow rows[] = {
        {"link down", 1, "10.0.0.5", "eth0", 1, 0, "10.0.0.5", "eth0", 1, 0, 6, ""},
        {"link down whatever else", 2, "", "", 0, 0, "192.0.2.1", "wlan0", 1, 0, 6, ""},
        {"nothing changed", 1, "10.0.0.5", "eth0", 1, 1, "10.0.0.5", "eth0", 1, 0, 1, ""},
        {"no addresses, nothing changed", 2, "", "", 1, 2, "", "", 1, 0, 1, ""},
        {"names stopped resolving", 1, "10.0.0.5", "eth0", 1, 1, "10.0.0.5", "eth0", 0, 0, 5, ""},
        {"link kind changed", 1, "10.0.0.5", "eth0", 1, 4, "10.0.0.5", "eth0", 1, 0, 2, ""},
        {"names came back", 1, "10.0.0.5", "eth0", 0, 1, "10.0.0.5", "eth0", 1, 0, 2, ""},
        {"new address", 1, "10.0.0.5", "eth0", 1, 1, "10.0.0.6", "eth0", 1, 0, 4, ""},
        {"new interface", 1, "10.0.0.5", "eth0", 1, 2, "10.0.0.5", "wlan0", 1, 0, 4, ""},
        {"IPv6", 1, "2001:db8::5", "eth0", 1, 1, "2001:db8::6", "eth0", 1, 0, 4, ""},
        {"from link 9", 9, "", "", 1, 1, "", "", 1, 1, 77,
         "from_link is 9, which is not a KELVOR_LINK this library names"},
        {"to link 5", 1, "", "", 1, 5, "", "", 1, 1, 77, "to_link is 5, which is not a KELVOR_LINK this library names"},
        {"from address a name", 1, "host.example", "", 1, 1, "", "", 1, 1, 77,
         "from_address is \"host.example\", which is not an IPv4 or IPv6 literal"},
        {"to address with a port", 1, "", "", 1, 1, "10.0.0.5:5060", "", 1, 1, 77,
         "to_address is \"10.0.0.5:5060\", which is not an IPv4 or IPv6 literal"},
        {"interface with a tab", 1, "", "eth\t0", 1, 1, "", "", 1, 1, 77,
         "from_interface carries a control byte at offset 3, and a header field written from it would not be the "
         "field the caller meant"},
    };
    // The rows share one stack and run in order, so a level depends on the two networks passed in:
    // "nothing changed" gives 1 even straight after two link down rows.
    for (const ChangeRow& r : rows) {
        SCOPED_TRACE(r.name);
        // 77 is none of the levels in the table, so finding it afterwards shows that a refused
        // call left the caller's variable alone.
        std::uint32_t recovery = 77;
        EXPECT_EQ(changed(r.from_link, r.from_address, r.from_if, r.from_resolves, r.to_link, r.to_address, r.to_if,
                          r.to_resolves, &recovery),
                  r.status);
        EXPECT_EQ(recovery, r.recovery);
        // Rows that succeed expect an empty sentence, so a success must also clear the error of an
        // earlier call.
        EXPECT_EQ(last_error(), r.sentence);
    }

    // A null recovery pointer: the change still happens.
    EXPECT_EQ(changed(1, "10.0.0.5", "eth0", 1, 0, "", "", 0, nullptr), KELVOR_STATUS_OK);
    // The argument checks come before the handle: a bad link on a bad handle names the link.
    EXPECT_EQ(kelvor_stack_network_changed(0, 7, nullptr, 0, nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, now,
                                           nullptr),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "from_link is 7, which is not a KELVOR_LINK this library names");
    // With valid links the same null handle is now what gets refused, which completes the proof of
    // the order.
    EXPECT_EQ(kelvor_stack_network_changed(0, 1, nullptr, 0, nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, now,
                                           nullptr),
              KELVOR_STATUS_INVALID_HANDLE);
}

TEST_F(FfiNetwork, NothingFromRunningRaisesNoEventAndNothingFromElsewhereReportsRunning) {
    std::uint32_t recovery = 0;
    // The stack is already running, so an unchanged network gives NOTHING and no event. The same
    // answer further down does raise one, because the stack is then coming back from a loss.
    ASSERT_EQ(changed(1, "10.0.0.5", "eth0", 1, 1, "10.0.0.5", "eth0", 1, &recovery), KELVOR_STATUS_OK);
    EXPECT_EQ(recovery, static_cast<std::uint32_t>(KELVOR_RECOVERY_NOTHING));
    sent();
    EXPECT_TRUE(seen(KELVOR_EVENT_KIND_RECOVERY).empty());

    ASSERT_EQ(kelvor_stack_interface_lost(h(), now), KELVOR_STATUS_OK) << last_error();
    sent();
    EXPECT_TRUE(seen(KELVOR_EVENT_KIND_RECOVERY).empty()) << "losing the interface is no recovery yet";
    // The link goes from 0 to 1 with no address on either side, so there is no address change to
    // rebuild for and the lighter RE_REGISTER is chosen.
    ASSERT_EQ(changed(0, "", "", 0, 1, "", "", 1, &recovery), KELVOR_STATUS_OK);
    EXPECT_EQ(recovery, static_cast<std::uint32_t>(KELVOR_RECOVERY_RE_REGISTER));
    // With nothing to re-register, that ladder runs out at once.
    sent();
    const auto gave_up = seen(KELVOR_EVENT_KIND_RECOVERY);
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0]->payload.recovery.state, static_cast<std::uint32_t>(KELVOR_RECOVERY_OUTCOME_GAVE_UP));
    // The interface came back the same as it was: nothing to do, and the lifecycle runs again.
    config.events.seen.clear();
    // Identical networks again give NOTHING, but the lifecycle was not running after the recovery
    // gave up, so the next poll reports RUNNING once.
    ASSERT_EQ(changed(1, "", "", 1, 1, "", "", 1, &recovery), KELVOR_STATUS_OK);
    EXPECT_EQ(recovery, static_cast<std::uint32_t>(KELVOR_RECOVERY_NOTHING));
    sent();
    const auto running = seen(KELVOR_EVENT_KIND_RECOVERY);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->payload.recovery.state, static_cast<std::uint32_t>(KELVOR_RECOVERY_OUTCOME_RUNNING));
}

// ---- the four other reports ----------------------------------------------------------

struct ReportRow {
    const char* name;
    // Held in std::function because the suspending row captures a local variable, which a plain
    // function pointer cannot do.
    std::function<std::uint32_t(std::uint64_t stack, std::uint64_t now)> call;
};

TEST_F(FfiNetwork, EachReportRefusesABadHandleAndAClockGoneBackAndOtherwiseSucceeds) {
    // Captured by reference in the suspending row, so it must outlive the table.
    kelvor_suspending_t counts{};
    const ReportRow rows[] = {
        {"interface lost", [](std::uint64_t s, std::uint64_t t) { return kelvor_stack_interface_lost(s, t); }},
        {"resolution lost", [](std::uint64_t s, std::uint64_t t) { return kelvor_stack_name_resolution_lost(s, t); }},
        {"resumed", [](std::uint64_t s, std::uint64_t t) { return kelvor_stack_resumed(s, t); }},
        {"suspending",
         [&](std::uint64_t s, std::uint64_t t) {
             // Set before each call because the library writes the size back.
             counts.size = sizeof counts;
             return kelvor_stack_suspending(s, t, &counts);
         }},
        {"network changed",
         [](std::uint64_t s, std::uint64_t t) {
             return kelvor_stack_network_changed(s, 1, nullptr, 0, nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, t,
                                                 nullptr);
         }},
    };
    for (const ReportRow& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(0, now), KELVOR_STATUS_INVALID_HANDLE);
        // Moves past every reading the previous row left. In the first row now goes from 100 to
        // 1100.
        now += 1000;
        EXPECT_EQ(r.call(h(), now), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(last_error(), "");
        // The success raised the stack's reading: a clock 51 ms behind it is refused.
        EXPECT_EQ(r.call(h(), now - 51), KELVOR_STATUS_CLOCK_BEHIND);
        EXPECT_EQ(r.call(h(), now - 50), KELVOR_STATUS_OK) << last_error();
    }
}

TEST_F(FfiNetwork, SuspendingCountsWhatItLeftUnprovenIntoTheCallersRecordSize) {
    registered();
    // One binding and one confirmed call are the whole inventory, which is why unverified and
    // calls are each expected to be 1 below.
    ASSERT_NE(confirmed("sleeper", "127.0.1.1:5070"), 0u);
    config.events.seen.clear();

    // A record of 24 declared bytes takes size and the first two counts, never the calls.
    struct Wide {
        kelvor_suspending_t counts;
        // Sits directly behind the counts, so it shows whether the library writes past the end of
        // the record it knows.
        std::size_t beyond;
    };
    Wide wide;
    // Filling with 0xAB makes untouched bytes recognisable. Zeros would look the same as a count
    // of none.
    std::memset(&wide, 0xAB, sizeof wide);
    wide.counts.size = 24;
    ASSERT_EQ(kelvor_stack_suspending(h(), now, &wide.counts), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(wide.counts.size, 24u);
    EXPECT_EQ(wide.counts.unverified, 1u);
    EXPECT_EQ(wide.counts.subscriptions, 0u);
    // Builds the value that calls has if nobody wrote it, whatever the width of size_t.
    std::size_t untouched = 0;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(wide.counts.calls, untouched);

    // A later record of 40 bytes: all 32 filled, the bytes past them zeroed. The binding
    // and the call were already unproven, and a second sleep finds them so again.
    std::memset(&wide, 0xAB, sizeof wide);
    wide.counts.size = sizeof wide;
    ASSERT_EQ(kelvor_stack_suspending(h(), now, &wide.counts), KELVOR_STATUS_OK) << last_error();
    // The caller declared 40 bytes and gets back 32, the part the library really filled. That is
    // how a host with a larger record learns which fields carry meaning.
    EXPECT_EQ(wide.counts.size, 32u);
    EXPECT_EQ(wide.counts.calls, 1u);
    EXPECT_EQ(wide.beyond, 0u);

    // Suspending sends nothing and reports no recovery; the binding now reads as unproven.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(seen(KELVOR_EVENT_KIND_RECOVERY).empty());
    EXPECT_TRUE(seen(KELVOR_EVENT_KIND_CALL_ENDED).empty());

    // Record sizes refused before the stack: nothing is done.
    kelvor_suspending_t small{};
    // Too small for even the first count, so it is refused by size, with a status of its own and
    // not INVALID_ARGUMENT.
    small.size = 4;
    EXPECT_EQ(kelvor_stack_suspending(h(), now, &small), KELVOR_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(kelvor_stack_suspending(h(), now, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "counts is null");
}

TEST_F(FfiNetwork, ANewAddressAsksEveryLiveCallToMoveAndReRegistersWithTheNewContact) {
    const std::uint64_t account = registered();
    // The two calls come from different source addresses, both unlike the registrar's, so their
    // traffic can be told from the registration's.
    const std::uint64_t first = confirmed("first", "127.0.1.1:5070");
    const std::uint64_t second = confirmed("second", "127.0.1.2:5070");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    config.events.seen.clear();

    std::uint32_t recovery = 0;
    // The interface, link and name resolution stay the same. The address alone differs, and that
    // is enough for REBUILD.
    ASSERT_EQ(changed(1, "127.0.0.1", "lo", 1, 1, "127.0.0.2", "lo", 1, &recovery), KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(recovery, static_cast<std::uint32_t>(KELVOR_RECOVERY_REBUILD));
    // This poll is also what raises the address events read next, so it has to come before seen().
    const auto before_poll = sent();
    for (const Taken& t : before_poll) EXPECT_FALSE(t.bytes.starts_with("BYE ")) << "no call ends for a new address";

    const auto wanted = seen(KELVOR_EVENT_KIND_CALL_ADDRESS_WANTED);
    ASSERT_EQ(wanted.size(), 2u);
    // The events follow the order in which the calls were set up.
    EXPECT_EQ(wanted[0]->call, first);
    EXPECT_EQ(wanted[1]->call, second);

    // The host gives the account its new Contact; the recovery re-registers with it.
    const std::string contact = "sip:alice@127.0.0.2:5060";
    ASSERT_EQ(kelvor_account_rebind(h(), account, KELVOR_TRANSPORT_MAIN, registrar_at, std::strlen(registrar_at),
                                    contact.data(), contact.size(), now),
              KELVOR_STATUS_OK)
        << last_error();
    // The old binding is withdrawn first, then the new Contact bound, both on the
    // registration's Call-ID with a rising CSeq.
    const Taken withdraw = sent_one("REGISTER ");
    ASSERT_FALSE(withdraw.bytes.empty()) << "no REGISTER after the new address";
    EXPECT_EQ(withdraw.destination, registrar_at);
    // An expiry of 0 on the old Contact asks the registrar to remove that binding, so incoming
    // calls are no longer sent to an address the host has left.
    EXPECT_NE(field_of(withdraw.bytes, "Contact").find("127.0.0.1:5060>;expires=0"), std::string::npos)
        << withdraw.bytes;
    // The withdrawal is answered before the next REGISTER is looked for, because the two go out
    // one after the other in the same registration.
    ASSERT_EQ(hand_in(h(), answer(withdraw.bytes, "200 OK", ""), registrar_at, now), KELVOR_STATUS_OK)
        << last_error();
    const Taken reg = sent_one("REGISTER ");
    ASSERT_FALSE(reg.bytes.empty()) << "no REGISTER of the new Contact after the withdrawal";
    EXPECT_EQ(reg.destination, registrar_at);
    EXPECT_NE(field_of(reg.bytes, "Contact").find("127.0.0.2:5060"), std::string::npos) << reg.bytes;
    // A registrar orders requests by CSeq within one Call-ID, so keeping the ID and changing the
    // CSeq marks the second REGISTER as a new request and not a repeat.
    EXPECT_EQ(field_of(reg.bytes, "Call-ID"), field_of(withdraw.bytes, "Call-ID"));
    EXPECT_NE(field_of(reg.bytes, "CSeq"), field_of(withdraw.bytes, "CSeq"));
    // The account counts as REGISTERED again only after this answer, so it has to precede the
    // state check.
    grant(reg);
    std::uint32_t state = 0;
    ASSERT_EQ(kelvor_account_registration_state(h(), account, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, static_cast<std::uint32_t>(KELVOR_REGISTRATION_STATE_REGISTERED));
    // Both calls stay up.
    for (std::uint64_t call : {first, second}) {
        ASSERT_EQ(kelvor_call_state(h(), call, &state), KELVOR_STATUS_OK);
        EXPECT_EQ(state, static_cast<std::uint32_t>(KELVOR_CALL_STATE_CONFIRMED));
    }
}

}  // namespace network
}  // namespace kelvor::ffi::test
