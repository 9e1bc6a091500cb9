// Inbound request handling: every parsed request is validated, matched to its
// server transaction or dispatched as an ACK, a CANCEL, a request inside a dialog
// or a new request; the endpoint answers on its own what it must (400, 481, 482,
// 487, 500, 503 and the CANCEL's 200) and raises the events the user agent acts on.

#include <algorithm>
#include <string>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-base/text.hpp"
#include "kelvor-base/saturating.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/drained.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

// Non-INVITE requests of the peer one dialog may hold unanswered at once.
constexpr std::uint32_t kOpenRequestsPerDialog = 16;
constexpr std::uint32_t kRetryAfterDialog = 1;
constexpr std::uint32_t kRetryAfterCalls = 2;

std::optional<DialogId> dialog_for(const Dialogs& dialogs, const RawMessage& request,
                                   const KeyFields* keyed = nullptr) {
    auto key = keyed ? DialogKeyView::as_uas(*keyed) : DialogKeyView::as_uas(request);
    if (!key) return std::nullopt;
    return dialogs.find(*key);
}

// RFC 3261 8.1.1.8: a new INVITE names where the dialog's requests go.
bool has_usable_contact(const RawMessage& request) {
    bool any = false;
    bool star = false;
    std::optional<std::string_view> first;
    kelvor::each_value(request, K::Contact, [&](std::string_view item) {
        any = true;
        if (trim_lws(item) == "*") star = true;
        if (!first) first = item;
        return true;
    });
    if (!any || star) return false;
    return NameAddrRef::parse(*first).has_value();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The reply flow

Flow Endpoint::flow_for(const RawMessage& request, TransportId transport, const SocketAddr& source,
                        std::optional<SocketAddr> local, TransportProtocol protocol) const {
    Flow flow{source, local, transport, protocol};
    auto top = kelvor::top_via(request);
    if (!top) return flow;
    auto via = ViaRef::parse(*top);
    if (!via) return flow;
    // Over a connection the response goes back on the connection.
    if (protocol != TransportProtocol::Udp) return flow;

    if (auto maddr = via->maddr()) {
        // A maddr is honoured only when it names the address the request came from:
        // otherwise any peer could aim this end's responses at a third party.
        std::string_view text = maddr->view();
        if (!kelvor::is_utf8(text)) return flow;
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
        auto ip = IpAddr::parse(text);
        if (ip && *ip == source.ip) flow.destination.port = via->port.value_or(protocol.default_port());
        return flow;
    }
    if (auto rport = via->rport(); rport && rport->kind != Rport::Kind::Absent) return flow;
    flow.destination.port = via->port.value_or(protocol.default_port());
    return flow;
}

// ---------------------------------------------------------------------------------------
// Dispatch

void Endpoint::on_request(const RawMessage& request, const Flow& flow, Instant now) {
    const Method method = kelvor::method_or_empty(request);
    const bool ack = method.is(Method::Known::Ack);

    // Step 1: validation. What it read keys the request from here on.
    const auto valid = validate_keyed(request);
    if (!valid) {
        note_wire(request, diag::Reason::RequestRefusedMalformed, false, flow);
        if (ack) return;  // an ACK is never answered
        ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(400));
        b.reason = "Bad " + std::string(valid.error().field);
        b.to_tag(tokens_.token());
        auto built = b.build_refusal();
        if (!built) return;
        queue(Transmit::on(flow, Payload::of_message(*built)));
        return;
    }

    // Step 2: a request of a live transaction, or a copy of one that has gone but left
    // its answer.
    const Transactions::ServerMatch match = transactions_.match_server(request, now);
    if (match.transaction) {
        matched(*match.transaction, request, flow, now);
        return;
    }
    if (const Transactions::KeptAnswer* kept = match.kept) {
        if (kept->response) {
            saturating_inc(counters_.responses_retransmitted);
            // The kept bytes stay in the store's arena; the copy that leaves owns its own.
            note_wire(*kept->response, diag::Reason::ResponseRetransmitted, true, flow);
            queue(Transmit::on(flow, Payload::copy_of(kept->response->bytes)));
        }
        return;
    }

    // Step 3: requests of no transaction.
    const KeyFields& keyed = *valid;
    if (ack) {
        on_ack_for_2xx(request, &keyed);
        return;
    }
    if (refuse_when_full(request, flow, &keyed)) return;
    if (method.is(Method::Known::Cancel)) on_cancel(request, keyed, flow, now);
    else if (method.is(Method::Known::Invite)) on_invite(request, keyed, flow, now);
    else on_non_invite(request, keyed, flow, now);
}

