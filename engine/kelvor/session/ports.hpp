#pragma once
// What a media session drives but does not build itself: the DTLS handshake, the
// ICE agent, the RTCP side, an echo processor and a recorder. Each is a narrow
// interface so the pieces that are built elsewhere plug in without the session
// knowing their insides.
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-nat/relay/relays.hpp"
#include "kelvor-nat/turn/framing.hpp"
#include "kelvor-rtp/srtp/kdf.hpp"
#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::sdp {
struct SessionDescription;
}
namespace kelvor::ice {
struct LentRelay;
}

namespace kelvor::session {

enum class Transport : std::uint8_t { Datagram = 0, Relayed = 1, TurnStream = 2 };

// One datagram to send: a view into one of the session's buffers, valid until the
// next call on the session.
struct Outgoing {
    std::span<const std::uint8_t> bytes;
    SocketAddr destination;
    Transport transport = Transport::Datagram;
};

// A datagram handed over for good (an agent's last words when it is released).
struct Parting {
    std::vector<std::uint8_t> bytes;
    SocketAddr destination;
    Transport transport = Transport::Datagram;
};

// What an agent leaves behind when it lets go of its relays: the datagrams it still has
// to send, and the relays it held alone over UDP, whole, whose allocations their own
// sockets delete.
struct Leftovers {
    std::vector<Parting> datagrams;
    std::vector<relay::Relay> relays;
};

// Both directions' SRTP keys, as SDES lines or a finished DTLS handshake give them.
struct SrtpKeys {
    sdp::plan::CryptoSuite suite;
    srtp::ProtectionParams local_params;
    srtp::Master local;
    srtp::ProtectionParams remote_params;
    srtp::Master remote;
};

// A DTLS-SRTP handshake (RFC 5764) as the session drives it.
class Handshake {
public:
    virtual ~Handshake() = default;
    virtual void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) = 0;
    virtual void handle_timeout(Instant now) = 0;
    // The earlier of the retransmission and the overall deadline while it runs.
    virtual std::optional<Instant> deadline() const = 0;
    // The next record flight datagram to send, if any.
    virtual std::optional<std::span<const std::uint8_t>> poll_datagram() = 0;
    virtual bool connected() const = 0;
    virtual bool is_server() const = 0;
    // The outcome once it is known, handed out once.
    virtual std::optional<std::expected<SrtpKeys, error::MediaError>> take_result() = 0;
    // A fresh server handshake with the same identity, fingerprints and profiles,
    // for a far end that starts over on a keyed call.
    virtual std::unique_ptr<Handshake> begin_again(Instant now) = 0;
    // Ends the connection: its closing alert joins the datagrams to send.
    virtual void close() {}
};

// One path the call's ICE agent tried and what became of it.
struct PathCandidate {
    enum class Outcome : std::uint8_t {
        Selected, Valid, Waiting, Outranked, NominatedElsewhere, TimedOut, Refused, NotSymmetric, Unusable,
        RelayRefused, NotChecked,
    };
    enum class Kind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
    SocketAddr local;
    SocketAddr remote;
    std::uint64_t priority = 0;
    Outcome outcome = Outcome::Waiting;
    std::uint16_t code = 0;
    Kind local_kind = Kind::Host;
    Kind remote_kind = Kind::Host;
};

