#pragma once
// What a KelvorManager stack is made from: the link and address facts it starts with, and
// the whole record KelvorManager::stackConfig builds from the settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"

// The link and address facts a stack is created with.
struct KelvorNetwork {
    KelvorLink link = KelvorLink::wired;
    std::optional<std::string> address;
    std::optional<std::string> interfaceName;
    bool resolves = true;
    friend bool operator==(const KelvorNetwork&, const KelvorNetwork&) = default;
};

// Everything a new stack is made from; built from the settings by KelvorManager::stackConfig.
struct StackConfig {
    std::uint16_t bindPort = 0;
    std::string userAgent;
    std::optional<std::string> codecs;
    KelvorSrtp srtp = KelvorSrtp::bestEffort;
    KelvorIce ice = KelvorIce::off;
    std::optional<std::string> stunServer;
    std::uint64_t keepaliveMs = 30000;
    std::uint16_t rtpPortMin = 0;
    std::uint16_t rtpPortMax = 0;
    KelvorTransport transport = KelvorTransport::udp;
    std::optional<std::string> server;
    KelvorNetwork network;
    std::optional<std::vector<std::uint8_t>> pseudonymSalt;
    bool diagnosticTrace = false;
    // Trust the user added for TLS servers beside the platform's roots (kelvormanager_trust.cpp):
    // a CA certificate's PEM bytes, or a pinned certificate's SHA-256 digest; both empty adds none.
    std::vector<std::uint8_t> tlsAuthority;
    std::vector<std::uint8_t> tlsPinDigest;
};