void Endpoint::matched(AnyTransactionId id, const RawMessage& request, const Flow& flow, Instant now) {
    const bool ack = kelvor::method_or_empty(request).is(Method::Known::Ack);
    Output out;
    std::optional<Flow> on = flow;
    if (auto inv = id.as<InviteServer>()) {
        auto* e = transactions_.invite_server(*inv);
        if (!e) return;
        const ServerStep step = e->machine.on_request(ack, now);
        out = step.output;
        if (ack) note_acknowledged(*inv);
        // What the machine sends for an ACK goes on the transaction's own flow.
        if (ack) on = e->flow;
        if (step.ack_for_2xx) on_ack_for_2xx(request);
    } else if (auto nis = id.as<NonInviteServer>()) {
        auto* e = transactions_.non_invite_server(*nis);
        if (!e) return;
        out = e->machine.on_request();
    } else {
        return;
    }
    if (!out.message && !out.ended) return;
    if (auto reason = apply_deferred(out, on, id, out.retransmission)) retire(id, *reason);
}

// ---------------------------------------------------------------------------------------
// CANCEL (RFC 3261 9.2)

void Endpoint::on_cancel(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now) {
    const std::optional<DialogId> dialog = dialog_for(dialogs_, request, &keyed);
    auto started =
        transactions_.start_non_invite_server(request, flow, config_.timers, ServerScope::OutOfDialog, &keyed);
    if (!started) {
        // The INVITE is already being cancelled: this copy, keyed anew, gets the
        // same 200 without a transaction of its own, so repeats stay bounded.
        if (started.error().kind == StartError::Kind::CancelPending) {
            if (auto target = transactions_.cancelled_by(request)) {
                ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(200));
                b.to_tag(tag_or_mint(*target));
                if (!b.has_mandatory_fields()) return;
                if (auto built = b.build()) queue(Transmit::on(flow, Payload::of_message(*built)));
            }
        }
        return;
    }
    const NonInviteServerId cancel = *started;
    const AnyTransactionId any(cancel);
    if (dialog) {
        if (auto* entry = dialogs_.entry_mut(*dialog); entry && entry->open_requests != UINT32_MAX)
            ++entry->open_requests;
        remember_dialog(any, *dialog);
    }
    const OwnedMessage owned = transactions_.non_invite_server(cancel)->request;

    const std::optional<AnyTransactionId> target = transactions_.cancelled_by(request);
    if (!target) {
        // Nothing is cancelled, and a copy would be answered the same: nothing is kept.
        answer(cancel, owned, StatusCode(481), now, Keep::No);
        return;
    }
    const std::string tag = tag_or_mint(*target);
    remember_tag(any, tag);
    answer(cancel, owned, StatusCode(200), now);

    const auto invite = target->as<InviteServer>();
    if (!invite) return;
    auto* e = transactions_.invite_server(*invite);
    if (!e) return;
    const std::optional<DialogId> early = early_dialog_of(*invite);
    ResponseBuilder b = ResponseBuilder::for_request(e->request.raw(), StatusCode(487));
    if (auto t = tag_for(*target)) b.to_tag(*t);
    auto built = b.build();
    if (!built) return;
    auto out = e->machine.respond(*built, now);
    if (!out) return;
    const bool sent = out->message.has_value();
    const Flow kept = e->flow;
    apply(*out, kept, *target);
    if (!sent) return;
    push(Event::IncomingCancel{*invite, owned});
    settle_invite(*invite);
    end_refused_early(*invite, early);
}

