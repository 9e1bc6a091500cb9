// The signalling hand-off: binding transports, handing bytes in and taking messages out.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Exercises the boundary where the application owns the sockets: it names transports by number,
// hands received bytes in with a source, and takes messages out into its own buffers. A request
// handed in produces an answer that stays in the stack until a call with enough room takes it.
// Transport failures go the other way: they are accepted by one call and come back as events at
// the next poll, in config.events.seen, so tests clear that list just before the poll. Refusals
// are compared by sentence as well as status in most tests, which also pins down the order in
// which arguments are checked.
class FfiTransport : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack>(config);
        ASSERT_NE(stack->handle, 0u) << last_error();
        ASSERT_EQ(poll(h(), 1), KELVOR_STATUS_OK);
    }
    std::uint64_t h() const { return stack->handle; }
    // Returns the raw status so that callers can expect a refusal. An omitted remote goes in as a
    // null pointer with length 0, the form for a transport with no single far end.
    std::uint32_t bind(std::uint32_t transport, std::uint32_t protocol, const std::string& local,
                       const std::string& remote = "") {
        return kelvor_stack_transport_bind(h(), transport, protocol, local.data(), local.size(),
                                           remote.empty() ? nullptr : remote.data(), remote.size(), 1, nullptr);
    }
    // Destroyed after the stack, since members are destroyed in reverse order of declaration.
    Config config;
    std::unique_ptr<Stack> stack;
};

