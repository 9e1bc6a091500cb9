// The host's answers to the stack's name questions through kelvor.h: DNS records as text
// for an account's look-ups, socket addresses for a dialog's next hop, what each refuses
// before the stack is touched, and where the answers send the stack's requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace resolve {

// Plays the host in front of one stack: it feeds in SIP messages and look-up answers, moves the
// clock by hand, then reads back statuses, error sentences, events and datagrams. The FfiResolve
// fixture owns the stack and its clock, and its helpers build the two situations under test: an
// account whose server is a name, and an answered call whose next hop is a name. FfiLocate adds a
// callback that records the stack's questions, and a loop that answers them until the stack
// reports an outcome. The clock must not run backwards between calls, so the helpers share one
// counter, which sent() advances on each drain. A table of refusals can reuse one handle, because
// a refused call leaves that handle usable.
constexpr std::uint64_t kNow = 100;

// Serves twice in named_call(): as the body of the far end's INVITE and as our own answer to it.
// Both sides then agree on the one audio format it lists, so the call can be answered without any
// negotiation of its own.
const std::string kOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// Each test gets a fresh stack and a clock at 100. Tests that handle two calls or two accounts do
// so on that one stack, so events and handles of the first are still around when the second
// begins.
class FfiResolve : public ::testing::Test {
protected:
    // The handle is asserted first, because a failed creation would make the later failures
    // misleading. The poll at 100 gives the stack its first reading of the clock before a test
    // acts.
    void SetUp() override {
        ASSERT_NE(stack.handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
    }
    std::uint64_t h() const { return stack.handle; }
    // Moves the clock on by one, polls, then takes what the stack wants to send. An empty datagram
    // or a failed take ends the drain, and 64 bounds it should the stack never run dry. Calling it
    // and ignoring the result is how tests let the stack work and discard its output. Since the
    // clock moves here, later calls must pass the current now and not a value saved earlier.
    std::vector<Taken> sent() {
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK) << last_error();
        std::vector<Taken> out;
        for (int i = 0; i < 64; ++i) {
            Taken t = take_transmit(h());
            if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
            out.push_back(std::move(t));
        }
        return out;
    }
    // Passes null records with a length of 0, which is how an answer without records is given. The
    // clock is used as it stands, so several answers can arrive at the same instant; nothing is
    // polled until the test calls sent().
    std::uint32_t looked_up(std::uint64_t account, const std::string& name, std::uint32_t record,
                            std::uint32_t answer, const char* records) {
        return kelvor_account_looked_up(h(), account, name.data(), name.size(), record, answer, records,
                                        records ? std::strlen(records) : 0, now);
    }

    // Counts since the event list was last cleared, and named_call() clears it, so the figure
    // concerns the latest call made that way.
    std::size_t seen_ended() const { return config.events.count(KELVOR_EVENT_KIND_CALL_ENDED); }

