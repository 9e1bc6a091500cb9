// Drives the endpoint as the calling side while the input plays everything on the
// far side: forks, floods of 2xx and of reliable provisionals, CANCEL races and
// arbitrary datagrams. Checks that nothing the far side sends makes the endpoint's
// tables or queues grow past their bounds.
//
// Input: a sequence of operations, each one byte followed by its arguments.
//   op % 8 == 0: the user places a call (an INVITE over UDP)
//   op % 8 == 1: the far side answers the latest INVITE: one byte picks the status,
//                one the branch (its To tag); bit 3 of op makes it reliable, with
//                the next byte as its RSeq
//   op % 8 == 2: time moves on by the next byte times 100 ms, firing what is due
//   op % 8 == 3: the user cancels the latest INVITE
//   op % 8 == 4: the user acknowledges what was raised last: the ACK of an
//                Established, the PRACK of a reliable provisional
//   op % 8 == 5: a datagram from the far side, two length bytes then the bytes
//   op % 8 == 6: a flood of 2xx from branches new to the latest INVITE, as many as
//                the next byte counts (flood_count)
//   op % 8 == 7: a flood of reliable 183 on one of 32 branches (op >> 3), each RSeq
//                one above the last that branch sent, as many as the next byte counts
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/input.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace {

using namespace kelvor;
using kelvor::fuzz::Reader;
using kelvor::fuzz::at_ms;


// Low, so that a few answers reach the dialog limit and what happens at it.
constexpr std::size_t kMaxDialogs = 4;
constexpr std::size_t kMaxServer = 8;
constexpr TransportId kUdp{1};

// Each flooded response costs about as much as a whole short input, so the count byte
// mostly asks for a few (byte % 8): floods on one INVITE add up, as each brings new
// branches or RSeqs. From 0xF0 up, one flood reaches the INVITE's cap at once and runs
// past it by the low four bits, so a missing cap is one mutation away.
constexpr unsigned flood_count(std::uint8_t b, unsigned cap) { return b < 0xF0 ? b % 8 : cap + (b & 0x0F); }
// The 2xx from new branches an INVITE takes before it drops them all: the dialog limit,
// the fork set's first 2xx past it, then the dropped branches it ends itself.
constexpr unsigned kTwoHundredsCap = kMaxDialogs + 1 + Endpoint::kDroppedBranchesPerInvite;
constexpr unsigned kReliablesCap = Reliables::kReceivedPerInvite;
// The flooded responses of one input in all: room for one INVITE to run past both its
// caps, or for two to run past one each. An input's cost stays bounded as inputs grow.
constexpr unsigned kFloodBudget = 64;

// The statuses an answer picks from; the floods send the first 200 and 183.
constexpr std::uint16_t kCodes[] = {100, 180, 183, 200, 200, 202, 302, 404, 407, 486, 487, 503, 603};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr std::size_t k183 = 2;
constexpr std::size_t k200 = 3;

SocketAddr addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.ip = IpAddr::v4(a, b, c, d);
    s.port = port;
    return s;
}
SocketAddr local() { return addr(192, 0, 2, 10, 5060); }
SocketAddr far() { return addr(198, 51, 100, 7, 5060); }

struct Driver {
    Endpoint ep;
    std::uint64_t now_ms = 0;
    std::optional<InviteClientId> invite;
    std::optional<OwnedMessage> invite_sent;  // the latest INVITE as it went out, which the far side answers
    std::optional<DialogId> established;
    std::optional<ProvisionalResponseId> reliable;
    std::size_t calls_placed = 0;
    // Per INVITE: the 2xx branches flooded so far, and the last RSeq each 183 flood branch sent.
    unsigned flooded_branches = 0;
    std::array<std::uint32_t, 32> flooded_rseq{};
    unsigned flood_left = kFloodBudget;

