/*
 * Records the IPv4 UDP datagrams that a network device receives to or from one port, each with the
 * kernel's timestamp. `open` sets up the packet socket and the constructor starts a reader thread,
 * which parses packets and appends them to `seen_`. `lock_` guards that list, the drop count and
 * the stop flag; readers get copies, and `await` sleeps on `arrived_` until a new entry matches.
 * `repeats` and `describe` work only on a list the caller passes in.
 */
#include "binding/tests/loopback_tap.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

namespace binding_test {
namespace {

// The address is four bytes in network order, while the port is already in host order.
std::string addressText(const std::uint8_t* address, std::uint16_t port) {
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
}

// Reads byte by byte, so neither alignment nor host byte order matters: 0x13 0xC4 gives 5060.
std::uint16_t readPort(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

// The view points into `payload`, so it must not outlive the datagram or a change to it.
std::string_view LoopbackTap::Datagram::firstLine() const {
    const std::string_view all(payload);
    return all.substr(0, std::min(all.find_first_of("\r\n"), all.size()));
}

std::string sipKind(std::string_view line) {
    if (line.starts_with("SIP/2.0 ")) {
        const std::string_view code = line.substr(8, 3);
        return code.size() == 3 ? std::string(code) : std::string();
    }
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || !line.ends_with(" SIP/2.0")) return {};
    return std::string(line.substr(0, blank));
}

std::unique_ptr<LoopbackTap> LoopbackTap::open(std::uint16_t port, std::string& error, const std::string& device) {
    // With `SOCK_DGRAM` the kernel strips the link header, so what is read starts at the IP
    // header.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        error = "no packet socket here (CAP_NET_RAW in this network namespace?): " + std::string(std::strerror(errno));
        return nullptr;
    }
    const unsigned index = ::if_nametoindex(device.c_str());
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(index);
    const int on = 1;
    // Index 0 means the device is unknown, and binding to it would watch every interface, so it is
    // tested first.
    if (index == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        // The message is built before the socket is closed, since `close` may change `errno`.
        error = "cannot watch " + device + ": " + std::string(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LoopbackTap>(new LoopbackTap(fd, port));
}

// The thread may run before the constructor ends, so every member `read` uses has to be declared
// ahead of `reader_`.
LoopbackTap::LoopbackTap(int fd, std::uint16_t port) : fd_(fd), port_(port), reader_([this] { read(); }) {}

LoopbackTap::~LoopbackTap() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    // Joining before the close keeps the reader from using a descriptor number that has been given
    // to something else.
    reader_.join();
    ::close(fd_);
}

void LoopbackTap::read() {
    // An IPv4 packet has at most 65535 bytes, so none is cut short.
    std::vector<std::uint8_t> packet(65536);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (stop_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit is what lets the loop notice `stop_` when no traffic arrives.
        if (::poll(&p, 1, 20) != 1) continue;
        sockaddr_ll link{};
        iovec data{packet.data(), packet.size()};
        msghdr m{};
        m.msg_name = &link;
        m.msg_namelen = sizeof link;
        m.msg_iov = &data;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
        // A socket bound to one protocol sees what the loopback receives, each datagram once,
        // in the sender's own system call: its time is the sending's. Only a socket for every
        // protocol would also get the copy going out.
        if (n < 28 || link.sll_pkttype == PACKET_OUTGOING) continue;
        const std::uint8_t* ip = packet.data();
        // The low four bits count 32-bit words: 5 means 20 bytes, and options can raise it to 60.
        const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        // The mask covers the more-fragments flag and the offset but not don't-fragment. Later
        // fragments carry no UDP header, and a first one lacks part of its payload.
        const bool fragment = (readPort(ip + 6) & 0x3fff) != 0;
        if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || fragment || header < 20 ||
            header + 8 > static_cast<std::size_t>(n))
            continue;
        const std::uint8_t* udp = ip + header;
        const std::uint16_t fromPort = readPort(udp), toPort = readPort(udp + 2);
        if (fromPort != port_ && toPort != port_) continue;
        // The UDP length counts its own 8-byte header and is capped by what was captured. With 128
        // bytes read and a 20-byte IP header, a field of 108 gives a payload of 100. A value below
        // 8 would wrap around in the subtraction further down.
        const std::size_t length = std::min<std::size_t>(readPort(udp + 4), static_cast<std::size_t>(n) - header);
        if (length < 8) continue;
        Datagram d;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                // This is wall-clock time since the epoch, so it can't be compared with the steady
                // clock used in `await`.
                d.at = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
            }
        }
        d.from = addressText(ip + 12, fromPort);
        d.to = addressText(ip + 16, toPort);
        d.fromPort = fromPort;
        d.toPort = toPort;
        d.payload.assign(reinterpret_cast<const char*>(udp + 8), length - 8);
        {
            std::lock_guard guard(lock_);
            // A full list keeps its oldest entries; later datagrams are only counted, and no
            // waiter is woken for them.
            if (seen_.size() >= capacity) {
                ++dropped_;
                continue;
            }
            seen_.push_back(std::move(d));
        }
        arrived_.notify_all();
    }
}

