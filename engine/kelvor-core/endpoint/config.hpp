#pragma once
// The endpoint's configuration, copied into it at creation.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kelvor-base/timer_config.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/sdp/parse.hpp"

namespace kelvor {

struct EndpointConfig {
    sdp::SdpLimits sdp_limits{};
    std::size_t diagnostic_decisions = 64;
    std::size_t diagnostic_records = 32;
    std::optional<Duration> keepalive_interval = Duration{25, 0};
    TimerConfig timers{};
    std::size_t max_server_transactions = 256;
    std::size_t max_dialogs = 128;
    ParseLimits message_limits{};
    std::optional<std::uint32_t> path_mtu;
    std::optional<std::uint32_t> datagram_without_stream_bytes;
    std::uint32_t mtu_margin_bytes = 200;
    std::uint32_t unknown_mtu_datagram_bytes = 1300;
    // 0: never compact; 1: only a request too big for its datagram; 2: every datagram request.
    std::uint8_t compact_forms = 1;
    bool strict_line_ends = false;
    bool add_rport = true;
};

}  // namespace kelvor
