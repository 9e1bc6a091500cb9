/*
 * Runs client WebSocket links over byte streams that the host owns, doing no I/O itself. Opening a
 * link queues the upgrade request; bytes from the server then complete the handshake and are cut
 * into frames, which become a list of things the caller acts on in order. SIP messages are framed
 * on their way out, or held until the handshake is done. Queued frames leave through the outbox,
 * while a message on an open link goes straight back to the caller. Timers work by asking for the
 * next deadline and firing it; failed links are reported there and stay until the caller ends
 * them.
 */
#include "kelvor-ua/websocket.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-core/websocket/handshake.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ua {

namespace {

// The range leaves out space, control characters, DEL and non-ASCII bytes, so CR or LF cannot
// enter the request text. An empty view passes, which is why create tests for empty first.
bool printable(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7e;
    });
}

// The code goes out high byte first: 1000 is 0x03E8 and gives the bytes 03 E8. The braces matter,
// since parentheses would select the string constructor that takes a count and a fill character.
// Without a code the body is empty.
std::string close_body(std::optional<std::uint16_t> code) {
    if (!code) return {};
    return std::string{static_cast<char>(*code >> 8), static_cast<char>(*code & 0xff)};
}

}  // namespace

// The host is checked first, so when both values are bad the answer is Refused::Host. A port may
// be part of the host, as a colon is accepted.
std::expected<WebSocketTarget, WebSocketTarget::Refused> WebSocketTarget::create(std::string_view host,
                                                                                 std::string_view resource) {
    if (host.empty() || !printable(host) || host.find('/') != std::string_view::npos)
        return std::unexpected(Refused::Host);
    // A query after '?' passes; a fragment does not.
    if (resource.empty() || resource.front() != '/' || !printable(resource) ||
        resource.find('#') != std::string_view::npos)
        return std::unexpected(Refused::Resource);
    return WebSocketTarget{std::string(host), std::string(resource)};
}

std::string_view WebSocketTarget::sentence(Refused r) {
    return r == Refused::Host ? "not a host a Host header can carry"
                              : "not a resource name: a path from /, with no space or fragment";
}

// Compares every field that tells two addresses apart, because names_ uses it as its ordering: the
// same IP on another port is another server and gets its own name.
bool WebSockets::addr_less(const SocketAddr& a, const SocketAddr& b) {
    return std::tie(a.ip.family, a.ip.bytes, a.port, a.flowinfo, a.scope_id) <
           std::tie(b.ip.family, b.ip.bytes, b.port, b.flowinfo, b.scope_id);
}

namespace websocket_link {

// The brackets keep the colons of an IPv6 address apart from the one before the port. open uses
// this text as the Host value when the account names none.
std::string host_text(const SocketAddr& a) {
    std::string out;
    if (a.ip.is_v4()) out = a.ip.to_string();
    else out = "[" + a.ip.to_string() + "]";
    return out + ":" + std::to_string(a.port);
}

std::optional<std::string> rewritten_contact(std::string_view contact, std::string_view name,
                                             TransportProtocol protocol) {
    auto span = contact::hostport_span(contact);
    if (!span) return std::nullopt;
    const std::string_view rest = contact.substr(span->second);
    // A transport parameter already present stays as it is.
    bool has_transport = false;
    // Headers are cut off first, so a header called transport does not count as the parameter.
    std::string_view params = rest.substr(0, rest.find('?'));
    while (!params.empty()) {
        const auto semi = params.find(';');
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
        const std::string_view name = params.substr(0, std::min(params.find_first_of(";="), params.size()));
        has_transport = has_transport || ascii_iequals(name, "transport");
    }
    std::string out(contact.substr(0, span->first));
    out += name;
    if (!has_transport) out += protocol == TransportProtocol::Wss ? ";transport=wss" : ";transport=ws";
    out += rest;
    if (!Uri::parse(out)) return std::nullopt;
    return out;
}

}  // namespace websocket_link

// Replaces whatever link the transport had. The name is drawn once per server address and kept in
// names_, so a Contact already rewritten with it still fits after a reconnect to the same server.
std::string WebSockets::open(const StreamRoute& route, std::string seed, const std::optional<std::string>& host,
                             const std::optional<std::string>& resource, Instant now) {
    now_ = now;
    links_.erase(route.transport);
    websocket::Draw draw(std::move(seed));
    auto known = names_.find(route.server);
    if (known == names_.end()) known = names_.emplace(route.server, draw.name()).first;
    // RFC 6455 wants a 16-byte nonce, sent as base64; the expected accept value kept in the link
    // is derived from the same key.
    const auto block = draw.block();
    const std::string key = websocket::base64(std::span<const std::uint8_t>(block.data(), 16));
    const std::string request = websocket::handshake_request(
        resource.value_or("/ws"), host.value_or(websocket_link::host_text(route.server)), key);
    failures_.erase(route.transport);
    // The values are positional and must follow the member order of Link. ping_at is set again
    // when the handshake completes.
    Link link{known->second,
              {},
              {},
              {},
              false,
              websocket::accept_for(key),
              now.plus(websocket_link::kHandshakeWait),
              now.plus(websocket_link::kPingEvery),
              std::nullopt,
              route,
              std::move(draw)};
    links_.insert_or_assign(route.transport, std::move(link));
    // The link has to be in links_ by now, because queue discards bytes for a transport without
    // one.
    queue(route.transport, request);
    return known->second;
}

