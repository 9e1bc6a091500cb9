#pragma once
// What the host hands to Endpoint::receive: everything that happens on a transport.

#include <optional>
#include <string_view>
#include <variant>

#include "kelvor-base/transport_id.hpp"

namespace kelvor {

struct TransportInput {
    // One datagram, or one whole message of a WebSocket transport.
    struct Datagram {
        SocketAddr remote;  // where it came from
        SocketAddr local;   // where it arrived
        std::string_view bytes;
        TransportId transport;
    };
    // Bytes read from a TCP or TLS stream, in order, cut anywhere.
    struct Stream {
        TransportId transport;
        std::string_view bytes;
    };
    // The stream closed or broke.
    struct Closed {
        TransportId transport;
    };
    // A transport was bound under this id; a stream is connected to `remote`.
    // A TLS or WSS stream names the peer its certificate was verified for, so
    // requests for that name may reuse it.
    struct Bound {
        TransportId transport;
        TransportProtocol protocol;
        SocketAddr local;
        std::optional<SocketAddr> remote;
        std::optional<std::string_view> verified_name = std::nullopt;
    };

    std::variant<Datagram, Stream, Closed, Bound> value;

    template <class T>
    TransportInput(T v) : value(std::move(v)) {}  // NOLINT: any variant stands as an input
};

}  // namespace kelvor
