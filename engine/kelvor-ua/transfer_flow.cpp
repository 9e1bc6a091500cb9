// Transfer by REFER in the user agent: the REFER this end sends and the NOTIFYs that
// report on it; the REFER the far end sends, held until the application decides, and
// the implicit subscription that reports the referred call's progress; and trickle-ICE
// fragments sent by INFO, one at a time.
#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor-ua/transfer.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

namespace {

// A message without a readable method matches nothing.
bool transfer_method_is(const RawMessage& raw, Method::Known k) {
    auto m = raw.method();
    return m && *m == Method(k);
}

// The states in which a call can be transferred or consulted about; the operations below refuse in
// the others.
bool talking(CallState s) { return s == CallState::Confirmed || s == CallState::Consulting; }

OutgoingResponse transfer_answer(std::uint16_t status) { return OutgoingResponse(StatusCode(status)); }

// Tells a request that only has to wait for a stream transport from one that failed; notify parks
// the first kind.
bool sends_later(const SendError& e) { return e.kind == SendError::Kind::NeedsStreamTransport; }

// The From value this end uses on the call: its own for a placed call, the INVITE's
// To (without tag) for one it took.
std::string our_side(const Call& c) {
    if (!c.from_value.empty()) return c.from_value;
    // The angle brackets keep parameters of the URI from being read as parameters of the header.
    if (auto t = to(c.request.raw())) return "<" + std::string(t->uri_text) + ">";
    return {};
}

const HeaderName kInfoPackage = HeaderName::extension("Info-Package");
const HeaderName kRecvInfo = HeaderName::extension("Recv-Info");
const HeaderName kReferSub = HeaderName::extension("Refer-Sub");

}  // namespace

// ---------------------------------------------------------------------------------------
// The dispatch's step for transfer and trickle: requests of the refer package inside
// dialogs, answers to this end's REFERs, NOTIFYs and INFOs, and the call events that
// report a referred call's progress or make a dialog ready for INFO.

