#pragma once
// The one place that turns the engine's inner refusals into a status; the sentence is
// always the inner refusal's own text.
#include <cstdint>

#include "kelvor-ffi/status.hpp"

namespace kelvor::ua {
struct UaError;
}
namespace kelvor::error {
struct MediaError;
}
namespace kelvor {
struct ReceiveError;
}
namespace kelvor::nat::turn {
struct TurnError;
}

namespace kelvor::ffi {

std::uint32_t ua_status(const ua::UaError& error);
std::uint32_t media_status(const error::MediaError& error);
// The media fault number a media event carries for the refusal.
std::uint32_t fault_of(const error::MediaError& error);

Refusal ua_failed(const ua::UaError& error);
Refusal media_failed(const error::MediaError& error);
// A refusal of bytes handed in, or of a bound, closed or failed transport.
[[gnu::cold]] Refusal receive_failed(const ReceiveError& error);

// The STUN error code that path candidates and relay events report for a refused
// TURN allocation, 0 where the server gave no usable answer.
std::uint16_t refusal_code(const nat::turn::TurnError& error);

// The local-conference functions' mapping: a full, unmixable or doubled member is
// "conference refused", a missing member a wrong state, a stereo recording or a wrong
// local frame an invalid argument; every other refusal as media_failed.
Refusal conference_failed(const error::MediaError& error);

// The transport-error number a host reports, 0 to 5.
Checked<std::uint32_t> read_transport_error(std::uint32_t value);

}  // namespace kelvor::ffi
