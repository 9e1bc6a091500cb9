#pragma once
// The SDP words of RFC 4585 feedback: the RTP profile of a media line and the
// a=rtcp-fb values this end understands (generic NACK and trr-int).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"

namespace kelvor::rtp::avpf::sdp {

enum class RtpProfile : std::uint8_t { Avp, Savp, Avpf, Savpf };

// ASCII case does not matter; any other transport is no profile.
std::optional<RtpProfile> profile_from_proto(std::string_view proto) noexcept;

struct FeedbackPayload {
    std::optional<std::uint8_t> payload_type;  // none: all ("*")
    friend bool operator==(const FeedbackPayload&, const FeedbackPayload&) = default;
};

struct RtcpFb {
    enum class Kind : std::uint8_t { Nack, TrrInt };
    FeedbackPayload payload;
    Kind kind = Kind::Nack;
    std::uint32_t trr_ms = 0;

    static std::optional<RtcpFb> parse(std::string_view value) noexcept;
    // The attribute value ("* nack", "96 trr-int 100"); the attribute is named "rtcp-fb".
    std::string to_attribute() const;
    friend bool operator==(const RtcpFb&, const RtcpFb&) = default;
};

// What a media section's a=rtcp-fb values offer for one payload type.
struct Feedback {
    std::optional<Duration> trr_interval;
    bool generic_nack = false;

    static Feedback of(std::span<const std::string_view> rtcp_fb_values, std::uint8_t payload_type) noexcept;
    friend bool operator==(const Feedback&, const Feedback&) = default;
};

}  // namespace kelvor::rtp::avpf::sdp