bool UserAgent::State::transfer_event(Event& e, Instant now) {
    // Returning true claims the event, so the other steps do not handle it as well. False passes
    // it on, even where something was noted here on the way.
    if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        const RawMessage raw = d->request.raw();
        auto h = call_of_dialog(d->dialog);
        // The dialog may still name a call that is gone. Clearing the handle here is what lets the
        // branches below use calls.at without a check.
        if (h && !calls.contains(*h)) h.reset();
        if (h && transfer_method_is(raw, Method::Known::Refer)) {
            transfer_refer_in(*h, d->transaction, d->request, now);
            return true;
        }
        if (h && transfer_method_is(raw, Method::Known::Notify) && transfer::package_is(raw)) {
            const auto& t = calls.at(*h).transfer;
            // A NOTIFY is taken only while this end's own REFER is being reported on. One whose id
            // names another REFER is passed on, while one without an id is accepted, as the id is
            // optional.
            if (!t.notifies_expected) return false;
            const auto id = transfer::event_id(raw);
            if (id && t.refer_cseq && *id != *t.refer_cseq) return false;
            on_notify(*h, d->transaction, d->request, now);
            return true;
        }
        // No call is required here: a referral accepted outside calls has a dialog of its own, and
        // its SUBSCRIBE refreshes or ends that subscription.
        if (transfer_method_is(raw, Method::Known::Subscribe) && transfer::package_is(raw)) {
            refer_subscribe(h, d->dialog, d->transaction, d->request, now);
            return true;
        }
        if (transfer_method_is(raw, Method::Known::Message)) {
            on_incoming_message(h, d->transaction, d->request, now);
            return true;
        }
        if (h && transfer_method_is(raw, Method::Known::Info) && trickle::lists(raw, kInfoPackage) &&
            calls.at(*h).trickle)
            calls.at(*h).trickling.ready();  // the INFO's own answer is the in-call step's
        return false;
    }
    // Answers are told apart by the table that holds their transaction. Provisional ones to a
    // REFER or INFO are claimed but change nothing, because only a status of 200 or more settles
    // the request.
    if (auto* r = e.get_if<Event::Response>()) {
        const AnyTransactionId tx(r->transaction);
        if (refer_transactions.contains(tx)) {
            if (r->status.code >= 200) refer_over(tx, r->status.code, transfer::no_subscription(r->response.raw()));
            return true;
        }
        // Nothing depends on how a NOTIFY was answered; claiming it keeps the answer from going on
        // to the application.
        if (notify_transactions.contains(tx)) return true;
        if (trickle_transactions.contains(tx)) {
            if (r->status.code >= 200) trickle_over(tx, r->status.code, now);
            return true;
        }
        return false;
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        const AnyTransactionId tx(f->transaction);
        if (refer_transactions.contains(tx)) {
            // No response came, so a status stands in for it: 408 after a timeout, 503 for other
            // failures. The application then sees the same TransferDone as after a refusal.
            refer_over(tx, f->reason == FailureReason::Timeout ? 408 : 503);
            return true;
        }
        if (notify_transactions.contains(tx)) return true;
        if (trickle_transactions.contains(tx)) {
            // Status 0 means that the INFO ended without an answer.
            trickle_over(tx, 0, now);
            return true;
        }
        return false;
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        // A REFER the application never decided on was answered by the endpoint (408): the
        // call no longer holds it, so a later REFER is taken and accepting this one fails.
        if (auto nist = t->transaction.as<NonInviteServer>())
            if (auto p = pending_referrals.find(t->transaction); p != pending_referrals.end()) {
                // The comparison with this transaction matters: the call may hold a newer REFER by
                // now, and the end of the old one must not discard it.
                if (auto c = calls.find(p->second);
                    c != calls.end() && c->second.transfer.referred && c->second.transfer.referred->pending == *nist)
                    c->second.transfer.referred.reset();
                pending_referrals.erase(p);
            }
        // Others may own the transaction as well (the call's request list): not claimed.
        refer_transactions.erase(t->transaction);
        notify_transactions.erase(t->transaction);
        // An INFO still listed here never got its final answer. Settling it frees the call to send
        // its next fragment.
        if (trickle_transactions.contains(t->transaction)) trickle_over(t->transaction, 0, now);
        return false;
    }
    // The progress of a call placed for a REFER goes back to the REFER's sender; a
    // response to a trickle call's INVITE tells whether the far end takes INFO.
    auto heard = [&](InviteClientId invite, std::optional<DialogId> dialog, StatusCode status,
                     const OwnedMessage& response) {
        // Only calls this end placed have an entry under the INVITE's transaction; for others
        // there is nothing to report.
        auto owner = client_calls.find(invite);
        if (owner == client_calls.end() || !calls.contains(owner->second)) return;
        const CallHandle h = owner->second;
        trickle_heard(h, response.raw(), dialog.has_value());
        report_transfer(h, status.code, now);
    };
    if (auto* p = e.get_if<Event::Provisional>()) heard(p->invite, p->dialog, p->status, p->response);
    else if (auto* p = e.get_if<Event::ReliableProvisional>()) heard(p->invite, p->dialog, p->status, p->response);
    else if (auto* est = e.get_if<Event::Established>()) heard(est->invite, est->dialog, est->status, est->response);
    else if (auto* a = e.get_if<Event::IncomingAck>()) {
        // The ACK shows that the far end has the dialog too, so INFO can be sent in it from now
        // on.
        if (auto h = call_of_dialog(a->dialog); h && calls.contains(*h) && calls.at(*h).trickle)
            calls.at(*h).trickling.ready();
    } else if (auto* p = e.get_if<Event::IncomingPrack>()) {
        // A PRACK proves the same before the call is answered: the far end received a reliable
        // provisional response and its dialog. std::as_const picks the const access for the mere
        // check of the flag.
        if (auto h = call_watching(p->provisional); h && std::as_const(calls).at(*h).trickle)
            calls.at(*h).trickling.ready();
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Transferor: the REFER this end sends and the NOTIFYs about it

std::expected<void, UaError> UserAgent::State::refer(CallHandle h, std::string_view refer_to, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    // One transfer at a time: a REFER still in progress refuses the next, and so does a call
    // without a dialog or in a state other than the talking ones.
    if (c.transfer.refer || !c.dialog || !talking(c.state)) return std::unexpected(UaError::WrongState{c.state});
    OutgoingInDialogRequest request{Method(Method::Known::Refer)};
    request.with_contact(contact_of(h));
    request.with_header(HeaderName::Known::ReferTo, refer_to);
    if (auto side = our_side(c); !side.empty()) request.with_header(HeaderName::Known::ReferredBy, side);
    auto sent = endpoint.request_in_dialog(*c.dialog, request, now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    const AnyTransactionId tx(*sent);
    // The call is changed only after the request went out, so a failed send leaves it ready for
    // another try. NOTIFYs are expected from here on, not from the acceptance, because the first
    // may overtake the 202.
    c.transfer.refer = tx;
    c.transfer.notifies_expected = true;
    c.transfer.refer_cseq.reset();
    // Read right after sending, the dialog's local sequence number is the REFER's CSeq. If it is
    // 7, a NOTIFY with "id=7" belongs to this transfer. It has to be read before another request
    // in the dialog raises it.
    if (auto snapshot = endpoint.dialog(*c.dialog)) c.transfer.refer_cseq = snapshot->local_seq;
    remember_request(h, tx, Method(Method::Known::Refer));
    refer_transactions.insert_or_assign(tx, h);
    drain(now);
    return {};
}

void UserAgent::State::refer_over(AnyTransactionId tx, std::uint16_t status, bool no_subscription) {
    auto owner = refer_transactions.find(tx);
    if (owner == refer_transactions.end()) return;
    const CallHandle h = owner->second;
    refer_transactions.erase(owner);
    auto it = calls.find(h);
    // A final NOTIFY may have settled the transfer before this answer came, and a newer REFER may
    // have taken its place. In both cases the transaction no longer matches and no second result
    // is raised.
    if (it == calls.end() || it->second.transfer.refer != tx) return;
    // Accepted: the NOTIFYs tell the rest, unless the far end subscribed us to none
    // (RFC 4488), when the acceptance is the last word on the transfer.
    if (status < 300 && !no_subscription) return;
    auto& t = it->second.transfer;
    // Reached by a refusal, such as 603, and by a 2xx without a subscription. A plain 202 returned
    // above and leaves the result to the NOTIFYs.
    t.refer.reset();
    t.notifies_expected = false;
    t.refer_cseq.reset();
    raise(event::TransferDone{h, StatusCode(status)});
}

// Moves the transfer from the old transaction to the one of the repeated request. Without this the
// answer to the retry would find no owner, and the transfer would stay in progress.
void UserAgent::State::refer_retry_went(AnyTransactionId old, AnyTransactionId fresh) {
    auto owner = refer_transactions.find(old);
    if (owner == refer_transactions.end()) return;
    const CallHandle h = owner->second;
    refer_transactions.erase(owner);
    auto it = calls.find(h);
    // The old entry is gone either way; the new one is made only if the call still waits for this
    // very REFER.
    if (it == calls.end() || it->second.transfer.refer != old) return;
    refer_transactions.insert_or_assign(fresh, h);
    auto& t = it->second.transfer;
    t.refer = fresh;
    // The retry took the dialog's next CSeq, and its NOTIFYs name that one.
    t.refer_cseq.reset();
    if (it->second.dialog)
        if (auto snapshot = endpoint.dialog(*it->second.dialog)) t.refer_cseq = snapshot->local_seq;
}

void UserAgent::State::on_notify(CallHandle h, NonInviteServerId transaction, const OwnedMessage& request,
                                 Instant now) {
    // The NOTIFY is answered before its body is read, so one without a usable status gets its 200
    // as well.
    respond(transaction, transfer_answer(200), now);
    // The call is looked up only after the response has gone out, and the references below come
    // from that fresh lookup.
    auto it = calls.find(h);
    if (it == calls.end()) return;
    auto& t = it->second.transfer;
    const RawMessage raw = request.raw();
    bool ended = false;
    if (auto state = header_values(raw, HeaderName::Known::SubscriptionState).next(); state && transfer::terminated(*state)) {
        ended = true;
        // The end of the subscription clears all three fields together, so later NOTIFYs are no
        // longer taken and a new REFER may be sent.
        t.refer.reset();
        t.notifies_expected = false;
        t.refer_cseq.reset();
    }
    auto status = transfer::sipfrag_status(raw.body());
    if (!status) return;
    // Below 200 the referred call is still being set up: 180 is raised as progress and the
    // transfer stays open.
    if (*status < 200) {
        raise(event::TransferProgress{h, StatusCode(*status)});
        return;
    }
    // A final status settles the transfer even if the subscription goes on. In that case
    // notifies_expected stays set, so the closing NOTIFY is still taken here. This end hangs up
    // only on a 2xx in a NOTIFY that also ends the subscription.
    raise(event::TransferDone{h, StatusCode(*status)});
    t.refer.reset();
    // The transfer succeeded and the far end is done reporting: this end's leg is over.
    if (*status < 300 && ended) hang_up_by_itself(h, now);
}

// ---------------------------------------------------------------------------------------
// Transferee: the REFER the far end sends in a call

void UserAgent::State::transfer_refer_in(CallHandle h, NonInviteServerId transaction, const OwnedMessage& request,
                                         Instant now) {
    const RawMessage raw = request.raw();
    auto target = transfer::refer_to(raw);
    // Without a Refer-To that can be read there is nothing to ask the application, so the request
    // is refused at once.
    if (!target) {
        respond(transaction, transfer_answer(400), now);
        return;
    }
    const auto scheme = target->target.scheme().kind;
    // Only targets that a call could be placed to are put before the application; an http address,
    // for example, gets 403.
    if (scheme != UriScheme::Sip && scheme != UriScheme::Sips && scheme != UriScheme::Tel) {
        respond(transaction, transfer_answer(403), now);
        return;
    }
    // Has to run before the check below, or a REFER that already timed out would make this one
    // fail with 491.
    drop_unanswerable_refer(h);
    auto& t = calls.at(h).transfer;
    // A call holds one open referral at a time, undecided or still reporting. Once that is closed,
    // the next REFER replaces it.
    if (t.referred && !t.referred->closed) {
        respond(transaction, transfer_answer(491), now);
        return;
    }
    std::optional<std::uint32_t> event_id;
    // The REFER's CSeq number becomes the id in the Event header of its NOTIFYs. When the header
    // is missing or repeated, they go out without an id.
    if (header_count(raw, HeaderName::Known::CSeq) == 1)
        if (auto c = cseq(raw)) event_id = c->number;
    // Both values are taken out before the target is moved into the call's record below.
    const bool attended = target->attended();
    Uri uri = target->target;
    // Left unanswered: only the application accepts or refuses a transfer.
    t.referred = transfer::Referred{std::nullopt, event_id, std::nullopt, transaction, 100, false, std::move(*target)};
    // Lets the end of the transaction find the call again if the application never decides.
    pending_referrals.insert_or_assign(AnyTransactionId(transaction), h);
    raise(event::TransferRequested{h, std::move(uri), attended, request});
}

void UserAgent::State::drop_unanswerable_refer(CallHandle h) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.transfer.referred) return;
    const auto& pending = it->second.transfer.referred->pending;
    // No pending request means that the REFER was already answered. Its record may still serve a
    // running subscription and must stay.
    if (!pending) return;
    // The stack answers a REFER left undecided too long (408); the call holds it no more.
    const auto* e = endpoint.transactions().non_invite_server(*pending);
    // Only in these two states can a final response still be sent. A transaction that is gone
    // counts as answered.
    const bool answerable = e && (e->machine.state() == NonInviteServerMachine::State::Trying ||
                                  e->machine.state() == NonInviteServerMachine::State::Proceeding);
    if (!answerable) it->second.transfer.referred.reset();
}

