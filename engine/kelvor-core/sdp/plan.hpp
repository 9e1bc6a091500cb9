#pragma once
// What an offer/answer exchange agreed for one media stream: the codec and its payload
// numbers on both sides, telephone events, the two RTP addresses, RTCP, SRTP keying,
// extended reports and the direction. Computed the same way whichever side offered.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/error.hpp"
#include "kelvor-core/sdp/ip_address.hpp"

namespace kelvor::sdp::plan {

// The most audio channels an rtpmap may name for the engine to run it: its codecs
// carry mono or stereo. A map naming more (or none) is an unknown format.
inline constexpr std::uint32_t max_audio_channels = 2;

// The largest SRTP replay window a peer's crypto line may ask of this end: the SRTP
// layer keeps a fixed window of this many packets, so a larger hint is capped.
inline constexpr std::uint32_t max_replay_window = 128;

// Media addresses carry no IPv6 flow information or scope: those stay zero.
using SocketAddress = kelvor::SocketAddr;

struct NegotiatedCodec {
    // In a plan, the payload type is the peer's number for the codec.
    RtpMap rtpmap;
    std::optional<std::string> fmtp;

    bool is_encoding(std::string_view encoding) const noexcept;
    NegotiatedCodec with_fmtp(std::string parameters) const&;
    NegotiatedCodec with_fmtp(std::string parameters) &&;

    bool operator==(const NegotiatedCodec&) const = default;
};

struct RtcpPlan {
    // RTCP shares the RTP ports.
    struct Muxed {
        bool operator==(const Muxed&) const = default;
    };
    struct Separate {
        SocketAddress local;
        SocketAddress remote;
        bool operator==(const Separate&) const = default;
    };
    struct Off {
        bool operator==(const Off&) const = default;
    };
    std::variant<Off, Muxed, Separate> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const RtcpPlan&) const = default;
};

struct Keying {
    // This end's line and the peer's, with the same tag and suite.
    struct Sdes {
        CryptoPolicy local;
        CryptoPolicy remote;
        bool operator==(const Sdes&) const = default;
    };
    // The peer's a=fingerprint values and its a=setup value.
    struct Dtls {
        std::vector<std::string> fingerprints;
        std::optional<std::string> setup;
        bool operator==(const Dtls&) const = default;
    };
    std::variant<Sdes, Dtls> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Keying&) const = default;
};

struct MediaPlan {
    NegotiatedCodec codec;
    // This end's number for the codec: what arrives in received RTP.
    std::uint8_t local_payload_type = 0;
    // Absent: plain RTP.
    std::optional<Keying> keying;
    SocketAddress local_address;
    SocketAddress remote_address;
    RtcpPlan rtcp;
    // Both present or both absent: the peer's telephone-event number (to send with)
    // and this end's (to receive).
    std::optional<std::uint8_t> dtmf_send;
    std::optional<std::uint8_t> dtmf_receive;
    bool voip_metrics_xr = false;
    Direction direction = Direction::SendRecv;

    bool operator==(const MediaPlan&) const = default;
};

// ---- The steps of `SessionDescription::media_plan` ----

// This end's payload type and the peer's, for one codec both sides described.
using Common = std::pair<std::uint8_t, std::uint8_t>;

// The static audio and video payload types of RFC 3551 the engine knows.
std::optional<RtpMap> static_rtpmap(std::uint8_t payload_type);

// The section's rtpmap for a payload type when the engine could run what it names:
// a clock rate of 0, or a channel count of 0 or beyond `max_audio_channels`, makes
// the format unknown.
std::optional<RtpMap> usable_rtpmap(const MediaDescription& section, std::uint8_t payload_type);

// The connection's IP (cut at its first "/") with the port; `NoAddress` otherwise.
std::expected<SocketAddress, SdpError> socket_addr(const Connection* connection, std::uint16_t port,
                                                   std::size_t index);

// The common codec list, in the peer's format order.
std::vector<Common> common_codecs(const MediaDescription& ours, const MediaDescription& theirs);

// The rtpmap of a pair: the peer's, else ours, else the static one.
std::optional<RtpMap> pair_rtpmap(const MediaDescription& ours, const MediaDescription& theirs, const Common& pair);

// The telephone-event pair to use, preferring the codec's clock rate.
std::optional<Common> agreed_dtmf(const MediaDescription& ours, const MediaDescription& theirs,
                                  std::span<const Common> common, std::uint32_t clock_rate);

// RFC 3556: RS and RR both 0.
bool rtcp_refused(std::span<const std::string> session_bandwidths, std::span<const std::string> section_bandwidths);

// RFC 3605: where RTCP goes for an RTP address.
std::optional<SocketAddress> rtcp_address(std::span<const Attribute> attributes, const SocketAddress& rtp);

RtcpPlan rtcp_plan(std::span<const std::string> our_session_bandwidths, const MediaDescription& ours,
                   const SocketAddress& local, std::span<const std::string> their_session_bandwidths,
                   const MediaDescription& theirs, const SocketAddress& remote);

// Every crypto line of the attributes that reads and is understood, in order.
std::vector<CryptoPolicy> crypto_lines(std::span<const Attribute> attributes);

// The values of the attributes with that name that have one, in order.
std::vector<std::string> attribute_values(std::span<const Attribute> attributes, std::string_view name);

// The SRTP keying of the stream, absent for plain RTP.
std::expected<std::optional<Keying>, SdpError> keying(const MediaDescription& ours,
                                                      std::span<const Attribute> their_session_attributes,
                                                      const MediaDescription& theirs, std::size_t index);

}  // namespace kelvor::sdp::plan
