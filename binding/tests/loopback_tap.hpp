#pragma once
// What crosses one UDP port on the loopback, as the wire has it: a packet socket on "lo" sees
// each IPv4 datagram once, as it is sent, with the kernel's time of sending. The tap keeps the
// datagrams from and to the port it watches (at most `capacity`, the rest are counted), so a
// test can say when a message left a socket, how long after the one that asked for it, and
// whether it left twice. A packet socket needs CAP_NET_RAW in the network namespace, which the
// tests' own namespace gives (scripts/test); elsewhere `open` says why it cannot watch.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace binding_test {

class LoopbackTap {
public:
    static constexpr std::size_t capacity = 65536;

    struct Datagram {
        // The kernel's time of sending, on the realtime clock.
        std::chrono::nanoseconds at{};
        std::string from;  // "a.b.c.d:port"
        std::string to;
        std::uint16_t fromPort = 0;
        std::uint16_t toPort = 0;
        std::string payload;
        // The payload's first line, without its line break.
        std::string_view firstLine() const;
    };

    // Watches datagrams from and to `port` on any loopback address; none, with why in `error`,
    // when no packet socket can be opened here. On another `device` (one end of a veth pair)
    // it sees what arrives on that end.
    static std::unique_ptr<LoopbackTap> open(std::uint16_t port, std::string& error, const std::string& device = "lo");
    ~LoopbackTap();
    LoopbackTap(const LoopbackTap&) = delete;
    LoopbackTap& operator=(const LoopbackTap&) = delete;

    // Everything seen so far, in the order it was sent.
    std::vector<Datagram> datagrams() const;
    // Those sent from the watched port.
    std::vector<Datagram> sent() const;
    std::size_t dropped() const;
    // The first datagram so far for which `match` holds, waiting at most `limit` for it.
    std::optional<Datagram> await(const std::function<bool(const Datagram&)>& match,
                                  std::chrono::milliseconds limit) const;

    // Pairs of datagrams among `all` with the same source, destination and bytes that left
    // less than `within` apart, the earlier one first.
    static std::vector<std::pair<Datagram, Datagram>> repeats(const std::vector<Datagram>& all,
                                                              std::chrono::nanoseconds within);
    // One line per datagram (time from the first, direction, first line), for a failure report.
    static std::string describe(const std::vector<Datagram>& all);

private:
    LoopbackTap(int fd, std::uint16_t port);
    void read();

    const int fd_;
    const std::uint16_t port_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Datagram> seen_;
    std::size_t dropped_ = 0;
    bool stop_ = false;
    std::thread reader_;
};

// A SIP message's request method or response code as its first line gives it: "INVITE",
// "180", ...; empty for anything else.
std::string sipKind(std::string_view firstLine);

}  // namespace binding_test
