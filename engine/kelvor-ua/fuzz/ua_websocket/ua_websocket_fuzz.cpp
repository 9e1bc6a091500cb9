// A user agent registering over SIP over WebSocket while the input plays the server:
// the upgrade answer (right, wrong or odd), frames of every kind, whole or split
// across reads, fragmented messages, SIP answers to what the agent sent, and links
// that close, fail or come back. Checks that the links' queues keep their bounds and
// that what was due has run after each wake-up.
//
// Input: operations of one byte and their arguments; a chunk is two length bytes,
// then that many bytes.
//   op % 8 == 0: raw stream bytes, a chunk
//   op % 8 == 1: the server answers the latest upgrade request; op bit 3 spoils the
//                accept key, bit 4 leaves out the subprotocol, bit 5 adds a chunk of
//                header lines; the next byte splits the answer in two reads
//   op % 8 == 2: a server frame: its first byte, then the payload chunk; op bit 3
//                masks it; the next byte splits it in two reads
//   op % 8 == 3: the server answers the agent's latest request over the link; the next
//                byte picks the status
//   op % 8 == 4: time moves on by the next byte times 500 ms, running what is due
//   op % 8 == 5: the link closes (op bit 3: is lost), or is bound again (bit 4)
//   op % 8 == 6: a SIP request from the server, a chunk, in a text frame
//   op % 8 == 7: a chunk sent as a fragmented message, in as many frames as the
//                next byte says (at most 16)
#include <algorithm>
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
#include "kelvor-core/websocket/handshake.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/screening.hpp"

namespace {

using namespace kelvor;
using namespace kelvor::ua;
using kelvor::fuzz::at_ms;
using kelvor::fuzz::Reader;

constexpr TransportProtocol kWs{TransportProtocol::Ws};
constexpr TransportId kLink{5};
constexpr TransportId kUdp{1};

SocketAddr addr(std::uint8_t d, std::uint16_t port) { return SocketAddr{IpAddr::v4(198, 51, 100, d), port}; }
SocketAddr server() { return addr(7, 5060); }
SocketAddr local() { return SocketAddr{IpAddr::v4(192, 0, 2, 10), 40005}; }

std::string frame(std::uint8_t first, std::string_view payload, bool masked) {
    std::string s(1, static_cast<char>(first));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() <= 125) {
        s.push_back(static_cast<char>(payload.size()) | mask_bit);
    } else if (payload.size() <= 0xffff) {
        s.push_back(static_cast<char>(126) | mask_bit);
        s.push_back(static_cast<char>(payload.size() >> 8));
        s.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        s.push_back(static_cast<char>(127) | mask_bit);
        for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    }
    if (!masked) return s + std::string(payload);
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    s.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) s.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return s;
}

// The payload of a client frame, unmasked; none when it is not a whole text frame.
std::optional<std::string> client_text(std::string_view f) {
    if (f.size() < 6 || (static_cast<std::uint8_t>(f[0]) & 0x0f) != 1) return std::nullopt;
    std::size_t len = static_cast<std::uint8_t>(f[1]) & 0x7f, at = 2;
    if (len == 126) {
        len = static_cast<std::uint8_t>(f[2]) << 8 | static_cast<std::uint8_t>(f[3]);
        at = 4;
    } else if (len == 127) {
        return std::nullopt;
    }
    if (f.size() < at + 4 + len) return std::nullopt;
    const std::string_view mask = f.substr(at, 4);
    std::string out;
    for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(f[at + 4 + i] ^ mask[i % 4]));
    return out;
}

std::string key_of(std::string_view request) {
    const std::string_view tag = "Sec-WebSocket-Key: ";
    auto at = request.find(tag);
    if (at == std::string_view::npos) return {};
    at += tag.size();
    return std::string(request.substr(at, request.find("\r\n", at) - at));
}

constexpr std::uint16_t kStatuses[] = {100, 200, 200, 401, 407, 423, 403, 480, 503, 302};

struct Driver {
    UserAgent ua;
    std::uint64_t now_ms = 0;
    AccountId id{};
    std::string upgrade;                       // the latest upgrade request
    std::optional<std::string> last_request;   // the latest SIP request over the link

    static EndpointConfig config() {
        EndpointConfig c;
        c.keepalive_interval.reset();
        c.max_server_transactions = 8;
        c.max_dialogs = 4;
        return c;
    }
    static std::array<std::uint8_t, 32> entropy() {
        std::array<std::uint8_t, 32> e{};
        e.fill(11);
        return e;
    }

