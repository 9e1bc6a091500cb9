// Calls through a user agent while the input plays the far end: redirections of the
// calls this end places (any Contact list in a 3xx), incoming calls that say who they
// are from (From, P-Asserted-Identity, Privacy, Remote-Party-ID, Diversion, History-Info
// and whatever else the input writes), trickled candidates by INFO in an answered
// call, and this end redirecting or trickling itself. Checks that calls, queues and
// redirections keep their bounds.
//
// Input: operations of one byte and their arguments; a chunk is two length bytes, then
// that many bytes.
//   op % 8 == 0: the user places a call (op bit 3: following redirections, bit 4:
//                requiring trickle ICE)
//   op % 8 == 1: the far end answers the latest INVITE: the next byte picks the status;
//                a 3xx carries a chunk as its Contact value, a 2xx accepts trickle ICE
//                when op bit 3 is set
//   op % 8 == 2: an incoming INVITE: a chunk as its From value, a chunk of header lines;
//                op bit 3: from a stranger, whose asserted identities do not count
//   op % 8 == 3: the user answers the latest incoming call and the far end acknowledges
//   op % 8 == 4: the far end trickles candidates by INFO, a chunk as the fragment: in
//                the latest answered incoming call, or (op bit 3) in the latest call
//                this end placed that the far end answered
//   op % 8 == 5: a datagram from the far end, a chunk
//   op % 8 == 6: time moves on by the next byte times 250 ms, running what is due
//   op % 8 == 7: the user redirects the latest incoming call to a chunk's target (op
//                bit 3), trickles a chunk as its own fragment (bit 4), or hangs up
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../../kelvor-core/fuzz/common/input.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/redirect.hpp"
#include "kelvor-ua/screening.hpp"

namespace {

using namespace kelvor;
using namespace kelvor::ua;
using kelvor::fuzz::at_ms;
using kelvor::fuzz::Reader;

constexpr TransportId kUdp{1};
constexpr std::size_t kMaxServer = 8;
constexpr std::size_t kMaxDialogs = 8;

SocketAddr local() { return SocketAddr{IpAddr::v4(192, 0, 2, 10), 5060}; }
SocketAddr far() { return SocketAddr{IpAddr::v4(198, 51, 100, 7), 5060}; }
SocketAddr stranger_address() { return SocketAddr{IpAddr::v4(198, 51, 100, 8), 5060}; }

constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\na=ice-options:trickle\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";

constexpr std::uint16_t kStatuses[] = {100, 180, 183, 200, 300, 301, 302, 305, 380, 486, 603, 302};

// The value of the first field of that name in a message's text, without its line end.
std::string field(std::string_view text, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ":";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    auto start = at + key.size();
    while (start < text.size() && text[start] == ' ') ++start;
    return std::string(text.substr(start, text.find("\r\n", start) - start));
}
std::string tag_of(std::string_view value) {
    const auto at = value.find(";tag=");
    if (at == std::string_view::npos) return {};
    return std::string(value.substr(at + 5, value.find_first_of(";> ", at + 5) - (at + 5)));
}

struct Incoming {
    std::optional<CallHandle> call;  // once the agent raised it
    std::string id;       // Call-ID, From tag and branch suffix
    std::string our_tag;  // once answered
    std::uint32_t cseq = 1;
};

// A dialog of a call this end placed, as the far end's 2xx made it.
struct Answered {
    std::string call_id;
    std::string our_tag;
    std::string their_tag;
    std::uint32_t cseq = 1;
};

struct Driver {
    UserAgent ua;
    std::uint64_t now_ms = 0;
    AccountId account{};
    std::optional<std::string> invite_sent;  // the latest INVITE this end sent
    std::optional<CallHandle> placed;
    std::optional<Incoming> incoming;
    std::optional<Answered> answered;
    std::optional<std::string> last_final;   // this end's latest 2xx to an INVITE
    std::size_t live = 0;
    unsigned invites_in = 0;
    unsigned calls_out = 0;

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        c.max_server_transactions = kMaxServer;
        c.max_dialogs = kMaxDialogs;
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        e.fill(13);
        return e;
    }

