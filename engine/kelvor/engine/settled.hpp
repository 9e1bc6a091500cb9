#pragma once
// What settling a call's negotiation hands the start of its media session.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kelvor-rtp/avpf/session.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {

struct SettledExtras {
    std::optional<TextPlan> text;
    std::optional<rtp::avpf::Negotiated> feedback;
    bool annex_b = false;
    std::optional<std::pair<std::uint8_t, std::string>> mid;
};

}  // namespace kelvor
