#pragma once
// What leaves the endpoint: transmits, the message hook's view of them, and the
// records of the stream tap.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

// Shared immutable bytes. A payload made from a message shares the message's
// buffer, so a transaction's stored message and its retransmissions are one copy.
class Payload {
public:
    Payload() = default;
    static Payload of_message(const OwnedMessage& m) {
        auto keep = std::make_shared<const OwnedMessage>(m);
        std::string_view v = keep->bytes();
        return Payload(std::move(keep), v);
    }
    static Payload copy_of(std::string_view bytes) {
        auto keep = std::make_shared<const std::string>(bytes);
        std::string_view v = *keep;
        return Payload(std::move(keep), v);
    }

    std::string_view bytes() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }

private:
    Payload(std::shared_ptr<const void> owner, std::string_view v) : owner_(std::move(owner)), view_(v) {}
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

// One message on its way out.
struct Transmit {
    SocketAddr destination;
    // The local address to send from; present for a response, which leaves from
    // the address its request arrived on (RFC 3581 section 4).
    std::optional<SocketAddr> source;
    Payload payload;
    TransportId transport;
    TransportProtocol protocol;

    static Transmit on(const Flow& flow, Payload payload) {
        return Transmit{flow.destination, flow.source, std::move(payload), flow.transport, flow.protocol};
    }
    // The same transmit with another payload (a WebSocket frame around the message, say).
    Transmit with_payload(Payload p) && {
        payload = std::move(p);
        return std::move(*this);
    }
    Transmit with_payload(Payload p) const& {
        Transmit t = *this;
        t.payload = std::move(p);
        return t;
    }
};

// One message as the host's message hook sees it.
struct HookedMessage {
    SocketAddr remote;
    std::string_view message;  // borrowed for the call
    bool incoming = false;
    TransportProtocol protocol;
};

struct Verdict {
    struct Keep {};
    struct Replace {
        std::string bytes;
    };
    struct Drop {};
    std::variant<Keep, Replace, Drop> value;

    static Verdict keep() { return Verdict{Keep{}}; }
    static Verdict replace(std::string_view bytes) { return Verdict{Replace{std::string(bytes)}}; }
    static Verdict drop() { return Verdict{Drop{}}; }
};

using MessageHook = std::function<Verdict(const HookedMessage&)>;

// One record of the stream tap: a message framed from a stream.
struct StreamMessage {
    SocketAddr remote;
    std::string bytes;
    TransportId transport;
};

}  // namespace kelvor
