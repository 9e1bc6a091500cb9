#pragma once
// Session descriptions carry addresses as the engine's one IP address value.
#include "kelvor-base/ip_addr.hpp"

namespace kelvor::sdp {

using IpAddress = kelvor::IpAddr;

}  // namespace kelvor::sdp