// The rows run in order on one stack and build on each other, so moving one can change what
// another is told.
TEST_F(FfiTransport, BindRefusesChangesOfProtocolAndFarEndsOnDatagrams) {
    // Transport 3 has to exist as TCP first; two of the rows below bind it again.
    ASSERT_EQ(bind(3, KELVOR_TRANSPORT_TCP, "127.0.0.1:6000", "127.0.0.1:7000"), KELVOR_STATUS_OK) << last_error();
    struct Row {
        const char* label;
        // A protocol of 0 names none. That is accepted for transport 3, which already has one, and
        // refused for transport 9, which does not exist yet.
        std::uint32_t transport, protocol;
        std::string local, remote;
        std::uint32_t status;
        std::string sentence;
    };
    // Transport 4 is refused three times, for its far end, its local address and its protocol,
    // before the last row opens it. Transport 3 is refused as TLS and then moved to another local
    // port with its protocol kept.
    const std::vector<Row> rows{
        {"unknown without protocol", 9, 0, "127.0.0.1:6001", "", 1,
         "transport 9 is not one this stack has yet, and opening one needs a protocol to speak"},
        {"TCP named as TLS", 3, KELVOR_TRANSPORT_TLS, "127.0.0.1:6000", "", 1,
         "transport 3 already speaks TCP, and this call named TLS; a transport does not change protocol underneath "
         "the timers it was opened with"},
        {"UDP with a far end", 4, KELVOR_TRANSPORT_UDP, "127.0.0.1:6002", "127.0.0.1:7000", 1,
         "remote names one far end and UDP has many"},
        {"local by name", 4, KELVOR_TRANSPORT_UDP, "localhost:6002", "", 1,
         "local is \"localhost:6002\", which is not an address and a port"},
        {"protocol 7", 4, 7, "127.0.0.1:6002", "", 1, "7 is not a transport this library speaks"},
        {"rebind keeping its protocol", 3, 0, "127.0.0.1:6010", "127.0.0.1:7000", 0, ""},
        {"a second UDP socket", 4, KELVOR_TRANSPORT_UDP, "[::1]:6002", "", 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Bind is called right before last_error is read, because the sentence describes the
        // latest call.
        EXPECT_EQ(bind(r.transport, r.protocol, r.local, r.remote), r.status);
        EXPECT_EQ(last_error(), r.sentence);
    }
}

// One answer is held through a run of calls that must not take it, and is taken at the end. If any
// of those calls consumed it, the final take would come back empty.
TEST_F(FfiTransport, AnAnswerWaitsInTheStackUntilABufferHoldsIt) {
    ASSERT_EQ(hand_in(h(), request("OPTIONS", "held"), "127.0.0.1:5070", 2), KELVOR_STATUS_OK) << last_error();

    // A destination buffer under 64 bytes is refused before any message is taken.
    std::array<char, 63> small{};
    kelvor_transmit_t t{};
    t.size = sizeof t;
    t.destination = small.data();
    t.destination_capacity = small.size();
    // This record has no data buffer either, yet the sentence is about destination: address
    // buffers are checked before the message's length.
    EXPECT_EQ(kelvor_stack_poll_transmit(h(), &t), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "an address buffer is at least 64 bytes and destination has room for 63");
    EXPECT_EQ(t.len, 0u);

    // Every rule of the record is checked before any message is taken, and the first one
    // broken is named: room behind no data, then the destination buffer, then the source.
    std::array<char, 63> other{};
    // Sixteen bytes could not hold the answer, but the rows that use it are refused for an address
    // buffer first, so its size never comes into play.
    std::array<std::uint8_t, 16> room{};
    struct Row {
        const char* label;
        std::uint8_t* data;
        std::size_t capacity;
        char* destination;
        char* source;
        std::uint32_t status;
        const char* sentence;
    };
    // The rows with two faults fix the order of the checks: missing data is named before a small
    // destination, and a small destination before a small source.
    const Row rows[] = {
        {"room behind no data", nullptr, 10, nullptr, nullptr, KELVOR_STATUS_INVALID_ARGUMENT,
         "data is null and says it has room for 10"},
        {"room behind no data, with a small destination", nullptr, 10, small.data(), nullptr,
         KELVOR_STATUS_INVALID_ARGUMENT, "data is null and says it has room for 10"},
        {"a small source", room.data(), room.size(), nullptr, other.data(), KELVOR_STATUS_BUFFER_TOO_SMALL,
         "an address buffer is at least 64 bytes and source has room for 63"},
        {"a small destination and source", room.data(), room.size(), small.data(), other.data(),
         KELVOR_STATUS_BUFFER_TOO_SMALL, "an address buffer is at least 64 bytes and destination has room for 63"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Cleared for each row so that no pointer or length from the row before is left in the
        // record; the size has to be set again afterwards.
        t = {};
        t.size = sizeof t;
        t.data = r.data;
        t.capacity = r.capacity;
        t.destination = r.destination;
        // Room is claimed only along with a pointer, so a row without an address buffer does not
        // add a second fault.
        t.destination_capacity = r.destination ? small.size() : 0;
        t.source = r.source;
        t.source_capacity = r.source ? other.size() : 0;
        EXPECT_EQ(kelvor_stack_poll_transmit(h(), &t), r.status);
        EXPECT_EQ(last_error(), r.sentence);
        // A length of 0 shows that the refusal came before any message was looked at, unlike the
        // calls below, which report the real length.
        EXPECT_EQ(t.len, 0u);
    }

    // No room at all: the length is reported and the message stays held, any number of times.
    t = {};
    t.size = sizeof t;
    EXPECT_EQ(kelvor_stack_poll_transmit(h(), &t), KELVOR_STATUS_BUFFER_TOO_SMALL);
    const std::size_t length = t.len;
    // Shows that the reported length is that of a real message, and keeps the subtraction below
    // from wrapping round.
    EXPECT_GT(length, 100u);
    EXPECT_EQ(last_error(), "the message is " + std::to_string(length) +
                                " bytes and there is room for 0; it is still here, and the next call with room for "
                                "it takes it");
    // One byte short is the tightest case that must still fail without cutting the message off.
    std::vector<std::uint8_t> shorter(length - 1);
    t.data = shorter.data();
    t.capacity = shorter.size();
    EXPECT_EQ(kelvor_stack_poll_transmit(h(), &t), KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.len, length);

    // The first call with enough room gets the whole message, with the length that was reported
    // twice before.
    const Taken taken = take_transmit(h());
    ASSERT_EQ(taken.status, KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(taken.bytes.size(), length);
    EXPECT_TRUE(taken.bytes.starts_with("SIP/2.0 200")) << taken.bytes;
    EXPECT_NE(taken.bytes.find("Call-ID: held"), std::string::npos);
    // The answer is addressed to the source given when the request was handed in, on the main
    // transport it came in by.
    EXPECT_EQ(taken.destination, "127.0.0.1:5070");
    EXPECT_EQ(taken.transport, KELVOR_TRANSPORT_MAIN);
    EXPECT_EQ(taken.protocol, KELVOR_TRANSPORT_UDP);

    const Taken none = take_transmit(h());
    // Nothing to send is OK with no bytes, not an error; loops that drain the stack rely on this.
    EXPECT_EQ(none.status, KELVOR_STATUS_OK);
    EXPECT_TRUE(none.bytes.empty()) << "nothing is sent twice";
}

// Each datagram is read as coming from its own source, whatever came before it on this
// thread: the answer to each goes back where that one came from, its destination written
// as that source's text whatever address was written before it, and a source that is no
// address is refused however much of it matches the last one.
TEST_F(FfiTransport, EachDatagramIsAnsweredWhereItCameFrom) {
    struct Row {
        const char* from;
        std::uint32_t status;
    };
    // The order is the test: a new source, the same one repeated, a return to the first, then a
    // broken one that is an exact prefix of the address before it. The good address follows again
    // to show that the refusal disturbed nothing, and an IPv6 source comes last.
    const Row rows[] = {
        {"127.0.0.1:5070", KELVOR_STATUS_OK},
        {"127.0.0.2:5070", KELVOR_STATUS_OK},
        {"127.0.0.2:5070", KELVOR_STATUS_OK},
        {"127.0.0.1:5070", KELVOR_STATUS_OK},
        {"127.0.0.1:", KELVOR_STATUS_INVALID_ARGUMENT},
        {"127.0.0.1:5070", KELVOR_STATUS_OK},
        {"[::1]:5070", KELVOR_STATUS_OK},
    };
    std::uint64_t now = 2;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.from);
        // A separate Call-ID per row lets the check below prove that the answer belongs to this
        // row's request and not to an earlier one.
        const std::string id = "source" + std::to_string(n++);
        // Time moves on for refused rows too, so it rises with each datagram.
        ASSERT_EQ(hand_in(h(), request("OPTIONS", id), row.from, ++now), row.status) << last_error();
        if (row.status != KELVOR_STATUS_OK) {
            EXPECT_EQ(last_error(), std::string("from is \"") + row.from + "\", which is not an address and a port");
            // A refused datagram produces no answer, so there is nothing to take for this row.
            continue;
        }
        const Taken taken = take_transmit(h());
        ASSERT_EQ(taken.status, KELVOR_STATUS_OK) << last_error();
        EXPECT_NE(taken.bytes.find("Call-ID: " + id + "\r\n"), std::string::npos) << taken.bytes;
        // Compared as text, so the IPv6 address has to come back with its brackets as it went in.
        EXPECT_EQ(taken.destination, row.from);
    }
}

// A caller that does not care about addresses leaves both pointers null with no room. The message
// is still taken, and both address lengths read 0.
TEST_F(FfiTransport, AddressBuffersAreOptional) {
    ASSERT_EQ(hand_in(h(), request("OPTIONS", "bare"), "127.0.0.1:5070", 2), KELVOR_STATUS_OK);
    // Large enough for the answer; with too little room the call would be refused and the message
    // kept.
    std::vector<std::uint8_t> data(4096);
    kelvor_transmit_t t{};
    t.size = sizeof t;
    t.data = data.data();
    t.capacity = data.size();
    ASSERT_EQ(kelvor_stack_poll_transmit(h(), &t), KELVOR_STATUS_OK) << last_error();
    EXPECT_GT(t.len, 0u);
    EXPECT_EQ(t.destination_len, 0u);
    EXPECT_EQ(t.source_len, 0u);
}

// Covers the edges of what may be handed in: lengths 0 and 65536 on either side of the allowed
// range, missing pointers, and numbers that name nothing.
TEST_F(FfiTransport, HandInRefusesBadLengthsAndUnknownTransports) {
    const std::string from = "127.0.0.1:5070";
    // Exactly one byte over the limit of 65535. The parentheses matter: they ask for 65536 copies
    // of one byte, where braces would list two values.
    const std::vector<std::uint8_t> huge(65536, 'x');
    const std::uint8_t one = 'x';
    struct Row {
        const char* label;
        std::uint32_t status;
        std::string sentence;
        // Holds the status of a call made while the table is being filled in, not an expected
        // value.
        std::uint32_t got;
    };
    // The calls run from top to bottom as the list is evaluated, all before the loop starts.
    const std::vector<Row> rows{
        {"empty datagram", 1, "data says it is 0 bytes, and a datagram is 1 to 65535",
         kelvor_stack_receive_datagram(h(), 0, &one, 0, from.data(), from.size(), nullptr, 0, 2)},
        {"65,536 bytes", 1, "data says it is 65536 bytes, and a datagram is 1 to 65535",
         kelvor_stack_receive_datagram(h(), 0, huge.data(), huge.size(), from.data(), from.size(), nullptr, 0, 2)},
        {"null data", 1, "data is null",
         kelvor_stack_receive_datagram(h(), 0, nullptr, 1, from.data(), from.size(), nullptr, 0, 2)},
        {"no sender", 1, "from is required and was not given",
         kelvor_stack_receive_datagram(h(), 0, &one, 1, nullptr, 0, nullptr, 0, 2)},
        {"unknown transport", 1,
         "transport 5 is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
         "KELVOR_TRANSPORT_MAIN, which every stack has from its creation",
         kelvor_stack_receive_datagram(h(), 5, &one, 1, from.data(), from.size(), nullptr, 0, 2)},
        {"empty read", 1, "data says it is 0 bytes, and a read is 1 to 65535",
         kelvor_stack_receive_stream(h(), 0, &one, 0, 2)},
        {"transport error 6", 1, "6 is not a transport error this library names",
         kelvor_stack_transport_failed(h(), 0, 6, 2)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Each call ran when the table was built; its own sentence is gone, so ask again below.
        EXPECT_EQ(r.got, r.status);
    }
    // Repeats the call of the fifth row so its sentence is the latest one. The index counts from
    // the top of the table, so a row inserted above it means changing this index and the one
    // below.
    EXPECT_EQ(kelvor_stack_receive_datagram(h(), 5, &one, 1, from.data(), from.size(), nullptr, 0, 2),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), rows[4].sentence);
    EXPECT_EQ(kelvor_stack_receive_datagram(h(), 0, huge.data(), huge.size(), from.data(), from.size(), nullptr, 0, 2),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), rows[1].sentence);
}

