// Every response that arrives: checked to be meant for this end (RFC 3261
// 18.1.2), matched to its client transaction (17.1.3), run through the
// transaction's machine, and turned into dialog changes and events.

#include <algorithm>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/keys.hpp"

namespace kelvor {

namespace {

bool same_address(const UriHost& host, const IpAddr& ip) {
    if (host.kind == UriHost::Ipv4) {
        return ip.family == IpAddr::V4 && std::equal(ip.bytes.begin(), ip.bytes.begin() + 4, host.addr.begin());
    }
    if (host.kind == UriHost::Ipv6) return ip.family == IpAddr::V6 && ip.bytes == host.addr;
    return false;
}

// The response's top Via names this end's sent-by on the protocol it came in on.
bool via_is_ours(const ViaRef& via, const Bound* bound, TransportProtocol protocol, const SocketAddr& local) {
    if (!ascii_iequals(via.transport, protocol.token())) return false;
    if (bound != nullptr && bound->advertised_name) {
        return via.host.kind == UriHost::Name && ascii_iequals(via.host.name, *bound->advertised_name) &&
               !via.port.has_value();
    }
    if (!same_address(via.host, local.ip)) return false;
    const std::uint16_t port = via.port.value_or(protocol == TransportProtocol::Tls ? 5061 : 5060);
    return port == local.port;
}

}  // namespace

void Endpoint::on_response(const RawMessage& response, TransportId transport, TransportProtocol protocol,
                           const SocketAddr& local, Instant now) {
    records_.set_now(now);
    auto top = kelvor::top_via(response);
    if (!top) return;
    auto via = ViaRef::parse(*top);
    if (!via || !via_is_ours(*via, transports_.get(transport), protocol, local)) return;
    auto branch = branch_of(*via);
    if (!branch || branch->empty()) return;
    auto cseq = kelvor::cseq(response);
    if (!cseq) return;
    const ClientKey key{std::move(*branch), std::string(cseq->method.as_str())};
    auto id = transactions_.find_client(key);
    if (!id || !transactions_.is_live(*id)) return;
    if (id->kind == TransactionKind::NonInviteClient) on_non_invite_response(NonInviteClientId(id->raw), response, now);
    else on_invite_response(InviteClientId(id->raw), response, now);
}

void Endpoint::on_non_invite_response(NonInviteClientId id, const RawMessage& response, Instant now) {
    auto* entry = transactions_.non_invite_client(id);
    if (entry == nullptr) return;
    const ClientStep step = entry->machine.on_response(response, now);
    const std::optional<Flow> flow = entry->flow;
    const auto code = response.kind().status();
    std::optional<OwnedMessage> challenged;
    if (step.pass_on && flow && code && (code->code == 401 || code->code == 407)) challenged = entry->request;
    // A 503 leaves the request for the user agent to send to another address.
    std::optional<OwnedMessage> unavailable;
    if (step.pass_on && flow && code && code->code == 503) unavailable = entry->request;
    // The address a REGISTER was sent to and answered 2xx from is a registrar of this end.
    const bool registered = step.pass_on && flow && code && code->code >= 200 && code->code < 300 &&
                            kelvor::method_or_empty(entry->request.raw()).is(Method::Known::Register);
    const auto ended = apply_deferred(step.output, flow, AnyTransactionId(id), false);
    if (registered) note_registrar(flow->destination.ip);
    if (step.pass_on) {
        const StatusCode status = *response.kind().status();
        if (unavailable) keep_unreached(AnyTransactionId(id), std::move(*unavailable), *flow);
        if (!own_byes_.contains(id)) push(Event::Response{id, status, response.to_owned()});
        if (status.code >= 300 && status.code != 401 && status.code != 407) note_failure_for(response);
        // The user agent learns of the response before it is asked for credentials.
        if (challenged) on_challenge(AnyTransactionId(id), response, challenged->raw(), *flow);
    }
    if (ended) retire(AnyTransactionId(id), *ended);
}

void Endpoint::on_invite_response(InviteClientId id, const RawMessage& response, Instant now) {
    auto* entry = transactions_.invite_client(id);
    if (entry == nullptr) return;
    if (unusable_answer(id, response)) {
        records_.note(diag::call_key(response),
                      diag::Decision::about(response, diag::Reason::MessageDroppedUnreadable, false));
        return;
    }
    const OwnedMessage invite = entry->request;
    const std::optional<Flow> flow = entry->flow;
    const bool was_calling = entry->machine.state() == InviteClientMachine::State::Calling;
    ClientStep step = entry->machine.on_response(response, invite, now);
    // A re-INVITE's first provisional answer stops timer B: its final answer is bounded here.
    if (was_calling && entry->machine.state() == InviteClientMachine::State::Proceeding &&
        reinvites_.is_reinvite(id))
        arm_reinvite_bound(id, now);
    bool cancel_now = false;
    if (entry->machine.state() == InviteClientMachine::State::Proceeding && cancels_.take_waiting(id))
        cancel_now = true;

    const auto ended = apply_deferred(step.output, flow, AnyTransactionId(id), step.output.retransmission);

    if (step.pass_on) {
        if (flow && response.kind().status()->code == 503) keep_unreached(AnyTransactionId(id), invite, *flow);
        const std::uint16_t code = response.kind().status()->code;
        if (reinvites_.is_reinvite(id)) deliver_reinvite(id, response, now);
        // A re-INVITE whose dialog ended before its answer came: only its 2xx needs anything.
        else if (reinvites_.ack_of(id) != nullptr) {
            if (code >= 200 && code <= 299) resend_reinvite_ack(id);
        } else deliver_initial(id, response, invite, flow, now);
        if (flow) on_challenge(AnyTransactionId(id), response, invite.raw(), *flow);
    }
    if (cancel_now) (void)send_cancel(id, now);
    if (ended) retire(AnyTransactionId(id), *ended);
}

// A 2xx to an INVITE outside any dialog must name one of the INVITE's dialogs (RFC 3261
// 12.1.2): one whose Call-ID, From or To does not read, that names another call, or of
// which no dialog can be made, can be acknowledged by nothing. Taken by the transaction,
// it would leave the INVITE accepted with no call to show for it and past cancelling, so
// that a hang-up could end nothing; it is dropped whole, as a message that does not parse is.
bool Endpoint::unusable_answer(InviteClientId id, const RawMessage& response) const {
    const auto status = response.kind().status();
    if (!status || status->code < 200 || status->code > 299) return false;
    const auto set = dialogs_.set_of(id);
    if (!set) return false;  // a re-INVITE, whose dialog stands
    const Dialogs::Branches* branches = dialogs_.branches(*set);
    return branches != nullptr && !branches->set.names_a_dialog(response);
}

void Endpoint::resend_ack(const OwnedMessage& ack, const Flow& kept, const std::optional<Flow>& invite,
                          InviteClientId id) {
    std::optional<Flow> to;
    if (invite) to = flow_for_kept_ack(kept, *invite, ack);
    else if (transports_.get(kept.transport) != nullptr) to = kept;
    if (!to) return;
    note_wire(ack.raw(), diag::Reason::RequestRetransmitted, true, *to);
    count_retransmission(true, AnyTransactionId(id));
    queue(Transmit::on(*to, Payload::of_message(ack)));
}

void Endpoint::deliver_initial(InviteClientId id, const RawMessage& response, const OwnedMessage& invite,
                               const std::optional<Flow>& flow, Instant now) {
    auto set_id = dialogs_.set_of(id);
    if (!set_id) return;
    const StatusCode status = *response.kind().status();
    const std::uint16_t code = status.code;
    const bool room = dialogs_.room_for_branch(*set_id, code, calls_held(), config_.max_dialogs);
    Dialogs::Branches* set = dialogs_.branches_mut(*set_id);
    if (set == nullptr) return;
    auto outcome = set->set.on_response_with_room(response, room);
    if (!outcome) {
        // A provisional answer no early dialog can be made from (no Contact, say) still
        // tells the caller the far end is ringing or making progress.
        if (code > 100 && code < 200) push(Event::Provisional{id, std::nullopt, status, response.to_owned()});
        return;
    }

    switch (outcome->kind) {
        case ForkOutcome::Kind::AllFailed:
            dialogs_.mark_failed(*set_id);
            end_branches(*set_id, DialogEndReason::Refused);
            if (code != 401 && code != 407) note_failure_for(response);
            if (code == 487 && was_cancelled(id)) push(Event::Cancelled{id, status, response.to_owned()});
            else push(Event::Failed{id, status, FailureReason::Refused, response.to_owned()});
            return;
        case ForkOutcome::Kind::Ignored:
            if (code < 200) {
                push(Event::Provisional{id, std::nullopt, status, response.to_owned()});
            } else if (code < 300 && !room) {
                auto to = kelvor::to(response);
                if (to && to->tag()) {
                    records_.note(diag::call_key(response),
                                  diag::Decision::about(response, diag::Reason::DialogForkDropped, false));
                    end_dropped_branch(id, response, invite, flow, now);
                }
            }
            return;
        case ForkOutcome::Kind::NewDialog:
        case ForkOutcome::Kind::KnownDialog:
            break;
    }

    const DialogKey& key = *outcome->key;
    std::optional<DialogId> dialog = dialogs_.find(key);
    if (!dialog && !room) {
        // A branch the set still lists whose entry went (its early dialog ended when the
        // INVITE failed) answers while there is no room: a fork past the limit like any
        // other, never a dialog that slips past it.
        if (code >= 200) {
            records_.note(diag::call_key(response),
                          diag::Decision::about(response, diag::Reason::DialogForkDropped, false));
            end_dropped_branch(id, response, invite, flow, now);
        }
        return;
    }
    if (!dialog) {
        dialog = dialogs_.insert_forked(*set_id, key);
        if (!dialog) return;
        records_.note(diag::call_key(response), diag::Decision::about(response, diag::Reason::DialogCreated, false));
        // The dialog's requests go where the INVITE went until its target is located anew.
        if (flow) dialog_flows_.insert_or_assign(*dialog, *flow);
        ask_to_resolve(*dialog);
    }

    if (code >= 200) {
        dialogs_.mark_answered(*set_id);
        if (auto kept = dialogs_.kept_ack(*dialog)) {
            // An ACK kept while the dialog is located answers this copy when it leaves.
            if (!ack_held(*dialog, std::nullopt)) resend_ack(kept->ack, kept->destination, flow, id);
            return;
        }
        if (was_cancelled(id)) push(Event::CancelLostRace{id, *dialog});
        push(Event::Established{id, *dialog, status, response.to_owned()});
        return;
    }
    // A reliable provisional (RFC 3262): the user agent owes it a PRACK.
    if (kelvor::tokens(response, HeaderName::Known::Require).has("100rel") &&
        kelvor::header(response, HeaderName::Known::RSeq).has_value()) {
        if (flow) on_reliable_provisional(id, *dialog, response, *flow);
        return;
    }
    push(Event::Provisional{id, *dialog, status, response.to_owned()});
}

// RFC 3261 section 13.2.2.4: every 2xx is acknowledged, and a UAC that does not
// want the dialog a further branch opened ends it with BYE. Left unanswered, the
// peer would resend its 2xx for 32 seconds and then tear the call down itself
// while believing it was answered.
void Endpoint::end_dropped_branch(InviteClientId id, const RawMessage& response, const OwnedMessage& invite,
                                  const std::optional<Flow>& flow, Instant now) {
    if (!flow) return;
    auto to = kelvor::to(response);
    if (!to) return;
    const auto to_tag = to->tag();
    if (!to_tag) return;
    const std::string tag = ascii_lowered(to_tag->view());
    auto known = dropped_branches_.find(id);
    if (known != dropped_branches_.end()) {
        if (auto d = known->second.find(tag); d != known->second.end()) {
            resend_ack(d->second.ack, d->second.flow, flow, id);
            return;
        }
    }
    // Past the caps a further branch's 2xx is dropped: nothing is kept or started
    // for it, and its sender, never acknowledged, ends that call itself.
    if ((known != dropped_branches_.end() && known->second.size() >= kDroppedBranchesPerInvite) ||
        dropped_total_ >= kDroppedBranchesTotal)
        return;
    const RawMessage invite_raw = invite.raw();
    auto dialog = Dialog::from_response(invite_raw, response, flow->protocol.is_secure());
    if (!dialog) return;
    auto ack = dialog->ack_2xx(invite_raw);
    if (!ack) return;
    auto built_ack = build_in_dialog(*ack, *flow, nullptr, std::nullopt);
    if (!built_ack) return;
    const Flow ack_flow = built_ack->destination.flow();
    note_wire(built_ack->message.raw(), diag::Reason::RequestSent, true, ack_flow);
    queue(Transmit::on(ack_flow, Payload::of_message(built_ack->message)));
    dropped_branches_[id].insert_or_assign(std::move(tag), DroppedBranch{built_ack->message, ack_flow});
    ++dropped_total_;

    auto bye = dialog->next_request(Method::Known::Bye);
    if (!bye) return;
    auto built_bye = build_in_dialog(*bye, *flow, nullptr, std::nullopt);
    if (!built_bye) return;
    const Flow bye_flow = built_bye->destination.flow();
    auto started = transactions_.start_non_invite_client(built_bye->message, bye_flow, config_.timers, now);
    if (!started) return;
    own_byes_.insert(started->first);
    apply_client(started->second.message, bye_flow);
}

void Endpoint::deliver_reinvite(InviteClientId id, const RawMessage& response, Instant now) {
    const StatusCode status = *response.kind().status();
    const std::uint16_t code = status.code;
    if (code == 100) return;
    Reinvites::Sent* rec = reinvites_.find(id);
    if (rec == nullptr) return;
    const DialogId dialog = rec->dialog;
    bool ended = false;
    bool was_confirmed = false;
    if (Dialog* d = dialogs_.get_mut(dialog)) {
        was_confirmed = d->state == DialogState::Confirmed;
        const Uri target_before = d->remote_target;  // shares the text
        auto state = d->on_response(response);
        ended = state && *state == DialogState::Terminated;
        resolve_if_target_moved(dialog, target_before.text());
    }
    if (code < 200) {
        push(Event::ReinviteProgress{id, dialog, status, std::nullopt, response.to_owned()});
        return;
    }
    if (code < 300) {
        if (rec->answered) {
            resend_reinvite_ack(id);  // RFC 3261 section 13.2.2.4
            return;
        }
        rec->answered = true;
        rec->finished = true;
        push(Event::ReinviteAnswered{id, dialog, status, response.to_owned()});
        return;
    }
    rec->finished = true;
    if (code == 491) {
        // RFC 3261 section 14.1: the Call-ID's owner waits 2.1 s to 4 s, the other
        // end 0 s to 2 s, in steps of 10 ms.
        const KeySource::Block block = tokens_.block();
        const std::uint32_t n = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                                (std::uint32_t{block[2]} << 8) | block[3];
        const Dialogs::Entry* entry = dialogs_.entry(dialog);
        const bool owner = entry != nullptr && std::holds_alternative<Dialogs::Forked>(entry->home);
        const std::uint64_t r = owner ? 210 + (n % 191) : (n % 201);
        const std::uint64_t ms = r * 10;
        push(Event::ReinviteGlare{id, dialog, Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)},
                                  response.to_owned()});
    } else {
        push(Event::ReinviteFailed{id, dialog, status, FailureReason::Refused, response.to_owned()});
    }
    if (!ended) return;
    // RFC 3261 section 14.1: a 408 ends the dialog, which the far end still holds, so it
    // hears of it by a BYE (section 15). After a 481 the far end holds no dialog to end.
    if (code == 408 && was_confirmed) send_own_bye(dialog, std::nullopt, now);
    forget_dialog(dialog, DialogEndReason::Gone);
}

}  // namespace kelvor
