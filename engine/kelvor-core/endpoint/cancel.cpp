// Ending things: cancelling an INVITE this end sent (RFC 3261 section 9, with the
// Reason header of RFC 3326), ending a fork set's branches, forgetting a dialog,
// and what a client transaction leaves behind when it retires.

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/drained.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/transaction/keys.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

}  // namespace

std::expected<void, RespondError> Endpoint::cancel(InviteClientId invite, Instant now) {
    records_.set_now(now);
    const auto* entry = transactions_.invite_client(invite);
    if (entry == nullptr) return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    switch (entry->machine.state()) {
        case InviteClientMachine::State::Accepted:
        case InviteClientMachine::State::Completed:
        case InviteClientMachine::State::Terminated:
            return std::unexpected(RespondError::of(RespondError::Kind::TooLate));
        case InviteClientMachine::State::Calling:
            // RFC 3261 9.1: no CANCEL before a provisional response; it waits for one.
            cancels_.wait_for_provisional(invite);
            return {};
        case InviteClientMachine::State::Proceeding:
            break;
    }
    return send_cancel(invite, now);
}

std::expected<void, RespondError> Endpoint::cancel_with_reason(InviteClientId invite, std::string_view reason,
                                                               Instant now) {
    if (transactions_.invite_client(invite) == nullptr)
        return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    cancels_.give_reason(invite, reason);
    return cancel(invite, now);
}

std::expected<void, RespondError> Endpoint::send_cancel(InviteClientId invite, Instant now) {
    records_.set_now(now);
    const auto* entry = transactions_.invite_client(invite);
    if (entry == nullptr) return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    // One CANCEL per INVITE: a repeat, even after the first CANCEL's transaction
    // has ended, would only be a second transaction for the same branch.
    if (was_cancelled(invite)) return {};
    const OwnedMessage invite_message = entry->request;
    const std::optional<Flow> flow = entry->flow;
    const RawMessage raw = invite_message.raw();

    auto fail = [](std::string_view part) {
        return std::unexpected(RespondError::build_error(BuildError::missing_field(part)));
    };
    const auto* line = std::get_if<RequestLine>(&raw.start_line);
    if (line == nullptr || line->uri.empty()) return fail("Request-URI");
    const auto via = kelvor::header(raw, K::Via);
    if (!via) return fail("Via");
    const auto from = kelvor::header(raw, K::From);
    if (!from) return fail("From");
    const auto to = kelvor::header(raw, K::To);
    if (!to) return fail("To");
    const auto call_id = kelvor::header(raw, K::CallId);
    if (!call_id) return fail("Call-ID");
    const auto cseq = kelvor::cseq(raw);
    if (!cseq) return fail("CSeq");

    RequestBuilder b(Method::Known::Cancel, raw.text(line->uri));
    b.add(K::Via, Value::text(*via));
    b.add(K::From, Value::text(*from));
    b.add(K::To, Value::text(*to));
    b.add(K::CallId, Value::text(*call_id));
    b.add(K::CSeq, Value::sequence(cseq->number, Method::Known::Cancel));
    std::uint32_t max_forwards = 70;
    if (auto mf = kelvor::header(raw, K::MaxForwards)) {
        if (auto n = digits(*mf); n && n->value) max_forwards = *n->value;
    }
    b.max_forwards(max_forwards);
    for (const HeaderSlot& s : raw.slots)
        if (kelvor::is_named(raw, s, K::Route)) b.add(K::Route, Value::text(raw.value(s)));
    if (auto r = cancels_.reason(invite)) b.add(HeaderName::extension("Reason"), Value::text(*r));
    auto built = b.build();
    if (!built) return std::unexpected(RespondError::build_error(built.error()));

    OwnedMessage message = std::move(*built);
    if (flow) {
        const Bound* bound = transports_.get(flow->transport);
        DestinationRecord record{flow->destination, flow->transport, flow->protocol,
                                 bound != nullptr ? bound->local : SocketAddr{}};
        auto written = written_for_the_datagram(std::move(message), record);
        if (!written) {
            return std::unexpected(RespondError::build_error(written.error().build));
        }
        message = std::move(*written);
    }

    auto key = ClientKey::for_request(message.raw());
    if (!key) return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    if (transactions_.find_client(*key)) return {};
    auto started = transactions_.start_non_invite_client(message, flow, config_.timers, now);
    if (!started) return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    apply_client(started->second.message, flow);
    if (auto* held = transactions_.invite_client(invite)) held->machine.cancel_sent(now);
    cancels_.sent(invite);
    push(Event::CancelSent{invite, started->first});
    return {};
}

void Endpoint::end_branches(DialogSetId set, DialogEndReason reason) {
    if (dialogs_.branches(set) == nullptr) return;
    for (DialogId id : dialogs_.branch_dialogs(set)) {
        const Dialog* d = dialogs_.get(id);
        if (d != nullptr && d->state == DialogState::Terminated) forget_dialog(id, reason);
    }
}

