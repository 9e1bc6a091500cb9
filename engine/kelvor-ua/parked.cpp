// Requests the user agent sends on its own, parked until a stream transport can carry
// them; sent again in parking order when one is bound.
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

// The index test comes first because std::get throws when the other entry holds another kind.
// Bodies and requests are not part of the key, so two NOTIFYs with the same dialog and event are
// the same even if their content differs.
bool Parked::same_as(const Parked& other) const {
    if (value.index() != other.value.index()) return false;
    return std::visit(
        [&](const auto& mine) {
            using T = std::decay_t<decltype(mine)>;
            const T& theirs = std::get<T>(other.value);
            if constexpr (std::is_same_v<T, Prack>)
                return mine.call == theirs.call && mine.dialog == theirs.dialog &&
                       mine.provisional == theirs.provisional;
            else if constexpr (std::is_same_v<T, Notify>)
                return mine.dialog == theirs.dialog && mine.event == theirs.event;
            else if constexpr (std::is_same_v<T, HangUp> || std::is_same_v<T, Reoffer>)
                return mine.call == theirs.call;
            else if constexpr (std::is_same_v<T, SubscriptionRefresh>)
                return mine.subscription == theirs.subscription;
            else
                return mine.dialog == theirs.dialog;
        },
        value);
}

// Reoffer and SubscriptionRefresh have no dialog member, so they are kept; the if constexpr is
// needed for the visitor to compile for them.
void ParkedList::drop_dialog(DialogId dialog) {
    std::erase_if(entries_, [&](const Parked& p) {
        return std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, Parked::Reoffer> || std::is_same_v<T, Parked::SubscriptionRefresh>) return false;
                else return e.dialog == dialog;
            },
            p.value);
    });
}

// Duplicates are looked for before the size is checked, so a NOTIFY can still replace its older
// state when the list holds kMaxParked entries.
bool ParkedList::add(Parked p) {
    for (Parked& old : entries_) {
        if (!old.same_as(p)) continue;
        // Only the newest state of a NOTIFY is worth sending.
        if (std::holds_alternative<Parked::Notify>(p.value)) old = std::move(p);
        return true;
    }
    if (entries_.size() >= held::kMaxParked) return false;
    entries_.push_back(std::move(p));
    return true;
}

void UserAgent::State::park(Parked p) { (void)parked.add(std::move(p)); }

// Tries to send now and parks only when the error is the lack of a stream; any other error gives
// Refused and keeps nothing. The body is moved only after the endpoint is done with it, so the
// parked copy is whole.
Sending UserAgent::State::ack_by_itself(DialogId dialog, std::optional<SharedBytes> body, Instant now) {
    auto r = endpoint.ack_2xx(dialog, body, now);
    if (r) return Sending::Sent;
    if (!needs_stream(r.error())) return Sending::Refused;
    park(Parked::Ack2xx{dialog, std::move(body)});
    return Sending::Parked;
}

Sending UserAgent::State::prack_by_itself(CallHandle call, DialogId dialog, ProvisionalResponseId provisional,
                                          std::optional<SharedBytes> body, Instant now) {
    auto r = endpoint.prack(provisional, body, now);
    if (r) {
        // The transaction is tied to the call only once a PRACK has really gone out; a parked one
        // has no transaction until resend_parked brings it back through here.
        remember_request(call, AnyTransactionId(*r), Method(Method::Known::Prack));
        return Sending::Sent;
    }
    if (!needs_stream(r.error())) return Sending::Refused;
    park(Parked::Prack{call, dialog, provisional, std::move(body)});
    return Sending::Parked;
}

// Sends the ACK without a body and has no result to give: an error other than a missing stream
// ends the attempt.
void UserAgent::State::ack_reinvite_by_itself(DialogId dialog, InviteClientId invite, Instant now) {
    auto r = endpoint.ack_reinvite(invite, std::nullopt, now);
    if (!r && needs_stream(r.error())) park(Parked::AckReinvite{dialog, invite, std::nullopt});
}

// Looks for the ACK of a 2xx alone; a parked AckReinvite for the same dialog does not count.
bool UserAgent::State::ack_parked(DialogId dialog) const {
    for (const Parked& p : parked.entries())
        if (const auto* ack = std::get_if<Parked::Ack2xx>(&p.value); ack && ack->dialog == dialog) return true;
    return false;
}

// The event text is used only as part of the parking key. The request already carries what is
// sent, and it is moved into the list only after the attempt failed.
void UserAgent::State::notify_by_itself(CallHandle call, DialogId dialog, std::string event,
                                        OutgoingInDialogRequest request, Instant now) {
    auto sent = endpoint.request_in_dialog(dialog, request, now);
    if (!sent && needs_stream(sent.error()))
        park(Parked::Notify{call, dialog, std::move(event), std::move(request)});
}

void UserAgent::State::bye_by_itself_for(DialogId dialog, const std::vector<Reason>& reasons, Instant now) {
    OutgoingInDialogRequest bye{Method(Method::Known::Bye)};
    // The field is left out when there are no reasons to give a value, as in the call from
    // resend_parked, which passes an empty list.
    if (auto value = reason::field(reasons)) bye.with_header(HeaderName::extension("Reason"), *value);
    auto sent = endpoint.bye_with(dialog, bye, now);
    // The BYE sent later carries no Reason.
    if (!sent && needs_stream(sent.error())) park(Parked::Bye{dialog});
}

// Gives each parked request one new attempt, in parking order. One that still finds no stream is
// parked again by the method that sends it, behind those that failed before it.
void UserAgent::State::resend_parked(Instant now) {
    // The list is emptied before the loop. Parking again while walking the same vector could
    // reallocate it under the loop, and a request that keeps failing would be visited without end.
    std::vector<Parked> list = parked.take();
    for (Parked& p : list) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, Parked::Ack2xx>) {
                    (void)ack_by_itself(e.dialog, std::move(e.body), now);
                } else if constexpr (std::is_same_v<T, Parked::AckReinvite>) {
                    // Done here and not through ack_reinvite_by_itself, which passes no body and
                    // would lose a parked one. The body is handed over without a move so that e is
                    // still complete if it has to be parked again.
                    auto r = endpoint.ack_reinvite(e.invite, e.body, now);
                    if (!r && needs_stream(r.error())) park(std::move(e));
                } else if constexpr (std::is_same_v<T, Parked::Prack>) {
                    (void)prack_by_itself(e.call, e.dialog, e.provisional, std::move(e.body), now);
                } else if constexpr (std::is_same_v<T, Parked::Notify>) {
                    // The event and request can be moved out because the entry belongs to the
                    // local list, which is discarded after the loop.
                    notify_by_itself(e.call, e.dialog, std::move(e.event), std::move(e.request), now);
                } else if constexpr (std::is_same_v<T, Parked::Bye>) {
                    bye_by_itself_for(e.dialog, {}, now);
                } else if constexpr (std::is_same_v<T, Parked::HangUp>) {
                    // The call's own BYE, with the call's header fields, as if it had not waited.
                    hang_up_by_itself(e.call, now);
                } else if constexpr (std::is_same_v<T, Parked::Reoffer>) {
                    // Only the call's handle was parked; the offer itself is kept with the call,
                    // so retry_offer works from the call's state at this moment.
                    retry_offer(e.call, now);
                } else {
                    // The last branch stands for SubscriptionRefresh alone. A new kind added to
                    // the variant would land here too and would need a branch of its own.
                    refresh_subscription(e.subscription, now);
                }
            },
            p.value);
    }
}

}  // namespace kelvor::ua
