#include "portknock/portknock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace pk = platform::portknock;

namespace {

// A loopback UDP listener on a port the system picks.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The next datagram, or none within the wait.
    std::optional<std::vector<std::uint8_t>> receive(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
        std::vector<std::uint8_t> buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(PortKnock, SendsExactlyOneDatagramWithThePayload) {
    const std::vector<std::vector<std::uint8_t>> payloads{{}, {'o', 'p', 'e', 'n'}, std::vector<std::uint8_t>(1200, 0xab)};
    for (const auto& payload : payloads) {
        Listener l;
        ASSERT_EQ(pk::sendKnock("127.0.0.1", l.port(), payload), pk::Result::sent);
        const auto got = l.receive(2000);
        ASSERT_TRUE(got.has_value()) << payload.size();
        EXPECT_EQ(*got, payload);
        EXPECT_FALSE(l.receive(100).has_value()) << "only one datagram";
    }
}

TEST(PortKnock, HostsThatAreNotDottedIPv4AddressesSendNothing) {
    Listener l;
    for (const char* host : {"localhost", "", "127.1", "0x7f.0.0.1", "::1", "127.0.0.1 ", "256.0.0.1", "127.0.0.1:80"}) {
        EXPECT_EQ(pk::sendKnock(host, l.port(), {}), pk::Result::notAnAddress) << host;
    }
    EXPECT_FALSE(l.receive(100).has_value());
}

}  // namespace
