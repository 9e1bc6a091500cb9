#pragma once
// An in-memory datagram network for tests that run several stacks on one fake clock:
// each station is an address with a handler; what is sent is queued and handed to the
// station of its destination, in order, when the switch delivers. An address may be
// mirrored to others, as a forking proxy would copy a request to several phones.
#include <cstdint>
#include <deque>
#include <functional>
#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::test_support {

class DatagramSwitch {
public:
    struct Datagram {
        SocketAddr from;
        SocketAddr to;
        std::vector<std::uint8_t> bytes;
        std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    };
    using Handler = std::function<void(Datagram&)>;
    // Bounds a delivery: a station answering every datagram with another never ends.
    static constexpr std::size_t max_queued = 100'000;

    void attach(const SocketAddr& at, Handler handler) { stations_.emplace_back(at, std::move(handler)); }
    // Datagrams to `at` also reach `copy_to`, each as if addressed there.
    void mirror(const SocketAddr& at, const SocketAddr& copy_to) { mirrors_.emplace_back(at, copy_to); }
    void unmirror(const SocketAddr& at) {
        std::erase_if(mirrors_, [&](const auto& m) { return m.first == at; });
    }

    void send(const SocketAddr& from, const SocketAddr& to, std::span<const std::uint8_t> bytes) {
        if (queue_.size() >= max_queued) {
            ++dropped;
            return;
        }
        queue_.push_back(Datagram{from, to, {bytes.begin(), bytes.end()}});
        for (const auto& [at, copy] : mirrors_) {
            if (at == to) queue_.push_back(Datagram{from, copy, {bytes.begin(), bytes.end()}});
        }
    }
    void send(const SocketAddr& from, const SocketAddr& to, std::string_view text) {
        send(from, to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // Hands every queued datagram to its station; true when any was queued. What the
    // handlers send meanwhile waits for the next delivery.
    bool deliver() {
        std::deque<Datagram> now;
        now.swap(queue_);
        for (auto& d : now) {
            if (tap) tap(d);
            auto s = std::find_if(stations_.begin(), stations_.end(), [&](const auto& st) { return st.first == d.to; });
            if (s == stations_.end()) {
                ++undeliverable;
                continue;
            }
            s->second(d);
        }
        return !now.empty();
    }
    bool idle() const { return queue_.empty(); }

    // Sees every datagram as it is delivered (the wire, for assertions).
    std::function<void(const Datagram&)> tap;
    std::uint64_t undeliverable = 0;
    std::uint64_t dropped = 0;

private:
    std::vector<std::pair<SocketAddr, Handler>> stations_;
    std::vector<std::pair<SocketAddr, SocketAddr>> mirrors_;
    std::deque<Datagram> queue_;
};

}  // namespace kelvor::test_support