// The key is either a call or a referral outside calls, so the reporting code below works for
// both. The pointer is valid only while that entry exists, which is why callers fetch it again
// after steps that may remove it.
transfer::Referred* UserAgent::State::referred_mut(CallHandle key) {
    if (auto c = calls.find(key); c != calls.end())
        return c->second.transfer.referred ? &*c->second.transfer.referred : nullptr;
    if (auto r = accepted_referrals.find(key); r != accepted_referrals.end()) return &r->second.referred;
    return nullptr;
}

std::string UserAgent::State::referral_contact_of(AccountId account, Instant now) {
    auto acc = accounts.find(account);
    // An account removed in the meantime gives an empty contact rather than a failure.
    if (acc == accounts.end()) return {};
    auto d = desk();
    const auto learned = registration::learned_for(d, account, std::nullopt, now);
    return registration::dialog_contact(acc->second, learned ? &*learned : nullptr, false);
}

// Finds the dialog the NOTIFYs travel in and the contact to put in them: the call's own dialog, or
// the one opened when the referral was accepted. Without a dialog there is no result, and nothing
// can be sent.
std::optional<std::pair<DialogId, std::string>> UserAgent::State::notifier_of(CallHandle key, Instant now) {
    if (auto c = calls.find(key); c != calls.end()) {
        if (!c->second.dialog) return std::nullopt;
        return std::pair{*c->second.dialog, contact_of(key)};
    }
    if (auto r = accepted_referrals.find(key); r != accepted_referrals.end() && r->second.dialog)
        return std::pair{*r->second.dialog, referral_contact_of(r->second.account, now)};
    return std::nullopt;
}

