// RFC 3261 section 18.1.1: a request too large for the path goes over a
// congestion-controlled stream, not UDP. Oversized requests are first shrunk with
// compact names, then kept on UDP only where the configuration allows it for
// servers that take no streams, moved to an open TCP transport, or refused while
// the host is asked to open one.

#include <algorithm>
#include <array>
#include <limits>

#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor {

namespace {

diag::Decision size_decision(diag::Reason reason, const SocketAddr& to, TransportProtocol protocol, std::size_t size,
                             std::uint32_t limit) {
    diag::Decision d = diag::Decision::plain(reason);
    d.address = to;
    d.protocol = protocol;
    d.size = diag::Decision::Size{static_cast<std::uint64_t>(size), limit};
    return d;
}

}  // namespace

std::optional<std::uint32_t> Endpoint::datagram_limit() const noexcept {
    if (config_.path_mtu) {
        if (*config_.path_mtu <= config_.mtu_margin_bytes) return std::nullopt;
        return *config_.path_mtu - config_.mtu_margin_bytes - 1;
    }
    return config_.unknown_mtu_datagram_bytes;
}

bool Endpoint::fits_datagram(std::size_t size) const noexcept {
    const auto limit = datagram_limit();
    return limit && size <= std::numeric_limits<std::uint32_t>::max() && size <= *limit;
}

std::expected<OwnedMessage, SendError> Endpoint::written_for_the_datagram(OwnedMessage message,
                                                                          const DestinationRecord& destination) {
    const bool udp = destination.protocol == TransportProtocol::Udp;
    const bool fitted = fits_datagram(message.bytes().size());
    bool compact = false;
    if (config_.compact_forms == 1) compact = !fitted && udp;
    else if (config_.compact_forms >= 2) compact = udp;
    if (!compact) return message;

    const RawMessage raw = message.raw();
    auto compacted = compact_request(raw, {}, message.wipes());
    if (!compacted) return std::unexpected(SendError::build_error(compacted.error()));
    if (!fits_datagram(compacted->bytes().size())) {
        // Allow is only advice to the peer: the first thing to go when space is short.
        static constexpr std::array<HeaderName, 1> kAllow{HeaderName::Known::Allow};
        compacted = compact_request(raw, kAllow, message.wipes());
        if (!compacted) return std::unexpected(SendError::build_error(compacted.error()));
    }
    if (!fitted) {
        records_.note(diag::call_key(raw), size_decision(diag::Reason::TransportCompactedSize, destination.remote,
                                                         destination.protocol, compacted->bytes().size(),
                                                         datagram_limit().value_or(0)));
    }
    return std::move(*compacted);
}

std::expected<std::optional<DestinationRecord>, SendError> Endpoint::promote_if_too_big(
    const DestinationRecord& destination, std::size_t size, std::optional<std::string_view> call_id) {
    if (destination.protocol != TransportProtocol::Udp) return std::nullopt;
    if (fits_datagram(size)) return std::nullopt;
    if (keep_on_datagram(destination.remote, size, call_id)) return std::nullopt;
    auto tcp = stream_to(destination.remote, size, call_id);
    if (!tcp) return std::unexpected(tcp.error());
    const Bound* bound = transports_.get(*tcp);
    if (bound == nullptr) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));
    DestinationRecord moved{destination.remote, *tcp, TransportProtocol::Tcp, bound->local};
    note_promotion(call_id, moved, size);
    return moved;
}

bool Endpoint::keep_on_datagram(const SocketAddr& destination, std::size_t size,
                                std::optional<std::string_view> call_id) {
    if (!no_stream_will_come(destination)) return false;
    if (!config_.datagram_without_stream_bytes) return false;
    const std::uint32_t allowed = *config_.datagram_without_stream_bytes;
    if (size > std::numeric_limits<std::uint32_t>::max() || size > allowed) return false;
    if (transports_.speaking_to(TransportProtocol::Tcp, destination)) return false;
    records_.note(call_id, size_decision(diag::Reason::TransportKeptDatagram, destination, TransportProtocol::Udp,
                                         size, allowed));
    return true;
}

std::expected<TransportId, SendError> Endpoint::stream_to(const SocketAddr& destination, std::size_t size,
                                                          std::optional<std::string_view> call_id) {
    if (auto tcp = transports_.speaking_to(TransportProtocol::Tcp, destination)) return *tcp;
    if (std::find(streams_wanted_.begin(), streams_wanted_.end(), destination) == streams_wanted_.end())
        want_stream(destination);
    const std::uint32_t limit = datagram_limit().value_or(0);
    push(Event::TransportWanted{TransportProtocol::Tcp, destination, size, limit});
    records_.note(call_id, size_decision(diag::Reason::TransportRefusedSize, destination, TransportProtocol::Udp, size,
                                         limit));
    return std::unexpected(SendError::of(SendError::Kind::NeedsStreamTransport));
}

void Endpoint::note_promotion(std::optional<std::string_view> call_id, const DestinationRecord& destination,
                              std::size_t size) {
    records_.note(call_id, size_decision(diag::Reason::TransportPromotedSize, destination.remote,
                                         destination.protocol, size, datagram_limit().value_or(0)));
}

std::optional<Flow> Endpoint::flow_for_kept_ack(const Flow& kept, const Flow& invite, const OwnedMessage& ack) {
    if (transports_.get(kept.transport) != nullptr) return kept;
    const Bound* bound = transports_.get(invite.transport);
    DestinationRecord record{invite.destination, invite.transport, invite.protocol,
                             bound != nullptr ? bound->local : SocketAddr{}};
    auto moved = promote_if_too_big(record, ack.bytes().size(), diag::call_key(ack.raw()));
    if (!moved) return std::nullopt;
    if (*moved) return (*moved)->flow();
    return invite;
}

}  // namespace kelvor