// ---------------------------------------------------------------------------------------
// Other non-INVITE requests

void Endpoint::on_non_invite(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now) {
    const std::optional<DialogId> dialog = dialog_for(dialogs_, request, &keyed);
    // Asked before the transaction starts: its own memory would match itself.
    const bool merged = !dialog && transactions_.merged_with(request, keyed);
    auto started = transactions_.start_non_invite_server(
        request, flow, config_.timers, dialog ? ServerScope::InDialog : ServerScope::OutOfDialog, &keyed);
    if (!started) return;
    const NonInviteServerId id = *started;
    const AnyTransactionId any(id);
    arm_answer_guard(id, now);
    const OwnedMessage owned = transactions_.non_invite_server(id)->request;

    if (dialog) {
        if (auto* entry = dialogs_.entry_mut(*dialog); entry && entry->open_requests != UINT32_MAX)
            ++entry->open_requests;
        remember_dialog(any, *dialog);
        if (auto tag = keyed.to.tag()) remember_tag(any, tag->to_string());
        if (reject_out_of_order(*dialog, request, any, flow, now)) return;
        if (glare_refused(*dialog, request, any, flow, now)) return;
        if (kelvor::method_or_empty(request).is(Method::Known::Prack)) {
            on_prack(id, dialog, request, now);
            return;
        }
        if (kelvor::method_or_empty(request).is(Method::Known::Bye)) {
            // A BYE overtaking the ACK of the dialog's 2xx (two proxy workers may
            // reorder them) ends the wait for that ACK: the 2xx is not sent again.
            if (auto it = acks_.find(*dialog); it != acks_.end() && it->second.invite) {
                if (auto* e = transactions_.invite_server(*it->second.invite);
                    e && e->machine.state() == InviteServerMachine::State::Accepted)
                    e->machine.on_ack(now);
            }
            if (Dialog* d = dialogs_.get_mut(*dialog)) d->state = DialogState::Terminated;
            push(Event::IncomingBye{id, *dialog, owned});
            forget_dialog(*dialog, DialogEndReason::RemoteBye);
            return;
        }
        push(Event::IncomingInDialog{id, *dialog, owned});
        return;
    }
    if (merged) {
        answer(id, owned, StatusCode(482), now);
        return;
    }
    remember_tag(any, tokens_.token());
    if (kelvor::method_or_empty(request).is(Method::Known::Prack)) {
        on_prack(id, std::nullopt, request, now);
        return;
    }
    push(Event::IncomingOutOfDialog{id, owned});
}

// ---------------------------------------------------------------------------------------
// INVITE

void Endpoint::on_invite(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now) {
    const std::optional<DialogId> dialog = dialog_for(dialogs_, request, &keyed);
    const bool merged = !dialog && transactions_.merged_with(request, keyed);
    auto started = transactions_.start_invite_server(
        request, flow, config_.timers, dialog ? ServerScope::InDialog : ServerScope::OutOfDialog, &keyed);
    if (!started) return;
    const InviteServerId id = started->first;
    const AnyTransactionId any(id);
    // The 100 Trying goes out at once (RFC 3261 17.2.1).
    if (auto reason = apply_deferred(started->second, flow, any, false)) {
        retire(any, *reason);
        return;
    }
    const OwnedMessage owned = transactions_.invite_server(id)->request;

    if (dialog) {
        if (auto tag = keyed.to.tag()) remember_tag(any, tag->to_string());
        if (reject_out_of_order(*dialog, request, any, flow, now)) return;
        if (glare_refused(*dialog, request, any, flow, now)) return;
        push(Event::IncomingReinvite{id, *dialog, owned});
        return;
    }

    // A To tag names a dialog this end does not hold (gone, or never ours): it is not
    // made again from a re-INVITE (RFC 3261 12.2.2). The answer keeps the peer's tag.
    if (auto to_tag = keyed.to.tag(); to_tag && !to_tag->view().empty() && !merged) {
        remember_tag(any, to_tag->to_string());
        ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(481));
        if (auto built = b.build()) respond_raw(any, *built, flow, now);
        return;
    }
    const std::string tag = tokens_.token();
    remember_tag(any, tag);
    if (merged) {
        ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(482));
        b.to_tag(tag);
        if (auto built = b.build()) respond_raw(any, *built, flow, now);
        return;
    }
    if (!has_usable_contact(request)) {
        note_wire(request, diag::Reason::RequestRefusedMalformed, false, flow);
        ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(400));
        b.reason = "Missing Contact";
        b.to_tag(tag);
        if (auto built = b.build()) respond_raw(any, *built, flow, now);
        return;
    }
    pending_invites_.insert(id);
    push(Event::IncomingInvite{id, owned});
}

