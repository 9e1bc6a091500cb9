// A call's requests that wait: challenged in-dialog requests and re-offers until their
// retry goes (or waits for a stream transport), re-offers parked until a stream comes,
// placed calls waiting for their account's flow, and the far end's UPDATE support noted
// before the call is confirmed.
#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

using held::kTooLarge;

namespace {

// A missing status, meaning no response was received, is not a challenge.
bool challenge_status(const std::optional<StatusCode>& s) { return s && (s->code == 401 || s->code == 407); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Challenges to a call's in-dialog requests and re-offers

bool UserAgent::State::held_challenge(Event& e, Instant now) {
    // A 401 or 407: the request waits for the challenge that follows, and for the end of
    // the drain when nobody answers it.
    std::optional<AnyTransactionId> tx;
    // A challenge arrives as two events. The 401 or 407 comes first and is filed under its
    // transaction; the Challenged or TokenChallenged event then finds that record and tries the
    // retry. True means the event was dealt with here, false leaves it to the caller.
    std::optional<StatusCode> status;
    std::optional<OwnedMessage> response;
    if (auto* f = e.get_if<Event::ReinviteFailed>()) {
        tx = AnyTransactionId(f->invite), status = f->status, response = f->response;
    } else if (auto* r = e.get_if<Event::Response>()) {
        tx = AnyTransactionId(r->transaction), status = r->status, response = r->response;
    }
    if (tx && challenge_status(status)) {
        // Offers are looked up before plain requests because an UPDATE that carries an offer can
        // be in both maps: offer_retry_went files it as an offer and also passes it to
        // remember_request.
        if (auto offer = offer_transactions.find(*tx); offer != offer_transactions.end()) {
            // The limit stops new entries only. Replacing the record of the same transaction does
            // not make the map grow, so it is let through even when full.
            if (parked_offers.size() >= held::kMaxChallenged && !parked_offers.contains(*tx)) return false;
            parked_offers.insert_or_assign(*tx, held::ParkedOffer{offer->second, *status, std::move(response)});
            return true;
        }
        if (auto req = call_requests.find(*tx); req != call_requests.end()) {
            if (request_refusals.size() >= held::kMaxChallenged && !request_refusals.contains(*tx)) return false;
            // Whether this was a keypad request is noted now, so that request_retry_went and
            // release_request can still tell if its dtmf_transactions entry has gone by then.
            request_refusals.insert_or_assign(
                *tx, held::RequestRefusal{req->second.second, status, req->second.first, dtmf_transactions.contains(*tx)});
            return true;
        }
        return false;
    }

    if (!e.is<Event::Challenged>() && !e.is<Event::TokenChallenged>()) return false;
    const AnyTransactionId challenged = e.is<Event::Challenged>() ? e.get_if<Event::Challenged>()->transaction
                                                                  : e.get_if<Event::TokenChallenged>()->transaction;
    // Both iterators are used again after retry_for_call, so that method must not add to or erase
    // from either map.
    auto offer = parked_offers.find(challenged);
    auto request = request_refusals.find(challenged);
    if (offer == parked_offers.end() && request == request_refusals.end()) return false;
    const CallHandle h = offer != parked_offers.end() ? offer->second.call : request->second.call;
    auto retried = retry_for_call(challenged, h, now);
    if (!retried) return true;  // no credentials: the end of the drain fails the request with its challenge
    if (*retried) {
        if (offer != parked_offers.end()) offer_retry_went(h, challenged, **retried);
        else request_retry_went(challenged, **retried);
    } else if (held::waits_for_stream(retried->error())) {
        if (offer != parked_offers.end()) offer->second.parked = true;
        else request->second.parked = true;
    }
    // After any other retry error parked is still false, so settle_held_challenges fails the
    // request with the status it was refused with.
    return true;
}

// An empty result means there were no credentials to answer with, while an error inside it means
// the retry itself failed. Callers need the difference, because only such an error can say that a
// stream would help.
std::optional<std::expected<AnyTransactionId, RetryError>> UserAgent::State::retry_for_call(AnyTransactionId tx,
                                                                                           CallHandle h,
                                                                                           Instant now) {
    // The account recorded for the transaction wins over the call's own. With neither known, the
    // lookup below runs with an empty account.
    std::optional<AccountId> account;
    if (auto a = request_accounts.find(tx); a != request_accounts.end()) account = a->second;
    else if (auto c = calls.find(h); c != calls.end()) account = c->second.account;
    auto d = desk();
    auto credentials = registration::credentials_for_challenge(d, account, tx);
    if (!credentials) return std::nullopt;
    return endpoint.retry_with_credentials(tx, *credentials, now);
}

// Moves the offer's records from the refused transaction to the new one, so that the answer to the
// retry is matched to the same offer. The exchange is told as well, because it tracks the offer by
// transaction.
void UserAgent::State::offer_retry_went(CallHandle h, AnyTransactionId old, AnyTransactionId fresh) {
    parked_offers.erase(old);
    offer_transactions.erase(old);
    offer_transactions.insert_or_assign(fresh, h);
    if (auto c = calls.find(h); c != calls.end() && c->second.incall) c->second.incall->exchange.offer_retry_went(old, fresh);
    // A retry that is not an INVITE is an UPDATE, which is also remembered as a request of the
    // call.
    if (fresh.as<NonInviteClient>()) remember_request(h, fresh, Method(Method::Known::Update));
}

void UserAgent::State::request_retry_went(AnyTransactionId old, AnyTransactionId fresh) {
    auto refusal = request_refusals.find(old);
    if (refusal == request_refusals.end()) return;
    // A copy, because the entry is erased on the next line and its fields are used to the end of
    // the method.
    const held::RequestRefusal r = refusal->second;
    request_refusals.erase(refusal);
    call_requests.erase(old);
    request_accounts.erase(old);
    // Either way the new transaction ends up listed as a keypad request; the saved flag covers an
    // old entry that has already gone.
    if (auto k = dtmf_transactions.find(old); k != dtmf_transactions.end()) {
        dtmf_transactions.erase(k);
        dtmf_transactions.insert_or_assign(fresh, r.call);
    } else if (r.dtmf) {
        dtmf_transactions.insert_or_assign(fresh, r.call);
    }
    remember_request(r.call, fresh, r.method);
    if (r.method == Method(Method::Known::Refer)) refer_retry_went(old, fresh);
}

// Ends a refused request for good and passes the failure on to the transfer or key queue it
// belonged to. An unknown transaction is ignored, so a second call for the same one does nothing.
void UserAgent::State::release_request(AnyTransactionId transaction, std::optional<StatusCode> status, Instant now) {
    auto refusal = request_refusals.find(transaction);
    if (refusal == request_refusals.end()) return;
    const held::RequestRefusal r = refusal->second;
    request_refusals.erase(refusal);
    call_requests.erase(transaction);
    request_accounts.erase(transaction);
    // A challenge nobody answered ends the transfer it was for.
    if (r.method == Method(Method::Known::Refer)) refer_over(transaction, status ? status->code : 408);
    // A keypad INFO's failure moves the call's key queue on.
    if (r.dtmf) {
        // dtmf_answered is given just the transaction, so the entry is put back first in case it
        // has gone. Without a status, 408 is used, as for a request that timed out.
        dtmf_transactions.insert_or_assign(transaction, r.call);
        dtmf_answered(transaction, status ? status->code : 408, now);
    } else {
        dtmf_transactions.erase(transaction);
    }
}

// The offer's transaction is forgotten even when the call is gone, but the event is raised only
// for a call that still has its in-call state. Held changes are sent last, once the exchange knows
// that this offer is over.
void UserAgent::State::offer_failed(CallHandle h, AnyTransactionId transaction, std::optional<StatusCode> status,
                                    std::optional<OwnedMessage> response, Instant now) {
    offer_transactions.erase(transaction);
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    // A missing status is passed as 0. The exchange decides whether the offer is tried again, and
    // its delay goes out with the event.
    auto failed = it->second.incall->exchange.on_offer_refused(transaction, status ? status->code : 0);
    raise(event::SessionChangeFailed{h, status, failed.retry_in, std::move(response)});
    send_waiting_holds(now);
}

// Fails the challenged requests and offers that nobody answered. Parked ones are skipped, since
// they wait for a stream and end by its deadline instead.
void UserAgent::State::settle_held_challenges(Instant now) {
    // In transaction order, so a replayed run fails them alike.
    std::vector<AnyTransactionId> requests;
    // Ids are collected first because release_request erases from the map being walked.
    for (const auto& [tx, r] : request_refusals)
        if (!r.parked) requests.push_back(tx);
    std::sort(requests.begin(), requests.end());
    for (AnyTransactionId tx : requests) {
        const auto status = request_refusals.at(tx).status;
        release_request(tx, status, now);
    }
    std::vector<AnyTransactionId> offers;
    for (const auto& [tx, o] : parked_offers)
        if (!o.parked) offers.push_back(tx);
    std::sort(offers.begin(), offers.end());
    for (AnyTransactionId tx : offers) {
        // The record is moved out and erased before offer_failed runs, so the holds sent from
        // there no longer find this offer parked.
        held::ParkedOffer o = std::move(parked_offers.at(tx));
        parked_offers.erase(tx);
        offer_failed(o.call, tx, o.status, std::move(o.response), now);
    }
}

// ---------------------------------------------------------------------------------------
// Re-offers parked until a stream transport comes

void UserAgent::State::offer_unsent(CallHandle h, const renegotiate::Outgoing& offer, const UaError& error) {
    auto it = calls.find(h);
    if (it == calls.end()) return;
    auto* send = error.get_if<UaError::Send>();
    // The parked entry carries only the call's handle, so the offer itself must go back into the
    // exchange, where retry_offer later polls for it. Any other error, or a call without in-call
    // state, reports the change as failed.
    if (send && send->error.kind == SendError::Kind::NeedsStreamTransport && it->second.incall) {
        it->second.incall->exchange.put_back(offer);
        park(Parked::Reoffer{h});
        return;
    }
    raise(event::SessionChangeFailed{h, std::nullopt, std::nullopt, std::nullopt});
}

// Asks the call's exchange what to send now that it may try again. The answer can be an offer, a
// session refresh, a failure to report or nothing at all.
void UserAgent::State::retry_offer(CallHandle h, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    Call& c = it->second;
    InCall& ic = *c.incall;
    ic.exchange.retry_now(now);
    auto retry = ic.exchange.poll(now, c.state, c.dialog.has_value(), draw());
    if (!retry) return;
    using K = renegotiate::Retry::Kind;
    if (retry->kind == K::Send && retry->offer) {
        // An offer that still needs a stream is parked again by offer_unsent.
        if (auto sent = send_offer(h, *retry->offer, now); !sent) offer_unsent(h, *retry->offer, sent.error());
    } else if (retry->kind == K::Refresh) {
        timers::RefreshGate gate{c.dialog.has_value(), false,
                                 c.state == CallState::Confirmed || c.state == CallState::Consulting,
                                 ic.exchange.update_allowed};
        // The timer has the last word: a refresh that is not due sends nothing.
        if (auto due = ic.timer.refresh(now, gate); due != timers::Due::Nothing) send_refresh(h, due, true, now);
    } else if (retry->kind == K::Failed) {
        raise(event::SessionChangeFailed{h, std::nullopt, std::nullopt, std::nullopt});
    }
}


// ---------------------------------------------------------------------------------------
// The INVITE shrunk before it is given up

bool UserAgent::State::shrink_waiting_invite(InviteClientId invite, Instant now) {
    // Returns true only when the shorter INVITE has gone. On false the caller abandons the
    // challenge and ends the call, which also covers a request that was replaced here but whose
    // retry then failed.
    const AnyTransactionId tx(invite);
    const Challenged* record = endpoint.challenges().find(tx);
    if (record == nullptr) return false;
    std::optional<OwnedMessage> rebuilt;
    WipingText shorter;
    {
        // What is needed later is moved out of this block, because replace_challenged_request
        // below replaces the very request that raw was read from.
        const RawMessage raw = record->request.raw();
        auto body = held::shrink_offer(raw.body());
        if (!body) return false;
        auto via = header(raw, HeaderName::Known::Via);
        auto sequence = cseq(raw);
        if (!via || !sequence) return false;
        // The rebuilt request keeps the Via and CSeq number of the refused one, and its wiping
        // setting; the body is what gets shorter.
        auto built = rebuild_with(raw, *via, sequence->number, {}, *body, record->request.wipes());
        if (!built) return false;
        rebuilt = std::move(*built);
        shorter = std::move(*body);
    }
    auto owner = client_calls.find(invite);
    if (owner == client_calls.end()) return false;
    const CallHandle h = owner->second;
    auto c = calls.find(h);
    if (c == calls.end()) return false;
    // The replacement must come before the retry, which names only the transaction and so works
    // from the request stored under it.
    if (!endpoint.replace_challenged_request(tx, std::move(*rebuilt))) return false;
    auto retried = retry_for_call(tx, h, now);
    if (!retried || !*retried || !(*retried)->as<InviteClient>()) return false;
    // What went is this end's offer now, and what a later INVITE of the call sends.
    c->second.local_description = description_bytes(shorter);
    if (c->second.placed) c->second.placed->offer = description_bytes(shorter);
    call_retry_went(h, tx, *(*retried)->as<InviteClient>());
    return true;
}

// ---------------------------------------------------------------------------------------
// Placed calls waiting for their account's flow

bool UserAgent::State::waits_for_flow(CallHandle h, Instant now) {
    auto it = calls.find(h);
    // A call with its own route, or with no account, has no account flow to wait for.
    if (it == calls.end() || it->second.route || !it->second.account) return false;
    FlowCheck check = account_flow(*it->second.account, now);
    // A wait that just ran out starts anew for the call.
    if (check.kind == FlowCheck::Kind::GaveUp) check = account_flow(*it->second.account, now);
    // Any other outcome means there is nothing to wait for, and the caller can go ahead.
    if (check.kind != FlowCheck::Kind::WaitUntil) return false;
    wait_for_flow(h, check.deadline);
    return true;
}

// The wait is kept twice: by handle in flow_calls and by deadline in flow_call_order. The old wait
// is removed first, because moving a call from 10 s to 14 s would otherwise leave its 10 s entry
// behind and wake the agent early.
void UserAgent::State::wait_for_flow(CallHandle h, Instant until) {
    stop_waiting_for_flow(h);
    flow_calls.insert_or_assign(h, until);
    flow_call_order.insert({until, h});
}

// Removes the call from both containers and tells whether it was waiting, which ended_while_held
// relies on.
bool UserAgent::State::stop_waiting_for_flow(CallHandle h) {
    auto it = flow_calls.find(h);
    if (it == flow_calls.end()) return false;
    // The deadline is part of this key and is read from the other entry, so the ordered one goes
    // first.
    flow_call_order.erase({it->second, h});
    flow_calls.erase(it);
    return true;
}

void UserAgent::State::dial_flow_calls(Instant now) {
    std::vector<CallHandle> waiting;
    // Copied, since the loop below removes calls from flow_calls.
    for (const auto& [h, until] : flow_calls) waiting.push_back(h);
    for (CallHandle h : waiting) {
        auto c = calls.find(h);
        if (c == calls.end() || c->second.state == CallState::Terminated || !c->second.account) {
            stop_waiting_for_flow(h);
            continue;
        }
        const AccountId id = *c->second.account;
        auto a = accounts.find(id);
        // The call keeps its own 10 s: a REGISTER's wait for the same flow may end and begin anew meanwhile.
        const bool ready = a == accounts.end() || !a->second.stream_protocol || !a->second.located ||
                           flow_for(id, *a->second.stream_protocol, a->second.registrar_address);
        if (!ready) {
            // A call whose flow is not up keeps waiting until its own deadline, and is given up at
            // that very instant.
            if (now >= flow_calls.at(h)) give_up_flow_call(h, now);
            continue;
        }
        // The wait ends before dialling, so a call that is dialled or finished no longer counts as
        // waiting.
        stop_waiting_for_flow(h);
        (void)account_flow(id, now);  // the account takes the flow as its transport
        // A vanished account counted as ready above so that its call ends here instead of waiting
        // out its time.
        if (a == accounts.end()) {
            finish(h, CallEndReason::Unreachable, now);
            continue;
        }
        // Just the failure that needs a stream ends with 513 and its explanation; others end as
        // unreachable without a status.
        if (auto sent = dial(h, now); !sent) {
            auto* send = sent.error().get_if<UaError::Send>();
            if (send && send->error.kind == SendError::Kind::NeedsStreamTransport) give_up_flow_call(h, now);
            else finish(h, CallEndReason::Unreachable, now);
        }
    }
}

// The set sorts by time and then by handle, so its first entry holds the earliest deadline.
std::optional<Instant> UserAgent::State::flow_call_deadline() const {
    if (flow_call_order.empty()) return std::nullopt;
    return flow_call_order.begin()->first;
}

// Wakes at the earliest deadline but looks at all waiting calls; those with later deadlines stay
// unless their flow is up.
void UserAgent::State::flow_calls_due(Instant now) {
    if (auto at = flow_call_deadline(); at && *at <= now) dial_flow_calls(now);
}

void UserAgent::State::give_up_flow_call(CallHandle h, Instant now) {
    stop_waiting_for_flow(h);
    auto c = calls.find(h);
    if (c == calls.end()) return;
    // No size is passed, so the cause uses the general text without byte counts.
    c->second.ending_causes = {reason::sip(kTooLarge.code, held::give_up_text(std::nullopt))};
    finish(h, CallEndReason::Unreachable, now, kTooLarge);
}

// Ends the waiting calls of the given accounts. They are gathered first because give_up_flow_call
// erases from the map being walked.
void UserAgent::State::give_up_flow_calls_of(const std::vector<AccountId>& accounts_given_up, Instant now) {
    std::vector<CallHandle> ending;
    for (const auto& [h, until] : flow_calls) {
        auto c = calls.find(h);
        if (c != calls.end() && c->second.account &&
            std::find(accounts_given_up.begin(), accounts_given_up.end(), *c->second.account) !=
                accounts_given_up.end())
            ending.push_back(h);
    }
    for (CallHandle h : ending) give_up_flow_call(h, now);
}

// Handles a local hang-up of a call that is held here, either waiting for its flow or with a
// refused INVITE parked for a stream. True means the call has been ended; false means it was not
// held in either way.
bool UserAgent::State::ended_while_held(CallHandle h, Instant now) {
    auto c = calls.find(h);
    if (c == calls.end()) return false;
    if (stop_waiting_for_flow(h)) {
        finish(h, CallEndReason::LocalHangup, now);
        return true;
    }
    // Copied by value, as it is still needed while the call's branches are being ended.
    const auto invite = c->second.invite_client;
    if (!invite) return false;
    auto refusal = refusals.find(*invite);
    // A refusal that is not parked is left alone, as it does not wait for a stream.
    if (refusal == refusals.end() || !refusal->second.parked) return false;
    (void)endpoint.abandon_challenge(AnyTransactionId(*invite));
    refusals.erase(refusal);
    end_branches(*invite, CallEndReason::LocalHangup, std::nullopt, std::nullopt, now);
    return true;
}

void UserAgent::State::note_far_end(CallHandle h, const RawMessage& message) {
    auto c = calls.find(h);
    if (c == calls.end()) return;
    // Once this is set, later messages do not change it, unlike the focus below, which follows
    // each usable Contact.
    if (!c->second.far_end_update) c->second.far_end_update = renegotiate::lists_update(message);
    // A far end that is a conference focus says so on its Contact (RFC 4579), which then
    // names the conference; a Contact without the parameter says it no longer is one.
    auto contacts = kelvor::contact(message);
    // A message whose Contact is missing, unreadable, a wildcard or empty says nothing about the
    // focus, so the earlier value stays.
    if (!contacts || contacts->is_wildcard()) return;
    auto first = contacts->entries.next();
    if (!first || !*first) return;
    std::optional<Uri> focus;
    if ((*first)->params().has("isfocus"))
        if (auto u = Uri::parse((*first)->uri_text)) focus = std::move(*u);
    // Assigned even when empty, which is how a Contact without the parameter, or with an address
    // that does not parse, clears an earlier focus.
    c->second.focus = std::move(focus);
}

}  // namespace kelvor::ua
