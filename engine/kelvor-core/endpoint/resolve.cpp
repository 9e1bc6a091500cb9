// Locating a dialog's next hop. The endpoint resolves no name itself: when the
// URI its dialog requests go to names a host it cannot reach as it stands, it
// raises ResolveNeeded and waits for the host's answer (`resolved`), which moves
// the dialog's flow and keeps the other addresses for fail-over.

#include <algorithm>
#include <unordered_map>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/locate/locate.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

namespace {

// Where the dialog's next request goes first: its first route, else its remote
// target. A strict router in the first route gets the request too, as its
// Request-URI, so the first route is the hop either way.
const Uri& next_hop(const Dialog& d) {
    if (d.route_set && !d.route_set->empty()) return d.route_set->front();
    return d.remote_target;
}

constexpr bool over_tls(TransportProtocol p) noexcept {
    return p == TransportProtocol::Tls || p == TransportProtocol::Wss;
}

// The protocol a next hop asks for: its "transport" parameter when that names a
// known protocol, else TLS for a sips URI and nothing otherwise. A sips URI is
// reached over TLS only (RFC 3261 section 26.2.2), so there "transport=tcp"
// means TLS over TCP and "transport=ws" secure WebSocket.
std::optional<TransportProtocol> hop_protocol(const SipUriRef& uri) {
    std::optional<TransportProtocol> protocol;
    UriParamIter params = uri.param_iter();
    while (auto param = params.next()) {
        if (!ascii_iequals(param->name, "transport")) continue;
        if (param->value) protocol = TransportProtocol::from_token(*param->value);
        break;
    }
    if (!uri.is_sips()) return protocol;
    if (!protocol) return TransportProtocol::Tls;
    switch (protocol->kind) {
        case TransportProtocol::Udp:
        case TransportProtocol::Tcp: return TransportProtocol::Tls;
        case TransportProtocol::Ws: return TransportProtocol::Wss;
        case TransportProtocol::Tls:
        case TransportProtocol::Wss: break;
    }
    return protocol;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dialog flows

std::span<const SocketAddr> Endpoint::remaining_targets(DialogId dialog) const {
    // A stale id may still have an entry until the dialog's flow goes: the dialog decides.
    if (dialogs_.get(dialog) == nullptr) return {};
    auto it = remaining_targets_.find(dialog);
    if (it == remaining_targets_.end()) return {};
    return it->second;
}

std::optional<TransportId> Endpoint::dialog_transport_to(const Dialog& dialog, TransportProtocol protocol,
                                                         const SocketAddr& to) const {
    // A connected TLS stream serves only the name its certificate was verified for
    // (RFC 5922 section 4): the host name the next hop's URI gives.
    const Uri hop = next_hop(dialog);
    const std::optional<SipUriRef> uri = hop.sip();
    std::optional<std::string_view> name;
    if (uri && uri->host.kind == UriHost::Name) name = uri->host.name;
    return transports_.speaking_to(protocol, to, name);
}

// ---------------------------------------------------------------------------------------
// Asking and answering

void Endpoint::ask_to_resolve(DialogId dialog) {
    const Dialog* d = dialogs_.get(dialog);
    const std::optional<Flow> flow = dialog_flow(dialog);
    if (d == nullptr || !flow) return;

    // Hold the URI's text while its view is read.
    const Uri hop = next_hop(*d);
    const std::optional<SipUriRef> uri = hop.sip();
    if (!uri) return;

    Host host = target_host(*uri);
    if (std::optional<IpAddr> ip = host.as_ip()) {
        SocketAddr at;
        at.ip = *ip;
        at.port = uri->port.value_or(flow->protocol == TransportProtocol::Tls ? 5061 : 5060);
        if (at == flow->destination) return;
    }
    // An absent port stays absent: an SRV answer carries its own.
    push(Event::ResolveNeeded{dialog, std::move(host), uri->port, hop_protocol(*uri)});
}

void Endpoint::resolve_if_target_moved(DialogId dialog, std::string_view previous_remote_target) {
    const Dialog* d = dialogs_.get(dialog);
    if (d == nullptr || d->remote_target.text() == previous_remote_target) return;
    ask_to_resolve(dialog);
}

void Endpoint::resolved(DialogId dialog, std::span<const SocketAddr> addresses,
                        std::optional<TransportProtocol> protocol) {
    const Dialog* d = dialogs_.get(dialog);
    auto it = dialog_flows_.find(dialog);
    if (d == nullptr || it == dialog_flows_.end()) return;
    const Flow current = it->second;
    const TransportProtocol use = protocol.value_or(current.protocol);

    const Uri hop = next_hop(*d);
    const std::optional<SipUriRef> uri = hop.sip();
    // A secure dialog, or one whose next hop is a sips URI, must not leave TLS
    // because of a look-up answer.
    const bool sips = d->secure || (uri && uri->is_sips());
    if (sips && !over_tls(use)) return;

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::optional<TransportId> transport = dialog_transport_to(*d, use, addresses[i]);
        if (!transport) continue;
        it->second = Flow{addresses[i], current.source, *transport, use};
        // Forgotten dialogs leave their lists behind; sweep them before the map grows
        // well past the table, so it stays bounded by the live dialogs.
        if (remaining_targets_.size() >= 2 * dialogs_.len() + 16)
            std::erase_if(remaining_targets_, [&](const auto& kv) { return dialogs_.get(kv.first) == nullptr; });
        remaining_targets_[dialog].assign(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end());
        return;
    }
}

}  // namespace kelvor