// Bad stream bytes are reported twice: at once to the caller as a refusal, and at the next poll as
// a failure of the whole transport.
TEST_F(FfiTransport, StreamGarbageIsRefusedAndReportedAsAFailedTransport) {
    ASSERT_EQ(bind(3, KELVOR_TRANSPORT_TCP, "127.0.0.1:6000", "127.0.0.1:7000"), KELVOR_STATUS_OK);
    // The second escape ends before the g, which is no hexadecimal digit, so the text starts with
    // two control bytes followed by the word.
    const std::string garbage = "\x01\x02garbage\r\n\r\n";
    EXPECT_EQ(kelvor_stack_receive_stream(h(), 3, reinterpret_cast<const std::uint8_t*>(garbage.data()),
                                          garbage.size(), 2),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("malformed message")) << last_error();
    // The failure is not in the list yet, because events arrive with the poll. Clearing now drops
    // what came earlier, so the front element is the one wanted.
    config.events.seen.clear();
    ASSERT_EQ(poll(h(), 3), KELVOR_STATUS_OK);
    ASSERT_EQ(config.events.count(KELVOR_EVENT_KIND_TRANSPORT_FAILED), 1u);
    const Seen& failed = config.events.seen.front();
    EXPECT_EQ(failed.payload.transport_failed.transport, 3u);
    EXPECT_EQ(failed.payload.transport_failed.protocol, KELVOR_TRANSPORT_TCP);
    // The application reported no error itself here, so the stack fills in the general one and
    // explains it in detail.
    EXPECT_EQ(failed.payload.transport_failed.error, KELVOR_TRANSPORT_ERROR_OTHER);
    // Only the start is compared; what follows the colon is left open.
    EXPECT_TRUE(failed.detail.starts_with("the stream carried something no message starts with: ")) << failed.detail;
}

