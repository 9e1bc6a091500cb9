// One ICE candidate: the record both agents keep, the grammar of its
// "a=candidate:" line as read from a peer and as written by this end, and the
// arithmetic every candidate this end makes goes through (priority, local
// preference, foundation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::sdp {
struct Attribute;  // kelvor-core/sdp/description.hpp
}

namespace kelvor::nat::ice {

// Component 1 is RTP, component 2 is RTCP; a peer's candidate may name 1 to 256.
using ComponentId = std::uint16_t;
inline constexpr ComponentId kRtp = 1;
inline constexpr ComponentId kRtcp = 2;
inline constexpr ComponentId kMaxComponent = 256;

enum class CandidateType : std::uint8_t { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relayed = 3 };

// The SDP word of a type: "host", "srflx", "prflx" or "relay"; compared exactly.
std::optional<CandidateType> parse_candidate_type(std::string_view word) noexcept;
std::string_view to_string(CandidateType kind) noexcept;

// A foundation: 1 to 32 characters of the ICE set (letters, digits, "+", "/"),
// held inline so a candidate copies without allocating.
class Foundation {
public:
    static constexpr std::size_t kMaxLength = 32;

    // The text, when it has the shape above.
    static std::optional<Foundation> parse(std::string_view text) noexcept;
    // The decimal form of `n`, as this end numbers its own foundations.
    static Foundation number(std::uint32_t n) noexcept;

    std::string_view text() const noexcept { return {chars_.data(), size_}; }

    friend bool operator==(const Foundation& a, const Foundation& b) noexcept { return a.text() == b.text(); }

private:
    std::array<char, kMaxLength> chars_{};
    std::uint8_t size_ = 0;
};

// One candidate. The transport is always UDP and is not stored.
struct Candidate {
    Foundation foundation;
    ComponentId component = kRtp;
    std::uint32_t priority = 0;
    SocketAddr address;
    CandidateType kind = CandidateType::Host;
    // The SDP "raddr" and "rport".
    std::optional<SocketAddr> related;

    // The value of an "a=candidate:" line (the text after the colon). A value that
    // breaks the grammar, names a host instead of an IP address or another transport
    // than UDP gives nothing. Extension attributes after the type are ignored.
    static std::optional<Candidate> parse(std::string_view value);

    // The value as this end writes it: single spaces, no extension attributes.
    std::string to_value() const;
    // The SDP attribute "candidate" carrying `to_value()`.
    ::kelvor::sdp::Attribute to_attribute() const;

    // The same candidate for de-duplication and the mismatch test: the same
    // component and the same transport address. Nothing else takes part.
    bool same_as(const Candidate& other) const noexcept {
        return component == other.component && address == other.address;
    }

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The full agent's record of one of its own candidates.
struct LocalCandidate {
    // Index into the agent's allocations; set exactly for relayed candidates.
    std::optional<std::size_t> relay;
    Candidate candidate;
    // Host candidate: its own address; reflexive: the host address it was learnt
    // from; relayed: the relayed address itself.
    SocketAddr base;
    // The host address its datagrams leave from (a relayed candidate's is the host
    // address of its allocation's base).
    SocketAddr source;
    std::size_t stream = 0;
    std::uint16_t local_preference = 0;

    friend bool operator==(const LocalCandidate&, const LocalCandidate&) = default;
};

// Type preferences: host 126, peer-reflexive 110, server-reflexive 100, relayed 0.
// The peer-reflexive one is also what a check's PRIORITY is computed with.
std::uint8_t type_preference(CandidateType kind) noexcept;

// type preference x 2^24 + local preference x 2^8 + (256 - component), for a
// component of 1 to 256 (others are taken as the nearest of those).
std::uint32_t candidate_priority(CandidateType kind, std::uint16_t local_preference, ComponentId component) noexcept;

// `base` minus `offset`, or 0 when that would go below 0 or the offset does not fit
// in 16 bits.
std::uint16_t reduced_preference(std::uint16_t base, std::uint64_t offset) noexcept;

// The local preferences of an agent configured with `stun_servers` STUN and
// `turn_servers` TURN servers. Host addresses are spaced N = S + 2T + 1 apart
// (65535 when larger) so that the candidates the configured servers give for one
// base sort between that base and the next one.
class LocalPreferences {
public:
    LocalPreferences(std::size_t stun_servers, std::size_t turn_servers) noexcept;

    std::uint16_t step() const noexcept { return step_; }
    // A host address with `earlier` host addresses of the same stream and component
    // added before it: 65535 - N x earlier, 0 when that does not fit.
    std::uint16_t host(std::size_t earlier) const noexcept;
    // Server-reflexive from the j-th STUN server (j from 1).
    std::uint16_t from_stun(std::uint16_t base, std::size_t j) const noexcept;
    // Relayed from the k-th TURN server (k from 1), and the server-reflexive candidate
    // of that allocation's mapped address.
    std::uint16_t relayed(std::uint16_t base, std::size_t k) const noexcept;
    std::uint16_t relay_mapped(std::uint16_t base, std::size_t k) const noexcept;
    // Server-reflexive handed in by the host; also a relay shared with the media socket.
    std::uint16_t handed_in(std::uint16_t base) const noexcept;
    // The server-reflexive candidate of a shared relay's mapped address.
    std::uint16_t shared_relay_mapped(std::uint16_t base) const noexcept;

private:
    std::uint64_t stun_ = 0;
    std::uint64_t turn_ = 0;
    std::uint16_t step_ = 1;
};

enum class RelayTransport : std::uint8_t { Udp, Tcp, Tls };

// What makes two candidates share a foundation. Ports never take part.
struct FoundationKey {
    CandidateType kind = CandidateType::Host;
    IpAddr base;
    // The STUN or TURN server the candidate was learnt from, if any.
    std::optional<IpAddr> server;
    RelayTransport transport = RelayTransport::Udp;

    friend bool operator==(const FoundationKey&, const FoundationKey&) = default;

    static FoundationKey host(const IpAddr& ip) { return {CandidateType::Host, ip, std::nullopt, RelayTransport::Udp}; }
    static FoundationKey server_reflexive(const IpAddr& base, std::optional<IpAddr> server) {
        return {CandidateType::ServerReflexive, base, server, RelayTransport::Udp};
    }
    static FoundationKey relayed(const IpAddr& relayed, const IpAddr& server, RelayTransport transport) {
        return {CandidateType::Relayed, relayed, server, transport};
    }
    static FoundationKey peer_reflexive(const IpAddr& base) {
        return {CandidateType::PeerReflexive, base, std::nullopt, RelayTransport::Udp};
    }
};

// The agent's foundations: "1", "2", ... in the order new keys first occur. Keys
// come only from this end's own bases and configured servers, so the table stays
// as small as the configuration.
class FoundationTable {
public:
    Foundation foundation(const FoundationKey& key);
    std::size_t size() const noexcept { return keys_.size(); }

private:
    std::vector<FoundationKey> keys_;
};

}  // namespace kelvor::nat::ice