void UserAgent::State::notify(CallHandle key, std::string_view body, std::string_view state, Instant now) {
    auto notifier = notifier_of(key, now);
    if (!notifier) return;
    const transfer::Referred* r = referred_mut(key);
    // Built once for the header and kept, since a parked NOTIFY needs the same value again.
    std::string event = transfer::event_value(r ? r->event_id : std::nullopt);
    OutgoingInDialogRequest request{Method(Method::Known::Notify)};
    request.with_contact(notifier->second);
    request.with_header(HeaderName::Known::Event, event);
    request.with_header(HeaderName::Known::SubscriptionState, state);
    request.with_body(transfer::kSipfragType, SharedBytes(body));
    auto sent = endpoint.request_in_dialog(notifier->first, request, now);
    if (sent) {
        // Beyond this limit the NOTIFY still goes out, but its transaction is not remembered, so
        // the table cannot grow with a far end that does not answer.
        if (notify_transactions.size() < transfer::kMostNotifiesInFlight)
            notify_transactions.insert_or_assign(AnyTransactionId(*sent), key);
        return;
    }
    // A NOTIFY too large for the present transport is kept whole until a stream is there. Other
    // send errors drop it, and the subscription itself carries on.
    if (sends_later(sent.error())) park(Parked::Notify{key, notifier->first, std::move(event), std::move(request)});
}

void UserAgent::State::report_transfer(CallHandle call, std::uint16_t status, Instant now) {
    auto it = calls.find(call);
    if (it == calls.end() || !it->second.transfer.reports_to) return;
    // The link leads from the placed call back to whoever holds the REFER, a call or a referral
    // outside calls.
    const CallHandle key = *it->second.transfer.reports_to;
    transfer::Referred* r = referred_mut(key);
    if (!r || r->closed) return;
    // A final status ends the report: 486 goes out as "SIP/2.0 486 ..." under
    // "terminated;reason=noresource", and later news of the call is ignored.
    if (status >= 200) {
        close_subscription(key, status, transfer::kNoResource, now);
        return;
    }
    // The same status again tells the REFER's sender nothing new: a far end repeating
    // its provisional does not turn into a NOTIFY flood.
    if (status == r->last_status) return;
    // The record starts at 100, which the first NOTIFY already told. A call that yields 100, 180,
    // 180, 183 therefore sends two more, for 180 and 183.
    r->last_status = status;
    notify(key, transfer::sipfrag(status), transfer::active(transfer::seconds_left(r->expires_at, now)), now);
}

void UserAgent::State::close_subscription(CallHandle key, std::uint16_t status, std::string_view state, Instant now) {
    if (!referred_mut(key)) return;
    // The last NOTIFY goes out only if the subscription was still open, so closing it twice does
    // not report twice.
    if (!referred_mut(key)->closed) notify(key, transfer::sipfrag(status), state, now);
    // Fetched anew after the send, not carried over from before it.
    transfer::Referred* r = referred_mut(key);
    if (!r) return;
    // Marking it closed stops further reports and deadlines, and lets a later REFER on the call
    // replace the record.
    r->closed = true;
    r->last_status = status;
    r->expires_at.reset();
    if (r->placed)
        if (auto placed = calls.find(*r->placed);
            placed != calls.end() && placed->second.transfer.reports_to == std::optional<CallHandle>(key))
            placed->second.transfer.reports_to.reset();
    release_finished_referral(key);
}

void UserAgent::State::release_finished_referral(CallHandle key) {
    auto r = accepted_referrals.find(key);
    // For a key that names a call this finds nothing, because the call keeps its own record. A
    // referral goes only when its final NOTIFY was sent or not wanted and its REFER has been
    // answered.
    if (r == accepted_referrals.end() || !r->second.referred.closed || r->second.referred.pending) return;
    // The dialog was opened just for this subscription, so it ends together with the entry. After
    // the erase, pointers from referred_mut to this referral are invalid.
    if (r->second.dialog) endpoint.close_dialog(*r->second.dialog);
    accepted_referrals.erase(r);
}

void UserAgent::State::subscribed(CallHandle key, bool no_subscription, Instant now) {
    transfer::Referred* r = referred_mut(key);
    if (!r) return;
    // Called once the 202 is out: the request is no longer pending, and its transaction must not
    // be answered again.
    r->pending.reset();
    r->closed = no_subscription;
    r->expires_at = no_subscription ? std::nullopt : std::optional<Instant>(now.plus(transfer::kSubscription));
    if (no_subscription) return;
    // The first NOTIFY follows the acceptance at once, before the new call has made any progress:
    // "SIP/2.0 100 Trying" with "active;expires=3600".
    notify(key, transfer::kTrying, transfer::active(transfer::seconds_left(r->expires_at, now)), now);
}

