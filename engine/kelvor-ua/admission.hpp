#pragma once
// Whether the body of a received request can be handled, and what a Contact or a
// session description this end is about to send advertises.

#include <optional>

#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/error.hpp"

namespace kelvor::sdp {
struct SessionDescription;
}

namespace kelvor::ua {

namespace admission {
// Whether the first Content-Disposition marks the body handling=optional.
bool optional_body(const RawMessage& request);
// None when the body may be handled; else the 415 to send.
std::optional<OutgoingResponse> body_refusal(const RawMessage& request);
}  // namespace admission

namespace advertise {
// Refuses an unspecified host, and a loopback host towards a peer that is not loopback.
std::expected<void, UaError> check_contact(const Uri& contact, const SocketAddr& peer);
// Refuses the first loopback connection address towards a peer that is not loopback.
std::expected<void, UaError> check_description(const sdp::SessionDescription& description, const SocketAddr& peer);
}  // namespace advertise

}  // namespace kelvor::ua
