// The machine's network position as a stack needs it (addresses, routes, interfaces) and
// the turning of a stack record into a running KelvorStack. Nothing here keeps state.
#include "calls/kelvormanager.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "binding/c/ccall.hpp"
#include "binding/c/constants.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

std::vector<std::string> KelvorManager::resolveHostIPv4(const std::string& host) {
    std::vector<std::string> out;
    if (host.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0 || !answers) return out;
    for (addrinfo* a = answers; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        std::array<char, 1025> text{};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string address(text.data());
        if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeaddrinfo(answers);
    return out;
}

std::optional<std::string> KelvorManager::localIPv4(const std::string& toward) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(5060);
    // Only a dotted address: a name here would mean a resolution nobody asked for.
    if (inet_pton(AF_INET, toward.c_str(), &target.sin_addr) != 1) return std::nullopt;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    // A datagram connect only picks the route; nothing is sent.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            std::array<char, INET_ADDRSTRLEN> text{};
            if (inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) && std::string(text.data()) != "0.0.0.0")
                out = std::string(text.data());
        }
    }
    ::close(fd);
    return out;
}

std::optional<std::string> KelvorManager::interfaceName(const std::string& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        std::array<char, INET_ADDRSTRLEN> text{};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) && address == text.data())
            out = std::string(i->ifa_name);
    }
    freeifaddrs(list);
    return out;
}

KelvorLink KelvorManager::linkKind(const std::string& name) {
    for (const char* prefix : {"utun", "ipsec", "ppp", "tun", "wg"})
        if (name.starts_with(prefix)) return KelvorLink::tunnel;
    // Linux marks a wireless interface with a "wireless" folder beside its other attributes.
    std::error_code ignored;
    if (!name.empty() && name.find('/') == std::string::npos &&
        std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "wireless", ignored))
        return KelvorLink::wifi;
    return KelvorLink::wired;
}

std::string KelvorManager::hostPart(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find(':', start);
        const auto piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) return piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text;
}

KelvorSrtp KelvorManager::srtpPolicy(SRTPMode mode) {
    switch (mode) {
        case SRTPMode::disabled: return KelvorSrtp::notOffered;
        case SRTPMode::mandatory: return KelvorSrtp::required;
        case SRTPMode::optional: break;
    }
    return KelvorSrtp::bestEffort;
}

KelvorStackOptions KelvorManager::stackOptions(const StackConfig& config, bool deviceAudio) {
    const bool datagram = config.transport == KelvorTransport::udp;
    KelvorStackOptions o;
    o.audio = deviceAudio ? KelvorStackOptions::Audio::device : KelvorStackOptions::Audio::application;
    o.activation = KelvorAudioActivation::automatic;
    o.bindHost = config.network.address.value_or("127.0.0.1");
    o.bindPort = config.bindPort;
    o.userAgent = config.userAgent;
    o.codecs = config.codecs;
    o.frameMs = 0;
    o.srtp = config.srtp;
    o.ice = config.ice;
    o.stunServer = config.stunServer;
    o.registrarKeepalive = true;
    o.registrarKeepaliveMs = config.keepaliveMs;
    o.rtpPortMin = config.rtpPortMin;
    o.rtpPortMax = config.rtpPortMax;
    o.dtmfDetection = KelvorDtmfDetection::auto_;
    o.signalling = config.transport;
    o.signallingServer = config.server;
    o.streamFallback = !datagram;
    if (datagram) o.srtpSuites = {"AES_CM_128_HMAC_SHA1_80"};
    o.pathMtu = 0;
    o.datagramWithoutStreamBytes = datagram ? 4096 : 0;
    o.pseudonymSalt = config.pseudonymSalt;
    o.diagnosticTrace = config.diagnosticTrace;
    o.heldAudio = KelvorHeldAudio::default_;
    addTrust(config, o);
    return o;
}

std::shared_ptr<KelvorStack> KelvorManager::createStack(const StackConfig& config) {
    // Calls carry their sound through the host's own audio path (call audio over the sound
    // card), whose devices, mute and levels the adapter drives. The engine's own device audio
    // is not used yet: the binding has no way in to its device selection, mute or levels, so
    // a device-mode stack would leave the user's choices unapplied.
    return KelvorStack::create(stackOptions(config, false));
}
