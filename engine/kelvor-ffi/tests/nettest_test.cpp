// The network test through kelvor.h: started by one call, advanced by the polls, reported
// by one event; the test plays the STUN server and the account's server.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "media_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Tests tell STUN requests from other outgoing messages by comparing a message's destination with
// this text, so it must stay spelled the way the stack reports a destination.
constexpr const char* probe_server_at = "127.0.0.1:3478";

// High byte first, the network order STUN uses: 0x2112 goes out as 0x21, then 0x12.
void put_be16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

// A Binding success answering `request`, saying it came from `ip`:`port`.
std::string mapped_answer(const std::string& request, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    std::string value;
    value += '\0';
    value += '\x01';
    // The port travels XORed with the top half of the magic cookie. For 40001, which is 0x9C41,
    // the bytes written are 0xBD 0x53.
    put_be16(value, static_cast<std::uint16_t>(port ^ 0x2112));
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) value += static_cast<char>(ip[i] ^ cookie[i]);
    std::string out;
    put_be16(out, 0x0101);
    // The length leaves out the 20-byte header: 4 bytes of attribute header plus the 8 bytes of
    // value.
    put_be16(out, 12);
    // Bytes 4 to 19 of the request are the cookie and the transaction ID. They are echoed
    // unchanged because a client matches an answer to its request by them. A request shorter than
    // 4 bytes would make substr throw.
    out += request.substr(4, 16);
    put_be16(out, 0x0020);
    put_be16(out, 8);
    return out + value;
}

// Collects network test events. The three vectors grow together, one entry per event, so the same
// index in each describes the same verdict.
struct Verdicts {
    std::vector<kelvor_network_test_event_t> seen;
    std::vector<std::pair<std::string, std::string>> addresses;
    std::vector<std::uint64_t> accounts;
    static void callback(const kelvor_event_t* e, void* user) {
        if (e->kind != KELVOR_EVENT_KIND_NETWORK_TEST) return;
        auto* self = static_cast<Verdicts*>(user);
        // The payload is raw bytes, so it is copied into a properly typed object instead of being
        // read through a cast pointer.
        kelvor_network_test_event_t t;
        std::memcpy(&t, e->payload.bytes, sizeof t);
        // The texts are taken by pointer and length, with null giving an empty string. They have
        // to be copied before the two pointers are cleared below, which keeps a stored event from
        // pointing at memory this struct does not own.
        self->addresses.emplace_back(t.local ? std::string(t.local, t.local_len) : std::string(),
                                     t.mapped ? std::string(t.mapped, t.mapped_len) : std::string());
        t.local = nullptr;
        t.mapped = nullptr;
        self->seen.push_back(t);
        self->accounts.push_back(e->account);
    }
};

// A test calls make() first, since add_account(), start() and sent() all work on the handle it
// fills in. A stack of 0 means there is none to destroy.
class FfiNetworkTest : public ::testing::Test {
protected:
    Config base;
    Verdicts verdicts;
    std::string stun_server = probe_server_at;
    std::uint64_t stack = 0;

    void make(bool stun) {
        kelvor_stack_config_t* c = const_cast<kelvor_stack_config_t*>(base.get());
        c->event_callback = &Verdicts::callback;
        // The stack keeps reporting to this address, so verdicts may be emptied by assignment but
        // must stay the same object while the stack lives.
        c->event_user_data = &verdicts;
        if (stun) {
            c->nat = KELVOR_NAT_STUN;
            // The config borrows the characters of the stun_server member, which therefore has to
            // be intact when the stack is created.
            c->stun_server = stun_server.data();
            c->stun_server_len = stun_server.size();
        }
        ASSERT_EQ(kelvor_stack_create(c, &stack), KELVOR_STATUS_OK) << last_error();
    }
    // Also called by hand between the rows of VerdictIsTheWorstPart, which then sets stack to 0 so
    // that a handle is not destroyed a second time if the next make() fails.
    void TearDown() override {
        if (stack) kelvor_stack_destroy(stack);
    }
    std::uint64_t add_account() {
        AccountRecord record;
        std::uint64_t account = 0;
        EXPECT_EQ(kelvor_account_add(stack, record.get(), &account), KELVOR_STATUS_OK) << last_error();
        return account;
    }
    std::uint32_t start(kelvor_network_test_config_t config, std::uint64_t now, std::uint32_t* number = nullptr) {
        std::uint32_t out = 0;
        // The size is filled in here on the by-value copy, so callers can pass a config without
        // it, even {}.
        config.size = sizeof config;
        const std::uint32_t status = kelvor_stack_network_test(stack, &config, now, &out);
        if (number) *number = out;
        return status;
    }
    // Every message the stack sends now, the STUN requests of its signalling socket
    // among them.
    std::vector<Taken> sent() {
        std::vector<Taken> out;
        // Stops at the first failure or empty message, which is how the harness shows that nothing
        // is left to send. Whatever is taken here is gone from the stack.
        for (Taken t = take_transmit(stack); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(stack)) {
            out.push_back(std::move(t));
        }
        return out;
    }
    // Messages for other destinations are drained and dropped, so a test that must also answer the
    // account's server loops over sent() itself.
    void answer_stun(std::uint64_t now) {
        for (const Taken& t : sent()) {
            if (t.destination == probe_server_at) {
                ASSERT_EQ(hand_in(stack, mapped_answer(t.bytes, {203, 0, 113, 7}, 40001), probe_server_at, now),
                          KELVOR_STATUS_OK);
            }
        }
    }
};