// The view points into the link and dangles once that link is dropped, ended or opened again.
std::optional<std::string_view> WebSockets::name_of(TransportId id) const {
    auto l = links_.find(id);
    if (l == links_.end()) return std::nullopt;
    return l->second.name;
}

// Takes bytes that are ready for the wire. The bound applies to answers alone, so a server sending
// many pings cannot grow the outbox without end, while the handshake and framed messages still get
// in.
void WebSockets::queue(TransportId id, std::string bytes, bool answer_to_server) {
    auto l = links_.find(id);
    if (l == links_.end()) return;
    if (answer_to_server && outbox_.size() >= websocket_link::kMaxOutbox) return;
    const StreamRoute& r = l->second.route;
    outbox_.push_back(Transmit{r.server, r.local, Payload::copy_of(bytes), r.transport, r.protocol});
}

// Masks each frame with freshly drawn bytes, as RFC 6455 demands of clients. Any frame sent also
// postpones the ping: one at second 100 moves it to 125. The time comes from now_, so callers must
// have updated that first.
std::string WebSockets::frame(Link& link, websocket::Opcode op, std::string_view payload) {
    const auto block = link.draw.block();
    link.ping_at = now_.plus(websocket_link::kPingEvery);
    return websocket::client_frame(op, payload, std::span<const std::uint8_t, 4>(block.data(), 4));
}

// Traffic on other transports passes through unchanged. For a link still in its handshake just the
// payload is kept, since the frame can be built later from the link alone.
std::optional<Transmit> WebSockets::outgoing(Transmit t) {
    auto l = links_.find(t.transport);
    if (l == links_.end()) {
        // A WebSocket transport without a link carries nothing raw.
        if (t.protocol == TransportProtocol::Ws || t.protocol == TransportProtocol::Wss) return std::nullopt;
        return t;
    }
    Link& link = l->second;
    if (!link.open) {
        if (link.pending.size() < websocket_link::kMaxPending) link.pending.push_back(std::move(t.payload));
        return std::nullopt;
    }
    // A text frame must hold valid UTF-8, so anything else goes as binary. The view into t stays
    // valid because the frame is copied before with_payload runs.
    const std::string_view message = t.payload.bytes();
    const auto op = is_utf8(message) ? websocket::Opcode::Text : websocket::Opcode::Binary;
    return std::move(t).with_payload(Payload::copy_of(frame(link, op, message)));
}

// Drains the reader until it has no complete frame left. A protocol error or a Close ends the
// loop, and frames behind it are not looked at.
void WebSockets::read_frames(Link& link, std::vector<Happened>& out) {
    using K = Happened::Kind;
    for (;;) {
        auto next = link.reader.next_frame();
        // The Close frame must come before FailLink: acting on FailLink erases the link, and queue
        // would then discard the frame.
        if (!next) {
            out.push_back({K::SendFrame, frame(link, websocket::Opcode::Close, close_body(next.error().close_code())),
                           {}, true});
            out.push_back({K::FailLink, "the server broke the WebSocket protocol: " + next.error().message(),
                           TransportFailure::Other});
            return;
        }
        if (!*next) return;
        websocket::Frame& f = **next;
        switch (f.kind) {
            case websocket::Frame::Kind::Text:
            case websocket::Frame::Kind::Binary: out.push_back({K::DeliverMessage, std::move(f.payload)}); break;
            case websocket::Frame::Kind::Ping:
                out.push_back({K::SendFrame, frame(link, websocket::Opcode::Pong, f.payload), {}, true});
                break;
            // Any pong will do; its payload is not compared with the ping.
            case websocket::Frame::Kind::Pong: link.pong_deadline.reset(); break;
            // Echoes the server's code. Code 1001 with the reason "bye" gives the text "the server
            // closed the WebSocket (1001: bye)".
            case websocket::Frame::Kind::Close: {
                out.push_back({K::SendFrame, frame(link, websocket::Opcode::Close, close_body(f.code)), {}, true});
                std::string text = "the server closed the WebSocket (";
                text += f.code ? std::to_string(*f.code) : "no code";
                if (!f.payload.empty()) text += ": " + f.payload;
                text += ")";
                out.push_back({K::FailLink, std::move(text), TransportFailure::Closed});
                return;
            }
        }
    }
}