// ---------------------------------------------------------------------------------------
// Limits (RFC 3261 21.5.4)

bool Endpoint::refuse_when_full(const RawMessage& request, const Flow& flow, const KeyFields* keyed) {
    const Method method = kelvor::method_or_empty(request);
    const bool invite = method.is(Method::Known::Invite);
    if (method.is(Method::Known::Cancel) && transactions_.cancelled_by(request)) return false;

    // Answered transactions keep their answers for their whole last timer; past their
    // budget what would add one more is refused instead.
    const bool at_transactions = transactions_.live_server_count() >= config_.max_server_transactions ||
                                 at_absorbing_budget(flow.destination.ip);
    if (auto dialog = dialog_for(dialogs_, request, keyed)) {
        const Dialog* d = dialogs_.get(*dialog);
        const Dialogs::Entry* entry = dialogs_.entry(*dialog);
        if (method.is(Method::Known::Bye)) {
            auto c = keyed ? std::expected<CSeq, HeaderError>(keyed->cseq) : kelvor::cseq(request);
            const bool out_of_order = d && d->remote_seq && c && c->number < *d->remote_seq;
            // An in-order BYE is never refused, so a call can always end.
            if (!out_of_order) return false;
        }
        if (!invite && entry && entry->open_requests >= kOpenRequestsPerDialog) {
            note_wire(request, diag::Reason::RequestRefusedDialog, false, flow);
            refuse_statelessly(request, flow, kRetryAfterDialog);
            return true;
        }
        // Requests inside a dialog are held to the endpoint's ceiling on server
        // transactions too: a peer with a dialog cannot open them without bound.
        if (at_transactions) return refuse_overload(request, flow, false);
        return false;
    }

    const bool at_calls = invite && calls() >= config_.max_dialogs;
    // A source whose INVITEs were answered but never acknowledged holds only its share
    // of the table: those transactions linger 64*T1 with their answer repeating (a 2xx
    // or a refusal alike), and without a share one peer sending a few INVITEs a second
    // would fill the table and lock every other caller out.
    // A registrar is never refused for its share: it carries every call, and only its
    // answers past the share are given up (`past_unacknowledged_share`). Every other
    // source together holds the strangers' share too; past it, one that already holds
    // an unacknowledged answer is refused. A source that acknowledges answers has none
    // given up: the door is what holds it to its share.
    bool at_share = false;
    if (invite && !at_calls && !is_registrar(flow.destination.ip)) {
        const std::size_t held = unacknowledged_from(flow.destination.ip);
        at_share = held >= unacknowledged_share() || (held > 0 && strangers_unacknowledged() >= strangers_share());
    }
    if (!at_transactions && !at_calls && !at_share) return false;
    return refuse_overload(request, flow, at_calls || at_share);
}

bool Endpoint::at_absorbing_budget(const IpAddr& source) const {
    const Transactions& t = transactions_;
    const std::size_t count = t.absorbing_limit(), bytes = t.absorbing_byte_limit();
    const Transactions::Held total = t.absorbing_total();
    if (total.count >= count || total.bytes >= bytes) return true;
    if (is_registrar(source)) return false;
    const Transactions::Held held = t.absorbing_from(source);
    if (held.count >= count / kAbsorbingSourceShare || held.bytes >= bytes / kAbsorbingSourceShare) return true;
    Transactions::Held strangers = total;
    for (const IpAddr& r : registrars_) {
        const Transactions::Held of = t.absorbing_from(r);
        strangers.count -= std::min(strangers.count, of.count);
        strangers.bytes -= std::min(strangers.bytes, of.bytes);
    }
    return strangers.count >= count / 4 * kAbsorbingStrangersShare ||
           strangers.bytes >= bytes / 4 * kAbsorbingStrangersShare;
}

