#pragma once
// A UDP socket bound to a free port on loopback, for the registrar stand-ins of the adapter's
// tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The socket, its port into `port`.
inline int loopbackUdpSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}
