// Locating a dialog's next hop. The endpoint resolves no name itself: when the
// URI its dialog requests go to names a host it cannot reach as it stands, it
// raises ResolveNeeded and waits for the host's answer (`resolved`), which moves
// the dialog's flow and keeps the other addresses for fail-over. Meanwhile the
// dialog's requests wait: an ACK or BYE sent where the INVITE went would reach the
// wrong place, so each is kept and leaves once the answer says where to.

#include <algorithm>
#include <unordered_map>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/locate/locate.hpp"
#include "kelvor-core/msg/access.hpp"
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
    const std::optional<IpAddr> ip = host.as_ip();
    const std::optional<TransportProtocol> wanted = hop_protocol(*uri);
    // A hop that names TCP or TLS (or is sips) must not be reached over the flow the
    // INVITE took when that is another protocol, UDP most often.
    const bool other_protocol = hop_wants_other_protocol(*d, *flow);
    bool moved = false;
    bool unreachable = false;
    if (ip) {
        SocketAddr at;
        at.ip = *ip;
        at.port = uri->port.value_or(wanted.value_or(flow->protocol).default_port());
        if (at == flow->destination && !other_protocol) return;
        // An address needs no look-up: the dialog's requests go there from now on, the
        // ACK of the 2xx that made the dialog first. The host's answer only confirms it.
        // No transport of the flow's protocol could reach it (IPv6 on an IPv4 socket):
        // the dialog waits for the host's answer, which ends it.
        unreachable = !other_protocol && !any_of_family(flow->protocol, at);
        if (!unreachable) moved = move_flow(dialog, std::span(&at, 1), wanted);
    }
    // An absent port stays absent: an SRV answer carries its own.
    push(Event::ResolveNeeded{dialog, std::move(host), uri->port, wanted});
    // A name leaves the dialog without anywhere to send meanwhile, and so does an
    // address only a stream not yet there reaches: its requests wait for the answer and
    // that stream. An address over the flow's own protocol that no transport reaches
    // yet keeps the requests where the dialog's went until the host's answer moves them.
    if (!ip || (!moved && (other_protocol || unreachable))) start_locating(dialog);
}

bool Endpoint::any_of_family(TransportProtocol protocol, const SocketAddr& to) const {
    for (const auto& [id, b] : transports_.all()) {
        if (b.protocol != protocol) continue;
        const SocketAddr& side = b.remote ? *b.remote : b.local;
        if (side.ip.family == to.ip.family || (!b.remote && b.local.ip.is_unspecified() && b.local.ip.family == IpAddr::V6))
            return true;
    }
    return false;
}

bool Endpoint::hop_wants_other_protocol(const Dialog& dialog, const Flow& flow) const {
    const Uri hop = next_hop(dialog);
    const std::optional<SipUriRef> uri = hop.sip();
    if (!uri) return false;
    const std::optional<TransportProtocol> wanted = hop_protocol(*uri);
    if (!wanted || *wanted == flow.protocol) return false;
    // A hop is only held back from a flow that is less than it asks for: TCP is met by TLS
    // as well, and WebSocket by a secure WebSocket (a proxy behind WSS records its route
    // as "transport=ws"); a hop that names UDP goes on over whatever stream the dialog has.
    switch (wanted->kind) {
        case TransportProtocol::Udp: return false;
        case TransportProtocol::Tcp: return flow.protocol.kind != TransportProtocol::Tls;
        case TransportProtocol::Ws: return flow.protocol.kind != TransportProtocol::Wss;
        case TransportProtocol::Tls:
        case TransportProtocol::Wss: return true;
    }
    return true;
}

void Endpoint::release_for_stream(Instant now) {
    std::vector<DialogId> moved;
    for (const auto& [dialog, l] : locating_) {
        if (l.stream_to.empty()) continue;
        if (move_flow(dialog, l.stream_to, l.stream_protocol)) moved.push_back(dialog);
    }
    for (DialogId dialog : moved) release_held(dialog, now);
}

void Endpoint::resolve_if_target_moved(DialogId dialog, std::string_view previous_remote_target) {
    const Dialog* d = dialogs_.get(dialog);
    if (d == nullptr || d->remote_target.text() == previous_remote_target) return;
    ask_to_resolve(dialog);
}