// None means the transport has no link; an empty list means the bytes were taken but completed
// nothing yet.
std::optional<std::vector<Happened>> WebSockets::read(TransportId id, std::string_view bytes, Instant now) {
    now_ = now;
    auto l = links_.find(id);
    if (l == links_.end()) return std::nullopt;
    Link& link = l->second;
    std::vector<Happened> out;
    auto fail = [&](std::string text) {
        out.push_back({Happened::Kind::FailLink, std::move(text), TransportFailure::Other});
        return out;
    };
    if (!link.open) {
        link.answer.append(bytes);
        if (link.answer.size() < 4) return out;
        const auto blank = link.answer.find("\r\n\r\n");
        if (blank == std::string::npos) {
            // The limit applies while the blank line is missing. Once it has arrived, the bytes
            // behind it are frames and do not count as answer.
            if (link.answer.size() > websocket::kMaxAnswer)
                return fail("a handshake answer longer than " + std::to_string(websocket::kMaxAnswer) + " bytes");
            return out;
        }
        const std::string_view answer = std::string_view(link.answer).substr(0, blank + 4);
        if (auto ok = websocket::read_answer(answer, link.expected_accept); !ok)
            return fail("the WebSocket handshake failed: " + ok.error());
        link.open = true;
        link.ping_at = now.plus(websocket_link::kPingEvery);
        // Held messages are framed before any server frame is read, so they go out in the order
        // they were handed in and ahead of replies to the server.
        for (const Payload& p : link.pending) {
            const auto op = is_utf8(p.bytes()) ? websocket::Opcode::Text : websocket::Opcode::Binary;
            out.push_back({Happened::Kind::SendFrame, frame(link, op, p.bytes())});
        }
        link.pending.clear();
        // The server may send frames right behind its answer. With the blank line at offset 150
        // they start at 154. The swap comes after this because the view reads link.answer, and it
        // gives the buffer back.
        link.reader.append(std::string_view(link.answer).substr(blank + 4));
        std::string().swap(link.answer);
    } else {
        link.reader.append(bytes);
    }
    read_frames(link, out);
    return out;
}

void WebSockets::end(TransportId id, TransportFailure kind, std::string text) {
    links_.erase(id);
    failures_.insert_or_assign(id, std::pair{kind, std::move(text)});
    while (failures_.size() > websocket_link::kMaxFailures) failures_.erase(failures_.begin());
}

// The reason stays readable until the transport is opened again or the entry is pushed out by the
// bound.
std::optional<std::pair<TransportFailure, std::string>> WebSockets::failure(TransportId id) const {
    auto f = failures_.find(id);
    if (f == failures_.end()) return std::nullopt;
    return f->second;
}

// An open link counts with the earlier of its ping and pong times. After a ping at second 100
// these are 125 and 110, so 110 is returned.
std::optional<Instant> WebSockets::deadline() const {
    std::optional<Instant> best;
    for (const auto& [id, link] : links_) {
        Instant at = link.handshake_deadline;
        if (link.open) {
            at = link.ping_at;
            if (link.pong_deadline && *link.pong_deadline < at) at = *link.pong_deadline;
        }
        if (!best || at < *best) best = at;
    }
    return best;
}

// Failed links are reported but not erased, which would disturb the loop over links_. The caller
// must end each one, or it is reported again on the next call.
std::vector<std::tuple<TransportId, TransportFailure, std::string>> WebSockets::fire(Instant now) {
    now_ = now;
    std::vector<std::tuple<TransportId, TransportFailure, std::string>> failed;
    for (auto& [id, link] : links_) {
        if (!link.open) {
            if (link.handshake_deadline <= now)
                failed.emplace_back(id, TransportFailure::TimedOut,
                                    "the WebSocket handshake was not answered within 10 s");
            continue;
        }
        if (link.pong_deadline && *link.pong_deadline <= now) {
            failed.emplace_back(id, TransportFailure::TimedOut, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
            continue;
        }
        if (link.ping_at > now) continue;
        std::string ping = frame(link, websocket::Opcode::Ping, {});
        // A deadline that is already running is kept, so another ping cannot extend the wait for
        // the first.
        if (!link.pong_deadline) link.pong_deadline = now.plus(websocket_link::kPongWait);
        const StreamRoute& r = link.route;
        outbox_.push_back(Transmit{r.server, r.local, Payload::copy_of(ping), r.transport, r.protocol});
    }
    return failed;
}

std::optional<Transmit> WebSockets::poll_transmit() {
    if (outbox_.empty()) return std::nullopt;
    Transmit t = std::move(outbox_.front());
    outbox_.pop_front();
    return t;
}

}  // namespace kelvor::ua