    Driver() : ua(std::move(*UserAgent::create(config(), entropy()))) {
        (void)ua.receive(NetworkInput::Bound{kUdp, local(), TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                         now());
        ua.set_trickle_ice(true);
        // Asserted identities count only from the trusted far end, not from a stranger.
        account = ua.add_account(Account(*Uri::parse("sip:alice@example.org"), std::nullopt,
                                         *Uri::parse("sip:alice@192.0.2.10"), far(), kUdp)
                                     .with_trust(far().ip));
        drain();
    }

    Instant now() const { return at_ms(now_ms); }

    void drain() {
        std::size_t n = 0;
        while (auto t = ua.poll_transmit()) {
            CHECK(++n < 4096);
            const std::string_view bytes = t->payload.bytes();
            if (bytes.starts_with("INVITE ")) invite_sent = std::string(bytes);
            if (bytes.starts_with("SIP/2.0 200") && field(bytes, "CSeq").ends_with("INVITE"))
                last_final = std::string(bytes);
        }
        n = 0;
        while (auto e = ua.poll_event()) {
            CHECK(++n < 4096);
            if (auto* c = e->get_if<event::IncomingCall>()) {
                ++live;
                if (incoming) incoming->call = c->call;
                CHECK(c->identity != nullptr);
            } else if (auto* t = e->get_if<event::TrickleIce>()) {
                CHECK(t->body != nullptr);
            }
        }
        CHECK(ua.calls().size() <= 64 + kMaxServer + kMaxDialogs);
        CHECK(ua.guard().watched().size() <= 64);
    }

    void datagram(std::string_view bytes, SocketAddr from = far()) {
        (void)ua.receive(NetworkInput::Datagram{from, local(), kUdp, bytes}, now());
        drain();
    }

    void place(std::uint8_t op) {
        if (calls_out >= 32) return;
        auto out = OutgoingCall::to("sip:bob@example.org");
        if (!out) return;
        OutgoingCall call = std::move(*out).with_offer(kOffer);
        call.follow_redirects = op & 8;
        call.require_trickle = op & 16;
        if (auto h = ua.call(account, call, now())) {
            placed = *h;
            ++calls_out;
        }
        drain();
    }

    void answer_invite(std::uint8_t op, std::uint8_t pick, std::string_view contact) {
        if (!invite_sent) return;
        std::vector<HeaderSlot> slots;
        auto parsed = parse(*invite_sent, slots, false);
        if (!parsed) return;
        const std::uint16_t status = kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
        ResponseBuilder b = ResponseBuilder::for_request(*parsed, StatusCode(status));
        if (status > 100) b.to_tag("b" + std::to_string(pick));
        if (status >= 300 && status < 400) b.add(HeaderName::Known::Contact, Value::text(std::string(contact)));
        if (status >= 200 && status < 300) {
            b.add(HeaderName::Known::Contact, Value::text("<sip:bob@198.51.100.7:5060>"));
            if (op & 8) b.add(HeaderName::extension("Recv-Info"), Value::text("trickle-ice"));
        }
        auto built = b.build();
        if (!built) return;
        // A copy the endpoint's parse may keep no view into past this call.
        const std::string bytes(built->bytes());
        if (status >= 200 && status < 300) {
            answered = Answered{field(*invite_sent, "Call-ID"), tag_of(field(*invite_sent, "From")),
                                "b" + std::to_string(pick), 1};
        }
        datagram(bytes);
    }

    void trickle_out_call(std::string_view fragment) {
        if (!answered) return;
        Answered& a = *answered;
        const std::string cseq = std::to_string(++a.cseq);
        datagram("INFO sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKo" + a.their_tag +
                 "n" + cseq + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=" + a.their_tag +
                 "\r\nTo: <sip:alice@example.org>;tag=" + a.our_tag + "\r\nCall-ID: " + a.call_id + "\r\nCSeq: " +
                 cseq + " INFO\r\nInfo-Package: trickle-ice\r\nContent-Disposition: Info-Package\r\n"
                 "Content-Type: application/trickle-ice-sdpfrag\r\nContent-Length: " +
                 std::to_string(fragment.size()) + "\r\n\r\n" + std::string(fragment));
    }

    void invite_in(std::string_view from, std::string_view lines, bool stranger) {
        if (invites_in >= 64) return;
        const std::string id = std::to_string(++invites_in);
        const std::string text = "INVITE sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKi" +
                                 id + "\r\nMax-Forwards: 70\r\nFrom: " + std::string(from) + ";tag=f" + id +
                                 "\r\nTo: <sip:alice@example.org>\r\nCall-ID: in" + id +
                                 "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@198.51.100.7>\r\n"
                                 "Supported: trickle-ice\r\nRecv-Info: trickle-ice\r\n" +
                                 std::string(lines) + "Content-Length: 0\r\n\r\n";
        incoming = Incoming{std::nullopt, id, {}, 1};
        datagram(text, stranger ? stranger_address() : far());
    }

    void answer_incoming() {
        if (!incoming || !incoming->call) return;
        last_final.reset();
        (void)ua.answer(*incoming->call, kOffer, now());
        drain();
        if (!last_final || field(*last_final, "Call-ID") != "in" + incoming->id) return;
        incoming->our_tag = tag_of(field(*last_final, "To"));
        datagram(in_dialog("ACK", 1, {}, {}));
    }

    std::string in_dialog(std::string_view method, std::uint32_t cseq, std::string_view extra,
                          std::string_view body) const {
        const Incoming& c = *incoming;
        return std::string(method) + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKd" +
               c.id + "n" + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@198.51.100.7>;tag=f" +
               c.id + "\r\nTo: <sip:alice@example.org>;tag=" + c.our_tag + "\r\nCall-ID: in" + c.id +
               "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\r\n" + std::string(extra) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

    void trickle_in(std::string_view fragment) {
        if (!incoming || incoming->our_tag.empty()) return;
        const std::uint32_t cseq = ++incoming->cseq;
        datagram(in_dialog("INFO", cseq,
                           "Info-Package: trickle-ice\r\nContent-Disposition: Info-Package\r\n"
                           "Content-Type: application/trickle-ice-sdpfrag\r\n",
                           fragment));
    }

    void act(std::uint8_t op, std::string_view text) {
        if (!incoming || !incoming->call) return;
        if (op & 8) {
            auto r = redirect::Redirect::with_status(302);
            auto target = Uri::parse(text);
            if (r && target) (void)ua.redirect(*incoming->call, std::move(*r).to(*target).diverted(text), now());
        } else if (op & 16) {
            (void)ua.trickle_ice(*incoming->call, text, now());
        } else {
            (void)ua.hangup(*incoming->call, now());
        }
        drain();
    }

    void advance(std::uint64_t by_ms) {
        now_ms += by_ms;
        ua.handle_timeout(now());
        drain();
        if (auto next = ua.poll_timeout()) CHECK(*next > now());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Driver d;
    Reader in{data, size};
    int steps = 0;
    while (!in.empty() && ++steps < 256) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
                d.place(op);
                break;
            case 1: {
                const std::uint8_t pick = in.byte();
                const std::uint16_t status = kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
                const std::string_view contact = status >= 300 && status < 400 ? in.chunk() : std::string_view{};
                d.answer_invite(op, pick, contact);
                break;
            }
            case 2: {
                const std::string from(in.chunk());
                const std::string lines(in.chunk());
                d.invite_in(from, lines, op & 8);
                break;
            }
            case 3:
                d.answer_incoming();
                break;
            case 4:
                if (op & 8) d.trickle_out_call(in.chunk());
                else d.trickle_in(in.chunk());
                break;
            case 5:
                d.datagram(in.chunk());
                break;
            case 6:
                d.advance(std::uint64_t{in.byte()} * 250);
                break;
            default:
                d.act(op, std::string(in.chunk()));
                break;
        }
    }
    for (int i = 0; i < 16; ++i) d.advance(60'000);
    return 0;
}
