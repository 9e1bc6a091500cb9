#pragma once
// The owned model of a session description (RFC 4566) and its writer. Almost every
// field is the text that stood in the body; only the numbers the engine computes with
// are numbers. Attributes and values nobody interprets pass through unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/error.hpp"
#include "kelvor-core/sdp/ip_address.hpp"

namespace kelvor::sdp {

namespace plan {
struct MediaPlan;  // plan.hpp
}
struct StreamAnswer;  // offer_answer.hpp

enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

// "sendrecv", "sendonly", "recvonly" or "inactive".
std::string_view attribute_name(Direction d) noexcept;
// The direction an attribute name stands for, compared exactly.
std::optional<Direction> direction_named(std::string_view name) noexcept;
// The direction an answerer uses, given what the offer stated and what it would like
// (RFC 3264 section 6.1).
Direction answer_to(Direction offered, Direction wish) noexcept;

struct Origin {
    std::string username;
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 0;
    std::string network_type;
    std::string address_type;
    std::string address;

    Origin() = default;
    // Username "-", "IN", and "IP4" or "IP6" after the address.
    Origin(std::uint64_t session_id, std::uint64_t session_version, const IpAddress& address);

    std::string to_string() const;
    bool operator==(const Origin&) const = default;
};

struct Connection {
    std::string network_type;
    std::string address_type;
    // As written, with any TTL or count after a "/".
    std::string address;

    Connection() = default;
    explicit Connection(const IpAddress& address);
    // The three texts as they are, untested.
    static Connection written(std::string network_type, std::string address_type, std::string address);

    // The connection's IP address: the address text up to its first "/", read in full
    // as IPv4 or IPv6; nothing for a host name or trailing characters.
    std::optional<IpAddress> ip() const;
    // The unspecified address (0.0.0.0 or ::); an address that is no IP is no black hole.
    bool is_black_hole() const;

    std::string to_string() const;
    bool operator==(const Connection&) const = default;
};

struct Timing {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    // The values of the r= lines that followed this t= line.
    std::vector<std::string> repeats;

    std::string to_string() const;
    bool operator==(const Timing&) const = default;
};

struct KeyLine {
    std::string value;
    bool operator==(const KeyLine&) const = default;
};

// An attribute value may carry key material (a=crypto, ours or the peer's), so every
// value lives in storage that is wiped whenever it is released.
using AttributeText = std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>;

struct Attribute {
    std::string name;
    // Absent for a flag such as a=rtcp-mux; empty when the line ends in a colon.
    std::optional<AttributeText> value;

    static Attribute with_value(std::string name, std::string_view value);
    static Attribute flag(std::string name);

    // The direction of a value-less "sendrecv", "sendonly", "recvonly" or "inactive".
    std::optional<Direction> direction() const;
    // An "rtcp-xr" attribute whose value has `format` among its white-space separated words.
    bool requests_xr_format(std::string_view format) const;

    std::string to_string() const;
    bool operator==(const Attribute&) const = default;
};

// The value of an a=rtpmap line.
struct RtpMap {
    std::uint8_t payload_type = 0;
    std::string encoding;
    std::uint32_t clock_rate = 0;
    // The encoding parameters (for audio, the channel count); may be empty.
    std::optional<std::string> parameters;

    static std::optional<RtpMap> parse(std::string_view value);
    std::string to_value() const;
    bool operator==(const RtpMap&) const = default;
};

struct MediaDescription {
    std::string media;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> port_count;
    std::string protocol;
    std::vector<std::string> formats;
    std::optional<std::string> info;
    std::optional<Connection> connection;
    std::vector<std::string> bandwidths;
    std::optional<KeyLine> key;
    std::vector<Attribute> attributes;

    MediaDescription() = default;
    MediaDescription(std::string media, std::uint16_t port, std::string protocol, std::vector<std::string> formats);

    // Questions over the section; names and values compare exactly.
    const Attribute* attribute(std::string_view name) const;
    bool has_flag(std::string_view name) const;
    bool has_rtcp_mux() const;
    bool has_rtcp_mux_only() const;
    std::optional<std::string_view> mid() const;
    std::optional<std::uint8_t> extmap_id(std::string_view uri) const;
    std::optional<RtpMap> rtpmap(std::uint8_t payload_type) const;
    std::optional<std::string_view> fmtp(std::uint8_t payload_type) const;
    std::vector<std::uint8_t> payload_types() const;
    bool is_secured() const;
    // A DTLS-SRTP section offered again offers both setup roles again.
    void offer_roles_again();

    // Exactly the section's lines.
    std::string to_string() const;
    void append_to(std::string& out) const;
    bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
    Origin origin;
    std::string session_name;
    std::optional<std::string> info;
    std::optional<std::string> uri;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::optional<Connection> connection;
    // Each the whole value, type and number with the colon.
    std::vector<std::string> bandwidths;
    std::vector<Timing> timings;
    std::optional<std::string> zone;
    std::optional<KeyLine> key;
    std::vector<Attribute> attributes;
    std::vector<MediaDescription> media;

    SessionDescription() = default;
    // Session name "-", one timing 0 0, nothing else.
    SessionDescription(Origin origin, std::optional<Connection> connection);

    // Questions over the description; names and values compare exactly.
    const Attribute* attribute(std::string_view name) const;
    std::optional<Direction> direction() const;
    Direction direction_of(const MediaDescription& section) const;
    bool carries_ice(const MediaDescription& section) const;
    bool holds_by_address(const MediaDescription& section) const;
    bool wants_voip_metrics_xr(const MediaDescription& section) const;
    // The tags of the first BUNDLE group (RFC 8843), views into this description.
    std::optional<std::vector<std::string_view>> bundle_group() const;

    // Called on this end's description with the peer's: what the exchange agreed for
    // stream `index`, or no plan when either side turned the stream off (plan.hpp).
    std::expected<std::optional<plan::MediaPlan>, SdpError> media_plan(const SessionDescription& theirs,
                                                                       std::size_t index) const;

    // Called on an offer: the answer, one stream answer per offered section in the
    // offer's order (offer_answer.hpp).
    std::expected<SessionDescription, SdpError> answer(Origin origin, std::optional<Connection> connection,
                                                       const std::vector<StreamAnswer>& streams) const;

    // CR LF terminated lines in RFC 4566 order, starting with "v=0".
    std::string to_string() const;
    // The same text written straight into wiping storage, for a description that
    // carries SDES keys (hand it on as SharedBytes::secret).
    AttributeText to_wiping_text() const;
    std::vector<std::uint8_t> to_bytes() const;
    bool operator==(const SessionDescription&) const = default;
};

}  // namespace kelvor::sdp
