// The user agent's side of its WebSocket links: which inputs they take, what they
// deliver to the endpoint, and how a link's end reaches the flows.
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace {
bool is_websocket(TransportProtocol p) { return p == TransportProtocol::Ws || p == TransportProtocol::Wss; }
}  // namespace

// None tells the caller to pass the input on to the endpoint; a result means the link consumed it.
// The clock is set first because frames built later take their ping time from it.
std::optional<std::expected<void, ReceiveError>> UserAgent::State::websocket_input(const NetworkInput& input,
                                                                                   Instant now) {
    websockets.seen(now);
    if (auto* b = std::get_if<NetworkInput::Bound>(&input.value)) {
        // A transport number bound to something other than a WebSocket must lose its old link, or
        // its bytes would still be read as frames.
        if (!is_websocket(b->protocol) || !b->remote) {
            websockets.drop(b->transport);
            return std::nullopt;
        }
        const StreamRoute route{b->transport, b->local, *b->remote, b->protocol};
        std::optional<std::string> host, resource;
        // The first account that has a host or resource set and fits this stream supplies both
        // values. It fits by transport, or by protocol and registrar address. If none does, open
        // falls back on its defaults.
        for (const auto& [id, acc] : accounts) {
            if (!acc.websocket_host && !acc.websocket_resource) continue;
            const bool here = acc.transport == b->transport ||
                              (acc.stream_protocol == b->protocol && acc.registrar_address == *b->remote);
            if (!here) continue;
            host = acc.websocket_host;
            resource = acc.websocket_resource;
            break;
        }
        const std::string name = websockets.open(route, endpoint.token(), host, resource, now);
        rewrite_contacts_for(route, name);
        return std::nullopt;  // the endpoint learns of the bound stream too
    }
    if (auto* c = std::get_if<NetworkInput::Closed>(&input.value)) {
        websockets.drop(c->transport);
        return std::nullopt;
    }
    if (auto* l = std::get_if<NetworkInput::Lost>(&input.value)) {
        websockets.drop(l->transport);
        return std::nullopt;
    }
    auto* st = std::get_if<NetworkInput::Stream>(&input.value);
    if (!st || !websockets.has_link(st->transport)) return std::nullopt;
    const TransportId id = st->transport;
    auto happened = websockets.read(id, st->bytes, now);
    std::expected<void, ReceiveError> result{};
    // Copied out before the loop, so no iterator into transports is held while messages and
    // failures are processed.
    std::optional<std::pair<SocketAddr, SocketAddr>> ends;  // server, local
    if (auto view = transports.find(id); view != transports.end() && view->second.peer)
        ends = std::pair{*view->second.peer, view->second.local};
    for (Happened& h : *happened) {
        switch (h.kind) {
            case Happened::Kind::SendFrame: websockets.queue(id, std::move(h.bytes), h.answer); break;
            case Happened::Kind::DeliverMessage:
                if (ends) result = take(NetworkInput::Datagram{ends->first, ends->second, id, h.bytes}, now);
                break;
            case Happened::Kind::FailLink: websocket_over(id, std::move(h.bytes), h.failure, now); break;
        }
    }
    return result;
}

// The link is ended first, so the reason is already recorded when FlowFailed is raised. A close by
// the server is passed on as Closed, other failures as Lost with their kind.
void UserAgent::State::websocket_over(TransportId id, std::string text, TransportFailure kind, Instant now) {
    websockets.end(id, kind, std::move(text));
    if (kind == TransportFailure::Closed) (void)take(NetworkInput::Closed{id}, now);
    else (void)take(NetworkInput::Lost{id, kind}, now);
    raise(event::FlowFailed{id});
}

// fire returns its own list, so erasing links inside this loop is fine.
void UserAgent::State::fire_websockets(Instant now) {
    websockets.seen(now);
    for (auto& [id, kind, text] : websockets.fire(now)) websocket_over(id, std::move(text), kind, now);
}

// An account's Contact is replaced in two cases: it names the stream's local address and the
// account fits by transport or by registrar, or it holds an IP literal and the account fits by
// registrar. A Contact with a domain name that does not name the local address is left alone.
void UserAgent::State::rewrite_contacts_for(const StreamRoute& route, std::string_view name) {
    for (auto& [id, acc] : accounts) {
        const bool close = acc.transport == route.transport;
        const bool loose = acc.stream_protocol == route.protocol && acc.registrar_address == route.server;
        const std::string text(acc.contact.text());
        auto span = contact::hostport_span(text);
        if (!span) continue;
        const std::string_view hostport = std::string_view(text).substr(span->first, span->second - span->first);
        const bool literal = hostport.starts_with('[') ||
                             IpAddr::parse(hostport.substr(0, hostport.find(':'))).has_value();
        const bool names_local = contact::contact_names(acc.contact, route.local);
        if (!((names_local && (close || loose)) || (loose && literal))) continue;
        if (auto rewritten = websocket_link::rewritten_contact(text, name, route.protocol))
            if (auto u = Uri::parse(*rewritten)) acc.contact = *u;
    }
}

}  // namespace kelvor::ua
