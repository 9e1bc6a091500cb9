// The operations through which the user agent makes the endpoint send: requests
// outside and inside dialogs, BYE, re-INVITE and the ACK for a 2xx. Each checks
// the state first, so a refused call leaves no transaction and no dialog change.

#include <limits>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor {

// ---------------------------------------------------------------------------------------
// Bookkeeping shared by the operations

void Endpoint::apply_client(const std::optional<OwnedMessage>& first, const std::optional<Flow>& flow) {
    if (!first || !flow) return;
    note_wire(first->raw(), diag::Reason::RequestSent, true, *flow);
    queue(Transmit::on(*flow, Payload::of_message(*first)));
}

std::size_t Endpoint::calls_held() const noexcept { return dialogs_.calls(pending_invites_.size()); }

std::optional<Flow> Endpoint::dialog_flow(DialogId dialog) const {
    if (dialogs_.entry(dialog) == nullptr) return std::nullopt;
    auto it = dialog_flows_.find(dialog);
    if (it == dialog_flows_.end()) return std::nullopt;
    return it->second;
}

std::optional<SendError> Endpoint::insecure_for(DialogId dialog, const Flow& flow) const {
    const Dialog* d = dialogs_.get(dialog);
    if (d != nullptr && d->secure && !flow.protocol.is_secure())
        return SendError::of(SendError::Kind::SipsNeedsTls);
    return std::nullopt;
}


bool Endpoint::answering_reinvite(DialogId dialog) const {
    // The peer's re-INVITE is recorded by its dialog as it arrives: a look-up, not a
    // walk of every transaction.
    const auto theirs = reinvites_.theirs(dialog);
    return theirs && transactions_.is_live(AnyTransactionId(*theirs));
}

std::optional<DialogId> Endpoint::reinvite_dialog(InviteClientId invite) const {
    const Reinvites::Sent* rec = reinvites_.find(invite);
    if (rec == nullptr) return std::nullopt;
    return rec->dialog;
}


// ---------------------------------------------------------------------------------------
// Outside a dialog

std::expected<InviteClientId, SendError> Endpoint::send_invite(const OutgoingRequest& request,
                                                               const Credentials* credentials, Instant now) {
    records_.set_now(now);
    if (calls_held() >= config_.max_dialogs) return std::unexpected(SendError::limit_reached(config_.max_dialogs));
    auto built = build_request(request, credentials);
    if (!built) return std::unexpected(built.error());
    const Flow flow = built->destination.flow();
    auto started = transactions_.start_invite_client(built->message, flow, config_.timers, now);
    if (!started) return std::unexpected(SendError::not_keyable(started.error()));
    const InviteClientId id = started->first;
    dialogs_.watch(DialogSet(built->message, flow.protocol.is_secure()), id);
    apply_client(started->second.message, flow);
    return id;
}

std::expected<NonInviteClientId, SendError> Endpoint::send_request(const OutgoingRequest& request,
                                                                   const Credentials* credentials, Instant now) {
    records_.set_now(now);
    auto built = build_request(request, credentials);
    if (!built) return std::unexpected(built.error());
    const Flow flow = built->destination.flow();
    auto started = transactions_.start_non_invite_client(built->message, flow, config_.timers, now);
    if (!started) return std::unexpected(SendError::not_keyable(started.error()));
    apply_client(started->second.message, flow);
    return started->first;
}

// ---------------------------------------------------------------------------------------
// Inside a dialog

std::expected<NonInviteClientId, SendError> Endpoint::request_in_dialog(DialogId dialog,
                                                                        const OutgoingInDialogRequest& request,
                                                                        Instant now) {
    records_.set_now(now);
    auto method = Method::from_bytes(request.method);
    if (!method) return std::unexpected(SendError::missing_field("method"));
    if (method->is(Method::Known::Invite)) return std::unexpected(SendError::of(SendError::Kind::WrongMethod));
    Dialog* d = dialogs_.get_mut(dialog);
    auto flow = dialog_flow(dialog);
    if (d == nullptr || !flow) return std::unexpected(SendError::of(SendError::Kind::NoSuchDialog));
    if (auto refused = insecure_for(dialog, *flow)) return std::unexpected(*refused);

    const std::optional<std::uint32_t> seq_before = d->local_seq;
    auto next = d->next_request(*method);
    if (!next) return std::unexpected(SendError::dialog_error(next.error()));
    auto undo = [&] {
        if (Dialog* again = dialogs_.get_mut(dialog)) again->local_seq = seq_before;
    };
    if (locating(dialog)) {
        auto kept = hold(dialog, HeldRequest::Kind::Request, *next, &request, std::nullopt, std::nullopt, now);
        if (!kept) {
            undo();
            return std::unexpected(kept.error());
        }
        remember_dialog(*kept->transaction, dialog);
        return NonInviteClientId(kept->transaction->raw);
    }
    auto built = build_in_dialog(*next, *flow, &request, std::nullopt);
    if (!built) {
        undo();
        return std::unexpected(built.error());
    }
    const Flow sent_on = built->destination.flow();
    auto started = transactions_.start_non_invite_client(built->message, sent_on, config_.timers, now);
    if (!started) {
        undo();
        return std::unexpected(SendError::not_keyable(started.error()));
    }
    apply_client(started->second.message, sent_on);
    remember_dialog(AnyTransactionId(started->first), dialog);
    return started->first;
}

