#pragma once
// What settling a call's negotiation hands the start of its media session.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-rtp/avpf/session.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {

// The direction of a text stream from the two sections' own: this end sends what
// the far end receives and receives what it sends.
sdp::Direction text_direction(sdp::Direction local, sdp::Direction far);

struct SettledExtras {
    std::optional<TextPlan> text;
    std::optional<rtp::avpf::Negotiated> feedback;
    bool annex_b = false;
    std::optional<std::pair<std::uint8_t, std::string>> mid;
    // How each catalogue codec fared against the far end's audio section.
    std::vector<codec::Candidate> candidates;
};

}  // namespace kelvor
