#pragma once
// What the endpoint keeps of client requests that did not reach their
// destination, so the user agent can send them to the next located address
// (RFC 3263 section 4.3).

#include <cstddef>

#include "kelvor-base/handles.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

// One kept request: as it was sent, the transaction that carried it and the flow
// it went over.
struct Unreached {
    OwnedMessage request;
    AnyTransactionId transaction;
    Flow flow;
};

// What `Endpoint::unreached` tells of a kept request.
struct UnreachedRequest {
    SocketAddr destination;
    TransportId transport;
    bool is_register = false;
    bool is_invite = false;

    friend bool operator==(const UnreachedRequest&, const UnreachedRequest&) = default;
};

}  // namespace kelvor