    // A call from a far end that names itself by a host name, answered and acknowledged:
    // the call's handle and the handle of its dialog's next hop, which needs resolving.
    std::pair<std::uint64_t, std::uint64_t> named_call(const std::string& call_id = "named") {
        // A fixture may make a second call on the same stack. Without this, the searches below
        // could pick up the incoming-call or resolve-needed event of the first one.
        config.events.seen.clear();
        std::string invite = request("INVITE", call_id);
        // The host name in Contact is what creates the need to resolve: requests inside a SIP
        // dialog go to the peer's Contact, not to the address its INVITE came from. The
        // replacement stops before the line end, so the following header stays intact.
        const auto c = invite.find("Contact: ");
        invite.replace(c, invite.find("\r\n", c) - c, "Contact: <sip:peer@peer.example.test:5070>");
        // Replaces everything from the empty length to the end of the message, including the blank
        // line that closes the headers. The new text must therefore write that blank line again,
        // between the length and the body, and the length must be the exact byte count of the SDP.
        invite.replace(invite.find("Content-Length: 0"), std::string::npos,
                       "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kOffer.size()) +
                           "\r\n\r\n" + kOffer);
        // The source is a plain address although Contact is a name. The answer to the INVITE can
        // go back there without a look-up, so the call gets as far as its ACK while the next hop
        // is still unknown.
        EXPECT_EQ(hand_in(h(), invite, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        sent();
        std::uint64_t call = 0;
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) call = s.call;
        }
        // If no incoming-call event came, call is still 0 and this expectation reports it. The
        // callers also assert on the returned handles, since an EXPECT here does not stop the
        // test.
        EXPECT_EQ(kelvor_call_answer(h(), call, reinterpret_cast<const std::uint8_t*>(kOffer.data()), kOffer.size(),
                                     now),
                  KELVOR_STATUS_OK)
            << last_error();
        std::string ok;
        for (const Taken& t : sent()) {
            if (t.bytes.starts_with("SIP/2.0 200 ")) ok = t.bytes;
        }
        // The ACK has to carry the To field of the 200, because that holds the tag our side chose,
        // and SIP matches a dialog by its tags. The To of a fresh request would not belong to the
        // call just answered.
        std::string ack = request("ACK", call_id);
        const auto to = ack.find("To: ");
        ack.replace(to, ack.find("\r\n", to) - to, "To: " + field_of(ok, "To"));
        EXPECT_EQ(hand_in(h(), ack, "127.0.0.1:5070", now), KELVOR_STATUS_OK) << last_error();
        sent();
        // Stays 0 when the stack asked for no address. Callers must check it before use, or their
        // later failures would be about a bad handle and not about the missing event.
        std::uint64_t dialog = 0;
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_RESOLVE_NEEDED) dialog = s.payload.resolve.dialog;
        }
        return {call, dialog};
    }

    // Declared before stack, which is built from it. Members are destroyed in reverse order, so
    // the event recorder outlives the stack that reports to it.
    Config config;
    Stack stack{config};
    AccountRecord record;
    std::uint64_t now = kNow;
};

// ---- DNS record text ----------------------------------------------------------------

struct RecordRow {
    const char* name;
    std::uint32_t record;
    // 1 brings records, 2 says the name has none, 3 says the resolver failed. Records may be given
    // with 1 alone, though 1 with null is accepted too.
    std::uint32_t answer;
    const char* records;  // null: not given
    std::uint32_t status;
    // Compared in full with last_error(). It is empty for an accepted row, so the table also shows
    // that a success clears the sentence of an earlier refusal.
    const char* sentence;
};