TEST_F(FfiNetworkTest, RefusalsComeBeforeAnythingStarts) {
    make(true);
    kelvor_network_test_config_t config{};
    config.size = sizeof config;
    // Both pointers are null here, and the message names out_test, which pins that it is checked
    // ahead of the config.
    EXPECT_EQ(kelvor_stack_network_test(stack, nullptr, 0, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_test is null");
    std::uint32_t number = 0;
    EXPECT_EQ(kelvor_stack_network_test(stack, nullptr, 0, &number), KELVOR_STATUS_INVALID_ARGUMENT);
    // A host name with a port is well formed but not a literal address, and the probe socket must
    // be one.
    const std::string name = "stun.example.com:3478";
    config.probe_socket = name.data();
    config.probe_socket_len = name.size();
    EXPECT_EQ(kelvor_stack_network_test(stack, &config, 0, &number), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "probe_socket is \"stun.example.com:3478\", which is not an address and a port");
    // The bad socket is cleared so that the next refusal can come only from the account.
    config.probe_socket = nullptr;
    config.probe_socket_len = 0;
    // A handle that kelvor_account_add never gave this test. Only the refusal is pinned, not its
    // status.
    config.account = 0x0102030405060708ull;
    EXPECT_NE(kelvor_stack_network_test(stack, &config, 0, &number), KELVOR_STATUS_OK);
    // A poll would have brought out a test left behind by one of the refused calls.
    ASSERT_EQ(poll(stack, 0), KELVOR_STATUS_OK);
    EXPECT_TRUE(verdicts.seen.empty());
}

TEST_F(FfiNetworkTest, ProbeSocketNeedsStun) {
    make(false);
    const std::string socket = "127.0.0.1:41000";
    kelvor_network_test_config_t config{};
    config.probe_socket = socket.data();
    config.probe_socket_len = socket.size();
    // The address is a valid literal, so the refusal is about the stack's state and not
    // INVALID_ARGUMENT.
    EXPECT_EQ(start(config, 0), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this stack asks no STUN server: it was created with nat other than KELVOR_NAT_STUN");
}

TEST_F(FfiNetworkTest, SignallingSocketAloneFinishesWhenItsStunStateSettles) {
    make(true);
    std::uint32_t number = 0;
    // With an empty config there is no account, echo call or probe socket, which leaves the
    // signalling socket's own STUN exchange as the one thing to wait for.
    ASSERT_EQ(start({}, 0, &number), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(number, 1u);
    ASSERT_EQ(poll(stack, 0), KELVOR_STATUS_OK);
    EXPECT_TRUE(verdicts.seen.empty());
    answer_stun(10);
    ASSERT_EQ(poll(stack, 20), KELVOR_STATUS_OK);
    ASSERT_EQ(verdicts.seen.size(), 1u);
    const auto& e = verdicts.seen[0];
    EXPECT_EQ(e.test, 1u);
    EXPECT_EQ(e.stun, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_SUCCEEDED));
    // The stack's port 5060 was seen from outside as 40001, hence PORT_CHANGED. The verdict below
    // is still GOOD.
    EXPECT_EQ(e.nat, static_cast<std::uint32_t>(KELVOR_NAT_KIND_PORT_CHANGED));
    EXPECT_EQ(e.turn, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_NOT_TESTED));
    EXPECT_EQ(e.server, static_cast<std::uint32_t>(KELVOR_SERVER_REACH_NOT_TESTED));
    EXPECT_EQ(e.echo, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_NOT_TESTED));
    EXPECT_EQ(e.verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_GOOD));
    EXPECT_EQ(verdicts.addresses[0], (std::pair<std::string, std::string>{"127.0.0.1:5060", "203.0.113.7:40001"}));
}