std::expected<NonInviteClientId, SendError> Endpoint::bye_with(DialogId dialog, const OutgoingInDialogRequest& request,
                                                               Instant now) {
    if (request.method != "BYE") return std::unexpected(SendError::of(SendError::Kind::WrongMethod));
    auto sent = request_in_dialog(dialog, request, now);
    if (!sent) return sent;
    if (Dialog* d = dialogs_.get_mut(dialog)) d->state = DialogState::Terminated;
    // A kept BYE ends its dialog once it has left.
    if (auto waiting = locating_.find(dialog); waiting != locating_.end()) {
        waiting->second.ending = DialogEndReason::LocalBye;
        return sent;
    }
    forget_dialog(dialog, DialogEndReason::LocalBye);
    return sent;
}

void Endpoint::close_dialog(DialogId dialog) {
    Dialog* d = dialogs_.get_mut(dialog);
    if (d == nullptr) return;
    d->state = DialogState::Terminated;
    forget_dialog(dialog, DialogEndReason::Closed);
}

std::expected<InviteClientId, SendError> Endpoint::reinvite(DialogId dialog, const OutgoingInDialogRequest& request,
                                                            Instant now) {
    records_.set_now(now);
    if (!request.contact) return std::unexpected(SendError::missing_field("Contact"));
    Dialog* d = dialogs_.get_mut(dialog);
    auto flow = dialog_flow(dialog);
    if (d == nullptr || !flow) return std::unexpected(SendError::of(SendError::Kind::NoSuchDialog));
    if (invite_outstanding(dialog) || answering_reinvite(dialog))
        return std::unexpected(SendError::of(SendError::Kind::InviteInProgress));
    if (auto refused = insecure_for(dialog, *flow)) return std::unexpected(*refused);

    const std::optional<std::uint32_t> seq_before = d->local_seq;
    auto next = d->next_request(Method::Known::Invite);
    if (!next) return std::unexpected(SendError::dialog_error(next.error()));
    auto undo = [&] {
        if (Dialog* again = dialogs_.get_mut(dialog)) again->local_seq = seq_before;
    };
    if (locating(dialog)) {
        auto kept = hold(dialog, HeldRequest::Kind::Request, *next, &request, std::nullopt, std::nullopt, now);
        if (!kept) {
            undo();
            return std::unexpected(kept.error());
        }
        const InviteClientId id(kept->transaction->raw);
        reinvites_.sent(id, dialog);
        remember_dialog(*kept->transaction, dialog);
        return id;
    }
    auto built = build_in_dialog(*next, *flow, &request, std::nullopt);
    if (!built) {
        undo();
        return std::unexpected(built.error());
    }
    const Flow sent_on = built->destination.flow();
    auto started = transactions_.start_invite_client(built->message, sent_on, config_.timers, now);
    if (!started) {
        undo();
        return std::unexpected(SendError::not_keyable(started.error()));
    }
    const InviteClientId id = started->first;
    reinvites_.sent(id, dialog);
    apply_client(started->second.message, sent_on);
    remember_dialog(AnyTransactionId(id), dialog);
    return id;
}

// RFC 3261 section 13.2.2.4: the ACK for a 2xx is this end's own, outside any
// transaction, and is kept so that every copy of that 2xx is answered with it.
std::expected<void, AckError> Endpoint::ack_2xx(DialogId dialog, std::optional<SharedBytes> body, Instant now) {
    records_.set_now(now);
    const Dialogs::Entry* entry = dialogs_.entry(dialog);
    if (entry == nullptr) return std::unexpected(AckError::of(AckError::Kind::NotOurCall));
    const auto* forked = std::get_if<Dialogs::Forked>(&entry->home);
    if (forked == nullptr) return std::unexpected(AckError::of(AckError::Kind::NotOurCall));
    auto flow = dialog_flow(dialog);
    const Dialogs::Branches* set = dialogs_.branches(forked->set);
    const Branch* branch = set != nullptr ? set->set.branch(entry->key) : nullptr;
    if (!flow || branch == nullptr) return std::unexpected(AckError::of(AckError::Kind::NoSuchDialog));
    if (branch->ack) return std::unexpected(AckError::of(AckError::Kind::AlreadyAcknowledged));
    if (branch->dialog.state != DialogState::Confirmed)
        return std::unexpected(AckError::of(AckError::Kind::NotAnswered));
    if (auto refused = insecure_for(dialog, *flow)) return std::unexpected(AckError::build_error(*refused));

    auto ack = branch->dialog.ack_2xx(set->set.invite.raw());
    if (!ack) return std::unexpected(AckError::of(AckError::Kind::NotAnswered));
    if (locating(dialog)) {
        auto kept = hold(dialog, HeldRequest::Kind::Ack, *ack, nullptr, std::move(body), std::nullopt, now);
        if (!kept) return std::unexpected(AckError::build_error(kept.error()));
        dialogs_.keep_ack(dialog, std::move(kept->placeholder), kept->flow);
        return {};
    }
    auto built = build_in_dialog(*ack, *flow, nullptr, body);
    if (!built) return std::unexpected(AckError::build_error(built.error()));
    const Flow sent_on = built->destination.flow();
    dialogs_.keep_ack(dialog, built->message, sent_on);
    note_wire(built->message.raw(), diag::Reason::RequestSent, true, sent_on);
    queue(Transmit::on(sent_on, Payload::of_message(built->message)));
    return {};
}

}  // namespace kelvor
