// Re-INVITE and UPDATE bookkeeping inside a dialog: one INVITE at a time in each
// direction and none crossing (RFC 3261 sections 14.1 and 14.2, RFC 3311 section
// 5.2), and the ACK for the 2xx to a re-INVITE this end sent.

#include <cstdio>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

// When a re-INVITE is on record for the dialog it alone decides, and the initial INVITE is not
// looked at. A record whose transaction is no longer live counts as not outstanding, so it cannot
// block the peer.
bool Endpoint::invite_outstanding(DialogId dialog) const {
    if (auto mine = reinvites_.sent_in(dialog)) {
        const Reinvites::Sent* rec = reinvites_.find(*mine);
        if (rec == nullptr || !transactions_.is_live(AnyTransactionId(*mine))) return false;
        // A 2xx-answered re-INVITE is in progress until this end's ACK is out.
        if (rec->answered) return reinvites_.ack_of(*mine) == nullptr;
        // Without a 2xx, the re-INVITE is outstanding until some final response has come.
        return !rec->finished;
    }
    // This end's initial INVITE: in progress until the ACK for its 2xx is kept.
    const Dialogs::Entry* entry = dialogs_.entry(dialog);
    if (entry == nullptr) return false;
    const auto* forked = std::get_if<Dialogs::Forked>(&entry->home);
    if (forked == nullptr) return false;
    const Dialogs::Branches* set = dialogs_.branches(forked->set);
    const Branch* branch = set != nullptr ? set->set.branch(entry->key) : nullptr;
    // Only a dialog whose home is a forked set can get here. A branch with no kept ACK still
    // counts as outstanding.
    return branch != nullptr && !branch->ack;
}

// A 500 whose Retry-After is a random whole number from 0 to 10. Block bytes 0, 0, 1, 2 give n =
// 258, and 258 % 11 is 5. The longest value, "10", needs three chars with its terminator, so buf
// has room.
OutgoingResponse Endpoint::too_soon() {
    const KeySource::Block block = tokens_.block();
    const std::uint32_t n = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                            (std::uint32_t{block[2]} << 8) | std::uint32_t{block[3]};
    char buf[4];
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(n % 11));
    OutgoingResponse r(StatusCode(500));
    r.headers.push_back(Extra{"Retry-After", buf});
    return r;
}

// Does nothing for a client transaction, one that is gone or terminated, or a response that cannot
// be built. Callers are not told which happened.
void Endpoint::refuse(AnyTransactionId id, const OutgoingResponse& response, const Flow& flow, Instant now) {
    const OwnedMessage* request = nullptr;
    if (id.kind == TransactionKind::InviteServer) {
        const auto* e = transactions_.invite_server(InviteServerId(id.raw));
        if (e == nullptr || e->machine.state() == InviteServerMachine::State::Terminated) return;
        request = &e->request;
    } else if (id.kind == TransactionKind::NonInviteServer) {
        const auto* e = transactions_.non_invite_server(NonInviteServerId(id.raw));
        if (e == nullptr || e->machine.state() == NonInviteServerMachine::State::Terminated) return;
        request = &e->request;
    } else {
        return;
    }
    // The request pointer leads into the transaction's own entry. The copy keeps the text valid
    // whatever the calls below do to that entry.
    const OwnedMessage copy = *request;
    auto built = build_response(copy.raw(), response, tag_or_mint(id));
    if (!built) return;
    respond_raw(id, *built, flow, now);
}

bool Endpoint::refuse_crossing_update(DialogId dialog, NonInviteServerId update, const Flow& flow, Instant now) {
    const std::optional<NonInviteServerId> before = reinvites_.update(dialog);
    if (!before) return false;
    // A record can outlast its transaction. It is then forgotten and the new UPDATE is let
    // through; otherwise the dialog would go on refusing UPDATEs.
    if (!transactions_.is_live(AnyTransactionId(*before))) {
        reinvites_.forget_update(dialog);
        return false;
    }
    refuse(AnyTransactionId(update), too_soon(), flow, now);
    return true;
}

std::optional<NonInviteServerId> Endpoint::receive_update(DialogId dialog, NonInviteServerId update) {
    return reinvites_.receive_update(dialog, update);
}

// Frees the slot held by the peer's re-INVITE or UPDATE, so glare_refused admits the next one. An
// id that is not on record is ignored.
void Endpoint::answered_theirs(AnyTransactionId id) {
    reinvites_.handle_answered(id);
}