// The call's ICE agent as the session sees it.
class IceAgent {
public:
    virtual ~IceAgent() = default;
    struct Claim {
        enum class Kind : std::uint8_t { Consumed, NotClaimed, Payload };
        Kind kind = Kind::NotClaimed;
        std::size_t offset = 0;
        std::size_t length = 0;
        // Payload a TURN relay carried: the peer it came from.
        std::optional<SocketAddr> from{};
    };
    struct Event {
        enum class Kind : std::uint8_t { PathChosen, Failed };
        Kind kind = Kind::PathChosen;
        SocketAddr local;
        SocketAddr remote;
    };
    virtual Claim handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) = 0;
    // Whether a datagram on a socket several branches share is this agent's, without
    // taking it: a check signed for its peer, an answer to its own check, media from a
    // known peer (`Mine`); a TURN server's answer to the relay it shares (`Shared`).
    enum class Ownership : std::uint8_t { Mine, Shared, NotMine };
    virtual Ownership owns(std::span<const std::uint8_t>, const SocketAddr&) const { return Ownership::NotMine; }
    // Whether a checked pair exists (sources are checked only then).
    virtual bool nominated() const = 0;
    virtual bool has_route() const = 0;
    // Frames `bytes` for the selected pair; none without a route.
    virtual std::optional<Outgoing> send(std::span<const std::uint8_t> bytes) = 0;
    virtual std::optional<Outgoing> poll_transmit(Instant now) = 0;
    virtual std::optional<Event> poll_event() = 0;
    virtual std::optional<Instant> deadline() const = 0;
    virtual void handle_timeout(Instant now) = 0;
    // Lets go of the agent's relays; what it still has to send, and the relays it held
    // alone, come back.
    virtual Leftovers release(Instant) { return {}; }

    // A relay whose TURN server is reached over the media socket's TCP or TLS
    // connection: that server, when the agent has one.
    virtual std::optional<SocketAddr> stream_server() const { return std::nullopt; }
    // The connection's bytes, which the agent's relay frames; false when it has no
    // relay over that connection.
    virtual bool push_stream(std::span<const std::uint8_t>) { return false; }
    // The next whole frame of the connection into `frame`: whether there was one, or
    // the error that broke the stream (the relay is then lost).
    virtual std::expected<bool, nat::turn::FrameError> next_stream_frame(std::vector<std::uint8_t>&, Instant) {
        return false;
    }
    // Whether a frame of the connection is this agent's, as `owns` for a datagram.
    virtual Ownership owns_stream_frame(std::span<const std::uint8_t>) const { return Ownership::NotMine; }
    // A frame of the connection, taken as `handle_datagram` takes a datagram.
    virtual Claim take_stream_frame(std::span<const std::uint8_t>, Instant) { return Claim{}; }
    // The connection closed: the relay over it is lost.
    virtual void stream_closed(Instant) {}
    // Candidates the far end trickled (their a=candidate values) under its user fragment
    // and password, and whether it has sent its last.
    virtual void trickled(std::span<const std::string>, const std::pair<std::string, std::string>&, bool) {}
    // The pairs the agent tried, in its order.
    virtual std::vector<PathCandidate> paths() const { return {}; }
    // Media that came from another address than the selected pair's, and was dropped.
    virtual std::uint64_t dropped_media() const { return 0; }
    // An ICE restart: this end's new user fragment and password and, for a full agent,
    // the far end's new description (its first live audio section is read). Media keeps
    // the route it had until the new checks select one.
    virtual std::optional<error::MediaError> restart(std::string_view, std::string_view,
                                                     const sdp::SessionDescription*, Instant) {
        return std::nullopt;
    }
    // This end offered a restart with these credentials (none: it will not happen); the
    // far end's checks made with them wait for it.
    virtual void expect_restart(const std::optional<std::pair<std::string, std::string>>&) {}
    // This end will describe no more candidates.
    virtual void end_of_candidates() {}
    // The media socket's relay, lent to the call, joins a full agent that still takes
    // candidates as a relayed one: the agent's local candidates (their `a=candidate`
    // values) then. A refusal leaves the relay as lent.
    virtual std::expected<std::vector<std::string>, error::MediaError> add_relay(ice::LentRelay&, Instant) {
        return std::unexpected(error::MediaError::of(error::MediaError::Kind::NotTrickling));
    }
    // The media socket's public address as a server-reflexive candidate: its `a=candidate`
    // value when the agent took it as new, none when it knew it already.
    virtual std::expected<std::optional<std::string>, error::MediaError> add_server_reflexive(const SocketAddr&) {
        return std::optional<std::string>{};
    }
};

// The RTCP side of the stream: reports, feedback and BYE. The session sorts RTCP
// out of the shared port and hands it on as it came; protection belongs to the
// control (the stream's own keys), so it opens what it takes in place and seals
// what it writes, within `out`.
class Control {
public:
    virtual ~Control() = default;
    enum class Taken : std::uint8_t { Accepted, FeedbackOnly, Goodbye, Refused };
    virtual Taken receive(std::span<std::uint8_t> packet, const SocketAddr& source, Duration elapsed,
                          std::uint64_t ntp) = 0;
    // The far end's latest reception report about this end: how many it has sent and
    // its fraction lost (0..255).
    virtual std::optional<std::pair<std::uint64_t, std::uint8_t>> far_report() const = 0;
    virtual std::optional<Duration> next_report() const = 0;
    virtual bool due(double draw, Duration elapsed) = 0;
    // Written into `out`; the length, 0 for nothing.
    virtual std::size_t build_report(std::span<std::uint8_t> out, double draw, Duration elapsed, std::uint64_t ntp) = 0;
    virtual std::size_t build_bye(std::span<std::uint8_t> out, double draw, Duration elapsed) = 0;
};

// An echo canceller: replaces the near-end frame in place, given the far-end audio
// that was played at the same moment.
class EchoProcessor {
public:
    virtual ~EchoProcessor() = default;
    virtual std::size_t frame_capacity() const = 0;
    virtual void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) = 0;
    virtual void reset() = 0;
};

// A running call recording: side 0 is what this end sends, side 1 what it plays.
class Recording {
public:
    virtual ~Recording() = default;
    virtual std::expected<void, error::MediaError> offer(int side, std::span<const std::int16_t> samples) = 0;
    virtual Duration written() const = 0;
    virtual std::expected<Duration, error::MediaError> close() = 0;
};

}  // namespace kelvor::session