std::size_t Endpoint::unacknowledged_share() const {
    return std::max<std::size_t>(2, config_.max_dialogs / kUnacknowledgedShare);
}

std::size_t Endpoint::strangers_share() const {
    return std::max<std::size_t>(2, config_.max_dialogs / kStrangersShare);
}

std::size_t Endpoint::registrar_share() const {
    return std::max<std::size_t>(2, config_.max_dialogs / kRegistrarShare);
}

bool Endpoint::is_registrar(const IpAddr& address) const {
    return std::find(registrars_.begin(), registrars_.end(), address) != registrars_.end();
}

void Endpoint::note_registrar(const IpAddr& address) {
    if (auto it = std::find(registrars_.begin(), registrars_.end(), address); it != registrars_.end())
        registrars_.erase(it);
    else if (registrars_.size() >= kRegistrars)
        registrars_.erase(registrars_.begin());
    registrars_.push_back(address);
}

std::size_t Endpoint::strangers_unacknowledged() const {
    std::size_t n = transactions_.unacknowledged_total();
    for (const IpAddr& r : registrars_) n -= std::min(n, transactions_.unacknowledged_from(r));
    return n;
}

bool Endpoint::past_unacknowledged_share(InviteServerId invite) const {
    const std::optional<IpAddr> source = transactions_.unacknowledged_by(invite);
    if (!source) return false;
    if (is_registrar(*source)) return transactions_.unacknowledged_from(*source) > registrar_share();
    // A source that acknowledges this end's answers and leaves one unacknowledged is a
    // caller whose ACK was lost, or is late behind a load this end is slow to read: its
    // call is answered and keeps its 2xx repeating as RFC 3261 asks (a repetition is what
    // brings the ACK again), and past its share the door refuses its new INVITEs instead.
    if (acknowledges(*source)) return false;
    return strangers_unacknowledged() > strangers_share();
}

bool Endpoint::acknowledges(const IpAddr& source) const {
    return std::find(acknowledging_.begin(), acknowledging_.end(), source) != acknowledging_.end();
}

void Endpoint::note_acknowledged(InviteServerId invite) {
    const Transactions& look = transactions_;
    const auto* e = look.invite_server(invite);
    if (e == nullptr) return;
    const IpAddr& source = e->flow.destination.ip;
    if (auto it = std::find(acknowledging_.begin(), acknowledging_.end(), source); it != acknowledging_.end())
        acknowledging_.erase(it);
    else if (acknowledging_.size() >= kAcknowledging)
        acknowledging_.erase(acknowledging_.begin());
    acknowledging_.push_back(source);
}

std::size_t Endpoint::unacknowledged_from(const IpAddr& source) const {
    // Of 2xx answers only a dialog's first counts: one ACK taken shows a real peer.
    // The transaction that sent it carries the mark while that is so, and the store
    // counts the marked ones that wait, and the refusals sent again, by the address
    // they answered.
    return transactions_.unacknowledged_from(source);
}

void Endpoint::mark_first_ack(InviteServerId invite, bool awaited) {
    const Transactions& look = transactions_;
    const auto* e = look.invite_server(invite);
    if (e == nullptr || e->awaits_first_ack == awaited) return;
    transactions_.invite_server(invite)->awaits_first_ack = awaited;
}

void Endpoint::release_ack_invite(DialogId dialog, const AckAwait& w) {
    if (!w.invite) return;
    if (auto it = acks_by_invite_.find(*w.invite); it != acks_by_invite_.end() && it->second == dialog)
        acks_by_invite_.erase(it);
    mark_first_ack(*w.invite, false);
}

