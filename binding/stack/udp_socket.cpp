/*
 * Binds a non-blocking UDP socket to a literal IPv4 or IPv6 address, with no name lookup, and can
 * own a second socket on the next port up for RTCP. The constructor fixes the address family, and
 * each later send parses its destination in that family alone. Sends either parse the destination
 * text on each call or reuse an address the caller keeps resolved. The batch and in-place receives
 * share one remembered sender text in the socket and take no lock around it, so they must not
 * overlap on one socket. After close the descriptor is -1, and sends and receives report failure
 * or nothing read.
 */
#include "binding/stack/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "binding/c/error.hpp"

namespace Kelvor {
namespace {

// Only a matching pair is taken off: "[::1]" gives "::1", while "[::1" comes back unchanged and
// then fails in inet_pton.
std::string withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// A constructor that throws never runs the destructor, so the descriptor has to be closed here.
// Callers build the text before the call, so the errno in it is that of the failed step and not of
// this close. Pass -1 when there is nothing to close yet.
[[noreturn]] void fail(int fd, std::string text) {
    if (fd >= 0) ::close(fd);
    throw KelvorBindingError::socket(std::move(text));
}

}  // namespace

UDPSocket::UDPSocket(const std::string& host, std::uint16_t port) {
    const std::string bare = withoutBrackets(host);
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        // Clearing the storage also wipes the address just parsed into it, hence the second parse.
        // Flow label and scope stay zero for the bind.
        address = {};
        ::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        ipv6_ = true;
    } else {
        fail(-1, "inet_pton failed for " + host);
    }
    // Non-blocking, so a receive with nothing waiting returns at once and loops that read until
    // empty can end.
    const int fd = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(-1, "socket() failed, errno " + std::to_string(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        fail(fd, "bind() failed, errno " + std::to_string(errno));
    }
    port_ = port;
    if (port == 0) {
        // The system chose the port: it is asked which.
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
            fail(fd, "getsockname() failed, errno " + std::to_string(errno));
        }
        port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    // Stored only once every step has succeeded; until then fail() is what closes the descriptor.
    fd_ = fd;
    host_ = host;
    // The stack uses this text as the key for its socket tables, so its form must stay stable.
    // IPv6 is bracketed whichever way the host came: "::1" and "[::1]" on port 4000 both give
    // "[::1]:4000".
    localAddress_ = (ipv6_ ? "[" + bare + "]" : host) + ":" + std::to_string(port_);
}

UDPSocket::~UDPSocket() { close(); }

// May be called repeatedly, and the destructor calls it again: the -1 keeps a descriptor number
// the system has since reused from being closed by mistake. The RTCP socket is closed too, but
// stays owned.
void UDPSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (rtcp_) rtcp_->close();
}

bool UDPSocket::openRtcp() {
    if (rtcp_) return true;
    // Port 65535 has no port above it: the sum would wrap to 0, and binding 0 lets the system pick
    // an unrelated port.
    if (fd_ < 0 || port_ == 0 || port_ == 65535) return false;
    try {
        rtcp_ = std::make_unique<UDPSocket>(host_, static_cast<std::uint16_t>(port_ + 1));
    } catch (const KelvorBindingError&) {
        // A neighbouring port already in use is an ordinary outcome, reported as false; this
        // socket stays usable.
        return false;
    }
    return true;
}

// Adopts an already bound socket as the RTCP one. Hosts are compared as text, so the same address
// spelled differently is refused. The port sum is computed as int, so 65535 + 1 is 65536 and
// matches no port. On refusal the caller still owns its socket.
bool UDPSocket::takeRtcp(std::unique_ptr<UDPSocket>& above) {
    if (rtcp_ || fd_ < 0 || !above || above->fd_ < 0 || above->ipv6_ != ipv6_ || above->host_ != host_ ||
        above->port_ != port_ + 1)
        return false;
    rtcp_ = std::move(above);
    return true;
}

