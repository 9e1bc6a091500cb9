// Receiving: datagrams and stream bytes become messages, shown to the message
// hook, parsed under the configured limits and handed to request or response
// handling; streams also answer keep-alive pings and note pongs (RFC 5626 3.5.1).

#include <algorithm>
#include <string>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-base/saturating.hpp"
#include "kelvor-base/overload.hpp"

namespace kelvor {

namespace {

// False for an empty input and for one made up of CR and LF alone, such as the keep-alive bytes
// "\r\n\r\n". Both receive paths ask this before calling the hook, so the hook is not shown bare
// line ends.
bool holds_more_than_line_ends(std::string_view bytes) noexcept {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return c != '\r' && c != '\n'; });
}

}  // namespace

// Returns an error only for datagram or stream input; a closed or newly bound transport gives
// success. Closing goes through lose_transport, the same exit receive_stream takes when framing
// fails.
std::expected<void, ReceiveError> Endpoint::receive(const TransportInput& input, Instant now) {
    stamp(now);
    return std::visit(
        Overload{
            [&](const TransportInput::Datagram& d) { return receive_datagram(d, now); },
            [&](const TransportInput::Stream& s) { return receive_stream(s, now); },
            [&](const TransportInput::Closed& c) -> std::expected<void, ReceiveError> {
                lose_transport(c.transport);
                return {};
            },
            [&](const TransportInput::Bound& b) -> std::expected<void, ReceiveError> {
                Bound record;
                record.local = b.local;
                record.remote = b.remote;
                record.protocol = b.protocol;
                if (b.verified_name) record.verified_name.emplace(*b.verified_name);
                // Having a framer is what marks the record as a stream: receive_stream refuses a
                // transport without one, and receive_datagram refuses a framed protocol.
                if (b.protocol.is_framed_stream()) record.framer.emplace(config_.message_limits);
                // The binding comes before both releases because release_for_stream looks in the
                // transport table for a stream that reaches the waiting dialogs. With the order
                // reversed, the new stream would not be found and their requests would stay held.
                bind_transport(b.transport, std::move(record), now);
                release_held_responses(b.transport);
                if (b.remote && !locating_.empty()) release_for_stream(now);
                return {};
            },
        },
        input.value);
}

std::expected<void, ReceiveError> Endpoint::receive_datagram(const TransportInput::Datagram& d, Instant now) {
    const Bound* b = transports_.get(d.transport);
    if (!b) return std::unexpected(ReceiveError::of(ReceiveError::Kind::UnknownTransport));
    if (b->protocol.is_framed_stream()) return std::unexpected(ReceiveError::of(ReceiveError::Kind::WrongTransportKind));
    const TransportProtocol protocol = b->protocol;

    std::string_view bytes = d.bytes;
    // Declared outside the hook block because bytes may view it until parsing, answering and
    // handling are done.
    std::string replaced;
    if (hook_ && holds_more_than_line_ends(bytes)) {
        Verdict v = (*hook_)(HookedMessage{d.remote, bytes, true, protocol});
        // A drop counts as success: nothing is parsed, answered or reported to the caller.
        if (std::holds_alternative<Verdict::Drop>(v.value)) return {};
        if (auto* r = std::get_if<Verdict::Replace>(&v.value)) {
            replaced = std::move(r->bytes);
            bytes = replaced;
        }
    }

    auto parsed = parse_with_limits(bytes, slots_, config_.strict_line_ends, config_.message_limits);
    if (!parsed) {
        // The answer is made from the bytes as the hook left them, so a replacement that does not
        // parse is answered as the replacement. The caller gets the parse error as well.
        answer_unreadable(bytes, bytes.size(), parsed.error(), Flow{d.remote, d.local, d.transport, protocol});
        return std::unexpected(ReceiveError::parse_error(parsed.error()));
    }
    handle_message(*parsed, d.transport, d.remote, d.local, protocol, now);
    return {};
}