// The same record is changed step by step, each time with one new fault, until it is acceptable.
// The refused calls must leave no trace, which the event count at the end confirms.
TEST_F(FfiTransport, FailuresWithReasonsAreCheckedAndReportedInOrder) {
    ASSERT_EQ(bind(3, KELVOR_TRANSPORT_TCP, "127.0.0.1:6000", "127.0.0.1:7000"), KELVOR_STATUS_OK);
    const std::string detail = "connection refused by 127.0.0.1:7000";
    kelvor_transport_failure_t f{};
    f.size = sizeof f;
    f.transport = 3;
    f.error = KELVOR_TRANSPORT_ERROR_CONNECTION_REFUSED;
    // A valid TLS reason, but transport 3 was bound as TCP, so it is the combination that is
    // refused.
    f.tls = KELVOR_TLS_FAILURE_UNTRUSTED;
    EXPECT_EQ(kelvor_stack_transport_failed_with(h(), &f, 2), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "transport 3 speaks TCP, and a TLS reason is for one that speaks TLS");
    // Transport 3 still speaks TCP, yet the sentence is now about the number: an unknown reason is
    // named before the protocol is compared.
    f.tls = 9;
    EXPECT_EQ(kelvor_stack_transport_failed_with(h(), &f, 2), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "9 is not a TLS failure this library names");
    f.tls = KELVOR_TLS_FAILURE_NONE;
    f.detail = detail.data();
    // Longer than the text really is, so the call has to refuse on the length before it reads any
    // of the bytes.
    f.detail_len = 1025;
    EXPECT_EQ(kelvor_stack_transport_failed_with(h(), &f, 2), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "detail is 1025 bytes, and a transport failure's is at most 1024");
    f.detail_len = detail.size();
    // Twelve was never bound, so there is no transport for the failure to belong to.
    EXPECT_EQ(kelvor_stack_transport_failed(h(), 12, KELVOR_TRANSPORT_ERROR_CLOSED, 2), KELVOR_STATUS_INVALID_ARGUMENT)
        << "an unknown number is refused while nothing waits for a connection";
    // The two accepted failures are on different transports and carry different errors, so the
    // events can be told apart and their order checked.
    ASSERT_EQ(kelvor_stack_transport_failed_with(h(), &f, 2), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_stack_transport_failed(h(), KELVOR_TRANSPORT_MAIN, KELVOR_TRANSPORT_ERROR_UNREACHABLE, 2),
              KELVOR_STATUS_OK);
    // Nothing is lost by clearing here, as both failures wait for the poll below.
    config.events.seen.clear();
    ASSERT_EQ(poll(h(), 3), KELVOR_STATUS_OK);
    // Exactly two: neither the three refused records nor the unknown transport produced an event.
    ASSERT_EQ(config.events.seen.size(), 2u);
    EXPECT_EQ(config.events.seen[0].payload.transport_failed.error, KELVOR_TRANSPORT_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(config.events.seen[0].detail, detail);
    EXPECT_EQ(config.events.seen[1].payload.transport_failed.transport, KELVOR_TRANSPORT_MAIN);
    EXPECT_EQ(config.events.seen[1].payload.transport_failed.protocol, KELVOR_TRANSPORT_UDP);
    // The short call takes no text, and its event says so with a null pointer; code that reads
    // detail has to expect that.
    EXPECT_EQ(config.events.seen[1].payload.transport_failed.detail, nullptr);
}

// Needs no fixture, because the question is answered from the two addresses alone and takes no
// stack handle.
TEST(FfiAdvertisedAddress, BoundAddressOrTheRouteTowardThePeer) {
    std::array<char, 64> out{};
    std::size_t len = 0;
    // Writes into the shared buffer and length, so the results have to be checked before the next
    // call replaces them.
    auto ask = [&](const std::string& bound, const std::string& peer) {
        return kelvor_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), out.data(), out.size(),
                                         &len);
    };
    // A specific bound address is returned as it is, whether or not this machine has it. The
    // length includes the terminator: 14 characters give 15.
    ASSERT_EQ(ask("192.0.2.7:5060", "198.51.100.1:5060"), KELVOR_STATUS_OK) << last_error();
    EXPECT_STREQ(out.data(), "192.0.2.7:5060");
    EXPECT_EQ(len, 15u);
    // A wildcard address means nothing to a peer, so it is replaced by the local address that
    // routes to that peer. The bound port 5062 is kept.
    ASSERT_EQ(ask("0.0.0.0:5062", "127.0.0.1:5060"), KELVOR_STATUS_OK) << last_error();
    EXPECT_STREQ(out.data(), "127.0.0.1:5062");
    // Loopback was fine above, where the peer was on loopback as well. Here the peer is elsewhere
    // and could never reach it, so an error is given in place of a useless address.
    EXPECT_EQ(ask("127.0.0.1:5060", "198.51.100.1:5060"), KELVOR_STATUS_UNREACHABLE_ADDRESS);
    EXPECT_EQ(last_error(),
              "127.0.0.1 is a loopback address 198.51.100.1:5060 cannot reach this end at: bind to the address of the "
              "interface that routes to it");
    // Four bytes cannot hold the result, but the length still comes back as 15, so the caller
    // knows how much room to bring. The lengths 14 and 17 are those of the two literals without
    // terminators.
    EXPECT_EQ(kelvor_advertised_address("192.0.2.7:5060", 14, "198.51.100.1:5060", 17, out.data(), 4, &len),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 15u);
}

}  // namespace
}  // namespace kelvor::ffi::test

