#pragma once
// Trickle ICE declarations in header fields and SDP.

#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor::sdp {
struct SessionDescription;
}

namespace kelvor::ua::trickle {

// Whether a field of that name lists "trickle-ice" (parameters after ';' ignored).
bool lists(const RawMessage& message, const HeaderName& name);
// Whether the session or a media section has ice-options naming "trickle".
bool declares_trickle(const sdp::SessionDescription& description);

}  // namespace kelvor::ua::trickle