std::expected<void, ReceiveError> Endpoint::receive_stream(const TransportInput::Stream& s, Instant now) {
    Bound* b = transports_.get_mut(s.transport);
    if (!b) return std::unexpected(ReceiveError::of(ReceiveError::Kind::UnknownTransport));
    if (!b->framer) return std::unexpected(ReceiveError::of(ReceiveError::Kind::WrongTransportKind));

    // The framer is out of its record for the call: handling a message may change
    // the transport table.
    StreamFramer framer = std::move(*b->framer);
    // Moving out of an optional leaves it engaged, so the reset is what makes it empty. The check
    // before the framer is put back relies on that.
    b->framer.reset();
    // These are copies because b may dangle once a message has been handled. Nothing below uses b;
    // the record is looked up again by id.
    const SocketAddr remote = b->remote ? *b->remote : b->local;
    const SocketAddr local = b->local;
    const TransportProtocol protocol = b->protocol;
    const TransportId id = s.transport;

    std::optional<ParseError> failure;
    // A failed push skips the message loop, but pings and pongs already counted are still dealt
    // with before the transport is given up.
    if (auto pushed = framer.push(s.bytes); !pushed) failure = pushed.error();

    std::string replaced;
    while (!failure) {
        auto next = framer.next_message(config_.strict_line_ends);
        if (!next) {
            failure = next.error();
            break;
        }
        // No complete message is buffered. Any partial one stays in the framer and continues with
        // the next stream input.
        if (!*next) break;
        // An unreadable message inside intact framing costs only itself: it is answered and the
        // loop goes on. An error from next_message itself ends the stream.
        if (const auto* u = (*next)->unreadable()) {
            answer_unreadable(u->head, u->total_bytes, u->error, Flow{remote, std::nullopt, id, protocol});
            continue;
        }
        const RawMessage& message = (*next)->complete()->message;
        // The view may run past this message, so it is cut at message_end. With 500 bytes and
        // message_end at 420, the tap and hook see 420; the min keeps the length within the view.
        const std::string_view own = message.bytes.substr(0, std::min<std::size_t>(message.bytes.size(),
                                                                                 message.message_end));
        // The tap gets the message as it arrived, before the hook can drop or replace it.
        if (tap_) tap(StreamMessage{remote, std::string(own), id});

        if (hook_ && holds_more_than_line_ends(own)) {
            Verdict v = (*hook_)(HookedMessage{remote, own, true, protocol});
            if (std::holds_alternative<Verdict::Drop>(v.value)) continue;
            if (auto* r = std::get_if<Verdict::Replace>(&v.value)) {
                replaced = std::move(r->bytes);
                auto parsed = parse_with_limits(replaced, slots_, config_.strict_line_ends, config_.message_limits);
                if (!parsed) {
                    answer_unreadable(replaced, replaced.size(), parsed.error(), Flow{remote, local, id, protocol});
                    continue;
                }
                handle_message(*parsed, id, remote, local, protocol, now);
                continue;
            }
        }
        handle_message(message, id, remote, local, protocol, now);
    }

    // One pong per ping, all in one transmit; a pong from the far end shows it answers ours.
    if (const std::uint32_t pings = framer.take_pings(); pings > 0) {
        std::string pongs;
        // Two bytes per pong: three pings reserve and send 6 bytes. Widening to size_t first keeps
        // the doubling out of 32-bit arithmetic.
        pongs.reserve(std::size_t{pings} * 2);
        for (std::uint32_t i = 0; i < pings; ++i) pongs += "\r\n";
        queue(Transmit{remote, std::nullopt, Payload::copy_of(pongs), id, protocol});
    }
    if (framer.take_pongs() > 0) pong_received(id);

    if (!failure) {
        // The framer goes back only if the transport is still bound and has no framer. If handling
        // a message removed the transport, the buffered bytes go with it; if the id was bound
        // anew, the new framer stays.
        if (Bound* back = transports_.get_mut(id); back && !back->framer) back->framer = std::move(framer);
        return {};
    }

    // Messages completed before the failure have already been handled. The framer is not put back,
    // and the transport is dropped only after the decision is recorded.
    saturating_inc(counters_.unreadable_messages);
    diag::Decision d = diag::Decision::plain(diag::Reason::MessageDroppedUnreadable);
    d.address = remote;
    d.protocol = protocol;
    if (failure->kind == ParseError::Kind::MessageTooLarge)
        d.size = diag::Decision::Size{framer.buffered(), failure->limit};
    records_.note_anonymous(std::move(d));
    lose_transport(id);
    return std::unexpected(ReceiveError::parse_error(*failure));
}

void Endpoint::handle_message(const RawMessage& message, TransportId transport, const SocketAddr& remote,
                              std::optional<SocketAddr> local, TransportProtocol protocol, Instant now) {
    if (message.is_request()) {
        on_request(message, flow_for(message, transport, remote, local, protocol), now);
        return;
    }
    // The Via check compares with the local address the response arrived on.
    SocketAddr at = remote;
    // The arrival address is the one given, else the transport's bound address. The remote address
    // remains only when neither is there, as when the transport is no longer in the table.
    if (local) at = *local;
    else if (const Bound* b = transports_.get(transport)) at = b->local;
    on_response(message, transport, protocol, at, now);
}

}  // namespace kelvor
