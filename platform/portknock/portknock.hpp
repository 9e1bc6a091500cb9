#pragma once
// Port knocking: one UDP datagram to a host given as a dotted IPv4 address, so that a
// firewall which opens its ports on such a packet lets what follows through. No name is
// looked up, no reply is awaited and nothing is retried.
#include <cstdint>
#include <span>
#include <string>

namespace platform::portknock {

enum class Result {
    sent,          // handed to the system (whether it left the machine is not known)
    notAnAddress,  // the host is not a dotted IPv4 address: nothing sent
    noSocket,      // no datagram socket could be opened: nothing sent
};

Result sendKnock(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> payload);

}  // namespace platform::portknock
