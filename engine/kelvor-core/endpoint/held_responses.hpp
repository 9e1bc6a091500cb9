#pragma once
// Responses whose stream closed before they went out, held until the host binds a
// new connection to the same far end, oldest first and at most kLimit of them.

#include <cstddef>
#include <deque>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/endpoint/transmit.hpp"

namespace kelvor {

class HeldResponses {
public:
    static constexpr std::size_t kLimit = 32;

    // Holds the transmit for a connection over `protocol` to `destination`, the oldest
    // held one giving way past the limit. True when a connection there was not yet
    // awaited: the caller asks the host for one.
    bool hold(Transmit transmit, TransportProtocol protocol, const SocketAddr& destination) {
        bool awaited = false;
        for (const Held& h : held_)
            if (h.protocol == protocol && h.destination == destination) awaited = true;
        if (held_.size() >= kLimit) held_.pop_front();
        held_.push_back(Held{std::move(transmit), protocol, destination});
        return !awaited;
    }

    // A transport was bound to `remote` over `protocol`: what waited for it goes out
    // on it, appended to `out` in the order held.
    void handle_bound(TransportId transport, TransportProtocol protocol, const SocketAddr& remote,
                      std::deque<Transmit>& out) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->protocol == protocol && it->destination == remote) {
                Transmit t = std::move(it->transmit);
                t.transport = transport;
                t.source.reset();
                out.push_back(std::move(t));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::size_t size() const noexcept { return held_.size(); }

private:
    struct Held {
        Transmit transmit;
        TransportProtocol protocol;
        SocketAddr destination;
    };
    std::deque<Held> held_;
};

}  // namespace kelvor