void UserAgent::State::refer_subscribe(std::optional<CallHandle> call, DialogId dialog, NonInviteServerId transaction,
                                       const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    std::optional<CallHandle> key;
    // The caller passes only handles of calls that exist, so at() cannot fail here.
    if (call && calls.at(*call).transfer.referred) key = call;
    // A call without a referral, or no call at all, leaves the referrals outside calls, which are
    // found by their dialog.
    if (!key)
        for (const auto& [h, a] : accepted_referrals)
            if (a.dialog == std::optional<DialogId>(dialog)) key = h;
    transfer::Referred* r = key ? referred_mut(*key) : nullptr;
    const auto id = transfer::event_id(raw);
    // Only a running subscription can be refreshed. A REFER not yet accepted has no expiry, a
    // finished one is closed, and an id naming another REFER does not fit; all of these get 403.
    if (!r || !r->expires_at || r->closed || (id && r->event_id && *id != *r->event_id)) {
        respond(transaction, transfer_answer(403), now);
        return;
    }
    std::uint64_t granted = transfer::kSubscription.seconds;
    // The wish counts only when it is shorter: 600 is granted as 600, while 7200 or no Expires
    // header gives 3600.
    if (auto e = expires(raw); e && e->value && *e->value < granted) granted = *e->value;
    auto notifier = notifier_of(*key, now);
    if (!notifier) return;
    auto ok = transfer_answer(200);
    ok.with_contact(notifier->second);
    ok.with_header(HeaderName::Known::Expires, std::to_string(granted));
    // The answer goes before the NOTIFY, so the far end learns what was granted before the state
    // arrives. If it cannot be sent, the old expiry stays.
    if (!endpoint.respond(transaction, ok, now)) return;
    r = referred_mut(*key);
    // Expires 0 ends the subscription. The far end still gets one last NOTIFY with the status
    // known so far.
    if (granted == 0) {
        close_subscription(*key, r->last_status, transfer::kTimeout, now);
        return;
    }
    r->expires_at = now.plus(Duration{granted, 0});
    // A refresh is followed by the present state even if nothing changed, unlike in
    // report_transfer, which skips a repeated status.
    notify(*key, transfer::sipfrag(r->last_status), transfer::active(transfer::seconds_left(r->expires_at, now)), now);
}

// A referred call that ended before its final status was reported reports how it ended.
void UserAgent::State::transfer_call_ended(CallHandle h, std::optional<StatusCode> status, CallEndReason reason,
                                           Instant now) {
    auto it = calls.find(h);
    // A call whose final status was already reported lost this link when the subscription closed,
    // so hanging up after a 200 reports nothing more.
    if (it == calls.end() || !it->second.transfer.reports_to) return;
    // Without a status of its own, the far end of the transfer learns the call never got through.
    std::uint16_t code = 408;
    // The call's own final status comes first. Without one, a cancelled call reports 487 and other
    // endings keep the 408.
    if (status && status->code >= 200) code = status->code;
    else if (reason == CallEndReason::Cancelled) code = 487;
    report_transfer(h, code, now);
}

std::optional<Instant> UserAgent::State::transfer_deadline() {
    // Pending changes to the calls' deadlines have to be settled before the earliest one is read.
    settle_deadlines();
    std::optional<Instant> best = call_deadlines.earliest(CallDeadlines::Refer);
    // Referrals outside calls are not in the calls' deadline index, so their expiries are compared
    // one by one.
    for (const auto& [h, a] : accepted_referrals) {
        const auto& r = a.referred;
        if (!r.closed && r.expires_at && (!best || *r.expires_at < *best)) best = r.expires_at;
    }
    return best;
}

void UserAgent::State::transfer_due(Instant now) {
    settle_deadlines();
    std::vector<CallHandle> due;
    call_deadlines.take_due(CallDeadlines::Refer, now, due);
    // Sorted so that the calls are handled in handle order, whatever order the index gave them in.
    std::sort(due.begin(), due.end());
    for (CallHandle h : due) calls.touch(h);
    // Handles are collected first because closing a referral erases it from this map, which would
    // break a loop still running over it.
    for (const auto& [h, a] : accepted_referrals)
        if (!a.referred.closed && a.referred.expires_at && *a.referred.expires_at <= now) due.push_back(h);
    // Looked up again per handle, as an earlier round may have removed the record. The last known
    // status is sent with "terminated;reason=timeout".
    for (CallHandle h : due)
        if (const transfer::Referred* r = referred_mut(h)) close_subscription(h, r->last_status, transfer::kTimeout, now);
}

// ---------------------------------------------------------------------------------------
// The application's operations

std::expected<void, UaError> UserAgent::refer(CallHandle call, std::string_view refer_to, Instant now) {
    return s_->refer(call, refer_to, now);
}

std::expected<void, UaError> UserAgent::transfer(CallHandle call, const Uri& target, Instant now) {
    // In angle brackets, parameters such as ";transport=tcp" stay part of the URI instead of
    // becoming parameters of Refer-To.
    return s_->refer(call, "<" + std::string(target.text()) + ">", now);
}

