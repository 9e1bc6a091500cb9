// NAT mappings, STUN servers and TURN relays through kelvor.h, with the test as the host
// that owns the sockets and as the STUN and TURN servers that answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ffi_harness.hpp"
#include "stun_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// The servers differ by port alone, which is how a test tells from a datagram's destination which
// one was asked. The same addresses are spelled out in expected sentences and lists below, so a
// change here has to be made there too.
constexpr const char* stun_at = "127.0.0.1:3478";
constexpr const char* backup_at = "127.0.0.1:3479";
constexpr const char* turn_at = "127.0.0.1:3480";
constexpr const char* media_at = "127.0.0.1:40000";

// Texts of the arms, copied while the event was alive.
struct NatSeen {
    std::uint32_t kind = 0;
    std::uint32_t a = 0;  // mapping, outcome, state
    std::uint32_t b = 0;  // signalling, code, protocol
    // Filled for a mapping with its own transport and account count. A network test has more
    // numbers than a and b can hold, so it keeps its STUN result here and its TURN protocol in
    // accounts.
    std::uint32_t transport = 0;
    std::uint32_t accounts = 0;
    // The order depends on the kind. Mapping: local, mapped, previous. Relay: local, relayed,
    // mapped, reason. TURN stream: local, server. STUN server: server, previous. Network test:
    // local, mapped. A registration change leaves it empty.
    std::vector<std::string> texts;
};

// A null pointer becomes an empty string, since building a std::string from null is not allowed;
// tests can then compare an absent text with "".
std::string text_of(const char* p, std::size_t n) { return p ? std::string(p, n) : std::string(); }