    Driver() : ua(std::move(*UserAgent::create(config(), entropy()))) {
        (void)ua.receive(NetworkInput::Bound{kUdp, SocketAddr{IpAddr::v4(192, 0, 2, 10), 5060},
                                             TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                         now());
        Account a(*Uri::parse("sip:alice@example.org"), *Uri::parse("sip:198.51.100.7"),
                  *Uri::parse("sip:alice@192.0.2.10:40005"), server(), kUdp);
        a.stream_protocol = kWs;
        id = ua.add_account(std::move(a));
        (void)ua.register_account(id, now());
        drain();
        bind();
    }

    Instant now() const { return at_ms(now_ms); }

    void bind() {
        (void)ua.receive(NetworkInput::Bound{kLink, local(), kWs, server()}, now());
        drain();
    }
    void in(std::string_view bytes) {
        (void)ua.receive(NetworkInput::Stream{kLink, bytes}, now());
        drain();
    }
    void in_split(std::string_view bytes, std::uint8_t at) {
        const std::size_t cut = std::min<std::size_t>(at, bytes.size());
        in(bytes.substr(0, cut));
        if (cut < bytes.size()) in(bytes.substr(cut));
    }

    void drain() {
        std::size_t n = 0;
        while (auto t = ua.poll_transmit()) {
            CHECK(++n < 4096);
            CHECK(!t->payload.empty());
            if (t->transport != kLink) continue;
            const std::string_view bytes = t->payload.bytes();
            if (bytes.starts_with("GET ")) {
                upgrade = std::string(bytes);
            } else if (auto text = client_text(bytes)) {
                if (!text->starts_with("SIP/2.0")) last_request = std::move(*text);
            }
        }
        n = 0;
        while (ua.poll_event()) CHECK(++n < 4096);
        CHECK(ua.guard().watched().size() <= 64);
    }

    void answer_upgrade(std::uint8_t op, std::string_view extra, std::uint8_t split) {
        if (upgrade.empty()) return;
        std::string accept = websocket::accept_for(key_of(upgrade));
        if (op & 8) accept[0] = accept[0] == 'A' ? 'B' : 'A';
        std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n";
        if (!(op & 16)) a += "Sec-WebSocket-Protocol: sip\r\n";
        if (op & 32) a += std::string(extra);
        a += "\r\n";
        in_split(a, split);
    }

    void answer_request(std::uint8_t pick) {
        if (!last_request) return;
        std::vector<HeaderSlot> slots;
        auto parsed = parse(*last_request, slots, false);
        if (!parsed || !parsed->is_request()) return;
        const std::uint16_t status = kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
        ResponseBuilder b = ResponseBuilder::for_request(*parsed, StatusCode(status));
        if (status > 100) b.to_tag("srv" + std::to_string(pick));
        if (status == 200) b.add(HeaderName::Known::Contact, Value::text("<sip:alice@x.invalid;transport=ws>;expires=60"));
        if (status == 401) {
            b.add(HeaderName::Known::WWWAuthenticate, Value::text("Digest realm=\"example.org\", nonce=\"n" +
                                                                   std::to_string(pick) + "\", algorithm=MD5"));
        }
        if (status == 423) b.add(HeaderName::Known::MinExpires, Value::text("3600"));
        if (status == 302) b.add(HeaderName::Known::Contact, Value::text("<sip:alice@198.51.100.9;transport=ws>"));
        auto built = b.build();
        if (!built) return;
        in(frame(0x81, built->bytes(), false));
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
                d.in(in.chunk());
                break;
            case 1: {
                const std::string_view extra = (op & 32) ? in.chunk() : std::string_view{};
                d.answer_upgrade(op, extra, in.byte());
                break;
            }
            case 2: {
                const std::uint8_t first = in.byte();
                const std::string payload(in.chunk());
                d.in_split(frame(first, payload, op & 8), in.byte());
                break;
            }
            case 3:
                d.answer_request(in.byte());
                break;
            case 4:
                d.advance(std::uint64_t{in.byte()} * 500);
                break;
            case 5:
                if (op & 16) {
                    d.bind();
                } else if (op & 8) {
                    (void)d.ua.receive(NetworkInput::Lost{kLink, TransportFailure::Reset}, d.now());
                } else {
                    (void)d.ua.receive(NetworkInput::Closed{kLink}, d.now());
                }
                d.drain();
                break;
            case 6:
                d.in(frame(0x81, in.chunk(), false));
                break;
            default: {
                const std::string payload(in.chunk());
                const std::size_t parts = std::clamp<std::size_t>(in.byte() % 17, 1, 16);
                const std::size_t each = std::max<std::size_t>(1, (payload.size() + parts - 1) / parts);
                std::string bytes;
                for (std::size_t at = 0, k = 0; at < payload.size() || k == 0; at += each, ++k) {
                    const bool last = at + each >= payload.size();
                    const std::uint8_t first = static_cast<std::uint8_t>((k == 0 ? 0x01 : 0x00) | (last ? 0x80 : 0));
                    bytes += frame(first, std::string_view(payload).substr(std::min(at, payload.size()), each), false);
                    if (last) break;
                }
                d.in(bytes);
                break;
            }
        }
    }
    // Handshake, ping and pong waits all run out.
    for (int i = 0; i < 16; ++i) d.advance(30'000);
    return 0;
}