std::optional<DialogId> Endpoint::awaiting_ack_of(InviteServerId invite) const {
    auto it = acks_by_invite_.find(invite);
    if (it == acks_by_invite_.end()) return std::nullopt;
    auto w = acks_.find(it->second);
    if (w == acks_.end() || w->second.invite != invite) return std::nullopt;
    return it->second;
}

bool Endpoint::refuse_overload(const RawMessage& request, const Flow& flow, bool retry_after) {
    saturating_inc(counters_.requests_refused_at_limit);
    note_wire(request, diag::Reason::RequestRefusedOverload, false, flow);
    push(Event::Overloaded{counters_.requests_refused_at_limit});
    refuse_statelessly(request, flow, retry_after ? std::optional<std::uint32_t>(kRetryAfterCalls) : std::nullopt);
    return true;
}

void Endpoint::refuse_statelessly(const RawMessage& request, const Flow& flow,
                                  std::optional<std::uint32_t> retry_after) {
    ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(503));
    b.to_tag(tokens_.token());
    if (retry_after) b.add(K::RetryAfter, Value::number(*retry_after));
    if (!b.has_mandatory_fields()) return;
    auto built = b.build_refusal();
    if (!built) return;
    queue(Transmit::on(flow, Payload::of_message(*built)));
}

std::size_t Endpoint::calls() const { return dialogs_.calls(pending_invites_.size()); }

// ---------------------------------------------------------------------------------------
// ACK for a 2xx (RFC 3261 13.2.2.4, seen from the UAS)

void Endpoint::on_ack_for_2xx(const RawMessage& ack, const KeyFields* keyed) {
    const std::optional<DialogId> id = dialog_for(dialogs_, ack, keyed);
    if (!id) return;
    const Dialog* d = dialogs_.get(*id);
    if (!d || d->state != DialogState::Confirmed) return;
    auto c = keyed ? std::expected<CSeq, HeaderError>(keyed->cseq) : kelvor::cseq(ack);
    if (!c) return;
    auto it = acks_.find(*id);
    if (it == acks_.end()) return;
    AckAwait& w = it->second;
    if (!w.awaiting || *w.awaiting != c->number) return;
    if (w.last_accepted && *w.last_accepted == c->number) return;  // a repeated ACK
    w.last_accepted = c->number;
    if (w.invite) {
        note_acknowledged(*w.invite);
        mark_first_ack(*w.invite, false);
    }
    if (w.invite) {
        if (auto* e = transactions_.invite_server(*w.invite);
            e && e->machine.state() == InviteServerMachine::State::Accepted)
            e->machine.on_ack(now().value_or(Instant{}));
    }
    const std::optional<InviteServerId> invite = w.invite;
    push(Event::IncomingAck{*id, ack.to_owned()});
    // Acknowledged, the INVITE's transaction only absorbs copies until timer L: its key
    // is kept for that, and the rest goes.
    if (invite) keep_only_answer(AnyTransactionId(*invite));
}

void Endpoint::await_ack(DialogId dialog, std::uint32_t cseq, InviteServerId invite) {
    if (!dialogs_.get(dialog)) return;
    // Entries of dialogs that have gone are swept now and then, so the map stays
    // about as large as the table.
    if (acks_.size() > dialogs_.len() + 64) {
        for (auto it = acks_.begin(); it != acks_.end();) {
            if (dialogs_.get(it->first)) {
                ++it;
            } else {
                release_ack_invite(it->first, it->second);
                it = acks_.erase(it);
            }
        }
    }
    AckAwait& w = acks_[dialog];
    if (w.invite != invite) release_ack_invite(dialog, w);
    w.awaiting = cseq;
    w.invite = invite;
    acks_by_invite_.insert_or_assign(invite, dialog);
    if (!w.last_accepted) mark_first_ack(invite, true);
}

// ---------------------------------------------------------------------------------------
// In-dialog order (RFC 3261 12.2.2) and early dialogs