    // `n` or what is left of the input's flood budget, whichever is less.
    unsigned take_flood(unsigned n) {
        n = std::min(n, flood_left);
        flood_left -= n;
        return n;
    }

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        c.max_dialogs = kMaxDialogs;
        c.max_server_transactions = kMaxServer;
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        e.fill(7);
        return e;
    }

    Driver() : ep(*Endpoint::create(config(), entropy())) {
        CHECK(ep.receive(TransportInput::Bound{kUdp, TransportProtocol::Udp, local(), std::nullopt}, at_ms(0)));
        drain();
    }

    void drain() {
        while (auto e = ep.poll_event()) {
            if (auto* s = e->get_if<Event::Established>()) {
                established = s->dialog;
            } else if (auto* r = e->get_if<Event::ReliableProvisional>()) {
                reliable = r->provisional;
            }
        }
        while (auto t = ep.poll_transmit()) CHECK(!t->payload.empty());
        // The limit holds but for first answers: a fork set's first branch and its first
        // 2xx always get their dialog, so each set may hold one dialog past it.
        CHECK(ep.dialogs().len() <= kMaxDialogs + ep.dialogs().sets_len());
        CHECK(ep.reliables().size() <= Reliables::kReceivedPerInvite * std::max<std::size_t>(calls_placed, 1) +
                                           kMaxDialogs);
        CHECK(ep.transactions().len(TransactionKind::NonInviteClient) <=
              Endpoint::kDroppedBranchesTotal + 4 * calls_placed + kMaxDialogs);
        CHECK(ep.transactions().server_count() <= (Transactions::kAbsorbingPerLimit + 3) * kMaxServer + kMaxDialogs);
    }

    void place() {
        if (calls_placed >= 64) return;
        OutgoingRequest r(Method(Method::Known::Invite), *Uri::parse("sip:bob@example.com"), kUdp, far());
        r.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.com>").with_contact("<sip:alice@192.0.2.10>");
        auto id = ep.send_invite(r, nullptr, at_ms(now_ms));
        if (!id) return;
        ++calls_placed;
        invite = *id;
        established.reset();
        reliable.reset();
        invite_sent.reset();
        shapes = {};
        flooded_branches = 0;
        flooded_rseq = {};
        if (const OwnedMessage* sent = ep.transactions().request_of(AnyTransactionId(*id))) invite_sent = *sent;
        drain();
    }

    // The far side's response to the latest INVITE, as it would send it: the To tag (from
    // 101 up) and, for a reliable 1xx, the RSeq are spliced into the text built once per
    // INVITE and kind of response, where the marks stand, as building costs about what the
    // endpoint's work on the response does.
    static constexpr std::string_view kTagMark = "7531902468";
    static constexpr std::string_view kRseqMark = "8642097531";
    struct Shape {
        std::string text;
        std::size_t tag_at = std::string::npos;
        std::size_t rseq_at = std::string::npos;
    };
    // Indexed by the code's place in kCodes and whether the response is reliable.
    std::array<std::optional<Shape>, 2 * kCodeCount> shapes;

    const Shape* shape(std::size_t code_index, bool reliable) {
        if (!invite_sent) return nullptr;
        std::optional<Shape>& slot = shapes[2 * code_index + (reliable ? 1 : 0)];
        if (!slot) {
            const std::uint16_t code = kCodes[code_index];
            ResponseBuilder b = ResponseBuilder::for_request(invite_sent->raw(), StatusCode(code));
            if (code > 100) {
                b.to_tag(kTagMark);
                if (code < 300) b.add(HeaderName::Known::Contact, Value::text("<sip:bob@198.51.100.7:5060>"));
            }
            if (reliable && code > 100 && code < 200) {
                b.add(HeaderName::Known::Require, Value::text("100rel"));
                b.add(HeaderName::Known::RSeq, Value::text(kRseqMark));
            }
            auto built = b.build();
            if (!built) return nullptr;
            Shape made{std::string(built->bytes())};
            made.tag_at = made.text.find(kTagMark);
            made.rseq_at = made.text.find(kRseqMark);
            slot = std::move(made);
        }
        return &*slot;
    }

    // The shape's text with `tag` and `rseq` where their marks stand (a mark the shape
    // lacks takes nothing).
    static void fill(const Shape& s, std::string_view tag, std::string_view rseq, std::string& out) {
        struct At {
            std::size_t at;
            std::size_t len;
            std::string_view with;
        };
        At first{s.tag_at, kTagMark.size(), tag};
        At second{s.rseq_at, kRseqMark.size(), rseq};
        if (second.at < first.at) std::swap(first, second);
        out.clear();
        std::size_t from = 0;
        for (const At& a : {first, second}) {
            if (a.at == std::string::npos) continue;
            out.append(s.text, from, a.at - from);
            out += a.with;
            from = a.at + a.len;
        }
        out.append(s.text, from);
    }

    void deliver(std::string_view bytes) {
        (void)ep.receive(TransportInput::Datagram{far(), local(), bytes, kUdp}, at_ms(now_ms));
        drain();
    }

    std::string scratch;

    void answer(std::size_t code_index, std::string_view tag, std::optional<std::uint32_t> rseq) {
        const Shape* s = shape(code_index, rseq.has_value());
        if (s == nullptr) return;
        fill(*s, tag, rseq ? std::to_string(*rseq) : std::string(), scratch);
        deliver(scratch);
    }

    // A flood of `n` responses of one shape that differ in one value only: the i-th
    // carries `tag(i)` and `rseq(i)`.
    template <class Tag, class Rseq>
    void flood(std::size_t code_index, bool reliable, unsigned n, Tag tag, Rseq rseq) {
        const Shape* s = shape(code_index, reliable);
        if (s == nullptr) return;
        for (unsigned i = 0; i < n; ++i) {
            fill(*s, tag(i), rseq(i), scratch);
            deliver(scratch);
        }
    }

    // Time moves straight from one deadline of the endpoint to the next: what is due at
    // one instant fires in one call, so the steps are as many as the distinct deadlines
    // up to the target, however far it lies.
    void advance(std::uint64_t by_ms) {
        const Instant target = at_ms(now_ms + by_ms);
        while (auto next = ep.poll_timeout()) {
            if (target < *next) break;
            const Instant fire = std::max(*next, at_ms(now_ms));
            ep.handle_timeout(fire);
            now_ms = fire.seconds * 1000 + fire.nanos / 1'000'000;
            // What was due has run: a deadline left at or before the instant that fired
            // it would hold the clock where it is.
            if (auto after = ep.poll_timeout()) CHECK(fire < *after);
            drain();
        }
        now_ms = target.seconds * 1000 + target.nanos / 1'000'000;
        ep.handle_timeout(target);
        drain();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Driver d;
    Reader in{data, size};
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
                d.place();
                break;
            case 1: {
                const std::size_t code = in.byte() % kCodeCount;
                const std::string tag = "t" + std::to_string(in.byte());
                std::optional<std::uint32_t> rseq;
                if (op & 8) rseq = in.byte();
                d.answer(code, tag, rseq);
                break;
            }
            case 2:
                d.advance(std::uint64_t{in.byte()} * 100);
                break;
            case 3:
                if (d.invite) (void)d.ep.cancel(*d.invite, at_ms(d.now_ms));
                d.drain();
                break;
            case 4:
                if (d.established) {
                    (void)d.ep.ack_2xx(*d.established, std::nullopt, at_ms(d.now_ms));
                    d.established.reset();
                } else if (d.reliable) {
                    (void)d.ep.prack(*d.reliable, std::nullopt, at_ms(d.now_ms));
                    d.reliable.reset();
                }
                d.drain();
                break;
            case 5: {
                const std::string_view bytes = in.chunk();
                (void)d.ep.receive(TransportInput::Datagram{far(), local(), bytes, kUdp}, at_ms(d.now_ms));
                d.drain();
                break;
            }
            case 6: {
                // The INVITE's k-th flooded branch answers with To tag "f<k>".
                const unsigned n = d.take_flood(flood_count(in.byte(), kTwoHundredsCap));
                const unsigned first = d.flooded_branches;
                d.flooded_branches += n;
                d.flood(k200, false, n, [&](unsigned i) { return "f" + std::to_string(first + i); },
                        [](unsigned) { return std::string(); });
                break;
            }
            default: {
                // RSeq rises by one from 1 on each branch, across floods.
                const unsigned n = d.take_flood(flood_count(in.byte(), kReliablesCap));
                const std::string tag = "r" + std::to_string(op >> 3);
                std::uint32_t& last = d.flooded_rseq[op >> 3];
                const std::uint32_t first = last + 1;
                last += n;
                d.flood(k183, true, n, [&](unsigned) { return tag; },
                        [&](unsigned i) { return std::to_string(first + i); });
                break;
            }
        }
    }
    // Long after the input every non-INVITE client transaction has ended; an INVITE
    // that only ever heard provisionals waits for its final answer (RFC 3261 17.1.1.2).
    d.advance(10 * 60 * 1000);
    CHECK(d.ep.transactions().len(TransactionKind::InviteClient) <= d.calls_placed);
    CHECK(d.ep.transactions().len(TransactionKind::NonInviteClient) == 0);
    return 0;
}