std::expected<CallHandle, UaError> UserAgent::consult(CallHandle call, const OutgoingCall& outgoing, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    const Call& c = it->second;
    // A call has at most one consultation, and a consultation call cannot start another, so the
    // links never form a chain.
    if (!talking(c.state) || c.transfer.consultation || c.transfer.consult_of)
        return std::unexpected(UaError::WrongState{c.state});
    if (!c.account) return std::unexpected(UaError::NoSuchAccount{});
    auto placed = this->call(*c.account, outgoing, now);
    if (!placed) return placed;
    // Both calls are looked up after placing, since adding a call may change the table behind the
    // earlier reference. The links are set on both sides so that either call leads to the other.
    if (auto n = s.calls.find(*placed); n != s.calls.end()) n->second.transfer.consult_of = call;
    if (auto o = s.calls.find(call); o != s.calls.end()) o->second.transfer.consultation = *placed;
    return placed;
}

std::expected<void, UaError> UserAgent::transfer_to(CallHandle call, CallHandle consultation, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(consultation);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    const Call& c = it->second;
    const auto snapshot = c.dialog ? s.endpoint.dialog(*c.dialog) : std::nullopt;
    // The far end's tag is needed to name the dialog in Replaces. The error carries the state of
    // the consultation call; refer checks the other call itself.
    if (!talking(c.state) || !snapshot || !snapshot->remote_tag) return std::unexpected(UaError::WrongState{c.state});
    const std::string replaces = transfer::replaces_value(snapshot->call_id.as_str(), snapshot->remote_tag->as_str(),
                                                          snapshot->local_tag.as_str());
    // The REFER points to the address the consulted party gave for its dialog, where the Replaces
    // value can be matched.
    const Uri target = snapshot->remote_target.as_request_uri();
    return s.refer(call, transfer::refer_to_uri(target.text(), replaces), now);
}

namespace {
std::expected<void, UaError> check_transfer_fields(const TransferOptions& options) {
    for (const auto& x : options.headers) {
        // These two are copied from the REFER when the call is placed. Accepting them here as well
        // would put them into the INVITE twice.
        for (HeaderName::Known k : {HeaderName::Known::ReferredBy, HeaderName::Known::Replaces}) {
            auto name = HeaderName::from_bytes(x.name);
            if (name && name->is_known() && name->known() == k)
                return std::unexpected(UaError::Header{HeaderRefused::written_by_the_stack(HeaderName(k).as_str())});
        }
        // The remaining headers must pass the same check as those of an ordinary call, and this
        // happens before the REFER is answered.
        if (auto checked = HeadersFor::call().check(x.name, x.value); !checked)
            return std::unexpected(UaError::Header{checked.error()});
    }
    return {};
}

OutgoingResponse accepted_answer(bool no_subscription) {
    auto r = OutgoingResponse(StatusCode(202));
    // Confirms to the sender that no NOTIFYs will follow, so it takes this 202 as the last word.
    if (no_subscription) r.with_header(kReferSub, "false");
    return r;
}
}  // namespace

std::expected<CallHandle, UaError> UserAgent::accept_transfer(CallHandle handle, std::optional<std::string_view> offer,
                                                              const TransferOptions& options, Instant now) {
    State& s = *s_;
    if (auto checked = check_transfer_fields(options); !checked) return std::unexpected(checked.error());
    // Clears a REFER that already timed out, so that accepting it gives WrongState instead of a
    // second answer.
    s.drop_unanswerable_refer(handle);
    if (auto it = s.calls.find(handle); it != s.calls.end()) {
        Call& c = it->second;
        auto& referred = c.transfer.referred;
        std::optional<transfer::ReferTo> target;
        // Taking the target out makes the acceptance work once: a second call finds it empty and
        // gets WrongState.
        if (referred) target = std::exchange(referred->refer_to, std::nullopt);
        if (!target) return std::unexpected(UaError::WrongState{c.state});
        if (!c.account) return std::unexpected(UaError::NoSuchAccount{});
        auto pending = std::exchange(referred->pending, std::nullopt);
        if (!pending) return std::unexpected(UaError::WrongState{c.state});
        const AccountId account = *c.account;
        if (auto sent = s.endpoint.respond(*pending, accepted_answer(target->no_subscription), now); !sent)
            return std::unexpected(UaError::Respond{sent.error()});
        // The subscription is opened before the call is placed. The far end thus hears 100 first,
        // and a failure to place the call has a subscription to be reported on.
        s.subscribed(handle, target->no_subscription, now);
        return place_referred(handle, account, std::move(*target), offer, options, now);
    }
    const outside::Referral* waiting = s.held_referrals.find(handle);
    if (!waiting) return std::unexpected(UaError::NoSuchCall{});
    // Checked while the referral is still held, so a missing account does not use it up.
    if (!s.accounts.contains(waiting->account)) return std::unexpected(UaError::NoSuchAccount{});
    outside::Referral ref = *s.held_referrals.take(handle);
    const bool no_subscription = ref.refer_to.no_subscription;
    std::optional<DialogId> dialog;
    if (!no_subscription) {
        // The dialog is opened before the 202 goes out because the NOTIFYs need it; without a
        // subscription none is opened.
        dialog = s.endpoint.open_dialog_answering(ref.waiting);
        if (!dialog) {
            s.respond(ref.waiting, transfer_answer(400), now);
            s.drain(now);
            return std::unexpected(UaError::NoSuchCall{});
        }
    }
    auto ok = accepted_answer(no_subscription);
    ok.with_contact(s.referral_contact_of(ref.account, now));
    if (auto sent = s.endpoint.respond(ref.waiting, ok, now); !sent) {
        // The answer did not go out, so the dialog opened for it is closed again instead of being
        // left without an owner.
        if (dialog) s.endpoint.close_dialog(*dialog);
        return std::unexpected(UaError::Respond{sent.error()});
    }
    // The REFER is already answered, so nothing is pending, and 100 is the status the first NOTIFY
    // tells.
    transfer::Referred referred{std::nullopt, ref.event_id, std::nullopt, std::nullopt, 100, false, std::nullopt};
    // Has to be stored before subscribed runs, which finds the record by this handle. Without a
    // subscription it is only kept until place_referred releases it.
    s.accepted_referrals.insert_or_assign(handle, transfer::Accepted{std::move(referred), dialog, ref.account});
    s.subscribed(handle, no_subscription, now);
    return place_referred(handle, ref.account, std::move(ref.refer_to), offer, options, now);
}