bool Endpoint::move_flow(DialogId dialog, std::span<const SocketAddr> addresses,
                         std::optional<TransportProtocol> protocol) {
    const Dialog* d = dialogs_.get(dialog);
    auto it = dialog_flows_.find(dialog);
    if (d == nullptr || it == dialog_flows_.end()) return false;
    const Flow current = it->second;
    const TransportProtocol use = protocol.value_or(current.protocol);

    const Uri hop = next_hop(*d);
    const std::optional<SipUriRef> uri = hop.sip();
    // A secure dialog, or one whose next hop is a sips URI, must not leave TLS
    // because of a look-up answer.
    const bool sips = d->secure || (uri && uri->is_sips());
    for (std::size_t i = 0; !(sips && !over_tls(use)) && i < addresses.size(); ++i) {
        std::optional<TransportId> transport = dialog_transport_to(*d, use, addresses[i]);
        if (!transport) continue;
        it->second = Flow{addresses[i], current.source, *transport, use};
        const auto rest = addresses.subspan(i + 1);
        // One address (a literal, mostly) leaves nothing for fail-over and needs no entry.
        if (rest.empty()) {
            if (auto kept = remaining_targets_.find(dialog); kept != remaining_targets_.end()) kept->second.clear();
            return true;
        }
        // Forgotten dialogs leave their lists behind; sweep them before the map grows
        // well past the table, so it stays bounded by the live dialogs.
        if (remaining_targets_.size() >= 2 * dialogs_.len() + 16)
            std::erase_if(remaining_targets_, [&](const auto& kv) { return dialogs_.get(kv.first) == nullptr; });
        remaining_targets_[dialog].assign(rest.begin(), rest.end());
        return true;
    }
    return false;
}

void Endpoint::resolved(DialogId dialog, std::span<const SocketAddr> addresses,
                        std::optional<TransportProtocol> protocol) {
    const Dialog* d = dialogs_.get(dialog);
    const std::optional<Flow> before = dialog_flow(dialog);
    if (d == nullptr || !before) return;
    // Addresses no transport could reach (IPv6 only, on an IPv4 stack) are as good as none.
    const TransportProtocol use = protocol.value_or(before->protocol);
    std::vector<SocketAddr> usable;
    for (const SocketAddr& a : addresses)
        if (any_of_family(use, a)) usable.push_back(a);
    const bool moved = !usable.empty() && move_flow(dialog, usable, protocol);

    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return;
    Locating& l = waiting->second;
    if (!moved && !addresses.empty() && hop_wants_other_protocol(*d, *before)) {
        // Only a stream of the hop's protocol reaches these, and none is bound yet (the
        // host opens it as it answers): the requests leave once it is, or the wait ends
        // the dialog. An answer with a stream there already moved the flow above.
        l.stream_to.assign(addresses.begin(), addresses.end());
        l.stream_protocol = protocol;
        if (l.asked > 1) --l.asked;
        return;
    }
    l.stream_to.clear();
    if (!usable.empty()) l.answered = true;
    // Questions asked after this one are still out: their answers name the target as
    // it stands now.
    if (l.asked > 1) {
        --l.asked;
        return;
    }
    // The name has no address: nothing the dialog sends can reach its far end.
    if (!l.answered) {
        give_up_locating(dialog);
        return;
    }
    release_held(dialog, records_.now().value_or(Instant{}));
}

// ---------------------------------------------------------------------------------------
// Requests kept while the next hop is located

void Endpoint::start_locating(DialogId dialog) {
    Locating& l = locating_[dialog];
    ++l.asked;
    if (l.deadline) cancel_timer(*l.deadline);
    l.deadline.reset();
    if (const std::optional<Instant> now = records_.now())
        l.deadline = schedule(now->plus(config_.timers.sixty_four_t1()), deadline::Locating{dialog});
}

std::expected<Endpoint::Kept, SendError> Endpoint::hold(DialogId dialog, HeldRequest::Kind kind,
                                                         const InDialogRequest& in_dialog,
                                                         const OutgoingInDialogRequest* request,
                                                         std::optional<SharedBytes> body,
                                                         std::optional<InviteClientId> reinvite, Instant now) {
    auto waiting = locating_.find(dialog);
    const std::optional<Flow> flow = dialog_flow(dialog);
    if (waiting == locating_.end() || !flow) return std::unexpected(SendError::of(SendError::Kind::NoSuchDialog));
    if (waiting->second.held.size() >= kHeldPerDialog) return std::unexpected(SendError::limit_reached(kHeldPerDialog));
    const Bound* bound = transports_.get(flow->transport);
    if (bound == nullptr) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));

    // Written for the flow the dialog has now, under the branch it will keep: the
    // transaction is keyed by it, and it is written again for the flow the answer gives.
    std::string branch = tokens_.branch();
    auto placeholder = assemble_in_dialog(in_dialog, flow->transport, bound->protocol, bound->local, branch, request,
                                          body);
    if (!placeholder) return std::unexpected(placeholder.error());

    Kept kept{std::move(*placeholder), *flow, std::nullopt};
    HeldRequest held{kind, AnyTransactionId{}, in_dialog, std::nullopt, std::move(body), std::move(branch)};
    if (request) held.request = *request;
    if (kind == HeldRequest::Kind::Request) {
        const bool invite = kelvor::method_or_empty(kept.placeholder.raw()).is(Method::Known::Invite);
        if (invite) {
            auto started = transactions_.start_invite_client(kept.placeholder, std::nullopt, config_.timers, now);
            if (!started) return std::unexpected(SendError::not_keyable(started.error()));
            kept.transaction = AnyTransactionId(started->first);
        } else {
            auto started = transactions_.start_non_invite_client(kept.placeholder, std::nullopt, config_.timers, now);
            if (!started) return std::unexpected(SendError::not_keyable(started.error()));
            kept.transaction = AnyTransactionId(started->first);
        }
        held.transaction = *kept.transaction;
    } else if (reinvite) {
        held.transaction = AnyTransactionId(*reinvite);
    }
    locating_.at(dialog).held.push_back(std::move(held));
    return kept;
}

