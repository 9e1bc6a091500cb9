// Which protocol a datagram on a shared media socket belongs to, by its first
// byte (and, for STUN, its magic cookie).
#pragma once

#include <cstdint>
#include <span>

namespace kelvor::nat::demux {

enum class Kind : std::uint8_t { Stun, Dtls, Rtp, Other };

Kind classify(std::span<const std::uint8_t> bytes);

}  // namespace kelvor::nat::demux