// Each row: whether STUN answers, what the account's server does, and the verdict.
TEST_F(FfiNetworkTest, VerdictIsTheWorstPart) {
    struct Case {
        const char* what;
        bool stun_answers;
        std::optional<std::string> server_status;  // none: never answers
        std::uint32_t stun;
        std::uint32_t server;
        std::uint32_t verdict;
    };
    const std::vector<Case> cases = {
        {"all good", true, "200 OK", KELVOR_NETWORK_PROBE_SUCCEEDED, KELVOR_SERVER_REACH_ANSWERED,
         KELVOR_NETWORK_VERDICT_GOOD},
        {"a refusal is still an answer", true, "403 Forbidden", KELVOR_NETWORK_PROBE_SUCCEEDED,
         KELVOR_SERVER_REACH_ANSWERED, KELVOR_NETWORK_VERDICT_GOOD},
        {"STUN failed alone", false, "200 OK", KELVOR_NETWORK_PROBE_FAILED, KELVOR_SERVER_REACH_ANSWERED,
         KELVOR_NETWORK_VERDICT_ACCEPTABLE},
        {"a silent server", true, std::nullopt, KELVOR_NETWORK_PROBE_SUCCEEDED, KELVOR_SERVER_REACH_TIMED_OUT,
         KELVOR_NETWORK_VERDICT_POOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh stack, because STUN results and the clock of the previous row
        // would otherwise carry over. The old stack goes before its verdicts are cleared.
        TearDown();
        stack = 0;
        verdicts = {};
        make(true);
        kelvor_network_test_config_t config{};
        config.account = add_account();
        config.timeout_ms = 8000;
        ASSERT_EQ(start(config, 0), KELVOR_STATUS_OK) << last_error();
        // The bound is inclusive so that the poll at 8000, the deadline of a test started at 0,
        // takes place. The silent server row needs it to time out.
        for (std::uint64_t now = 0; now <= 8000 && verdicts.seen.empty(); now += 100) {
            ASSERT_EQ(poll(stack, now), KELVOR_STATUS_OK);
            for (const Taken& t : sent()) {
                if (t.destination == probe_server_at) {
                    if (c.stun_answers) {
                        hand_in(stack, mapped_answer(t.bytes, {203, 0, 113, 7}, 40001), probe_server_at, now);
                    }
                } else if (t.bytes.rfind("OPTIONS", 0) == 0 && c.server_status) {
                    // The answer arrives 40 ms after the request was taken, and this is the round
                    // trip expected below. It has to stay under the 100 ms step, or the next poll
                    // would run behind it.
                    ASSERT_EQ(hand_in(stack, answer(t.bytes, *c.server_status), "127.0.0.1:5070", now + 40),
                              KELVOR_STATUS_OK)
                        << last_error();
                }
            }
        }
        ASSERT_EQ(verdicts.seen.size(), 1u);
        const auto& e = verdicts.seen[0];
        EXPECT_EQ(e.stun, c.stun);
        EXPECT_EQ(e.server, c.server);
        EXPECT_EQ(e.verdict, c.verdict);
        EXPECT_EQ(verdicts.accounts[0], config.account);
        if (c.server == KELVOR_SERVER_REACH_ANSWERED) {
            // stoi stops at the first non-digit, so "403 Forbidden" gives 403. Rows expecting
            // ANSWERED must carry a status, since the optional is dereferenced.
            EXPECT_EQ(e.server_status, static_cast<std::uint32_t>(std::stoi(*c.server_status)));
            EXPECT_EQ(e.server_round_trip_ms, 40u);
        }
    }
}

TEST_F(FfiNetworkTest, DeadlineDefaultsToThirtySeconds) {
    make(false);
    kelvor_network_test_config_t config{};
    // timeout_ms is left at 0, which selects the default, and the requests are never taken or
    // answered.
    config.account = add_account();
    ASSERT_EQ(start(config, 0), KELVOR_STATUS_OK) << last_error();
    kelvor_poll_result_t result{};
    result.size = sizeof result;
    ASSERT_EQ(poll(stack, 29999, &result), KELVOR_STATUS_OK);
    EXPECT_TRUE(verdicts.seen.empty());
    EXPECT_EQ(result.has_deadline, 1u);
    // One millisecond before the deadline, the poll may ask to be called again in 1 ms at most. A
    // host that sleeps as told would not miss it.
    EXPECT_LE(result.next_poll_in_ms, 1u);
    ASSERT_EQ(poll(stack, 30000), KELVOR_STATUS_OK);
    ASSERT_EQ(verdicts.seen.size(), 1u);
    EXPECT_EQ(verdicts.seen[0].server, static_cast<std::uint32_t>(KELVOR_SERVER_REACH_TIMED_OUT));
    EXPECT_EQ(verdicts.seen[0].stun, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_NOT_TESTED));
    EXPECT_EQ(verdicts.seen[0].verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_POOR));
}

