#pragma once
// The host's non-blocking datagram socket, IPv4 or IPv6 by the host it is bound to, with
// its "host:port" text. Addresses cross to and from the engine as "host:port" text, an
// IPv6 address in square brackets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Kelvor {

class UDPSocket {
public:
    // Binds `host` (an IPv4 literal, or an IPv6 literal with or without brackets) at `port`,
    // 0 for any free port. Throws KelvorBindingError; no descriptor stays open then.
    UDPSocket(const std::string& host, std::uint16_t port);
    ~UDPSocket();  // closes the descriptor when `close` has not
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    struct Datagram {
        std::string data;
        std::string from;
    };
    // One datagram of at most `capacity` bytes; none when nothing waits or it was empty.
    std::optional<Datagram> receive(std::size_t capacity);
    // Sends to an IP literal of the socket's family; false when the host is no such
    // literal or not every byte left.
    bool send(std::span<const std::uint8_t> bytes, std::string_view host, std::uint16_t port);
    bool send(std::span<const std::uint8_t> bytes, std::string_view to);
    // Closes once, with the RTCP socket beside it; later calls do nothing.
    void close();

    // A media socket's RTCP socket: the port above this one, where the far end sends RTCP
    // when the call does not multiplex it on the RTP port. `openRtcp` binds it (false when
    // that port is taken or this one is the last); none until then.
    bool openRtcp();
    // Takes `above`, a socket on the same host bound to the port above this one, as the RTCP
    // socket; false (and `above` left with the caller) when it is no such socket or this one
    // has its RTCP socket already.
    bool takeRtcp(std::unique_ptr<UDPSocket>& above);
    UDPSocket* rtcp() const { return rtcp_.get(); }

    int fd() const { return fd_; }
    bool ipv6() const { return ipv6_; }
    const std::string& localAddress() const { return localAddress_; }
    std::uint16_t port() const { return port_; }

    struct Split {
        std::string host;
        std::uint16_t port = 0;
    };
    // Splits at the last colon; a missing, empty, non-decimal or too large port reads as 0.
    static Split parse(std::string_view text);
    // "a.b.c.d:port" or "[v6]:port".
    static std::string text(const void* sockaddr);

    // The media path's forms, which allocate nothing. A destination parsed once and kept:
    // `resolve` fills it from "host:port" (false when that is no IP literal of the socket's
    // family) and `sendTo` sends to it.
    struct Peer {
        alignas(8) unsigned char storage[128] = {};
        std::uint32_t length = 0;
    };
    bool resolve(std::string_view to, Peer& peer) const;
    bool sendTo(std::span<const std::uint8_t> bytes, const Peer& peer);
    // A sender's last destination, kept with its text: a sender that sends to one far end
    // again and again parses its address once, and again only when the text changes.
    // What a send reads of it comes first: the look at whether the text is the kept one
    // and the parsed address then take two lines, not three.
    struct KeptPeer {
        std::size_t length = 0;
        bool ipv6 = false;
        bool resolved = false;
        Peer peer;
        std::array<char, 128> text{};
    };
    // Sends to `to` ("host:port") through `kept`; false as `send` is.
    bool sendTo(std::span<const std::uint8_t> bytes, std::string_view to, KeptPeer& kept);
    // The address `to` names, parsed into `kept` unless it named it last time; none when it
    // is no IP literal of the socket's family.
    const Peer* peerFor(std::string_view to, KeptPeer& kept) const;
    // One datagram into `into` (a longer one is cut), its source as "host:port" text into
    // `from` (64 bytes hold any); the byte count, 0 when nothing waits. The text of the last
    // source is kept, so the usual datagram, from the source before it, costs no formatting.
    std::size_t receiveInto(std::span<std::uint8_t> into, std::span<char, 64> from, std::size_t& fromLength);
    // What one read of `receiveMany` brought: into the caller's `into` (a longer datagram is
    // cut), its byte count (0 for an empty datagram or a source of no family a socket has)
    // and its source as receiveInto writes it.
    struct Read {
        std::span<std::uint8_t> into;
        std::size_t bytes = 0;
        std::array<char, 64> from{};
        std::size_t fromLength = 0;
    };
    // As many datagrams as wait, up to `reads.size()` (at most `mostAtOnce`), in one system
    // call; how many entries it filled, 0 when nothing waits. A burst read this way costs
    // the kernel one entry instead of one a datagram and one more to find the socket empty.
    static constexpr std::size_t mostAtOnce = 32;
    std::size_t receiveMany(std::span<Read> reads);
    // The source of a datagram read elsewhere (a batch's read of this socket) as receiveInto
    // writes it; false when the address is of no family a socket has.
    bool sourceText(const void* address, std::size_t length, std::span<char, 64> from, std::size_t& fromLength);

private:
    struct Source {
        alignas(8) unsigned char address[28] = {};
        std::uint32_t length = 0;
        char text[64] = {};
        std::size_t textLength = 0;
    };
    Source lastSource_;
    int fd_ = -1;
    bool ipv6_ = false;
    std::uint16_t port_ = 0;
    std::string localAddress_;
    std::string host_;
    std::unique_ptr<UDPSocket> rtcp_;
};

}  // namespace Kelvor