namespace kelvor::ffi::test {
namespace {

// The fixture is still visible because an unnamed namespace opened again in the same source file
// is the same namespace.
TEST_F(FfiTransport, StreamOpeningsAreCheckedAgainstTheirProtocol) {
    struct Row {
        const char* label;
        std::uint32_t protocol;
        std::string destination, server_name, pin, tag;
        // The record size each row claims, which is not always the real size of the structure.
        std::size_t size;
        std::uint32_t status;
        std::string sentence;
    };
    // Sixty-four hexadecimal digits make the 32 bytes a pin has to have.
    const std::string pin(64, 'A');
    // Each refused row breaks one rule and is otherwise acceptable, so its sentence shows which
    // rule was applied. Server name and client tag are tried over connections without TLS, and the
    // two accepted rows use TLS.
    const std::vector<Row> rows{
        {"datagram", KELVOR_TRANSPORT_UDP, "127.0.0.1:7000", "", "", "", 80, 1,
         "UDP is a datagram transport, and an identity is a connection's"},
        {"no protocol", 0, "127.0.0.1:7000", "", "", "", 80, 1, "a stack has to be told which transport it is speaking"},
        {"destination by name", KELVOR_TRANSPORT_TLS, "sip.example.com:5061", "", "", "", 80, 1,
         "destination is \"sip.example.com:5061\", which is not an address and a port"},
        {"server name over TCP", KELVOR_TRANSPORT_TCP, "127.0.0.1:7000", "sip.example.com", "", "", 80, 1,
         "server_name is given for a connection that speaks TCP, and only one over TLS is checked against it"},
        {"client tag over WS", KELVOR_TRANSPORT_WS, "127.0.0.1:7000", "", "", "desk", 80, 1,
         "tls_client_tag is given for a connection that speaks WS, and only one over TLS is checked against it"},
        {"pin that is no pin", KELVOR_TRANSPORT_TLS, "127.0.0.1:7000", "", "not a pin", "", 80, 1,
         "a certificate pin is 32 bytes of hexadecimal, colons between them or not"},
        {"record before the client tag", KELVOR_TRANSPORT_TLS, "127.0.0.1:7000", "sip.example.com", pin, "", 64, 0,
         ""},
        {"record shorter than the first", KELVOR_TRANSPORT_TLS, "127.0.0.1:7000", "", "", "", 56, 4,
         "kelvor_stream_opening says it is 56 bytes and this build needs at least 64"},
        {"TLS with every check", KELVOR_TRANSPORT_TLS, "127.0.0.1:7000", "sip.example.com", pin, "desk", 80, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        kelvor_stream_opening_t o{};
        // The claimed size decides how much of the record is accepted: 64 covers the fields before
        // the client tag and passes, while 56 falls below the minimum and is refused.
        o.size = r.size;
        // Transport 5 is not bound in this test, and the same number is used for all rows,
        // including both that are accepted.
        o.transport = 5;
        o.protocol = r.protocol;
        // These pointers lead into the row's strings, which outlive the call made at the end of
        // the loop body.
        o.destination = r.destination.data();
        o.destination_len = r.destination.size();
        o.server_name = r.server_name.data();
        o.server_name_len = r.server_name.size();
        o.tls_pin_sha256 = r.pin.data();
        o.tls_pin_sha256_len = r.pin.size();
        o.tls_client_tag = r.tag.data();
        o.tls_client_tag_len = r.tag.size();
        EXPECT_EQ(kelvor_stack_stream_opening(h(), &o), r.status);
        EXPECT_EQ(last_error(), r.sentence);
    }
}

}  // namespace
}  // namespace kelvor::ffi::test