std::optional<UDPSocket::Datagram> UDPSocket::receive(std::size_t capacity) {
    if (fd_ < 0) return std::nullopt;
    Datagram out;
    out.data.resize(capacity);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, out.data.data(), capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Nothing waiting, an error and an empty datagram all look the same to the caller. A datagram
    // longer than the capacity is cut to it by the system.
    if (n < 1) return std::nullopt;
    out.data.resize(static_cast<std::size_t>(n));
    out.from = text(&from);
    return out;
}

bool UDPSocket::send(std::span<const std::uint8_t> bytes, std::string_view host, std::uint16_t port) {
    if (fd_ < 0) return false;
    const std::string bare = withoutBrackets(host);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!ipv6_) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        if (::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) != 1) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length);
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

bool UDPSocket::send(std::span<const std::uint8_t> bytes, std::string_view to) {
    const Split split = parse(to);
    return send(bytes, split.host, split.port);
}

// Splits at the last colon: "[::1]:5060" gives host "[::1]" and port 5060. Port 0 stands for
// missing or unusable: "host", "host:", "host:12x" and "host:70000" all give it. An IPv6 address
// must come bracketed and with a port, since otherwise the split falls inside the address;
// turnDestination checks for a closing bracket first for that reason.
UDPSocket::Split UDPSocket::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {std::string(text), 0};
    Split out{std::string(text.substr(0, colon)), 0};
    const std::string_view digits = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!digits.empty() && error == std::errc{} && end == digits.data() + digits.size()) out.port = port;
    return out;
}

std::string UDPSocket::text(const void* address) {
    const auto* generic = static_cast<const sockaddr*>(address);
    char buffer[INET6_ADDRSTRLEN] = {};
    if (generic->sa_family == AF_INET6) {
        const auto* v6 = static_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
        return "[" + std::string(buffer) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Works on views and a stack buffer, so no string is built. Unlike parse, text without a colon is
// refused, while a bad port still resolves, as port 0.
bool UDPSocket::resolve(std::string_view to, Peer& peer) const {
    const auto colon = to.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = to.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view digits = to.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) port = 0;
    char bare[INET6_ADDRSTRLEN + 1] = {};
    // One byte is left over for the terminator inet_pton needs; the zeroed buffer supplies it.
    if (host.size() >= sizeof bare) return false;
    host.copy(bare, host.size());
    static_assert(sizeof(Peer::storage) >= sizeof(sockaddr_storage));
    // A refusal from here on leaves length 0, which sendTo rejects, so an older address cannot be
    // used by accident.
    peer = Peer{};
    if (!ipv6_) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(peer.storage);
        if (::inet_pton(AF_INET, bare, &v4->sin_addr) != 1) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        peer.length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(peer.storage);
        if (::inet_pton(AF_INET6, bare, &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        peer.length = sizeof *v6;
    }
    return true;
}

bool UDPSocket::sendTo(std::span<const std::uint8_t> bytes, const Peer& peer) {
    if (fd_ < 0 || peer.length == 0) return false;
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(peer.storage), peer.length);
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

// Parses only when the text or the socket's family differs from what is kept, so a stream to one
// destination is resolved once. Failures are not remembered: the same bad text is tried again on
// the next call. The returned pointer points into the caller's kept entry and holds until that
// entry is next changed.
const UDPSocket::Peer* UDPSocket::peerFor(std::string_view to, KeptPeer& kept) const {
    if (!kept.resolved || kept.ipv6 != ipv6_ || to != std::string_view(kept.text.data(), kept.length)) {
        kept.resolved = to.size() <= kept.text.size() && resolve(to, kept.peer);
        kept.ipv6 = ipv6_;
        kept.length = kept.resolved ? to.size() : 0;
        if (kept.resolved) std::memcpy(kept.text.data(), to.data(), kept.length);
    }
    return kept.resolved ? &kept.peer : nullptr;
}

bool UDPSocket::sendTo(std::span<const std::uint8_t> bytes, std::string_view to, KeptPeer& kept) {
    const Peer* peer = peerFor(to, kept);
    return peer != nullptr && sendTo(bytes, *peer);
}

std::size_t UDPSocket::receiveInto(std::span<std::uint8_t> into, std::span<char, 64> from, std::size_t& fromLength) {
    fromLength = 0;
    if (fd_ < 0) return 0;
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t n =
        ::recvfrom(fd_, into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n < 1) return 0;
    // A datagram whose sender cannot be written as text is dropped, though it has already left the
    // socket's queue.
    return sourceText(&source, sourceLength, from, fromLength) ? static_cast<std::size_t>(n) : 0;
}

// Reads up to mostAtOnce datagrams in one system call. The result counts the entries filled from
// the front, and one of them can still have bytes at 0, for an empty datagram or an unreadable
// sender; its sender fields mean nothing then.
std::size_t UDPSocket::receiveMany(std::span<Read> reads) {
    if (fd_ < 0 || reads.empty()) return 0;
    const std::size_t count = std::min(reads.size(), mostAtOnce);
    std::array<mmsghdr, mostAtOnce> messages{};
    std::array<iovec, mostAtOnce> vectors{};
    std::array<sockaddr_storage, mostAtOnce> sources{};
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = iovec{reads[i].into.data(), reads[i].into.size()};
        messages[i].msg_hdr.msg_name = &sources[i];
        // The system overwrites this with the length of the actual address, which sourceText
        // compares later.
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 1) return 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        Read& read = reads[i];
        read.bytes = std::min<std::size_t>(messages[i].msg_len, read.into.size());
        if (read.bytes > 0 && !sourceText(&sources[i], messages[i].msg_hdr.msg_namelen, read.from, read.fromLength))
            read.bytes = 0;
    }
    return static_cast<std::size_t>(n);
}