std::expected<CallHandle, UaError> UserAgent::place_referred(CallHandle key, AccountId account,
                                                             transfer::ReferTo refer_to,
                                                             std::optional<std::string_view> offer,
                                                             const TransferOptions& options, Instant now) {
    State& s = *s_;
    // The REFER has its 202 by now and can no longer be refused. Failures are therefore told to
    // its sender as a final NOTIFY with 503 and to the application as the returned error.
    auto fail = [&](UaError error) -> std::expected<CallHandle, UaError> {
        s.close_subscription(key, 503, transfer::kNoResource, now);
        s.drain(now);
        return std::unexpected(std::move(error));
    };
    auto outgoing = OutgoingCall::to(refer_to.target.text());
    // A target a call may not be placed to (method, maddr) names no call that could exist.
    if (!outgoing) return fail(UaError::NoSuchCall{});
    if (offer) outgoing->offer = description_bytes(*offer);
    outgoing->destination = options.destination;
    outgoing->keep_all_forks = options.keep_all_forks;
    outgoing->headers = options.headers;
    // For an attended transfer this header makes the new call take the place of the consultation
    // call at the target.
    if (refer_to.replaces)
        outgoing->headers.push_back(Extra{std::string(HeaderName(HeaderName::Known::Replaces).as_str()), *refer_to.replaces});
    if (refer_to.referred_by)
        outgoing->headers.push_back(
            Extra{std::string(HeaderName(HeaderName::Known::ReferredBy).as_str()), *refer_to.referred_by});
    auto placed = call(account, *outgoing, now);
    if (!placed) return fail(placed.error());
    if (transfer::Referred* r = s.referred_mut(key)) {
        r->placed = *placed;
        // The placed call reports back only while someone listens; after a REFER without a
        // subscription it gets no link.
        if (!r->closed)
            if (auto c = s.calls.find(*placed); c != s.calls.end()) c->second.transfer.reports_to = key;
    }
    // Drops a referral outside calls that wanted no subscription, since nothing is left to report
    // on it. An open one stays.
    s.release_finished_referral(key);
    s.drain(now);
    return placed;
}

