#pragma once
// The two writing halves of RFC 3264 offer/answer for the engine's media streams:
// an offered section from what this end can do, and an answer from an offer and
// one decision per offered stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/plan.hpp"

namespace kelvor::sdp {

struct SrtpSupport {
    // "RTP/AVP", nothing more.
    struct Off {
        bool operator==(const Off&) const = default;
    };
    // "RTP/SAVP" with one a=crypto per line.
    struct Sdes {
        std::vector<plan::Crypto> lines;
        bool operator==(const Sdes&) const = default;
    };
    // Keys offered on the plain profile: "RTP/AVP" with one a=crypto per line.
    struct SdesOnAvp {
        std::vector<plan::Crypto> lines;
        bool operator==(const SdesOnAvp&) const = default;
    };
    // "UDP/TLS/RTP/SAVP" with a=fingerprint and a=setup.
    struct Dtls {
        std::string fingerprint;
        std::string setup;
        bool operator==(const Dtls&) const = default;
    };
    std::variant<Off, Sdes, SdesOnAvp, Dtls> value;

    bool operator==(const SrtpSupport&) const = default;
};

struct MediaCapabilities {
    // Most preferred first.
    std::vector<plan::NegotiatedCodec> codecs;
    SrtpSupport srtp;
    bool dtmf = false;
    bool rtcp_mux = false;
    bool voip_metrics_xr = false;

    // (payload type, clock rate) of each telephone event to offer: one per distinct
    // codec clock rate (8,000 Hz with no codec), numbered upward from the lowest
    // dynamic type no codec uses.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> dtmf_payloads() const;

    MediaDescription offer(std::string_view media, std::uint16_t port, Direction direction) const;

    MediaCapabilities with_srtp(SrtpSupport srtp) &&;
    MediaCapabilities with_srtp(SrtpSupport srtp) const&;
};

// This end's decision to accept one offered stream.
struct AcceptedStream {
    std::vector<std::string> formats;
    std::vector<Attribute> attributes;
    std::optional<Connection> connection;
    std::uint16_t port = 0;
    Direction direction = Direction::SendRecv;

    // The offered formats that are in `taken`, in the offer's order.
    static AcceptedStream in_offer_order(std::uint16_t port, const MediaDescription& offered,
                                         std::span<const std::string> taken);
    AcceptedStream with_attribute(Attribute attribute) &&;
    AcceptedStream with_attribute(Attribute attribute) const&;

    bool operator==(const AcceptedStream&) const = default;
};

struct StreamAnswer {
    struct Refused {
        bool operator==(const Refused&) const = default;
    };
    std::variant<AcceptedStream, Refused> value;

    static StreamAnswer accepted(AcceptedStream stream) { return StreamAnswer{std::move(stream)}; }
    static StreamAnswer refused() { return StreamAnswer{Refused{}}; }

    bool operator==(const StreamAnswer&) const = default;
};

}  // namespace kelvor::sdp