// Compares the raw socket address with the last one seen and formats only on a change, so a run of
// packets from one peer costs a memcmp and a copy.
bool UDPSocket::sourceText(const void* address, std::size_t length, std::span<char, 64> from, std::size_t& fromLength) {
    fromLength = 0;
    static_assert(sizeof(Source::address) >= sizeof(sockaddr_in6));
    const std::size_t rawLength = std::min<std::size_t>(length, sizeof(Source::address));
    if (lastSource_.textLength == 0 || lastSource_.length != rawLength ||
        std::memcmp(lastSource_.address, address, rawLength) != 0) {
        // A new source: "host:port" written in place, with no formatting call.
        sockaddr_storage source{};
        std::memcpy(&source, address, rawLength);
        char* out = lastSource_.text;
        char* const end = lastSource_.text + sizeof lastSource_.text;
        std::uint16_t port = 0;
        // Zero marks the remembered entry as empty while it is rewritten, so an early return below
        // cannot leave half-written text that a later packet would match.
        lastSource_.textLength = 0;
        if (source.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&source);
            *out++ = '[';
            if (::inet_ntop(AF_INET6, &v6->sin6_addr, out, static_cast<socklen_t>(end - out)) == nullptr) return false;
            out += std::strlen(out);
            *out++ = ']';
            port = ntohs(v6->sin6_port);
        } else {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&source);
            if (::inet_ntop(AF_INET, &v4->sin_addr, out, static_cast<socklen_t>(end - out)) == nullptr) return false;
            out += std::strlen(out);
            port = ntohs(v4->sin_port);
        }
        *out++ = ':';
        const auto written = std::to_chars(out, end, port);
        if (written.ec != std::errc{}) return false;
        std::memcpy(lastSource_.address, address, rawLength);
        lastSource_.length = static_cast<std::uint32_t>(rawLength);
        lastSource_.textLength = static_cast<std::size_t>(written.ptr - lastSource_.text);
    }
    // The longest text is 53 characters: 45 of address, two brackets, a colon and five digits. It
    // fits the 64 of the caller's buffer, and no terminator is added.
    fromLength = std::min(lastSource_.textLength, from.size());
    std::memcpy(from.data(), lastSource_.text, fromLength);
    return true;
}

}  // namespace Kelvor
