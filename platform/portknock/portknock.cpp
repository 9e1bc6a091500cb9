#include "portknock/portknock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::portknock {

Result sendKnock(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> payload) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton takes only the four-part dotted form: no look-up, no "0x7f.1" shorthands.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return Result::notAnAddress;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Result::noSocket;
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return Result::sent;
}

}  // namespace platform::portknock