bool Endpoint::reject_out_of_order(DialogId dialog, const RawMessage& request, AnyTransactionId transaction,
                                   const Flow& flow, Instant now) {
    Dialog* d = dialogs_.get_mut(dialog);
    if (!d) return false;
    const Uri target_before = d->remote_target;  // shares the text
    auto order = d->on_request(request);
    // A target refresh may have moved the dialog: locate it again before anything else.
    resolve_if_target_moved(dialog, target_before.text());
    if (!order || *order != RequestOrder::OutOfOrder) return false;
    ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(500));
    if (auto tag = tag_for(transaction)) b.to_tag(*tag);
    if (!b.has_mandatory_fields()) return true;
    if (auto built = b.build_refusal()) respond_raw(transaction, *built, flow, now);
    return true;
}

std::optional<DialogId> Endpoint::early_dialog_of(InviteServerId invite) const {
    const auto* e = transactions_.invite_server(invite);
    if (!e) return std::nullopt;
    // A 2xx confirmed the dialog it opened: nothing early is left, and the kept request
    // need not be read again (this is asked of every INVITE transaction as it retires).
    if (e->machine.state() == InviteServerMachine::State::Accepted) return std::nullopt;
    auto tag = tag_for(AnyTransactionId(invite));
    if (!tag) return std::nullopt;
    const RawMessage raw = e->request.raw();
    if (auto to = kelvor::to(raw)) {
        if (auto to_tag = to->tag(); to_tag && ascii_iequals(to_tag->view(), *tag)) return std::nullopt;
    }
    auto call_id = kelvor::call_id(raw);
    if (!call_id) return std::nullopt;
    auto from = kelvor::from(raw);
    if (!from) return std::nullopt;
    DialogKey key{CallId(*call_id), Tag(*tag), std::nullopt};
    if (auto remote = from->tag()) key.remote_tag = Tag(remote->view());
    auto id = dialogs_.find(key);
    if (!id) return std::nullopt;
    const Dialog* d = dialogs_.get(*id);
    if (!d || d->state != DialogState::Early) return std::nullopt;
    return id;
}

void Endpoint::end_refused_early(InviteServerId invite, std::optional<DialogId> early) {
    if (!early) return;
    // RFC 3262 section 3: an early dialog whose reliable provisional still waits
    // for its PRACK lives on until the PRACK comes or the wait gives up.
    const Dialog* d = dialogs_.get(*early);
    if (d && d->state == DialogState::Early && reliables_.outstanding_on(invite)) {
        ending_early_.insert_or_assign(*early, invite);
        return;
    }
    if (Dialog* live = dialogs_.get_mut(*early)) live->state = DialogState::Terminated;
    forget_dialog(*early, DialogEndReason::Refused);
}

void Endpoint::settle_ending_early(DialogId early) {
    auto it = ending_early_.find(early);
    if (it == ending_early_.end()) return;
    const InviteServerId invite = it->second;
    if (reliables_.outstanding_on(invite)) return;
    ending_early_.erase(it);
    end_refused_early(invite, early);
}

void Endpoint::settle_retired(AnyTransactionId id) {
    if (!transactions_.is_live(id)) return;
    if (auto invite = id.as<InviteServer>()) {
        pending_invites_.erase(*invite);
        release_if_drained(pending_invites_);
    }
    if (id.kind != TransactionKind::NonInviteServer) return;
    // One answered finally stopped counting then; this is for one that ends unanswered.
    if (const auto* e = transactions_.non_invite_server(NonInviteServerId(id.raw))) {
        const auto& last = e->machine.last_response();
        if (auto status = last ? last->raw().kind().status() : std::nullopt; status && status->code >= 200) return;
    }
    settle_answered(NonInviteServerId(id.raw));
}

// The bound holds requests still waiting for their answer. Over UDP an answered
// transaction lives on for 32 s only to repeat its answer; counting it that long
// would refuse a subscription's NOTIFYs whenever its state changes more than 16
// times in 32 s, freezing what the subscriber shows.
void Endpoint::settle_answered(NonInviteServerId id) {
    const std::optional<DialogId> dialog = dialog_of(AnyTransactionId(id));
    if (!dialog) return;
    if (auto* entry = dialogs_.entry_mut(*dialog); entry && entry->open_requests > 0) --entry->open_requests;
}

}  // namespace kelvor