std::vector<LoopbackTap::Datagram> LoopbackTap::datagrams() const {
    std::lock_guard guard(lock_);
    return seen_;
}

std::vector<LoopbackTap::Datagram> LoopbackTap::sent() const {
    std::vector<Datagram> out;
    std::lock_guard guard(lock_);
    for (const auto& d : seen_)
        if (d.fromPort == port_) out.push_back(d);
    return out;
}

std::size_t LoopbackTap::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

// Datagrams recorded before the call count too, so a match may return at once. `match` runs with
// `lock_` held and must not call back into the tap.
std::optional<LoopbackTap::Datagram> LoopbackTap::await(const std::function<bool(const Datagram&)>& match,
                                                        std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(lock_);
    // Entries are only ever appended, so this index stays valid across waits and each datagram is
    // tested once.
    std::size_t looked = 0;
    for (;;) {
        for (; looked < seen_.size(); ++looked)
            if (match(seen_[looked])) return seen_[looked];
        // A datagram that arrived just as the time ran out still gets its look before the wait is
        // given up.
        if (arrived_.wait_until(guard, until) == std::cv_status::timeout && looked == seen_.size()) return std::nullopt;
    }
}

std::vector<std::pair<LoopbackTap::Datagram, LoopbackTap::Datagram>> LoopbackTap::repeats(
    const std::vector<Datagram>& all, std::chrono::nanoseconds within) {
    std::vector<std::pair<Datagram, Datagram>> out;
    // The last time each (source, destination, bytes) left.
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> last;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto key = std::make_tuple(all[i].from, all[i].to, all[i].payload);
        const auto found = last.find(key);
        // Each datagram is compared with the latest identical one before it, so the list should be
        // in time order. With a limit of 100 ms, copies at 0, 60 and 120 ms give the pairs 0/60
        // and 60/120, but not 0/120. A gap equal to the limit is no repeat.
        if (found != last.end() && all[i].at - all[found->second].at < within)
            out.emplace_back(all[found->second], all[i]);
        last[std::move(key)] = i;
    }
    return out;
}

std::string LoopbackTap::describe(const std::vector<Datagram>& all) {
    std::string out;
    for (const auto& d : all) {
        char when[32];
        // Times are relative to the first entry. `front` is reached only inside the loop, so an
        // empty list gives an empty string.
        const std::chrono::duration<double, std::milli> since = d.at - all.front().at;
        std::snprintf(when, sizeof when, "%10.3f ms ", since.count());
        out += when + d.from + " -> " + d.to + "  " + std::string(d.firstLine()) + "\n";
    }
    return out;
}

}  // namespace binding_test