TEST_F(FfiNetworkTest, RunningTestsAreBounded) {
    make(false);
    kelvor_network_test_config_t config{};
    config.account = add_account();
    std::uint32_t status = KELVOR_STATUS_OK;
    std::size_t started = 0;
    // The cap of 40 only ends the loop should no limit be met. The 17th start is the one expected
    // to fail.
    for (int i = 0; i < 40 && status == KELVOR_STATUS_OK; ++i) {
        status = start(config, 0);
        if (status == KELVOR_STATUS_OK) ++started;
    }
    EXPECT_EQ(started, 16u);
    EXPECT_EQ(status, KELVOR_STATUS_EXHAUSTED);
    // Once they report, new ones start again, numbered on.
    ASSERT_EQ(poll(stack, 30000), KELVOR_STATUS_OK);
    EXPECT_EQ(verdicts.seen.size(), 16u);
    std::uint32_t number = 0;
    EXPECT_EQ(start(config, 30000, &number), KELVOR_STATUS_OK) << last_error();
    // The refused start used up no number: tests 1 to 16 ran, so the next is 17.
    EXPECT_EQ(number, 17u);
}

// An echo call whose far end sends nothing back: measured for its length, hung up, and
// rated as lost entirely.
TEST(FfiNetworkTestEcho, SilentEchoIsMeasuredHungUpAndRatedPoor) {
    AnsweredCall call;
    ASSERT_TRUE(call.start());
    kelvor_network_test_config_t config{};
    config.size = sizeof config;
    config.echo_call = call.call;
    config.echo_ms = 1000;
    std::uint32_t number = 0;
    ASSERT_EQ(kelvor_stack_network_test(call.stack->handle, &config, call.now, &number), KELVOR_STATUS_OK)
        << last_error();
    const std::uint64_t started = call.now;
    std::optional<kelvor_network_test_event_t> verdict;
    std::uint64_t call_ended = 0;
    std::string bye;
    // Polls every 20 ms, and gives up after 3 seconds of stack time if no verdict comes.
    for (std::uint64_t now = started; now <= started + 3000 && !verdict; now += 20) {
        ASSERT_EQ(poll(call.stack->handle, now), KELVOR_STATUS_OK);
        for (const Taken& t : call.drain()) {
            if (t.bytes.starts_with("BYE ")) bye = t.bytes;
        }
        // The event list is not cleared, so each pass rereads it from the start. The check on
        // verdict makes the timing expectations run once, at the step where the event first
        // appears.
        for (const Seen& e : call.config.events.seen) {
            if (e.kind == KELVOR_EVENT_KIND_NETWORK_TEST && !verdict) {
                kelvor_network_test_event_t t;
                std::memcpy(&t, e.payload.bytes, sizeof t);
                verdict = t;
                EXPECT_EQ(e.call, call.call);
                // The measurement lasts the echo's length from the first statistics.
                EXPECT_GE(now, started + 1000);
                // Leaves five 20 ms steps for the first statistics to appear and the result to be
                // reported.
                EXPECT_LT(now, started + 1100);
            }
            if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED) call_ended = e.call;
        }
    }
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->test, number);
    EXPECT_EQ(verdict->echo, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_FAILED));
    EXPECT_EQ(verdict->echo_verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_POOR));
    EXPECT_EQ(verdict->loss_percent, 100.0f);
    EXPECT_EQ(verdict->verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_POOR));
    EXPECT_EQ(verdict->stun, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_NOT_TESTED));
    EXPECT_EQ(verdict->server, static_cast<std::uint32_t>(KELVOR_SERVER_REACH_NOT_TESTED));
    // The test hung the echo call up.
    EXPECT_FALSE(bye.empty());
    // The call may end later than the verdict, so polling goes on from the 3 second mark for up to
    // 200 ms. The loop is skipped if the end was already seen.
    for (std::uint64_t now = started + 3000; now < started + 3200 && call_ended == 0; now += 20) {
        poll(call.stack->handle, now);
        for (const Seen& e : call.config.events.seen)
            if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED) call_ended = e.call;
    }
    EXPECT_EQ(call_ended, call.call);
}

}  // namespace
}  // namespace kelvor::ffi::test