// True means the request was turned down here and needs no further handling. False lets it
// through, and an INVITE or UPDATE let through is recorded as the one in progress.
bool Endpoint::glare_refused(DialogId dialog, const RawMessage& request, AnyTransactionId id, const Flow& flow,
                             Instant now) {
    const Method method = kelvor::method_or_empty(request);
    if (method.is(Method::Known::Invite)) {
        // This end's own INVITE is checked first, so when both conditions hold the peer gets 491
        // and not the 500 with Retry-After.
        if (invite_outstanding(dialog)) {
            refuse(id, OutgoingResponse(StatusCode(491)), flow, now);
            return true;
        }
        if (auto theirs = reinvites_.theirs(dialog); theirs && transactions_.is_live(AnyTransactionId(*theirs))) {
            refuse(id, too_soon(), flow, now);
            return true;
        }
        // Recorded only once admitted: a refused re-INVITE must not displace the one still being
        // answered. A record whose transaction is dead is simply replaced.
        reinvites_.receive_reinvite(dialog, InviteServerId(id.raw));
        return false;
    }
    if (method.is(Method::Known::Update)) {
        if (refuse_crossing_update(dialog, NonInviteServerId(id.raw), flow, now)) return true;
        receive_update(dialog, NonInviteServerId(id.raw));
    }
    return false;
}

std::expected<void, AckError> Endpoint::ack_reinvite(InviteClientId invite, std::optional<SharedBytes> body,
                                                     Instant now) {
    records_.set_now(now);
    const Reinvites::Sent* rec = reinvites_.find(invite);
    if (rec == nullptr) return std::unexpected(AckError::of(AckError::Kind::NoSuchDialog));
    if (!rec->answered) return std::unexpected(AckError::of(AckError::Kind::NotAnswered));
    // One ACK per re-INVITE. Repeated 2xx responses are met by resend_reinvite_ack, which sends
    // the kept message again.
    if (reinvites_.ack_of(invite) != nullptr)
        return std::unexpected(AckError::of(AckError::Kind::AlreadyAcknowledged));
    const DialogId dialog = rec->dialog;
    const Dialog* d = dialogs_.get(dialog);
    auto flow = dialog_flow(dialog);
    const OwnedMessage* sent = transactions_.request_of(AnyTransactionId(invite));
    // The sent INVITE must still be held by its transaction, because the ACK is derived from it.
    if (d == nullptr || !flow || sent == nullptr) return std::unexpected(AckError::of(AckError::Kind::NoSuchDialog));
    auto ack = d->ack_2xx(sent->raw());
    if (!ack) return std::unexpected(AckError::of(AckError::Kind::NotAnswered));
    if (locating(dialog)) {
        auto kept = hold(dialog, HeldRequest::Kind::ReinviteAck, *ack, nullptr, std::move(body), invite, now);
        if (!kept) return std::unexpected(AckError::build_error(kept.error()));
        // Keeping the placeholder already makes a second call return AlreadyAcknowledged and ends
        // the wait in invite_outstanding. release_held later replaces it with the ACK written for
        // the located flow.
        reinvites_.keep_ack(invite, std::move(kept->placeholder), kept->flow);
        return {};
    }
    auto built = build_in_dialog(*ack, *flow, nullptr, body);
    if (!built) return std::unexpected(AckError::build_error(built.error()));
    // The flow comes from the built message's destination, and the same one is kept, noted and
    // queued, so a resend takes the path of the first ACK.
    const Flow sent_on = built->destination.flow();
    reinvites_.keep_ack(invite, built->message, sent_on);
    note_wire(built->message.raw(), diag::Reason::RequestSent, true, sent_on);
    queue(Transmit::on(sent_on, Payload::of_message(built->message)));
    return {};
}

void Endpoint::resend_reinvite_ack(InviteClientId invite) {
    const Reinvites::KeptAck* kept = reinvites_.ack_of(invite);
    if (kept == nullptr) return;
    // While the ACK is held, the kept message is only the placeholder written for the old flow. It
    // must not go out; release_held sends the real one.
    if (const Reinvites::Sent* rec = reinvites_.find(invite); rec != nullptr && ack_held(rec->dialog, invite)) return;
    note_wire(kept->ack.raw(), diag::Reason::RequestSent, true, kept->flow);
    queue(Transmit::on(kept->flow, Payload::of_message(kept->ack)));
}

}  // namespace kelvor