TEST_F(FfiResolve, RecordTextIsReadByTypeAndRefusedWithItsSentence) {
    // With no address configured and a server given by name, the account is one that look-up
    // answers can apply to. All rows use it, so a row must not rely on the account being
    // untouched.
    record.registrar_address.clear();
    record.server_uri = "sip:example.test";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    const RecordRow rows[] = {
        {"two A records", 3, 1, "300 192.0.2.7, +60 127.0.0.1", 0, ""},
        {"AAAA", 4, 1, "300 ::1,300 2001:db8::5", 0, ""},
        {"SRV", 2, 1, "300 10 60 5061 sip1.example.test", 0, ""},
        {"SRV root target, spaces around", 2, 1, "  300  0 0 0 .  ", 0, ""},
        {"NAPTR quoted", 1, 1, "100 10 50 \"S\" \"SIP+D2U\" _sip._udp.example.test.", 0, ""},
        {"NAPTR bare", 1, 1, "100 10 50 s SIPS+D2T _sips._tcp.example.test", 0, ""},
        {"records null", 3, 1, nullptr, 0, ""},
        {"nothing", 2, 2, nullptr, 0, ""},
        {"resolver failed", 2, 3, nullptr, 0, ""},
        {"SRV sixth field", 2, 1, "300 10 60 5061 sip1.example.test extra", 1,
         "record 0 of the answer is \"300 10 60 5061 sip1.example.test extra\": 5 fields, the time-to-live first, "
         "make one of the kind asked for"},
        {"A one field", 3, 1, "127.0.0.1", 1,
         "record 0 of the answer is \"127.0.0.1\": 2 fields, the time-to-live first, make one of the kind asked for"},
        {"stray comma", 3, 1, "300 127.0.0.1,", 1,
         "record 1 of the answer is \"\": 2 fields, the time-to-live first, make one of the kind asked for"},
        {"lone plus", 3, 1, "+ 127.0.0.1", 1, "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
        {"negative ttl", 3, 1, "-1 127.0.0.1", 1,
         "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
        {"ttl past 32 bits", 3, 1, "4294967296 127.0.0.1", 1,
         "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
        {"A with IPv6", 3, 1, "300 ::1", 1, "record 0 of the answer names ::1, and an A lookup answers with an IPv4 address"},
        {"AAAA with IPv4", 4, 1, "1 127.0.0.1, 300 10.0.0.1", 1,
         "record 0 of the answer names 127.0.0.1, and an AAAA lookup answers with an IPv6 address"},
        {"A not an address", 3, 1, "300 host.example", 1,
         "record 0 of the answer has no address a DNS record could carry at field 1"},
        {"SRV port past 16 bits", 2, 1, "300 10 60 65536 sip.example.test", 1,
         "record 0 of the answer has no port a DNS record could carry at field 3"},
        {"SRV weight a word", 2, 1, "300 10 heavy 5060 sip.example.test", 1,
         "record 0 of the answer has no weight a DNS record could carry at field 2"},
        {"NAPTR preference", 1, 1, "100 10 +x \"S\" \"SIP+D2U\" _sip._udp.example.test", 1,
         "record 0 of the answer has no preference a DNS record could carry at field 2"},
        // A target is a host name and nothing more: whatever else it carries would reach the
        // next question or the request line.
        {"SRV target a URI", 2, 1, "300 10 60 5060 sip:evil@example.test;transport=tcp", 1,
         "record 0 of the answer names \"sip:evil@example.test;transport=tcp\" at field 4, which is not a host name: "
         "its labels are letters, digits, hyphens and underscores"},
        {"SRV target empty label", 2, 1, "300 10 60 5060 sip..example.test", 1,
         "record 0 of the answer names \"sip..example.test\" at field 4, which is not a host name: its labels are "
         "letters, digits, hyphens and underscores"},
        {"NAPTR replacement with a quote", 1, 1, "100 10 50 \"S\" \"SIP+D2U\" _sip._udp.\"x", 1,
         "record 0 of the answer names \"_sip._udp.\\\"x\" at field 5, which is not a host name: its labels are "
         "letters, digits, hyphens and underscores"},
        {"NAPTR flags quote inside", 1, 1, "100 10 50 S\"x \"SIP+D2U\" _sip._udp.example.test", 1,
         "record 0 of the answer has no flags a DNS record could carry at field 3"},
        // Fields stand between spaces alone; the text reader refuses every other separator.
        {"tab between fields", 3, 1, "300\t127.0.0.1", 1,
         "records carries a control byte at offset 3, and a header field written from it would not be the field the "
         "caller meant"},
        {"line feed between records", 3, 1, "300 127.0.0.1\n300 127.0.0.2", 1,
         "records carries a control byte at offset 13, and a header field written from it would not be the field "
         "the caller meant"},
        {"record type 0", 0, 1, "300 127.0.0.1", 1,
         "record is 0, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA"},
        {"record type 5", 5, 2, nullptr, 1,
         "record is 5, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA"},
        {"nothing with records", 3, 2, "300 127.0.0.1", 1, "answer is 2, which carries no records, and records were given"},
        {"failed with records", 3, 3, "300 127.0.0.1", 1, "answer is 3, which carries no records, and records were given"},
        {"answer 4", 3, 4, nullptr, 1,
         "answer is 4, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed"},
    };
    for (const RecordRow& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(looked_up(account, "example.test", r.record, r.answer, r.records), r.status);
        // Must follow the call directly, because another call into the library in between could
        // replace the sentence.
        EXPECT_EQ(last_error(), r.sentence);
    }
}

TEST_F(FfiResolve, AnAnswerIsCheckedBeforeTheStackAndCarriesAtMost64Records) {
    std::string many;
    // The separator goes before each record except the first, so the list has no stray comma and
    // its count is the sole reason for the refusal.
    for (int i = 0; i < 65; ++i) many += (i ? ", " : "") + std::string("300 127.0.0.1");
    // Refused before any handle is looked at: a stack handle of 0 does not come into it.
    EXPECT_EQ(kelvor_account_looked_up(0, 0, "x", 1, 3, 1, many.data(), many.size(), kNow),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "the answer has 65 records, and one carries at most 64");
    // An empty name is refused at the same early stage: both handles are 0 here as well, yet the
    // status speaks of the argument and not of a handle.
    EXPECT_EQ(kelvor_account_looked_up(0, 0, nullptr, 0, 3, 1, nullptr, 0, kNow), KELVOR_STATUS_INVALID_ARGUMENT);

    // 64 are taken.
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    // Cuts at the last comma, which removes the 65th record together with its separator. What
    // remains is exactly 64 records with no empty one at the end.
    many.resize(many.rfind(','));
    EXPECT_EQ(kelvor_account_looked_up(h(), account, "x", 1, 3, 1, many.data(), many.size(), now), KELVOR_STATUS_OK)
        << last_error();
    // And the account handle is checked under the stack.
    EXPECT_EQ(kelvor_account_looked_up(h(), 0, "x", 1, 3, 2, nullptr, 0, now),
              KELVOR_STATUS_INVALID_HANDLE);
    // This test never calls sent(), so now is still 100 and the call passes 49, behind the time
    // the stack has already been given. The account handle is good, so the clock is what gets
    // refused.
    EXPECT_EQ(kelvor_account_looked_up(h(), account, "x", 1, 3, 2, nullptr, 0, now - 51), KELVOR_STATUS_CLOCK_BEHIND);
}

// The answers are handed in without waiting for the stack to ask, so this covers the answering
// call on its own. FfiLocate covers the questions.
TEST_F(FfiResolve, LookUpAnswersMoveTheAccountToTheLocatedTarget) {
    record.registrar_address.clear();
    record.registrar = "sip:example.test";
    record.server_uri = "sip:example.test";
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(h(), account, now), KELVOR_STATUS_OK) << last_error();
    // Drains once with the registration already requested. This shows that the REGISTER seen later
    // was released by the answers and was not merely waiting for a poll.
    for (const Taken& t : sent()) EXPECT_FALSE(t.bytes.starts_with("REGISTER ")) << "nowhere to send it yet";

    // The server's SRV names two targets, the lower priority first; its address record
    // gives 127.0.0.1, so the REGISTER goes to the port the SRV named.
    ASSERT_EQ(looked_up(account, "_sip._udp.example.test", 2, 1,
                        "300 20 0 5090 backup.example.test, 300 10 0 5071 sip1.example.test"),
              KELVOR_STATUS_OK)
        << last_error();
    // The SRV text listed the priority 20 target first, so taking records in the order written
    // would lead to port 5090. Priority 10 wins, and its port 5071 joins the address given here.
    // The backup is then answered with nothing, which must not hold up the target that was found.
    ASSERT_EQ(looked_up(account, "sip1.example.test", 3, 1, "300 127.0.0.1"), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(looked_up(account, "backup.example.test", 3, 2, nullptr), KELVOR_STATUS_OK) << last_error();
    std::string destination;
    // Keeps the destination of the last REGISTER. It stays empty when none was sent, so the
    // comparison below also catches a missing request.
    for (const Taken& t : sent()) {
        if (t.bytes.starts_with("REGISTER ")) destination = t.destination;
    }
    EXPECT_EQ(destination, "127.0.0.1:5071");
}

// ---- the stack's own questions ------------------------------------------------------

// A locate-arm event as the host saw it during the callback, its texts copied.
struct Asked {
    // Decides which of the other fields mean something: a question fills record and name, a
    // located result fills targets, and a failure fills failure and retry_in_ms.
    std::uint32_t kind = 0;
    std::uint64_t account = 0;
    std::uint32_t record = 0;
    std::uint32_t failure = 0;
    std::string name;
    std::string targets;
    std::uint64_t retry_in_ms = 0;
};

class FfiLocate : public FfiResolve {
protected:
    void SetUp() override {
        // Set before the base SetUp, which makes the first poll, so no event from that poll
        // onwards can slip by unrecorded.
        config.events.during = [this](const kelvor_event_t& e) {
            // The payload is shared by all event kinds, so its bytes may be read as a locate event
            // just for these three. Any other kind would give meaningless pointers and lengths.
            if (e.kind != KELVOR_EVENT_KIND_LOOKUP_WANTED && e.kind != KELVOR_EVENT_KIND_LOCATED &&
                e.kind != KELVOR_EVENT_KIND_LOCATE_FAILED) {
                return;
            }
            kelvor_locate_event_t l;
            std::memcpy(&l, e.payload.bytes, sizeof l);
            Asked a{e.kind, e.account, l.record, l.failure, {}, {}, l.retry_in_ms};
            // The pointer may be null, and the text comes with a length, so it is copied by that
            // length and not as a terminated string.
            if (l.name) a.name.assign(l.name, l.name_len);
            if (l.targets) a.targets.assign(l.targets, l.targets_len);
            asked.push_back(std::move(a));
        };
        FfiResolve::SetUp();
    }

    // An account whose server is `domain`, registering; every question the stack asks is
    // answered by `answer` until the stack says where it led, or fails.
    template <class Answer>
    Asked locate(const std::string& domain, Answer&& answer) {
        record.registrar_address.clear();
        record.registrar = "sip:" + domain;
        record.server_uri = "sip:" + domain;
        std::uint64_t account = 0;
        EXPECT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(kelvor_account_register(h(), account, now), KELVOR_STATUS_OK) << last_error();
        // A fixture may locate several domains, and asked keeps the events of them all. Starting
        // at its present size keeps the outcome of the previous domain from being returned as this
        // one's.
        std::size_t answered = asked.size();
        auto look = [&] {
            // Keeps what sent() drained in place of dropping it. A datagram produced by the same
            // poll that reported the outcome is therefore already in wire when locate() returns.
            for (Taken& t : sent()) wire.push_back(std::move(t));
        };
        look();
        // One answer can lead to further questions, as an SRV target needs its address, so
        // answering and polling alternate. The limit of 20 turns a stack that keeps asking or
        // falls silent into a test failure and not a hang.
        for (int round = 0; round < 20; ++round) {
            for (; answered < asked.size(); ++answered) {
                // A copy, not a reference: the callback appends to asked, and growth of the vector
                // would leave a reference into it dangling.
                const Asked a = asked[answered];
                if (a.kind != KELVOR_EVENT_KIND_LOOKUP_WANTED) return a;
                EXPECT_EQ(a.account, account) << a.name;
                const auto [kind, records] = answer(a.name, a.record);
                EXPECT_EQ(looked_up(account, a.name, a.record, kind, records), KELVOR_STATUS_OK) << last_error();
            }
            look();
        }
        ADD_FAILURE() << "the stack neither located " << domain << " nor gave up";
        return {};
    }

    std::vector<Asked> asked;
    std::vector<Taken> wire;  // what the stack sent meanwhile
};

TEST_F(FfiLocate, TheStackAsksEachRecordItNeedsAndSaysWhereTheAnswersLed) {
    struct Answer {
        std::uint32_t kind;
        const char* records;
    };
    // Three questions have records and the rest get "nothing". An extra question, such as one for
    // an IPv6 address, thus ends cleanly and adds no target.
    const Asked located = locate("example.test", [](const std::string& name, std::uint32_t record) {
        if (name == "_sip._udp.example.test" && record == KELVOR_DNS_RECORD_SRV) {
            return Answer{1, "300 10 0 5071 sip1.example.test, 300 20 0 5090 backup.example.test"};
        }
        if (name == "sip1.example.test" && record == KELVOR_DNS_RECORD_A) return Answer{1, "300 127.0.0.1"};
        if (name == "backup.example.test" && record == KELVOR_DNS_RECORD_A) return Answer{1, "300 127.0.0.2"};
        return Answer{2, nullptr};
    });
    EXPECT_EQ(located.kind, KELVOR_EVENT_KIND_LOCATED);
    EXPECT_EQ(located.targets, "127.0.0.1:5071,127.0.0.2:5090");
    EXPECT_EQ(located.record, 0u);
    EXPECT_EQ(located.failure, 0u);
    // The first question is the SRV of the account's transport, named in full.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].kind, KELVOR_EVENT_KIND_LOOKUP_WANTED);
    EXPECT_EQ(asked[0].record, static_cast<std::uint32_t>(KELVOR_DNS_RECORD_SRV));
    EXPECT_EQ(asked[0].name, "_sip._udp.example.test");
    // And the REGISTER goes where it led.
    std::string destination;
    for (const Taken& t : wire) {
        if (t.bytes.starts_with("REGISTER ")) destination = t.destination;
    }
    EXPECT_EQ(destination, "127.0.0.1:5071");
}

TEST_F(FfiLocate, ADomainNoAnswerLocatesFailsWithItsKindAndRetry) {
    struct Row {
        const char* domain;
        std::uint32_t answer;
        std::uint32_t failure;
    };
    // The two ways of having no records must stay apart: a name that does not exist is reported as
    // not found, while a resolver that failed leaves the question unanswered.
    const Row rows[] = {
        {"nowhere.test", KELVOR_DNS_ANSWER_NOTHING, KELVOR_LOCATE_FAILURE_NOT_FOUND},
        {"silent.test", KELVOR_DNS_ANSWER_FAILED, KELVOR_LOCATE_FAILURE_UNANSWERED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.domain);
        // Gives the row's answer to every question, whatever its name or type, so no fallback from
        // one record type to another can find a target.
        const Asked failed = locate(r.domain, [&](const std::string&, std::uint32_t) {
            return std::pair<std::uint32_t, const char*>{r.answer, nullptr};
        });
        EXPECT_EQ(failed.kind, KELVOR_EVENT_KIND_LOCATE_FAILED);
        EXPECT_EQ(failed.failure, r.failure);
        // Checked as more than zero and not as an exact delay, so the test holds whatever wait the
        // stack picks.
        EXPECT_GT(failed.retry_in_ms, 0u);
        EXPECT_TRUE(failed.targets.empty());
        EXPECT_TRUE(failed.name.empty());
    }
}

// ---- a dialog's next hop ------------------------------------------------------------


TEST_F(FfiResolve, ResolvedAddressesAreCheckedAndTheDialogsRequestsGoToTheFirst) {
    const auto [call, dialog] = named_call();
    ASSERT_NE(call, 0u);
    ASSERT_NE(dialog, 0u) << "no resolve-needed event";

    struct Row {
        const char* name;
        const char* addresses;
        std::uint32_t protocol;
        std::uint32_t status;
        const char* sentence;
    };
    // Positions count from 0, so a comma after two good addresses is reported at position 2. One
    // bad entry refuses the whole list, even when a usable address stands before it.
    const Row rows[] = {
        {"stray comma", "127.0.0.1:5071, 127.0.0.1:5072,", 0, 1,
         "addresses names nothing at position 2, so the list has a stray comma"},
        {"empty first", ",127.0.0.1:5071", 0, 1, "addresses names nothing at position 0, so the list has a stray comma"},
        {"a host name", "127.0.0.1:5071, peer.example.test:5070", 0, 1,
         "addresses names peer.example.test:5070 at position 1, which is not a host:port this library can read; a "
         "name is what this call answers, not what it takes"},
        {"no port", "127.0.0.1", 0, 1,
         "addresses names 127.0.0.1 at position 0, which is not a host:port this library can read; a name is what "
         "this call answers, not what it takes"},
        {"protocol 6", "127.0.0.1:5071", 6, 1, "6 is not a transport this library speaks"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kelvor_stack_resolved(h(), dialog, r.addresses, std::strlen(r.addresses), r.protocol), r.status);
        EXPECT_EQ(last_error(), r.sentence);
    }
    EXPECT_EQ(kelvor_stack_resolved(h(), dialog, nullptr, 0, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    // The length 14 is that of the text, and the address is a good one, so the kind of handle is
    // the single thing wrong.
    EXPECT_EQ(kelvor_stack_resolved(h(), call, "127.0.0.1:5071", 14, 0), KELVOR_STATUS_INVALID_HANDLE)
        << "a call handle names no dialog";

    const std::string two = "127.0.0.1:5071, 127.0.0.1:5072";
    // Succeeds with the same handle after all the refusals above, which shows that none of them
    // used up or closed the question.
    ASSERT_EQ(kelvor_stack_resolved(h(), dialog, two.data(), two.size(), 0), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
    std::string bye_to;
    for (const Taken& t : sent()) {
        if (t.bytes.starts_with("BYE ")) bye_to = t.destination;
    }
    // Port 5071 appears neither in the INVITE's source nor in its Contact, both of which say 5070,
    // so the BYE can have got it from the resolved list alone.
    EXPECT_EQ(bye_to, "127.0.0.1:5071");

    // Once the call has ended, the dialog's handle is gone.
    for (int i = 0; i < 40; ++i) {
        // Nobody answers the BYE, so the call ends when the stack gives up on it. SIP's default
        // wait for such a request is 32 seconds, and 40 rounds of 1001 pass that. Stepping by a
        // second lets the retransmissions and timers run in turn.
        now += 1000;
        sent();
    }
    ASSERT_EQ(seen_ended(), 1u);
    EXPECT_EQ(kelvor_stack_resolved(h(), dialog, two.data(), two.size(), 0), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(last_error(), "what the handle named is gone");
}

// The host finds no address for the name: nothing the call would send can reach its far
// end, so the call ends at once, having sent nothing to where the INVITE came from, and
// the handle is gone. A call the user hung up meanwhile ends as theirs.
TEST_F(FfiResolve, ANameWithoutAddressEndsTheCall) {
    struct Row {
        const char* name;
        bool hung_up;
        std::uint32_t reason;
    };
    const Row rows[] = {
        {"waiting", false, KELVOR_CALL_END_REASON_UNREACHABLE},
        {"hung up while the name was looked up", true, KELVOR_CALL_END_REASON_LOCAL_HANGUP},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both rows run on one stack, so each call needs its own Call-ID, or the second INVITE
        // could be matched to the first call.
        const auto [call, dialog] = named_call(r.hung_up ? "named-bye" : "named-wait");
        ASSERT_NE(call, 0u);
        ASSERT_NE(dialog, 0u) << "no resolve-needed event";
        if (r.hung_up) {
            ASSERT_EQ(kelvor_call_hangup(h(), call, now), KELVOR_STATUS_OK) << last_error();
            // The hang-up is accepted, but its BYE has no destination yet and is held back. The
            // call therefore has not ended either, as the count below confirms for both rows.
            EXPECT_TRUE(sent().empty()) << "the BYE left before the name was located";
        }
        EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_CALL_ENDED), 0u);

        EXPECT_EQ(kelvor_stack_unresolved(h(), call), KELVOR_STATUS_INVALID_HANDLE) << "a call handle names no dialog";
        ASSERT_EQ(kelvor_stack_unresolved(h(), dialog), KELVOR_STATUS_OK) << last_error();
        EXPECT_TRUE(sent().empty());
        std::vector<std::uint32_t> reasons;
        for (const Seen& s : config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_CALL_ENDED) reasons.push_back(s.payload.call.end_reason);
        }
        // Compares the whole list, so a second ended event fails the test just as a wrong reason
        // does.
        EXPECT_EQ(reasons, std::vector<std::uint32_t>{r.reason});
        // No time is let pass here beyond the single step of sent(), unlike after a BYE that was
        // sent: with no address there is no reply to wait for, and the handle goes at once.
        EXPECT_EQ(kelvor_stack_unresolved(h(), dialog), KELVOR_STATUS_STALE_HANDLE);
        EXPECT_EQ(last_error(), "what the handle named is gone");
    }
}

}  // namespace resolve
}  // namespace kelvor::ffi::test
