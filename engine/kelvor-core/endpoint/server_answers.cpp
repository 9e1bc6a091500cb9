// Server-side answers: responses through server transactions, the endpoint's own
// answers, the first copy of a client request, and the dialogs a response to a
// received request opens (RFC 3261 12.1.1).

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

template <class E>
void repoint(E* entry, const Flow& flow) {
    if (entry) entry->flow = flow;
}

}  // namespace

void Endpoint::apply(const Output& out, const std::optional<Flow>& flow, AnyTransactionId id, Keep keep) {
    if (auto reason = apply_deferred(out, flow, id, false)) {
        retire(id, *reason);
        return;
    }
    const auto nis = id.as<NonInviteServer>();
    if (!nis) return;
    const Transactions& look = transactions_;
    const auto* e = look.non_invite_server(*nis);
    if (e == nullptr || e->machine.state() != NonInviteServerMachine::State::Completed) return;
    if (keep == Keep::No) retire(id, TerminationReason::Completed);
    else keep_only_answer(id);
}

void Endpoint::keep_only_answer(AnyTransactionId id) {
    if (transactions_.keep_answer(id)) retire(id, TerminationReason::Completed);
}

void Endpoint::respond_raw(AnyTransactionId id, const OwnedMessage& response, const Flow& flow, Instant now,
                           Keep keep) {
    std::optional<Output> out;
    switch (id.kind) {
        case TransactionKind::InviteClient:
        case TransactionKind::NonInviteClient:
            return;
        case TransactionKind::InviteServer:
            if (auto* e = transactions_.invite_server(InviteServerId(id.raw))) out = e->machine.respond(response, now);
            // A final answer ends the retransmission of reliable provisionals; a late
            // PRACK still finds them.
            if (out) {
                auto status = response.raw().kind().status();
                if (status && status->code >= 200) quiet_reliable(InviteServerId(id.raw));
            }
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = transactions_.non_invite_server(NonInviteServerId(id.raw)))
                out = e->machine.respond(response, now);
            // Answered finally: the guard that would answer for the user has no more to
            // do, and under load it would hold a timer for every answered request.
            if (out) {
                auto status = response.raw().kind().status();
                if (status && status->code >= 200) {
                    disarm_answer_guard(NonInviteServerId(id.raw));
                    settle_answered(NonInviteServerId(id.raw));
                }
            }
            break;
    }
    if (!out) return;
    if (auto status = response.raw().kind().status(); status && status->code >= 200) answered_theirs(id);
    apply(*out, flow, id, keep);
}

void Endpoint::answer(NonInviteServerId id, const OwnedMessage& request, StatusCode status, Instant now,
                      Keep keep) {
    const auto* e = transactions_.non_invite_server(id);
    if (!e) return;
    const Flow flow = e->flow;
    ResponseBuilder b = ResponseBuilder::for_request(request.raw(), status);
    b.to_tag(tag_or_mint(AnyTransactionId(id)));
    if (!b.has_mandatory_fields()) return;
    auto built = b.build_refusal();
    if (!built) return;
    respond_raw(AnyTransactionId(id), *built, flow, now, keep);
}

std::optional<DialogId> Endpoint::open_uas_dialog(const OwnedMessage& request, std::string_view local_tag,
                                                  std::uint16_t status, const Flow& flow) {
    const RawMessage raw = request.raw();
    auto call_id = kelvor::call_id(raw);
    if (!call_id) return std::nullopt;
    auto from = kelvor::from(raw);
    if (!from) return std::nullopt;
    DialogKey key{CallId(*call_id), Tag(local_tag), std::nullopt};
    if (auto remote = from->tag()) key.remote_tag = Tag(remote->view());

    if (auto found = dialogs_.find(key)) {
        if (Dialog* d = dialogs_.get_mut(*found); d && status >= 200 && status <= 299 && d->state == DialogState::Early)
            d->state = DialogState::Confirmed;
        return found;
    }
    const bool secure_transport = flow.protocol == TransportProtocol::Tls || flow.protocol == TransportProtocol::Wss;
    auto dialog = Dialog::from_request(raw, local_tag, status, secure_transport);
    if (!dialog) return std::nullopt;
    std::optional<DialogId> id = dialogs_.find(dialog->key);
    if (!id) id = dialogs_.insert_own(std::move(*dialog));
    if (!id) return std::nullopt;
    // The dialog's own requests go back the way its first request came.
    dialog_flows_.try_emplace(*id, flow);
    note_wire(raw, diag::Reason::DialogCreated, false, flow);
    ask_to_resolve(*id);
    return id;
}

void Endpoint::apply_client(const std::optional<OwnedMessage>& first, const Flow& flow) {
    if (!first) return;
    note_wire(first->raw(), diag::Reason::RequestSent, true, flow);
    queue(Transmit::on(flow, Payload::of_message(*first)));
}

// ---------------------------------------------------------------------------------------
// Responses whose stream is gone

bool Endpoint::send_on_lost_stream(const OwnedMessage& message, Flow& flow, AnyTransactionId id) {
    // RFC 3261 18.2.2: a new connection goes to the address the request came from
    // and the port its Via names, or the transport's default port.
    SocketAddr reconnect = flow.destination;
    reconnect.port = flow.protocol.default_port();
    if (auto via = kelvor::top_via(message.raw())) {
        if (auto parsed = ViaRef::parse(*via); parsed && parsed->port) reconnect.port = *parsed->port;
    }

    for (const auto& [tid, b] : transports_.all()) {
        if (b.protocol != flow.protocol || !b.remote) continue;
        if (!(*b.remote == flow.destination) && !(*b.remote == reconnect)) continue;
        flow.transport = tid;
        flow.destination = *b.remote;
        if (id.kind == TransactionKind::InviteServer) repoint(transactions_.invite_server(InviteServerId(id.raw)), flow);
        else if (id.kind == TransactionKind::NonInviteServer)
            repoint(transactions_.non_invite_server(NonInviteServerId(id.raw)), flow);
        return true;
    }

    // A TLS connection needs a name to verify and a WebSocket cannot be dialled
    // back: only TCP is asked for again.
    if (flow.protocol != TransportProtocol::Tcp) {
        if (id.kind == TransactionKind::InviteServer) {
            if (auto* e = transactions_.invite_server(InviteServerId(id.raw))) e->machine.terminate();
        } else if (id.kind == TransactionKind::NonInviteServer) {
            if (auto* e = transactions_.non_invite_server(NonInviteServerId(id.raw))) e->machine.terminate();
        }
        return false;
    }

    Flow held = flow;
    held.destination = reconnect;
    if (held_responses_.hold(Transmit::on(held, Payload::of_message(message)), flow.protocol, reconnect)) {
        want_stream(reconnect);
        push(Event::TransportWanted{flow.protocol, reconnect, message.bytes().size(), 0});
    }
    return true;
}

void Endpoint::release_held_responses(TransportId transport) {
    const Bound* b = transports_.get(transport);
    if (!b || !b->remote || held_responses_.size() == 0) return;
    held_responses_.handle_bound(transport, b->protocol, *b->remote, transmits_);
}

}  // namespace kelvor
