// Drives a running endpoint with arbitrary datagrams and stream bytes while time
// moves on, answering some of what it raises, and checks that it never grows
// without bound or re-arms a deadline at the instant it fired.
//
// Input: a sequence of operations, each one byte followed by its arguments.
//   op % 8 == 0: a datagram on UDP; two length bytes (big-endian), then the bytes;
//                bit 3 of op picks the second source address
//   op % 8 == 1: stream bytes on TCP, length and bytes as above
//   op % 8 == 2: time moves on by the next byte times 100 ms, firing what is due
//   op % 8 == 3: the TCP stream closes
//   op % 8 == 4: the TCP stream is bound again (bit 3: a fresh id for the same peer)
//   op % 8 == 5: the user answers the latest INVITE or request with the next byte's status
//   op % 8 == 6: stream bytes on TLS, length and bytes as above
//   op % 8 == 7: the stream tap is switched (bit 3: on)
// In datagram and stream bytes, "%TAG%" stands for the To tag this end gave its
// latest answer, so inputs can reach the dialogs those answers open.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "../common/input.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"

namespace {

using namespace kelvor;
using kelvor::fuzz::Reader;
using kelvor::fuzz::at_ms;


constexpr std::size_t kMaxServer = 8;
constexpr std::size_t kMaxDialogs = 4;
constexpr TransportId kUdp{1};
constexpr TransportId kTls{4};

SocketAddr v4(std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(198, 51, 100, d);
    s.port = port;
    return s;
}

SocketAddr local() {
    SocketAddr s;
    s.ip = IpAddr::v4(192, 0, 2, 10);
    s.port = 5060;
    return s;
}

struct Driver {
    Endpoint ep;
    std::uint64_t now_ms = 0;
    TransportId tcp{2};
    std::deque<AnyTransactionId> incoming;  // the latest server transactions raised, newest last
    std::string last_tag = "none";
    std::string scratch;

    std::string_view with_tag(std::string_view bytes) {
        scratch.assign(bytes);
        for (std::size_t at = scratch.find("%TAG%"); at != std::string::npos;
             at = scratch.find("%TAG%", at + last_tag.size()))
            scratch.replace(at, 5, last_tag);
        return scratch;
    }

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        c.max_server_transactions = kMaxServer;
        c.max_dialogs = kMaxDialogs;
        c.message_limits.max_message_bytes = 4096;
        c.message_limits.max_header_value_bytes = 1024;
        c.message_limits.max_headers = 32;
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        e.fill(5);
        return e;
    }

    Driver() : ep(*Endpoint::create(config(), entropy())) {
        CHECK(ep.receive(TransportInput::Bound{kUdp, TransportProtocol::Udp, local(), std::nullopt}, at_ms(0)));
        CHECK(ep.receive(TransportInput::Bound{tcp, TransportProtocol::Tcp, local(), v4(7, 5070)}, at_ms(0)));
        CHECK(ep.receive(TransportInput::Bound{kTls, TransportProtocol::Tls, local(), v4(8, 5061)}, at_ms(0)));
    }

    void note(AnyTransactionId id) {
        if (incoming.size() >= 16) incoming.pop_front();
        incoming.push_back(id);
    }

    void drain() {
        while (auto e = ep.poll_event()) {
            if (auto* i = e->get_if<Event::IncomingInvite>()) note(i->transaction);
            else if (auto* r = e->get_if<Event::IncomingReinvite>()) note(r->transaction);
            else if (auto* o = e->get_if<Event::IncomingOutOfDialog>()) note(o->transaction);
            else if (auto* d = e->get_if<Event::IncomingInDialog>()) note(d->transaction);
            else if (auto* b = e->get_if<Event::IncomingBye>()) note(b->transaction);
        }
        while (auto t = ep.poll_transmit()) CHECK(!t->payload.empty());
        // Past the ceiling only in-dialog BYEs and one CANCEL per live INVITE get in;
        // those that only absorb retransmissions are kept apart, bounded too.
        CHECK(ep.transactions().live_server_count() <= 2 * kMaxServer + kMaxDialogs);
        CHECK(ep.transactions().server_count() <=
              (Transactions::kAbsorbingPerLimit + 2) * kMaxServer + kMaxDialogs + 1);
        CHECK(ep.dialogs().len() <= 2 * kMaxDialogs);
        CHECK(ep.transactions().merge_entries() <= ep.transactions().server_count());
    }