std::expected<void, UaError> UserAgent::accept_transfer_placed(CallHandle call, CallHandle placed, Instant now) {
    State& s = *s_;
    auto p = s.calls.find(placed);
    if (p == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    // The placed call must be another one than the transferred call, still alive, and not yet
    // reporting on a different REFER, as it has room for one link.
    if (placed == call || p->second.state == CallState::Terminated || p->second.transfer.reports_to)
        return std::unexpected(UaError::WrongState{p->second.state});
    s.drop_unanswerable_refer(call);
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    auto& referred = it->second.transfer.referred;
    if (!referred || !referred->pending || !referred->refer_to)
        return std::unexpected(UaError::WrongState{it->second.state});
    // Read before the target is cleared, since the answer and the subscription both depend on it.
    const bool no_subscription = referred->refer_to->no_subscription;
    referred->refer_to.reset();
    const NonInviteServerId pending = *std::exchange(referred->pending, std::nullopt);
    if (auto sent = s.endpoint.respond(pending, accepted_answer(no_subscription), now); !sent)
        return std::unexpected(UaError::Respond{sent.error()});
    s.subscribed(call, no_subscription, now);
    transfer::Referred* r = s.referred_mut(call);
    if (r) r->placed = placed;
    if (r && !r->closed) {
        auto q = s.calls.find(placed);
        q->second.transfer.reports_to = call;
        // The call may have been answered before it was tied to the REFER, and no further event
        // would tell. Reporting 200 here closes the subscription at once.
        if (talking(q->second.state)) s.report_transfer(placed, 200, now);
    }
    s.drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::reject_transfer(CallHandle handle, std::uint16_t status, Instant now) {
    State& s = *s_;
    s.drop_unanswerable_refer(handle);
    if (auto it = s.calls.find(handle); it != s.calls.end()) {
        auto& referred = it->second.transfer.referred;
        if (referred) referred->refer_to.reset();
        // Covers a call without a REFER as well as one whose REFER was already accepted or timed
        // out.
        if (!referred || !referred->pending) return std::unexpected(UaError::WrongState{it->second.state});
        const NonInviteServerId pending = *std::exchange(referred->pending, std::nullopt);
        if (auto sent = s.endpoint.respond(pending, transfer_answer(status), now); !sent)
            return std::unexpected(UaError::Respond{sent.error()});
        // The whole record goes, so the far end may send a new REFER on the same call.
        referred.reset();
        s.drain(now);
        return {};
    }
    if (!s.held_referrals.contains(handle)) return std::unexpected(UaError::NoSuchCall{});
    // Taken out before the answer is sent, so the handle is used up even if sending fails.
    const outside::Referral ref = *s.held_referrals.take(handle);
    if (auto sent = s.endpoint.respond(ref.waiting, transfer_answer(status), now); !sent)
        return std::unexpected(UaError::Respond{sent.error()});
    s.drain(now);
    return {};
}

// ---------------------------------------------------------------------------------------
// Trickle ICE by INFO

void UserAgent::State::trickle_heard(CallHandle h, const RawMessage& response, bool has_dialog) {
    Call& c = calls.at(h);
    if (!c.trickle) return;
    // A response without Recv-Info leaves what was learnt earlier untouched. One that has it
    // decides anew, for or against trickle-ice.
    if (header_count(response, kRecvInfo) > 0) c.trickling.heard(trickle::lists(response, kRecvInfo));
    // INFO travels inside the dialog, so a response that made none does not open the way.
    if (has_dialog) c.trickling.ready();
}

std::expected<void, UaError> UserAgent::State::send_trickle(CallHandle h, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    // An incoming call learnt from its INVITE whether the far end takes fragments.
    if (c.incoming && !c.trickle_seeded) {
        // Done once, so that what is learnt later is not overwritten by the INVITE again.
        c.trickle_seeded = true;
        c.trickling.heard(trickle::lists(c.request.raw(), kRecvInfo));
    }
    auto fragment = c.trickling.take(c.dialog.has_value());
    // Nothing to send at the moment is a success: a fragment may still wait for the dialog or for
    // an earlier INFO.
    if (!fragment) return {};
    OutgoingInDialogRequest info{Method(Method::Known::Info)};
    info.with_header(kInfoPackage, "trickle-ice");
    info.with_header(HeaderName::extension("Content-Disposition"), "Info-Package");
    info.with_body(trickle::kFragmentType, SharedBytes(*fragment));
    auto sent = endpoint.request_in_dialog(*c.dialog, info, now);
    if (!sent) {
        // The fragment is handed back to the queue, not lost with the failed request.
        c.trickling.send_failed(std::move(*fragment));
        return std::unexpected(UaError::Send{sent.error()});
    }
    const AnyTransactionId tx(*sent);
    remember_request(h, tx, Method(Method::Known::Info));
    // The call keeps the transaction as its one INFO in flight, and the table leads the answer
    // back to the call.
    c.trickling.sent(tx);
    trickle_transactions.insert_or_assign(tx, h);
    return {};
}

void UserAgent::State::trickle_over(AnyTransactionId tx, std::uint16_t status, Instant now) {
    auto owner = trickle_transactions.find(tx);
    if (owner == trickle_transactions.end()) return;
    // The handle is copied because erasing the entry invalidates the iterator. The erase also
    // comes before send_trickle, which adds an entry for the next INFO.
    const CallHandle h = owner->second;
    trickle_transactions.erase(owner);
    auto it = calls.find(h);
    if (it == calls.end()) return;
    // The answer to one INFO is what sets off the next, which keeps the fragments in order.
    if (it->second.trickling.answered(tx, status)) (void)send_trickle(h, now);
}

void UserAgent::State::trickle_settle(Instant now) {
    // Only calls that declared trickle ICE are looked at: every call's is asked after
    // each received message, and a walk of every call there grows with the load.
    for (auto it = trickle_calls.begin(); it != trickle_calls.end();) {
        const CallHandle h = *it;
        auto c = calls.find(h);
        if (c == calls.end()) {
            // A call that ended is dropped from the set here; erase returns the next position, so
            // the loop does not advance again.
            it = trickle_calls.erase(it);
            continue;
        }
        // Moves on before sending, so the loop no longer stands on the entry of the call being
        // worked on.
        ++it;
        if (c->second.trickle && c->second.trickling.pending() && c->second.trickling.is_ready() &&
            !c->second.trickling.in_flight())
            (void)send_trickle(h, now);
    }
}

std::vector<std::pair<HeaderName, std::string>> UserAgent::State::trickle_for_response(
    CallHandle h, std::optional<std::string_view> sdp, bool reliable_or_final) {
    auto it = calls.find(h);
    if (it == calls.end()) return {};
    Call& c = it->second;
    const RawMessage invite = c.request.raw();
    // Either header shows that the caller knows trickle ICE, even if its offer does not declare
    // it.
    const bool listed =
        trickle::lists(invite, HeaderName::Known::Supported) || trickle::lists(invite, HeaderName::Known::Require);
    auto declares = [&](std::string_view text) {
        auto d = sdp::parse_with_limits(text, sdp_limits);
        return d && trickle::declares_trickle(*d);
    };
    // Once declared, it holds for all later responses of the call.
    bool declared = c.trickle;
    if (!declared) {
        // The description in this response decides if there is one. Failing that, the caller's
        // option tag or its own description counts, and then only when trickle ICE is switched on
        // here.
        if (sdp) declared = declares(*sdp);
        else if (listed) declared = trickle_ice;
        else if (c.remote_description) declared = trickle_ice && declares(c.remote_description->as_str());
    }
    if (declared) {
        c.trickle = true;
        // Puts the call among those trickle_settle looks at; without this its waiting fragments
        // would not be picked up there.
        trickle_calls.insert(h);
        return {{kRecvInfo, "trickle-ice"}};
    }
    // An empty Recv-Info tells a caller that uses INFO packages that this end takes none. It is
    // added only to reliable or final responses.
    if (reliable_or_final && header_count(invite, kRecvInfo) > 0) return {{kRecvInfo, ""}};
    return {};
}

std::expected<void, UaError> UserAgent::trickle_ice(CallHandle call, std::string_view fragment, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    // Queued first, so a fragment that cannot go yet waits for the dialog or for the answer to the
    // INFO before it.
    it->second.trickling.offer(std::string(fragment));
    auto sent = s.send_trickle(call, now);
    s.drain(now);
    return sent;
}

}  // namespace kelvor::ua