void Endpoint::forget_dialog(DialogId dialog, DialogEndReason reason) {
    std::optional<std::string> call_id;
    if (const Dialog* d = dialogs_.get(dialog)) call_id = std::string(d->key.call_id.as_str());
    // What it kept while its next hop was located fails first, while the dialog still
    // stands for the failures to name.
    if (dialogs_.get(dialog) != nullptr) forget_locating(dialog);
    keep_ack_past_dialog(dialog);
    if (!dialogs_.remove(dialog)) return;
    ending_early_.erase(dialog);
    drop_reliables_of(dialog);
    reinvites_.handle_dialog_ended(dialog);
    dialog_flows_.erase(dialog);
    if (auto it = acks_.find(dialog); it != acks_.end()) {
        release_ack_invite(dialog, it->second);
        acks_.erase(it);
    }
    release_if_drained(ending_early_);
    release_if_drained(dialog_flows_);
    release_if_drained(locating_);
    release_if_drained(acks_);
    release_if_drained(acks_by_invite_);
    records_.note(call_id, diag::Decision::plain(diag::Reason::DialogDestroyed));
    push(Event::DialogTerminated{dialog, reason});
}

void Endpoint::keep_ack_past_dialog(DialogId dialog) {
    // This end's re-INVITE still waiting for its final answer when the dialog ends (a
    // BYE right after a hold, say): a 2xx to it is acknowledged all the same (RFC 3261
    // section 13.2.2.4), or the far end resends it for 32 seconds. The ACK is made now,
    // while the dialog's target, route set and flow still stand.
    const std::optional<InviteClientId> ours = reinvites_.sent_in(dialog);
    if (!ours || reinvites_.ack_of(*ours) != nullptr) return;
    const Reinvites::Sent* rec = reinvites_.find(*ours);
    const Dialog* d = dialogs_.get(dialog);
    const std::optional<Flow> flow = dialog_flow(dialog);
    const OwnedMessage* sent = transactions_.request_of(AnyTransactionId(*ours));
    if (rec == nullptr || rec->finished || d == nullptr || !flow || sent == nullptr) return;
    if (!transactions_.is_live(AnyTransactionId(*ours))) return;
    auto ack = d->ack_2xx(sent->raw());
    if (!ack) return;
    auto built = build_in_dialog(*ack, *flow, nullptr, std::nullopt);
    if (!built) return;
    reinvites_.keep_ack(*ours, built->message, built->destination.flow());
}

void Endpoint::end_unacknowledged(DialogId dialog, const std::optional<Flow>& invite_flow, Instant now) {
    // RFC 3261 section 13.3.1.4: the session ends with a BYE.
    send_own_bye(dialog, invite_flow, now);
    forget_dialog(dialog, DialogEndReason::Failed);
}

void Endpoint::send_own_bye(DialogId dialog, const std::optional<Flow>& fallback, Instant now) {
    // The user agent never hears of this BYE's answer, as with the BYE of a dropped
    // branch; its transaction's own timer F bounds it, and it is never sent again.
    Dialog* d = dialogs_.get_mut(dialog);
    if (d == nullptr) return;
    std::optional<Flow> flow = dialog_flow(dialog);
    if (!flow) flow = fallback;
    if (!flow || insecure_for(dialog, *flow)) return;
    auto bye = d->next_request(Method::Known::Bye);
    if (!bye) return;
    auto built = build_in_dialog(*bye, *flow, nullptr, std::nullopt);
    if (!built) return;
    const Flow bye_flow = built->destination.flow();
    auto started = transactions_.start_non_invite_client(built->message, bye_flow, config_.timers, now);
    if (!started) return;
    own_byes_.insert(started->first);
    apply_client(started->second.message, bye_flow);
}

void Endpoint::retire_client_parts(AnyTransactionId id) {
    if (auto server = id.as<InviteServer>()) {
        // An early dialog of an INVITE that never got a 2xx goes with it.
        if (transactions_.is_live(id)) end_refused_early(*server, early_dialog_of(*server));
        return;
    }
    if (auto nic = id.as<NonInviteClient>()) {
        own_byes_.erase(*nic);
        return;
    }
    auto invite = id.as<InviteClient>();
    if (!invite) return;
    if (auto set = dialogs_.set_of(*invite)) {
        // Early branches die with the INVITE; confirmed ones are calls and stay.
        dialogs_.close(*set);
        end_branches(*set, DialogEndReason::Abandoned);
        dialogs_.unwatch(*invite);
    }
    if (auto d = dropped_branches_.find(*invite); d != dropped_branches_.end()) {
        dropped_total_ -= std::min(dropped_total_, d->second.size());
        dropped_branches_.erase(d);
    }
}

}  // namespace kelvor