    void advance(std::uint64_t by_ms) {
        const std::uint64_t target = now_ms + by_ms;
        // Every deadline that comes due fires once; one that re-arms moves later.
        for (int i = 0; i < 10'000; ++i) {
            auto next = ep.poll_timeout();
            if (!next || at_ms(target) < *next) break;
            const Instant fire = std::max(*next, at_ms(now_ms));
            ep.handle_timeout(fire);
            now_ms = std::max(now_ms, fire.seconds * 1000 + fire.nanos / 1'000'000);
            auto after = ep.poll_timeout();
            CHECK(!after || fire < *after);
            drain();
        }
        now_ms = target;
        ep.handle_timeout(at_ms(now_ms));
        drain();
    }

    void answer(std::uint8_t pick) {
        if (incoming.empty()) return;
        const AnyTransactionId id = incoming.back();
        static constexpr std::uint16_t kCodes[] = {180, 183, 200, 202, 302, 404, 486, 500, 603};
        const std::uint16_t code = kCodes[pick % (sizeof kCodes / sizeof kCodes[0])];
        if (!ep.transactions().is_live(id)) return;
        OutgoingResponse r{StatusCode(code)};
        if (code < 300) r.with_contact("<sip:me@192.0.2.10>");
        if (auto invite = id.as<InviteServer>()) (void)ep.respond_invite(*invite, r, at_ms(now_ms));
        else if (auto other = id.as<NonInviteServer>()) (void)ep.respond(*other, r, at_ms(now_ms));
        while (auto t = ep.poll_transmit()) {
            CHECK(!t->payload.empty());
            keep_tag_of(t->payload.bytes());
        }
        drain();
    }

    // The To tag of a response this end sent, as the far end would read it.
    void keep_tag_of(std::string_view bytes) {
        std::vector<HeaderSlot> slots;
        auto m = parse(bytes, slots, false);
        if (!m || m->is_request()) return;
        auto t = to(*m);
        if (!t) return;
        if (auto tag = t->tag(); tag && !tag->view().empty()) last_tag = tag->to_string();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Driver d;
    Reader in{data, size};
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0: {
                const SocketAddr from = (op & 8) ? v4(9, 5060) : v4(7, 5070);
                const std::string_view bytes = d.with_tag(in.chunk());
                (void)d.ep.receive(TransportInput::Datagram{from, local(), bytes, kUdp}, at_ms(d.now_ms));
                break;
            }
            case 1:
                (void)d.ep.receive(TransportInput::Stream{d.tcp, d.with_tag(in.chunk())}, at_ms(d.now_ms));
                break;
            case 2:
                d.advance(std::uint64_t{in.byte()} * 100);
                break;
            case 3:
                (void)d.ep.receive(TransportInput::Closed{d.tcp}, at_ms(d.now_ms));
                break;
            case 4:
                if ((op & 8) && d.tcp.value < 1000) d.tcp = TransportId{d.tcp.value + 3};
                (void)d.ep.receive(TransportInput::Bound{d.tcp, TransportProtocol::Tcp, local(), v4(7, 5070)},
                                   at_ms(d.now_ms));
                break;
            case 5:
                d.answer(in.byte());
                break;
            case 6:
                (void)d.ep.receive(TransportInput::Stream{kTls, d.with_tag(in.chunk())}, at_ms(d.now_ms));
                break;
            default:
                d.ep.tap_streams((op & 8) != 0);
                break;
        }
        d.drain();
    }
    // Long after the input: every request without a user's answer has had its 408,
    // and every transaction that can end has ended. Only INVITEs still ringing stay.
    d.advance(10 * 60 * 1000);
    CHECK(d.ep.transactions().len(TransactionKind::NonInviteServer) == 0);
    CHECK(d.ep.transactions().len(TransactionKind::InviteClient) == 0);
    CHECK(d.ep.transactions().len(TransactionKind::NonInviteClient) == 0);
    CHECK(d.ep.take_stream_messages().size() <= Endpoint::kStreamTapLimit);
    return 0;
}