// Collects events for the tests to look at after a poll. The stack is given this object's address
// as user data, so the object must stay where it is for as long as the stack can raise events.
struct NatEvents {
    std::vector<NatSeen> seen;
    // Static, so that it fits a plain C function pointer; the object comes back through user. It
    // turns the arm that matches the kind into one NatSeen and appends it, so seen keeps the order
    // in which events were raised.
    static void callback(const kelvor_event_t* e, void* user) {
        auto* self = static_cast<NatEvents*>(user);
        NatSeen s;
        s.kind = e->kind;
        if (e->kind == KELVOR_EVENT_KIND_NAT_MAPPING) {
            kelvor_nat_event_t n;
            // The arm is copied out of the raw payload bytes into a local of its own type, which
            // gives correct alignment and typed access without casting the byte array. The other
            // arms read this way follow suit.
            std::memcpy(&n, e->payload.bytes, sizeof n);
            s.a = n.mapping;
            s.b = n.signalling;
            s.transport = n.transport;
            s.accounts = n.accounts;
            s.texts = {text_of(n.local, n.local_len), text_of(n.mapped, n.mapped_len),
                       text_of(n.previous, n.previous_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_NAT_RELAY) {
            kelvor_nat_relay_event_t r;
            std::memcpy(&r, e->payload.bytes, sizeof r);
            s.a = r.outcome;
            s.b = r.code;
            s.texts = {text_of(r.local, r.local_len), text_of(r.relayed, r.relayed_len),
                       text_of(r.mapped, r.mapped_len), text_of(r.reason, r.reason_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_TURN_STREAM) {
            kelvor_turn_stream_event_t t;
            std::memcpy(&t, e->payload.bytes, sizeof t);
            s.a = t.state;
            s.b = t.protocol;
            s.texts = {text_of(t.local, t.local_len), text_of(t.server, t.server_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_STUN_SERVER) {
            kelvor_stun_server_event_t t;
            std::memcpy(&t, e->payload.bytes, sizeof t);
            s.a = t.state;
            s.texts = {text_of(t.server, t.server_len), text_of(t.previous, t.previous_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_NETWORK_TEST) {
            kelvor_network_test_event_t t;
            std::memcpy(&t, e->payload.bytes, sizeof t);
            // The general fields are borrowed here: a is the verdict, b the TURN result, transport
            // the STUN result and accounts the TURN protocol. The network test at the end of this
            // namespace reads them under those names.
            s.a = t.verdict;
            s.b = t.turn;
            s.transport = t.stun;
            s.accounts = t.turn_protocol;
            s.texts = {text_of(t.local, t.local_len), text_of(t.mapped, t.mapped_len)};
        } else if (e->kind == KELVOR_EVENT_KIND_REGISTRATION_CHANGED) {
            s.a = e->payload.registration.state;
        } else {
            // Other kinds are dropped before the push, so they never show up in seen.
            return;
        }
        self->seen.push_back(std::move(s));
    }
    // Returns copies in arrival order, so a list taken earlier stays valid and unchanged when
    // later polls append to seen.
    std::vector<NatSeen> of(std::uint32_t kind) const {
        std::vector<NatSeen> out;
        for (const auto& s : seen)
            if (s.kind == kind) out.push_back(s);
        return out;
    }
};

// A stack configuration with STUN (and TURN when asked), its texts kept alive.
struct NatConfig {
    // Supplies the settings that have nothing to do with NAT; get() writes the NAT fields over its
    // record.
    Config base;
    NatEvents events;
    std::string stun_server = stun_at;
    std::string fallbacks;
    std::string turn_server;
    std::string turn_username;
    std::string turn_password;
    // Together with the default stun_server this makes an untouched NatConfig one that creates a
    // stack, so a test states just its departures from it.
    std::uint32_t nat = KELVOR_NAT_STUN;
    std::uint32_t turn_transport = 0;

    // Writes the current field values into the record of base each time it is called, so changes
    // made between two stacks take effect. The record points into this object's strings and at its
    // events: neither the strings nor the object may change or move while the record is being
    // read.
    const kelvor_stack_config_t* get() {
        kelvor_stack_config_t* c = const_cast<kelvor_stack_config_t*>(base.get());
        c->event_callback = &NatEvents::callback;
        c->event_user_data = &events;
        c->nat = nat;
        // An empty string is handed over as a null pointer with length 0, which is how a text is
        // left out. Calling clear() on a field is therefore how a case says "not given".
        auto text = [](const std::string& s, const char*& ptr, std::size_t& len) {
            ptr = s.empty() ? nullptr : s.data();
            len = s.size();
        };
        text(stun_server, c->stun_server, c->stun_server_len);
        text(fallbacks, c->stun_fallbacks, c->stun_fallbacks_len);
        text(turn_server, c->turn_server, c->turn_server_len);
        text(turn_username, c->turn_username, c->turn_username_len);
        // The password is passed as bytes and not as characters, so a case can hand in bytes that
        // are not UTF-8 and see them refused.
        c->turn_password = turn_password.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(turn_password.data());
        c->turn_password_len = turn_password.size();
        c->turn_transport = turn_transport;
        return c;
    }
    // Sets the four TURN fields together because a server without its user or password is refused.
    // STUN stays as it was, and has to be on: relays are made for the sockets STUN maps. A
    // transport of 0 means UDP.
    void with_turn(std::uint32_t transport) {
        turn_server = turn_at;
        turn_username = "carol";
        turn_password = "turn-secret-Pw";
        turn_transport = transport;
    }
};

// Owns a stack for one scope. The status of the creation is kept, not asserted, so that the
// refusal cases can examine it.
struct NatStack {
    std::uint64_t handle = 0;
    std::uint32_t status = 0;
    explicit NatStack(NatConfig& config) {
        status = kelvor_stack_create(config.get(), &handle);
        // A failed creation leaves nothing to destroy; the zero handle is what tells the
        // destructor so.
        if (status != KELVOR_STATUS_OK) handle = 0;
    }
    ~NatStack() {
        if (handle) kelvor_stack_destroy(handle);
    }
};

// ---- Reading the configuration ----

TEST(FfiNat, ConfigurationRefusalsAndTheirSentences) {
    // Each change starts from a fresh NatConfig that would be accepted. An empty sentence goes
    // with the rows that succeed, where it is not compared.
    struct Case {
        const char* what;
        std::function<void(NatConfig&)> change;
        std::uint32_t status;
        std::string sentence;
    };
    // Some rows also fix the order of checks. Fall-backs with no first server break two rules,
    // since nat is still STUN, and the sentence about the fall-backs wins. Rows that turn nat off
    // or out of range clear stun_server so that the fault they name stands alone. List entries are
    // counted from 0, so the second fall-back is entry 1.
    const std::vector<Case> cases = {
        {"fall-backs without a server", [](NatConfig& c) { c.stun_server.clear(); c.fallbacks = backup_at; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "stun_fallbacks names servers to turn to and stun_server names none to turn from: the first server goes in "
         "stun_server"},
        {"STUN without a server", [](NatConfig& c) { c.stun_server.clear(); }, KELVOR_STATUS_INVALID_ARGUMENT,
         "nat is KELVOR_NAT_STUN and stun_server names no server to ask"},
        {"a server with nat left default", [](NatConfig& c) { c.nat = KELVOR_NAT_DEFAULT; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "stun_server names a server and nat does not ask one: set nat to KELVOR_NAT_STUN, or leave stun_server out"},
        {"a server with nat off", [](NatConfig& c) { c.nat = KELVOR_NAT_OFF; }, KELVOR_STATUS_INVALID_ARGUMENT,
         "stun_server names a server and nat does not ask one: set nat to KELVOR_NAT_STUN, or leave stun_server out"},
        {"nat out of range", [](NatConfig& c) { c.nat = 3; c.stun_server.clear(); }, KELVOR_STATUS_INVALID_ARGUMENT,
         "nat is 3, and nat is 0 for the default, 1 for off or 2 for STUN"},
        {"a server by name", [](NatConfig& c) { c.stun_server = "stun.example.com:3478"; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "stun_server is \"stun.example.com:3478\", which is not an address and a port; resolving a name is the "
         "application's, as it is for registrar_address"},
        {"a bad second fall-back", [](NatConfig& c) { c.fallbacks = "127.0.0.1:3479, stun.example.com"; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "stun_fallbacks entry 1 is \"stun.example.com\", which is not an address and a port; the list is host:port "
         "addresses separated by commas, and resolving a name is the application's"},
        {"a TURN transport of 4", [](NatConfig& c) { c.with_turn(4); }, KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_transport is 4, and a TURN server is reached over KELVOR_TRANSPORT_UDP, KELVOR_TRANSPORT_TCP or "
         "KELVOR_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP"},
        {"a TURN user without a server", [](NatConfig& c) { c.turn_username = "carol"; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_username, turn_password or turn_transport is set and turn_server names no server to use them with"},
        {"TURN with nat off", [](NatConfig& c) { c.with_turn(0); c.nat = KELVOR_NAT_OFF; c.stun_server.clear(); },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_server names a server and nat is not KELVOR_NAT_STUN: a relay is allocated for the media sockets "
         "kelvor_stack_nat_map names, which is KELVOR_NAT_STUN's"},
        {"a TURN server by name", [](NatConfig& c) { c.with_turn(0); c.turn_server = "turn.example.com:3478"; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_server is \"turn.example.com:3478\", which is not an address and a port; resolving a name is the "
         "application's, as it is for stun_server"},
        {"TURN without a password", [](NatConfig& c) { c.with_turn(0); c.turn_password.clear(); },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
         "anyone is one somebody else is already using"},
        {"a password that is not UTF-8", [](NatConfig& c) { c.with_turn(0); c.turn_password = "\xff\xfe"; },
         KELVOR_STATUS_INVALID_ARGUMENT,
         "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
         "anyone is one somebody else is already using"},
        {"STUN with trimmed fall-backs", [](NatConfig& c) { c.fallbacks = " 127.0.0.1:3479 ,[::1]:3478"; },
         KELVOR_STATUS_OK, ""},
        {"no NAT at all", [](NatConfig& c) { c.stun_server.clear(); c.nat = KELVOR_NAT_OFF; }, KELVOR_STATUS_OK, ""},
        {"TURN over TLS", [](NatConfig& c) { c.with_turn(KELVOR_TRANSPORT_TLS); }, KELVOR_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the stack, so it is destroyed after it and the event target outlives the
        // stack.
        NatConfig config;
        c.change(config);
        NatStack stack(config);
        EXPECT_EQ(stack.status, c.status) << last_error();
        // After a success last_error() is not compared, as the row has no sentence for it.
        if (c.status != KELVOR_STATUS_OK) {
            EXPECT_EQ(last_error(), c.sentence);
        }
    }
}

// ---- Signalling sockets ----

class FfiNatStack : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the stack goes first and config, which holds the
    // event target and the texts, is still there while it does. Keep this order.
    NatConfig config;
    std::unique_ptr<NatStack> stack;

    // Creates the stack from config as it is now, so a test changes config first. The ASSERT ends
    // this helper and marks the test failed; it does not itself return from the calling test.
    void make() {
        stack = std::make_unique<NatStack>(config);
        ASSERT_EQ(stack->status, KELVOR_STATUS_OK) << last_error();
    }
    // Needs a make() before it, as it follows the stack pointer.
    std::uint64_t h() const { return stack->handle; }
};

// Follows one signalling mapping from request to event, then checks that an account's Contact is
// rewritten to the public address. The first account exists when the mapping is learned and is
// counted in the event; the second is added later and must still pick the address up.
TEST_F(FfiNatStack, SignallingSocketLearnsItsAddressAndAccountsAdvertiseIt) {
    make();
    AccountRecord record;
    // This account is never asked to register here, which leaves the STUN request as the datagram
    // the first take must return.
    record.registrar.clear();
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();

    ASSERT_EQ(poll(h(), 0), KELVOR_STATUS_OK);
    Taken request = take_transmit(h());
    ASSERT_EQ(request.status, KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(message_type(request.bytes), binding_request);
    EXPECT_EQ(request.transport, KELVOR_TRANSPORT_MAIN);
    EXPECT_EQ(request.protocol, KELVOR_TRANSPORT_UDP);
    EXPECT_EQ(request.destination, stun_at);
    // A signalling request names its socket by transport and leaves the source empty; requests for
    // media sockets carry the source address instead.
    EXPECT_EQ(request.source, "");
    // Nothing else of STUN's leaves by the media queue.
    EXPECT_TRUE(take_all_stun(h()).empty());

    // The answer is the NAT component's: it never reaches the user agent as SIP.
    ASSERT_EQ(hand_in(h(), binding_success(request.bytes, {203, 0, 113, 7}, 40001), stun_at, 10), KELVOR_STATUS_OK)
        << last_error();
    // Handing the answer in does not show the event to the test yet; the expectation is set after
    // the poll that follows.
    ASSERT_EQ(poll(h(), 20), KELVOR_STATUS_OK);
    auto mappings = config.events.of(KELVOR_EVENT_KIND_NAT_MAPPING);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].a, static_cast<std::uint32_t>(KELVOR_NAT_MAPPING_LEARNED));
    EXPECT_EQ(mappings[0].b, 1u);
    EXPECT_EQ(mappings[0].transport, 0u);
    EXPECT_EQ(mappings[0].accounts, 1u);
    // The last text is the previous mapping, empty because this is the first one learned for the
    // socket.
    EXPECT_EQ(mappings[0].texts, (std::vector<std::string>{"127.0.0.1:5060", "203.0.113.7:40001", ""}));

    // An account added after the address was learned advertises it too.
    AccountRecord later;
    later.aor = "sip:bob@127.0.0.1";
    later.contact = "sip:bob@127.0.0.1:5060";
    later.auth_user = "bob";
    std::uint64_t bob = 0;
    ASSERT_EQ(kelvor_account_add(h(), later.get(), &bob), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(h(), bob, 30), KELVOR_STATUS_OK) << last_error();
    // Every REGISTER is answered; the binding it asks for is at the public address.
    std::vector<std::string> contacts;
    // Seventeen polls, at 30 to 190 ms, give the registration time to settle.
    for (std::uint64_t now = 30; now < 200; now += 10) {
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        // Drains the queue. An empty take also has status OK, so the byte check is what ends the
        // loop when nothing is left.
        for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
            contacts.push_back(field_of(t.bytes, "Contact"));
            // The Contact is echoed in the 200, as a registrar lists the binding it has accepted.
            hand_in(h(), answer(t.bytes, "200 OK", "Contact: " + contacts.back() + "\r\n"), "127.0.0.1:5070", now);
        }
    }
    // Asks that the public Contact appears among the REGISTERs, without fixing how many there are
    // or which one carries it.
    EXPECT_NE(std::find(contacts.begin(), contacts.end(), "<sip:bob@203.0.113.7:40001>"), contacts.end())
        << ::testing::PrintToString(contacts);
}

// A signalling socket is mapped for the stack's own use, so the host may neither map it as media
// nor take the mapping away. The two sentences differ slightly, and both are compared whole.
TEST_F(FfiNatStack, SignallingSocketsRefuseMediaMappingAndUnmapping) {
    make();
    const std::string main = "127.0.0.1:5060";
    EXPECT_EQ(map(h(), main, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "127.0.0.1:5060 is a signalling socket of this stack's, and is already kept mapped for as long as it is "
              "bound");
    EXPECT_EQ(kelvor_stack_nat_unmap(h(), main.data(), main.size(), 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "127.0.0.1:5060 is a signalling socket of this stack's, and is kept mapped for as long as it is bound");
}

// The host's clock counts from any origin it keeps: the signalling socket's request made
// at creation leaves once at the host's first poll, and its retransmissions are timed
// from there. A host that polls every 10 ms takes every datagram for the STUN server
// until just before the binding gives up at 5.5 s.
TEST_F(FfiNatStack, SignallingRequestLeavesOnceAndRetransmitsOnItsSchedule) {
    // The times are offsets from the first reading, so the rows with different clock origins can
    // expect the same list.
    struct Case {
        const char* what;
        std::uint64_t first_reading;  // the host's clock at its first poll
        bool answered;                // the server answers the first request at once
        std::vector<std::uint64_t> sent_at;  // from the first reading, ms
    };
    // The gaps double: 500, 1000 and 2000 ms give sends at 0, 500, 1500 and 3500. A schedule
    // counted from clock zero would fail on the second row, whose first poll is at 1000, and on
    // the third, where 86,400,000 ms is a full day.
    const Case cases[] = {
        {"a clock at 0, nobody answers", 0, false, {0, 500, 1500, 3500}},
        {"a clock already at 1 s, nobody answers", 1000, false, {0, 500, 1500, 3500}},
        {"a clock a day along, nobody answers", 86'400'000, false, {0, 500, 1500, 3500}},
        {"a clock at 0, answered", 0, true, {0}},
        {"a clock already at 1 s, answered", 1000, true, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // config and its events live for the whole test, so what an earlier row recorded is
        // cleared before the next stack is made.
        config.events.seen.clear();
        make();
        std::vector<std::uint64_t> sent_at;
        std::vector<std::string> transactions;
        // The last poll is at 5390 ms after the first reading, short of the 5.5 s at which the
        // request is given up. Past that point an unanswered event would upset the counts below.
        for (std::uint64_t now = c.first_reading; now < c.first_reading + 5400; now += 10) {
            ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK) << last_error();
            for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
                ASSERT_EQ(t.destination, stun_at);
                ASSERT_EQ(message_type(t.bytes), binding_request);
                sent_at.push_back(now - c.first_reading);
                // A STUN header is 2 bytes of type, 2 of length and 4 of magic cookie, then 12
                // bytes of transaction ID: offset 8, length 12.
                transactions.push_back(t.bytes.substr(8, 12));
                if (c.answered) {
                    // Answered within the same reading, which must stop the retransmissions: the
                    // answered rows expect a single send at 0.
                    ASSERT_EQ(hand_in(h(), binding_success(t.bytes, {203, 0, 113, 7}, 40001), stun_at, now),
                              KELVOR_STATUS_OK)
                        << last_error();
                }
            }
        }
        EXPECT_EQ(sent_at, c.sent_at);
        ASSERT_FALSE(transactions.empty());
        // Every datagram is the one transaction, sent again.
        EXPECT_EQ(std::count(transactions.begin(), transactions.end(), transactions.front()),
                  static_cast<std::ptrdiff_t>(transactions.size()));
        const auto mappings = config.events.of(KELVOR_EVENT_KIND_NAT_MAPPING);
        // Without an answer there is no mapping event yet, neither learned nor unanswered, because
        // the loop ends before the request is given up.
        EXPECT_EQ(mappings.size(), c.answered ? 1u : 0u);
        if (c.answered && !mappings.empty()) {
            EXPECT_EQ(mappings[0].a, static_cast<std::uint32_t>(KELVOR_NAT_MAPPING_LEARNED));
        }
        // Ends this row's stack before the events are cleared and the next one is made.
        stack.reset();
    }
}

// A registrar that challenges every REGISTER without credentials answers one tick after each
// leaves, and the signalling socket's mapping is answered before the 401, between the 401
// and the 200, or after the 200. A mapping that leaves the Contact as it was sends nothing
// more; one that moves it re-registers once the REGISTER in flight has its answer, the
// old binding's removal first. Never are two REGISTERs of the account in flight at once.
TEST_F(FfiNatStack, LearnedMappingReRegistersOnlyWhenTheContactMovesAndNeverBesideOneInFlight) {
    // The three Contacts a REGISTER may carry in this test. An expires of 0 asks the registrar to
    // remove the binding, so removal takes the old address down before moved puts the new one up.
    const std::string old_contact = "<sip:alice@127.0.0.1:5060>";
    const std::string moved = "<sip:alice@203.0.113.7:40001>";
    const std::string removal = old_contact + ";expires=0";
    struct Row {
        const char* what;
        std::array<std::uint8_t, 4> mapped;
        std::uint16_t port;
        // 0 places the mapping before the 401, 1 between the 401 and the 200, and 2 after the 200.
        std::size_t answers_before;             // REGISTER answers handed in before the mapping's
        std::vector<std::string> contacts;  // of every REGISTER that leaves, in order
    };
    // The first two Contacts are the REGISTER without credentials and its repeat with them. The
    // removal and the moved Contact appear once each, so those REGISTERs already carry credentials
    // and meet no further challenge.
    const Row rows[] = {
        {"the socket's own address, before the 401", {127, 0, 0, 1}, 5060, 0, {old_contact, old_contact}},
        {"the socket's own address, between the 401 and the 200", {127, 0, 0, 1}, 5060, 1,
         {old_contact, old_contact}},
        {"the socket's own address, after the 200", {127, 0, 0, 1}, 5060, 2, {old_contact, old_contact}},
        {"a public address, before the 401", {203, 0, 113, 7}, 40001, 0,
         {old_contact, old_contact, removal, moved}},
        {"a public address, between the 401 and the 200", {203, 0, 113, 7}, 40001, 1,
         {old_contact, old_contact, removal, moved}},
        {"a public address, after the 200", {203, 0, 113, 7}, 40001, 2, {old_contact, old_contact, removal, moved}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config.events.seen.clear();
        make();
        AccountRecord record;
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(kelvor_account_register(h(), account, 0), KELVOR_STATUS_OK) << last_error();

        std::string binding;  // the signalling socket's request
        std::vector<std::string> pending;
        std::vector<std::string> contacts;
        std::size_t answers = 0;
        // The longest pending has ever been; a value of 2 would mean a REGISTER left beside one
        // still waiting.
        std::size_t most_in_flight = 0;
        bool mapped = false;
        // What leaves after each thing handed in is taken before the next: a REGISTER sent
        // while another waits for its answer counts as two in flight.
        auto take_all = [&](std::uint64_t now) {
            ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK) << last_error();
            for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
                if (t.destination == stun_at) {
                    if (binding.empty()) binding = t.bytes;
                    continue;
                }
                ASSERT_TRUE(t.bytes.starts_with("REGISTER ")) << t.bytes;
                contacts.push_back(field_of(t.bytes, "Contact"));
                pending.push_back(t.bytes);
                most_in_flight = std::max(most_in_flight, pending.size());
            }
        };
        // Trace for the mapping between the two answers: tick 0 yields the STUN request and the
        // first REGISTER, tick 10 answers 401 and the second REGISTER leaves, and tick 20 finds
        // one answer given and hands the mapping in before the 200.
        for (std::uint64_t now = 0; now < 400; now += 10) {
            if (!mapped && !binding.empty() && answers == row.answers_before) {
                ASSERT_EQ(hand_in(h(), binding_success(binding, row.mapped, row.port), stun_at, now), KELVOR_STATUS_OK)
                    << last_error();
                mapped = true;
                // Taken before any REGISTER is answered, so that one set off by the mapping alone
                // is counted beside the one still pending.
                take_all(now);
            }
            // Empties pending before the answers go in. REGISTERs those answers bring about land
            // in the fresh list and are answered one tick later, which leaves room for the mapping
            // to arrive between.
            const std::vector<std::string> answering = std::exchange(pending, {});
            for (const std::string& r : answering) {
                // The registrar keeps no state: a REGISTER without an Authorization field is
                // challenged and one with it is granted.
                const bool challenge = field_of(r, "Authorization").empty();
                const std::string reply =
                    challenge ? answer(r, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"ffi\", nonce=\"n1\"\r\n")
                              : answer(r, "200 OK", "Contact: " + field_of(r, "Contact") + "\r\n");
                ASSERT_EQ(hand_in(h(), reply, record.registrar_address, now), KELVOR_STATUS_OK) << last_error();
                ++answers;
            }
            take_all(now);
        }
        EXPECT_TRUE(mapped);
        // Compares order as well as number, so an extra refresh on the rows where the address did
        // not move fails here.
        EXPECT_EQ(contacts, row.contacts);
        EXPECT_EQ(most_in_flight, 1u);
        // Nothing may still be waiting at the end, or the state read next could belong to an
        // unfinished exchange.
        EXPECT_EQ(pending.size(), 0u);
        std::uint32_t state = 0;
        ASSERT_EQ(kelvor_account_registration_state(h(), account, &state), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(state, static_cast<std::uint32_t>(KELVOR_REGISTRATION_STATE_REGISTERED));
        stack.reset();
    }
}

// "registration changed" carries the state the account had when the event was raised,
// however many were raised before the poll: the signalling socket's mapping (a public
// address, which moves the Contact) is learned while the REGISTER waits for its answer, or
// handed in just after its 200; then every REGISTER that leaves is granted at once, the host
// polling only when none is left. The grant is read as registered though by the poll the
// account is taking its old binding down, the refresh with the moved Contact as refreshing.
TEST_F(FfiNatStack, RegistrationChangedCarriesTheStateOfItsRaiseHoweverLateTheHostPolls) {
    struct Row {
        const char* what;
        bool mapping_first;                 // learned, by a poll, before the 200 is handed in
        std::vector<std::uint32_t> states;  // of each "registration changed", in order
    };
    constexpr std::uint32_t registering = KELVOR_REGISTRATION_STATE_REGISTERING;
    constexpr std::uint32_t registered = KELVOR_REGISTRATION_STATE_REGISTERED;
    constexpr std::uint32_t refreshing = KELVOR_REGISTRATION_STATE_REFRESHING;
    // Three REGISTERs leave but four changes are expected: the removal of the old binding adds no
    // change of its own. Both orders of arrival must give the same list.
    const Row rows[] = {
        {"the mapping while the REGISTER waits, then the 200", true, {registering, registered, refreshing, registered}},
        {"the 200, then the mapping", false, {registering, registered, refreshing, registered}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config.events.seen.clear();
        make();
        AccountRecord record;
        // Without credentials in the account, and with a registrar here that never challenges,
        // each REGISTER gets its 200 directly.
        record.auth_user.clear();
        record.auth_password.clear();
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(kelvor_account_register(h(), account, 0), KELVOR_STATUS_OK) << last_error();

        std::string binding;
        std::vector<std::string> registers;  // every REGISTER that left, in order
        // Drains without polling, unlike take_all in the test above. That is what lets several
        // events be raised before the host polls for them.
        auto take_sent = [&] {
            for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
                if (t.destination == stun_at) {
                    if (binding.empty()) binding = t.bytes;
                    continue;
                }
                ASSERT_TRUE(t.bytes.starts_with("REGISTER ")) << t.bytes;
                registers.push_back(t.bytes);
            }
        };
        std::size_t granted = 0;
        // Grants the oldest REGISTER not yet answered and moves on, so granted is both a count and
        // the index of the next one. Callers make sure there is one left.
        auto grant = [&](std::uint64_t now) {
            const std::string& r = registers[granted++];
            ASSERT_EQ(hand_in(h(), answer(r, "200 OK", "Contact: " + field_of(r, "Contact") + "\r\n"),
                              record.registrar_address, now),
                      KELVOR_STATUS_OK)
                << last_error();
        };
        ASSERT_EQ(poll(h(), 0), KELVOR_STATUS_OK) << last_error();
        take_sent();
        ASSERT_FALSE(binding.empty());
        ASSERT_EQ(registers.size(), 1u);
        // Built once from the first request, so that either branch can hand it in at its own
        // moment.
        const std::string mapping = binding_success(binding, {203, 0, 113, 7}, 40001);
        if (row.mapping_first) {
            ASSERT_EQ(hand_in(h(), mapping, stun_at, 10), KELVOR_STATUS_OK) << last_error();
            // This poll makes the mapping learned while the REGISTER is unanswered. The new
            // Contact must wait, so still one REGISTER has left.
            ASSERT_EQ(poll(h(), 10), KELVOR_STATUS_OK) << last_error();
            take_sent();
            ASSERT_EQ(registers.size(), 1u) << "a REGISTER beside the one in flight";
            grant(20);
        } else {
            // The 200 and the mapping go in at the same reading with no poll between them, so the
            // account has moved on before the host hears of the grant.
            grant(20);
            ASSERT_EQ(hand_in(h(), mapping, stun_at, 20), KELVOR_STATUS_OK) << last_error();
        }
        // Each tick takes what has left, grants it, and polls last. Grants stop at 8, so an
        // exchange that never settles still ends; the comparison of granted with the number sent
        // then fails.
        for (std::uint64_t now = 30; now < 200; now += 10) {
            take_sent();
            while (granted < registers.size() && granted < 8) grant(now);
            ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK) << last_error();
        }
        take_sent();
        EXPECT_EQ(granted, registers.size());
        std::vector<std::uint32_t> states;
        for (const NatSeen& e : config.events.of(KELVOR_EVENT_KIND_REGISTRATION_CHANGED)) states.push_back(e.a);
        EXPECT_EQ(states, row.states);
        std::vector<std::string> contacts;
        for (const std::string& r : registers) contacts.push_back(field_of(r, "Contact"));
        // The first registration, the removal of the old binding and the moved Contact, one
        // REGISTER each in either row.
        EXPECT_EQ(contacts, (std::vector<std::string>{"<sip:alice@127.0.0.1:5060>", "<sip:alice@127.0.0.1:5060>;expires=0",
                                                      "<sip:alice@203.0.113.7:40001>"}));
        stack.reset();
    }
}

// ---- Media sockets ----

TEST_F(FfiNatStack, MediaSocketRequestsLeaveByThePollAndTheAnswerComesBack) {
    make();
    take_transmit(h());  // the signalling socket's own request
    // Mapping a media socket queues its request at once; it is read with take_stun, not with the
    // transmit queue.
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK) << last_error();
    // Asked again before the host polled: only the newer request waits.
    ASSERT_EQ(map(h(), media_at, 5), KELVOR_STATUS_OK) << last_error();

    // Too small a buffer: refused with the length, and the datagram stays at the head.
    StunTaken small = take_stun(h(), 10);
    EXPECT_EQ(small.status, KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_GT(small.len, 10u);
    EXPECT_EQ(last_error(), "the request is " + std::to_string(small.len) +
                                " bytes and there is room for 10; it is still here, and the next call with room for "
                                "it takes it");
    auto all = take_all_stun(h());
    ASSERT_EQ(all.size(), 1u);
    // The same length as reported with the refusal, and a single entry: the short read neither
    // lost the datagram nor doubled it.
    EXPECT_EQ(all[0].len, small.len);
    EXPECT_EQ(message_type(all[0].bytes), binding_request);
    EXPECT_EQ(all[0].protocol, KELVOR_TRANSPORT_UDP);
    EXPECT_EQ(all[0].destination, stun_at);
    EXPECT_EQ(all[0].source, media_at);

    // An answer to another socket, or from a stranger, is not taken.
    const std::string answer = binding_success(all[0].bytes, {198, 51, 100, 9}, 50000);
    EXPECT_EQ(hand_stun(h(), answer, "127.0.0.1:9999", media_at, 10), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor anything "
              "the call on that socket takes: from 127.0.0.1:9999, on 127.0.0.1:40000");
    EXPECT_EQ(hand_stun(h(), answer, stun_at, "127.0.0.1:40002", 10), KELVOR_STATUS_INVALID_ARGUMENT);
    // Taken after two refusals of the same bytes, which shows that a misplaced answer does not use
    // the request up.
    ASSERT_EQ(hand_stun(h(), answer, stun_at, media_at, 10), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(h(), 20), KELVOR_STATUS_OK);
    auto mappings = config.events.of(KELVOR_EVENT_KIND_NAT_MAPPING);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].a, static_cast<std::uint32_t>(KELVOR_NAT_MAPPING_LEARNED));
    EXPECT_EQ(mappings[0].b, 0u);
    EXPECT_EQ(mappings[0].transport, 0u);
    // A media mapping touches no account, where the signalling one above counted the account that
    // advertises it.
    EXPECT_EQ(mappings[0].accounts, 0u);
    EXPECT_EQ(mappings[0].texts, (std::vector<std::string>{media_at, "198.51.100.9:50000", ""}));

    // Unmapped: the socket's requests and answers are nobody's.
    ASSERT_EQ(kelvor_stack_nat_unmap(h(), media_at, std::strlen(media_at), 30), KELVOR_STATUS_OK) << last_error();
    // The very answer accepted before is now refused, so the unmapped socket is forgotten and not
    // merely left without new requests.
    EXPECT_EQ(hand_stun(h(), answer, stun_at, media_at, 40), KELVOR_STATUS_INVALID_ARGUMENT);
}

TEST_F(FfiNatStack, UnansweredServerFallsBackAndThenReportsUnanswered) {
    config.fallbacks = backup_at;
    make();
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK);
    std::vector<std::string> asked;
    // Nobody answers: requests at 0, 0.5, 1.5 and 3.5 s, given up at 5.5 s, then the
    // fall-back the same way.
    for (std::uint64_t now = 0; now <= 12000; now += 250) {
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        // The signalling socket asks on its own; its requests are taken and dropped so that asked
        // lists media requests alone.
        for (Taken t = take_transmit(h()); t.status == KELVOR_STATUS_OK && !t.bytes.empty(); t = take_transmit(h())) {
        }
        for (auto& t : take_all_stun(h())) asked.push_back(t.destination);
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), stun_at);
    EXPECT_EQ(asked.back(), backup_at);
    auto servers = config.events.of(KELVOR_EVENT_KIND_STUN_SERVER);
    // The first event and the last are looked at, so other server events in between would not fail
    // the test.
    ASSERT_GE(servers.size(), 2u);
    EXPECT_EQ(servers[0].a, static_cast<std::uint32_t>(KELVOR_STUN_SERVER_CHANGED));
    EXPECT_EQ(servers[0].texts, (std::vector<std::string>{backup_at, stun_at}));
    EXPECT_EQ(servers.back().a, static_cast<std::uint32_t>(KELVOR_STUN_SERVER_ALL_FAILED));
    EXPECT_EQ(servers.back().texts[0], backup_at);
    std::size_t media_unanswered = 0;
    // The signalling socket goes unanswered as well and may report it, hence the filter on the
    // local address.
    for (const auto& m : config.events.of(KELVOR_EVENT_KIND_NAT_MAPPING)) {
        if (m.texts[0] == media_at) {
            EXPECT_EQ(m.a, static_cast<std::uint32_t>(KELVOR_NAT_MAPPING_UNANSWERED));
            EXPECT_EQ(m.texts[1], "");
            ++media_unanswered;
        }
    }
    // One report for the socket after both servers have failed, not one for each server.
    EXPECT_EQ(media_unanswered, 1u);

    // A new list that keeps the failed server: it is still skipped, the new one is asked.
    const std::string list = std::string(stun_at) + ", 127.0.0.1:3490";
    ASSERT_EQ(kelvor_stack_stun_servers(h(), list.data(), list.size(), 12100), KELVOR_STATUS_OK) << last_error();
    auto next = take_all_stun(h());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].destination, "127.0.0.1:3490");
}

TEST_F(FfiNatStack, ServerListChangesAtRunTime) {
    // Both have to change: a server named while nat is off is refused at creation.
    config.nat = KELVOR_NAT_OFF;
    config.stun_server.clear();
    make();
    // Off: nothing to map and nothing to poll.
    EXPECT_EQ(map(h(), media_at, 0), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this stack asks no STUN server: it was created with nat other than KELVOR_NAT_STUN");
    // Polling for STUN on a stack that does none is not an error; it finds nothing, with length 0.
    StunTaken none = take_stun(h());
    EXPECT_EQ(none.status, KELVOR_STATUS_OK);
    EXPECT_EQ(none.len, 0u);
    // An empty list means off, and is accepted on a stack that is off already.
    EXPECT_EQ(kelvor_stack_stun_servers(h(), "", 0, 0), KELVOR_STATUS_OK);

    // A name in the list is refused naming its entry, and nothing starts.
    const std::string named = "stun.example.com:3478,127.0.0.1:3478";
    EXPECT_EQ(kelvor_stack_stun_servers(h(), named.data(), named.size(), 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "servers entry 0 is \"stun.example.com:3478\", which is not an address and a port; the list is "
              "host:port addresses separated by commas, and resolving a name is the application's");
    EXPECT_EQ(map(h(), media_at, 0), KELVOR_STATUS_WRONG_STATE);

    // On: the main socket is asked at once through its own transport.
    ASSERT_EQ(kelvor_stack_stun_servers(h(), stun_at, std::strlen(stun_at), 10), KELVOR_STATUS_OK) << last_error();
    // No poll comes between the new list and this take: the change itself queues the request.
    Taken request = take_transmit(h());
    ASSERT_EQ(request.status, KELVOR_STATUS_OK);
    EXPECT_EQ(message_type(request.bytes), binding_request);
    EXPECT_EQ(request.destination, stun_at);
    EXPECT_EQ(map(h(), media_at, 20), KELVOR_STATUS_OK) << last_error();

    // Off again: mapping is refused once more.
    ASSERT_EQ(kelvor_stack_stun_servers(h(), "", 0, 30), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(map(h(), media_at, 40), KELVOR_STATUS_WRONG_STATE);
    // The request queued by the mapping at 20 was never taken. Finding nothing here shows that
    // turning STUN off also drops what was waiting.
    EXPECT_EQ(take_stun(h()).len, 0u);
}

// Handle 0 would be refused by itself, so a sentence about the missing socket shows that the
// argument is checked first.
TEST_F(FfiNatStack, ReceivingWithoutASocketIsRefusedBeforeTheStackIsLookedAt) {
    const std::string bytes(20, '\0');
    const std::string from = stun_at;
    EXPECT_EQ(kelvor_stack_receive_stun(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        from.data(), from.size(), nullptr, 0, 0),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "to names the socket the datagram arrived on, and a media socket has no default");
}

TEST_F(FfiNatStack, MappedMediaSocketsAreBounded) {
    make();
    std::uint32_t refused = KELVOR_STATUS_OK;
    std::size_t accepted = 0;
    // Stops at the first refusal. With 256 accepted, the ports taken are 20000 to 20255 and the
    // refused one is 20256; 300 tries leave room to notice a limit that is too high.
    for (int port = 20000; port < 20000 + 300 && refused == KELVOR_STATUS_OK; port += 1) {
        refused = map(h(), "127.0.0.1:" + std::to_string(port), 0);
        if (refused == KELVOR_STATUS_OK) ++accepted;
    }
    EXPECT_EQ(accepted, 256u);
    EXPECT_EQ(refused, KELVOR_STATUS_EXHAUSTED);
    // One at a time per socket waits, whatever the flood.
    EXPECT_EQ(take_all_stun(h()).size(), 256u);
    // Mapping a socket already mapped is no new entry; unmapping one makes room.
    EXPECT_EQ(map(h(), "127.0.0.1:20000", 10), KELVOR_STATUS_OK);
    const std::string first = "127.0.0.1:20000";
    ASSERT_EQ(kelvor_stack_nat_unmap(h(), first.data(), first.size(), 10), KELVOR_STATUS_OK);
    // A port outside the range tried above, so it needs an entry of its own; it gets the one just
    // freed.
    EXPECT_EQ(map(h(), "127.0.0.1:21000", 10), KELVOR_STATUS_OK) << last_error();
}

// ---- TURN relays ----

TEST_F(FfiNatStack, RelayRefusedWithQuotaIsOneFailedRelayEvent) {
    config.with_turn(KELVOR_TRANSPORT_UDP);
    make();
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK) << last_error();
    auto sent = take_all_stun(h());
    // One mapping sets off two requests for the same socket: the STUN Binding first, then the
    // Allocate to the TURN server.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(message_type(sent[0].bytes), binding_request);
    EXPECT_EQ(message_type(sent[1].bytes), allocate_request);
    EXPECT_EQ(sent[1].destination, turn_at);
    EXPECT_EQ(sent[1].source, media_at);
    EXPECT_EQ(sent[1].protocol, KELVOR_TRANSPORT_UDP);
    EXPECT_EQ(sent[1].bytes.find(config.turn_password), std::string::npos);

    // 0x0113 is the type of an Allocate error response. The answer is built from the request, so
    // that it matches the transaction.
    ASSERT_EQ(hand_stun(h(), error_answer(sent[1].bytes, 0x0113, 486, "Allocation Quota Reached"), turn_at, media_at, 10),
              KELVOR_STATUS_OK)
        << last_error();
    ASSERT_EQ(poll(h(), 20), KELVOR_STATUS_OK);
    auto relays = config.events.of(KELVOR_EVENT_KIND_NAT_RELAY);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].a, static_cast<std::uint32_t>(KELVOR_NAT_RELAY_FAILED));
    EXPECT_EQ(relays[0].b, 486u);
    // No relayed and no mapped address, and the reason is the engine's own wording for 486, not
    // the phrase the server sent.
    EXPECT_EQ(relays[0].texts,
              (std::vector<std::string>{media_at, "", "", "this user is at the allocation quota"}));

    // A stack that relays keeps asking STUN.
    EXPECT_EQ(kelvor_stack_stun_servers(h(), "", 0, 30), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack that "
              "relays keeps asking STUN");
    EXPECT_EQ(map(h(), "127.0.0.1:40002", 40), KELVOR_STATUS_OK);
}

TEST_F(FfiNatStack, TurnConnectionsOpenOnRequestAndCloseOnce) {
    // Over TCP the host opens the connection to the TURN server, so each relay goes through steps
    // the host reports: asked for by an event, connected, carrying bytes, closed.
    config.with_turn(KELVOR_TRANSPORT_TCP);
    make();
    const std::string other = "127.0.0.1:40002";
    auto connected = [&](const std::string& s, std::uint64_t now) {
        return kelvor_stack_turn_connected(h(), s.data(), s.size(), now);
    };
    auto closed = [&](const std::string& s, std::uint64_t now) {
        return kelvor_stack_turn_closed(h(), s.data(), s.size(), now);
    };
    auto receive = [&](const std::string& s, const std::string& bytes, std::uint64_t now) {
        return kelvor_stack_turn_receive(h(), s.data(), s.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size(), now);
    };

    // Nothing has been mapped yet, so no connection was asked for and the report is refused.
    EXPECT_EQ(connected(media_at, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "no connection to the TURN server was asked for 127.0.0.1:40000: KELVOR_EVENT_KIND_TURN_STREAM says "
              "which, and only on a stack whose turn_transport is TCP or TLS");

    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK);
    ASSERT_EQ(map(h(), other, 0), KELVOR_STATUS_OK);
    // The requests to open a connection reach the host as events, so they need a poll before they
    // can be counted.
    ASSERT_EQ(poll(h(), 0), KELVOR_STATUS_OK);
    auto streams = config.events.of(KELVOR_EVENT_KIND_TURN_STREAM);
    ASSERT_EQ(streams.size(), 2u);
    // The events follow the order of the mappings: media_at first, then the other socket.
    EXPECT_EQ(streams[0].a, static_cast<std::uint32_t>(KELVOR_TURN_STREAM_OPEN));
    EXPECT_EQ(streams[0].b, static_cast<std::uint32_t>(KELVOR_TRANSPORT_TCP));
    EXPECT_EQ(streams[0].texts, (std::vector<std::string>{media_at, turn_at}));
    // Only the STUN requests leave before a connection opens.
    for (const auto& t : take_all_stun(h())) EXPECT_EQ(message_type(t.bytes), binding_request);

    // A connection that never opened: its relay fails, and it cannot open after.
    EXPECT_EQ(closed(other, 10), KELVOR_STATUS_OK);
    EXPECT_EQ(connected(other, 10), KELVOR_STATUS_INVALID_ARGUMENT);
    // Reporting the close again is harmless: it returns OK, and just one failed relay is counted
    // below.
    EXPECT_EQ(closed(other, 10), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(h(), 10), KELVOR_STATUS_OK);
    auto relays = config.events.of(KELVOR_EVENT_KIND_NAT_RELAY);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].texts, (std::vector<std::string>{other, "", "", "the connection to the server closed"}));

    // Open: the Allocate goes on the connection.
    ASSERT_EQ(connected(media_at, 20), KELVOR_STATUS_OK) << last_error();
    // No poll is needed after connected: the Allocate is ready in the same queue as the STUN
    // requests. Its protocol tells the host to write it to the connection and not to send it as
    // UDP.
    auto sent = take_all_stun(h());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_TCP));
    EXPECT_EQ(sent[0].source, media_at);
    EXPECT_EQ(sent[0].destination, turn_at);
    EXPECT_EQ(message_type(sent[0].bytes), allocate_request);

    // Bytes no TURN message starts with end the connection's relay.
    EXPECT_EQ(receive(media_at, std::string(8, '\xff'), 30), KELVOR_STATUS_STREAM_BROKEN);
    // The middle of the sentence is left out of the comparison; the parts before and after it are
    // searched for instead.
    EXPECT_NE(last_error().find("the connection from 127.0.0.1:40000 to the TURN server carried "), std::string::npos);
    EXPECT_NE(last_error().find(", and no TURN message starts that way: close it; its relay is lost"),
              std::string::npos);
    // A second receive gets a different status: the connection is already forgotten, so this is a
    // refused call and not another broken stream.
    EXPECT_EQ(receive(media_at, std::string(8, '\0'), 30), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "127.0.0.1:40000 has no open connection to the TURN server: none was asked for, it was never said to "
              "be connected, or it has closed");
    // The host's own report of the close, coming after the engine gave the connection up, is still
    // accepted.
    EXPECT_EQ(closed(media_at, 40), KELVOR_STATUS_OK);
}

// When the host drops a socket whose TURN connection is open, it must be told to close that
// connection, and bytes still arriving on it must be refused.
TEST_F(FfiNatStack, UnmappingARelayedSocketDeallocatesAndAsksToClose) {
    config.with_turn(KELVOR_TRANSPORT_TCP);
    make();
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(h(), 0), KELVOR_STATUS_OK);
    // The connection has to be reported open first, so that there is one to ask the host to close.
    ASSERT_EQ(kelvor_stack_turn_connected(h(), media_at, std::strlen(media_at), 0), KELVOR_STATUS_OK);
    take_all_stun(h());
    ASSERT_EQ(kelvor_stack_nat_unmap(h(), media_at, std::strlen(media_at), 10), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(h(), 10), KELVOR_STATUS_OK);
    auto streams = config.events.of(KELVOR_EVENT_KIND_TURN_STREAM);
    ASSERT_EQ(streams.size(), 2u);
    // The first event was the request to open; the second asks for the close and names the same
    // socket.
    EXPECT_EQ(streams[1].a, static_cast<std::uint32_t>(KELVOR_TURN_STREAM_CLOSE));
    EXPECT_EQ(streams[1].texts[0], media_at);
    const std::string bytes(20, '\0');
    // Refused although the host has not yet reported the connection closed: unmapping alone ends
    // the engine's interest in it.
    EXPECT_EQ(kelvor_stack_turn_receive(h(), media_at, std::strlen(media_at),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 20),
              KELVOR_STATUS_INVALID_ARGUMENT);
}

// The TURN password is used only inside the integrity of the messages: it is on no
// datagram, in no event and in no line of the engine's log, at its most talkative.
TEST_F(FfiNatStack, TurnPasswordReachesNoDatagramEventOrLogLine) {
    config.with_turn(KELVOR_TRANSPORT_UDP);
    make();
    std::string log;
    // The log is set before the socket is mapped, so the whole relay exchange is recorded. The
    // lambda captures nothing, which lets it serve as a C callback, and reaches the string through
    // user.
    ASSERT_EQ(kelvor_stack_log(
                  h(), KELVOR_LOG_LEVEL_TRACE,
                  [](const kelvor_log_record_t* r, void* user) {
                      static_cast<std::string*>(user)->append(r->message, r->message_len).append("\n");
                  },
                  &log),
              KELVOR_STATUS_OK);
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK);
    // All the datagrams taken below, joined together, so one search covers them.
    std::string wire;
    // The server challenges, the client signs its request with the password's key, and
    // then nobody answers: the relay fails in the end.
    for (std::uint64_t now = 0; now <= 60000; now += 500) {
        ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
        for (const StunTaken& t : take_all_stun(h())) {
            wire += t.bytes;
            // An Allocate that does not yet name the user is challenged. One that does, and is
            // therefore signed, is left without an answer, as are the Binding requests.
            if (message_type(t.bytes) != allocate_request || t.bytes.find("carol") != std::string::npos) continue;
            // The error code is two zero bytes, then class 4 and number 1, which makes 401. Its
            // length of 4 must be given, since the literal starts with a zero byte and would
            // otherwise count as empty. The realm and the nonce follow, which the client needs to
            // sign its next request.
            const std::string challenge =
                answer_to(t.bytes, 0x0113,
                          attribute(0x0009, std::string("\0\0\x04\x01", 4) + "Unauthorized") +
                              attribute(0x0014, "kelvor.test") + attribute(0x0015, "nonce-1234"));
            ASSERT_EQ(hand_stun(h(), challenge, turn_at, media_at, now), KELVOR_STATUS_OK) << last_error();
        }
    }
    // Without a relay report the exchange would not have run to its end, and finding no password
    // would prove little.
    ASSERT_FALSE(config.events.of(KELVOR_EVENT_KIND_NAT_RELAY).empty());
    // The user name on the wire shows that a request with credentials did leave, which gives the
    // search for the password something to look through.
    EXPECT_NE(wire.find("carol"), std::string::npos);
    EXPECT_EQ(wire.find(config.turn_password), std::string::npos);
    EXPECT_EQ(log.find(config.turn_password), std::string::npos);
    // All recorded kinds are searched, the reason text of a failed relay among them.
    for (const NatSeen& e : config.events.seen) {
        for (const std::string& text : e.texts) EXPECT_EQ(text.find(config.turn_password), std::string::npos);
    }
}

// A host that stops taking STUN and relay datagrams while every mapped socket keeps
// asking: what waits for it stays bounded (one request per socket, and the relay queue).
TEST_F(FfiNatStack, AHostThatStopsPollingKeepsTheQueuesBounded) {
    config.with_turn(KELVOR_TRANSPORT_UDP);
    make();
    // Ports 20000 to 20255: 256 sockets, as many as a stack accepts.
    for (int port = 20000; port < 20256; ++port) ASSERT_EQ(map(h(), "127.0.0.1:" + std::to_string(port), 0), 0u);
    // 241 polls over a minute, with nothing taken between them, so whatever is queued has to wait.
    for (std::uint64_t now = 0; now <= 60000; now += 250) ASSERT_EQ(poll(h(), now), KELVOR_STATUS_OK);
    const std::size_t waiting = take_all_stun(h()).size();
    // More than one request per socket is waiting, so the relay queue holds some too. The upper
    // bound is 256 socket requests plus 1024 queued relay datagrams, 1280 in all.
    EXPECT_GT(waiting, 256u);
    EXPECT_LE(waiting, 256u + 1024u);
}

// A network test on a probe socket of the host's: its STUN answer and its relay are the
// test's, and once the test has reported the socket is no longer kept.
TEST_F(FfiNatStack, NetworkTestOnAProbeSocketReportsItsMappingAndRelayThenLetsItGo) {
    config.with_turn(KELVOR_TRANSPORT_UDP);
    make();
    // Cleared first, so the options not set here are zero; the size tells the engine how much of
    // the record the caller knows.
    kelvor_network_test_config_t test{};
    test.size = sizeof test;
    test.probe_socket = media_at;
    test.probe_socket_len = std::strlen(media_at);
    std::uint32_t number = 0;
    ASSERT_EQ(kelvor_stack_network_test(h(), &test, 0, &number), KELVOR_STATUS_OK) << last_error();
    auto sent = take_all_stun(h());
    // A probe socket needs no mapping by the host: the test itself sets off the Binding and the
    // Allocate.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(message_type(sent[0].bytes), binding_request);
    ASSERT_EQ(message_type(sent[1].bytes), allocate_request);
    const std::string mapped = binding_success(sent[0].bytes, {198, 51, 100, 9}, 50000);
    ASSERT_EQ(poll(h(), 10), KELVOR_STATUS_OK);
    // Neither request has been answered, so a poll must not bring a report.
    EXPECT_TRUE(config.events.of(KELVOR_EVENT_KIND_NETWORK_TEST).empty());
    ASSERT_EQ(hand_stun(h(), mapped, stun_at, media_at, 20), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(h(), 30), KELVOR_STATUS_OK);
    // The relay is still being asked for: the test waits.
    EXPECT_TRUE(config.events.of(KELVOR_EVENT_KIND_NETWORK_TEST).empty());
    // The refusal is an outcome too: with both probes settled, the next poll can deliver the
    // report.
    ASSERT_EQ(hand_stun(h(), error_answer(sent[1].bytes, 0x0113, 508, "Insufficient Capacity"), turn_at, media_at, 40),
              KELVOR_STATUS_OK);
    ASSERT_EQ(poll(h(), 50), KELVOR_STATUS_OK);
    auto reports = config.events.of(KELVOR_EVENT_KIND_NETWORK_TEST);
    ASSERT_EQ(reports.size(), 1u);
    // Read with the borrowed fields in mind: transport is the STUN result, b the TURN result,
    // accounts the TURN protocol and a the verdict. A working mapping with a refused relay still
    // counts as acceptable.
    EXPECT_EQ(reports[0].transport, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_SUCCEEDED));
    EXPECT_EQ(reports[0].b, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_FAILED));
    EXPECT_EQ(reports[0].accounts, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
    EXPECT_EQ(reports[0].a, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_ACCEPTABLE));
    EXPECT_EQ(reports[0].texts, (std::vector<std::string>{media_at, "198.51.100.9:50000"}));
    // Let go: its answers are nobody's now.
    EXPECT_EQ(hand_stun(h(), mapped, stun_at, media_at, 60), KELVOR_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kelvor::ffi::test

namespace kelvor::ffi::test {
namespace {

// A call whose public address cannot follow later waits for the STUN server's answer; a
// call that trickles in full over ICE goes out at once and has it trickled.
TEST_F(FfiNatStack, OnlyACallThatTricklesInFullGoesOutBeforeItsSocketsMappingIsAnswered) {
    make();
    take_transmit(h());  // the signalling socket's own request
    AccountRecord account;
    account.registrar_address = "127.0.0.1:5070";
    std::uint64_t alice = 0;
    ASSERT_EQ(kelvor_account_add(h(), account.get(), &alice), KELVOR_STATUS_OK) << last_error();
    const std::string target = "sip:bob@127.0.0.1:5070";
    const std::string unmapped = "127.0.0.1:40010";
    // The request made here is never answered, so media_at stays in the waiting state for all the
    // rows.
    ASSERT_EQ(map(h(), media_at, 0), KELVOR_STATUS_OK) << last_error();

    // The media field is a reference. For media_at, a character pointer, it binds to a temporary
    // string that brace initialisation keeps alive as long as rows; the last row refers to the
    // local string instead.
    struct Row {
        const char* what;
        const std::string& media;
        std::uint32_t ice;
        std::uint32_t trickle;
        std::uint32_t status;
        std::string sentence;
    };
    // Half trickle still puts its full set of candidates into the first offer, so it waits just as
    // a call without ICE does. Full trickle can send the public address later. A socket nobody
    // mapped has no answer pending, so nothing holds its call back.
    const Row rows[] = {
        {"ICE off", media_at, KELVOR_ICE_OFF, KELVOR_ICE_TRICKLE_UNSPECIFIED, KELVOR_STATUS_WRONG_STATE,
         "the STUN server has not answered for 127.0.0.1:40000 yet: wait for KELVOR_EVENT_KIND_NAT_MAPPING about it, "
         "which arrives within five and a half seconds either way"},
        {"ICE with half trickle", media_at, KELVOR_ICE_OFFERED, KELVOR_ICE_TRICKLE_HALF, KELVOR_STATUS_WRONG_STATE,
         "the STUN server has not answered for 127.0.0.1:40000 yet: wait for KELVOR_EVENT_KIND_NAT_MAPPING about it, "
         "which arrives within five and a half seconds either way"},
        {"ICE with full trickle", media_at, KELVOR_ICE_OFFERED, KELVOR_ICE_TRICKLE_FULL, KELVOR_STATUS_OK, ""},
        {"a socket nobody mapped", unmapped, KELVOR_ICE_OFF, KELVOR_ICE_TRICKLE_UNSPECIFIED, KELVOR_STATUS_OK, ""},
    };
    // Moves on by 1 ms a row and stays far below 500 ms, so no repeated STUN request gets into the
    // queue that is checked for an INVITE.
    std::uint64_t now = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.media_address = r.media.data();
        c.media_address_len = r.media.size();
        c.ice = r.ice;
        c.ice_trickle = r.trickle;
        std::uint64_t call = 0;
        EXPECT_EQ(kelvor_call_place(h(), alice, &c, &call, now), r.status) << last_error();
        // Copied before the poll and the take, which may replace the last error.
        const std::string sentence = last_error();
        EXPECT_EQ(poll(h(), ++now), KELVOR_STATUS_OK);
        const Taken sent = take_transmit(h());
        // An accepted call has a handle and its INVITE is the first datagram to leave. A refused
        // one must leave nothing behind: no handle and no datagram.
        if (r.status == KELVOR_STATUS_OK) {
            EXPECT_NE(call, 0u);
            EXPECT_TRUE(sent.bytes.starts_with("INVITE ")) << sent.bytes;
        } else {
            EXPECT_EQ(sentence, r.sentence);
            EXPECT_EQ(call, 0u);
            EXPECT_TRUE(sent.bytes.empty()) << "a refused call left " << sent.bytes;
        }
        // Takes whatever else an accepted call has queued, so that the next row starts from an
        // empty queue and its first datagram is its own.
        while (!take_transmit(h()).bytes.empty()) {
        }
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