bool Endpoint::ack_held(DialogId dialog, std::optional<InviteClientId> reinvite) const {
    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return false;
    for (const HeldRequest& h : waiting->second.held) {
        if (!reinvite && h.kind == HeldRequest::Kind::Ack) return true;
        if (reinvite && h.kind == HeldRequest::Kind::ReinviteAck && h.transaction == AnyTransactionId(*reinvite))
            return true;
    }
    return false;
}

void Endpoint::release_held(DialogId dialog, Instant now) {
    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return;
    Locating done = std::move(waiting->second);
    locating_.erase(waiting);
    if (done.deadline) cancel_timer(*done.deadline);

    const std::optional<Flow> flow = dialog_flow(dialog);
    for (HeldRequest& h : done.held) {
        std::optional<Assembled> built;
        if (flow) {
            auto b = build_in_dialog(h.in_dialog, *flow, h.request ? &*h.request : nullptr, h.body, h.branch);
            if (b) built = std::move(*b);
        }
        if (h.kind == HeldRequest::Kind::Request) {
            if (!built) {
                fail_held(h.transaction);
                continue;
            }
            const Flow sent_on = built->destination.flow();
            auto out = transactions_.set_out(h.transaction, std::move(built->message), sent_on, config_.timers, now);
            if (out) apply_client(out->message, sent_on);
            continue;
        }
        if (!built) continue;
        const Flow sent_on = built->destination.flow();
        if (h.kind == HeldRequest::Kind::Ack) {
            dialogs_.keep_ack(dialog, built->message, sent_on);
        } else if (auto invite = h.transaction.as<InviteClient>()) {
            reinvites_.keep_ack(*invite, built->message, sent_on);
        }
        note_wire(built->message.raw(), diag::Reason::RequestSent, true, sent_on);
        queue(Transmit::on(sent_on, Payload::of_message(built->message)));
    }
    if (done.ending) forget_dialog(dialog, *done.ending);
}

void Endpoint::fail_held(AnyTransactionId transaction) {
    const std::optional<std::string> call_id = call_of(transaction);
    if (auto request = transaction.as<NonInviteClient>()) {
        auto* e = transactions_.non_invite_client(*request);
        if (e == nullptr || e->machine.state() == NonInviteClientMachine::State::Terminated) return;
        e->machine.terminate();
        records_.note(call_id, diag::Decision::plain(diag::Reason::FailureTransport));
        push(Event::RequestFailed{*request, FailureReason::TransportFailed});
    } else if (auto invite = transaction.as<InviteClient>()) {
        auto* e = transactions_.invite_client(*invite);
        if (e == nullptr || e->machine.state() == InviteClientMachine::State::Terminated) return;
        e->machine.terminate();
        records_.note(call_id, diag::Decision::plain(diag::Reason::FailureTransport));
        // Only a re-INVITE is ever kept; it never left, so the dialog stands or falls
        // with the look-up, not with it.
        if (auto in = reinvite_dialog(*invite))
            push(Event::ReinviteFailed{*invite, *in, std::nullopt, FailureReason::TransportFailed, std::nullopt});
    } else {
        return;
    }
    retire(transaction, TerminationReason::TransportFailed);
}

void Endpoint::give_up_locating(DialogId dialog) {
    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return;
    const DialogEndReason reason = waiting->second.ending.value_or(DialogEndReason::Failed);
    if (Dialog* d = dialogs_.get_mut(dialog)) d->state = DialogState::Terminated;
    forget_dialog(dialog, reason);
}

void Endpoint::fire_locating(DialogId dialog, Instant now) {
    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return;
    waiting->second.deadline.reset();
    // An answer that named addresses came, and a later question went unanswered: the
    // requests leave where that answer put the dialog.
    if (waiting->second.answered) release_held(dialog, now);
    else give_up_locating(dialog);
}

void Endpoint::forget_locating(DialogId dialog) {
    auto waiting = locating_.find(dialog);
    if (waiting == locating_.end()) return;
    Locating gone = std::move(waiting->second);
    locating_.erase(waiting);
    if (gone.deadline) cancel_timer(*gone.deadline);
    for (const HeldRequest& h : gone.held)
        if (h.kind == HeldRequest::Kind::Request) fail_held(h.transaction);
}

}  // namespace kelvor
