#pragma once
// SIP over WebSocket client links (RFC 6455, RFC 7118): the handshake on a stream the
// host opened, framing of every message this end sends, unframing and checking of what
// the server sends, ping and pong, and the end of a link. The user agent feeds it the
// stream's bytes and the endpoint's messages; it hands back frames to send and whole
// SIP messages to deliver.

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-core/websocket/frame.hpp"

namespace kelvor::ua {

enum class TransportFailure : std::uint8_t;

// The handshake target of an account: the Host value and the resource of the request line.
struct WebSocketTarget {
    std::string host;
    std::string resource;

    enum class Refused : std::uint8_t { Host, Resource };
    static std::expected<WebSocketTarget, Refused> create(std::string_view host, std::string_view resource);
    static std::string_view sentence(Refused r);
};

// Where a link's stream goes, as the bound input named it.
struct StreamRoute {
    TransportId transport;
    SocketAddr local;
    SocketAddr server;
    TransportProtocol protocol;
};

namespace websocket_link {
inline constexpr Duration kHandshakeWait{10, 0};
inline constexpr Duration kPingEvery{25, 0};
inline constexpr Duration kPongWait{10, 0};
// Frames waiting to be handed out. Only pongs answer the server; past this bound they
// are let go (RFC 6455 lets a pong answer only the latest ping).
inline constexpr std::size_t kMaxOutbox = 1024;
// SIP messages waiting for the handshake; later ones are dropped and the transaction
// layer learns of it when the link ends or answers.
inline constexpr std::size_t kMaxPending = 256;
// Why links ended, kept per transport for the host to read; the lowest transport
// numbers go first once a server has closed this many links.
inline constexpr std::size_t kMaxFailures = 64;
}  // namespace websocket_link

// One thing a read of server bytes produced, acted on in order after the read.
struct Happened {
    enum class Kind : std::uint8_t { SendFrame, DeliverMessage, FailLink };
    Kind kind = Kind::SendFrame;
    std::string bytes;  // the frame or the message, or the failure text
    TransportFailure failure{};
    bool answer = false;  // a frame answering the server (pong, close), dropped when the outbox is full
};

class WebSockets {
public:
    // A bound WS or WSS stream: starts the link's handshake. `seed` is a fresh token.
    // Returns the link's invented host name.
    std::string open(const StreamRoute& route, std::string seed, const std::optional<std::string>& host,
                     const std::optional<std::string>& resource, Instant now);
    bool has_link(TransportId id) const { return links_.contains(id); }
    std::optional<std::string_view> name_of(TransportId id) const;
    // Drops a link without a word (the stream closed, was lost or was bound again).
    void drop(TransportId id) { links_.erase(id); }
    // Stream bytes from the server; none when the transport has no link.
    std::optional<std::vector<Happened>> read(TransportId id, std::string_view bytes, Instant now);
    // A SIP message the endpoint hands out: held during the handshake, framed once
    // open. Returns the transmit to send now, if any.
    std::optional<Transmit> outgoing(Transmit t);
    // Removes the link and records why it ended.
    void end(TransportId id, TransportFailure kind, std::string text);
    std::optional<std::pair<TransportFailure, std::string>> failure(TransportId id) const;

    std::optional<Instant> deadline() const;
    // Runs every link whose deadline came: pings, and the failures of links whose
    // handshake or pong never came, as (transport, kind, text).
    std::vector<std::tuple<TransportId, TransportFailure, std::string>> fire(Instant now);

    std::optional<Transmit> poll_transmit();
    void seen(Instant now) { now_ = now; }
    void queue(TransportId id, std::string frame, bool answer_to_server = false);
    std::size_t outbox_size() const noexcept { return outbox_.size(); }

private:
    struct Link {
        std::string name;
        std::string answer;
        websocket::FrameReader reader;
        std::vector<Payload> pending;
        bool open = false;
        std::string expected_accept;
        Instant handshake_deadline;
        Instant ping_at;
        std::optional<Instant> pong_deadline;
        StreamRoute route;
        websocket::Draw draw;
    };
    std::string frame(Link& link, websocket::Opcode op, std::string_view payload);
    void read_frames(Link& link, std::vector<Happened>& out);

    std::deque<Transmit> outbox_;
    std::map<SocketAddr, std::string, bool (*)(const SocketAddr&, const SocketAddr&)> names_{&addr_less};
    std::map<TransportId, std::pair<TransportFailure, std::string>> failures_;
    std::map<TransportId, Link> links_;
    Instant now_{};

    static bool addr_less(const SocketAddr& a, const SocketAddr& b);
};

namespace websocket_link {
// The account's Contact with its host and port replaced by the link's name and the
// transport named; none when the result does not read as a URI.
std::optional<std::string> rewritten_contact(std::string_view contact, std::string_view name,
                                             TransportProtocol protocol);
// "192.0.2.7:443" or "[2001:db8::7]:443".
std::string host_text(const SocketAddr& a);
}  // namespace websocket_link

}  // namespace kelvor::ua
