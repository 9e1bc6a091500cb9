// What the endpoint reports about a call's transactions and dialogs: provisional and
// final answers to this end's INVITE, forks, CANCEL races, challenges, redirections,
// dialog ends, and the bookkeeping that ties transactions to calls.
#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

namespace {

bool has_session_body(const RawMessage& m) {
    if (m.body().empty()) return false;
    auto type = header_values(m, HeaderName::Known::ContentType).next();
    if (!type) return true;  // a body without a type is read as the session it is sent for
    auto [media, params] = Params::split(*type);
    (void)params;
    return ascii_iequals(media, "application/sdp");
}

// The ACK body for a 2xx this end does not want: none when the INVITE carried the offer,
// else an answer refusing every stream of the offer the 2xx carries.
std::optional<SharedBytes> unwanted_ack_body(bool offered, const OwnedMessage& response) {
    if (offered) return std::nullopt;
    const RawMessage raw = response.raw();
    return SharedBytes(calls::refusing_answer(raw.body()));
}

CallEndReason end_reason_of(FailureReason r) {
    return r == FailureReason::Refused ? CallEndReason::Refused : CallEndReason::Unreachable;
}

}  // namespace

bool UserAgent::State::on_call_event(Event& e, Instant now) {
    if (e.is<Event::IncomingInvite>() || e.is<Event::IncomingCancel>() || e.is<Event::IncomingAck>() ||
        e.is<Event::IncomingBye>())
        return on_incoming(e, now);

    if (auto* p = e.get_if<Event::Provisional>()) {
        if (auto h = branch(p->invite, p->dialog)) on_progress(*h, p->status, p->response, false);
        return true;
    }
    if (auto* p = e.get_if<Event::ReliableProvisional>()) {
        auto h = branch(p->invite, p->dialog);
        if (!h || !calls.contains(*h)) return true;
        Call& c = calls.at(*h);
        if (has_session_body(p->response.raw()) && !c.local_description) {
            // The provisional carries the offer: its PRACK must carry the answer.
            on_progress(*h, p->status, p->response, true);
            if (auto it = calls.find(*h); it != calls.end()) it->second.prack_waiting = p->provisional;
            return true;
        }
        on_progress(*h, p->status, p->response, false);
        (void)prack_by_itself(*h, p->dialog, p->provisional, std::nullopt, now);
        return true;
    }
    if (auto* est = e.get_if<Event::Established>()) {
        if (auto kept = kept_branches.find(est->invite);
            kept != kept_branches.end() && kept->second.dialog != std::optional<DialogId>(est->dialog)) {
            // A branch other than the one kept answered: acknowledge it and end it at once.
            // Without an offer in the INVITE the ACK owes an answer: one refusing every stream.
            if (ack_parked(est->dialog)) return true;  // a repeat of that 2xx
            const Sending ack = ack_by_itself(est->dialog, unwanted_ack_body(kept->second.offered, est->response), now);
            // A parked ACK goes first: so does the BYE behind it, without its Reason.
            if (ack == Sending::Parked) park(Parked::Bye{est->dialog});
            else if (ack == Sending::Sent) bye_by_itself(est->dialog, reason::sip(200, "Call completed elsewhere"), now);
            return true;
        }
        if (auto h = branch(est->invite, est->dialog)) on_answered(*h, est->dialog, est->response, now);
        return true;
    }
    if (auto* f = e.get_if<Event::Failed>()) {
        auto owner = client_calls.find(f->invite);
        if (owner == client_calls.end()) return false;
        const std::uint16_t code = f->status ? f->status->code : 0;
        {
            const CallHandle h = owner->second;
            if (code == 422 && f->response && retry_422(h, *f->response, now)) return true;
            if (code == 401 || code == 407) {
                refusals.insert_or_assign(f->invite, calls::Refusal{end_reason_of(f->reason), f->status, f->response});
                return true;
            }
            if (code >= 300 && code <= 399 && code != 380 && f->response &&
                follow_redirect(h, f->invite, *f->response, now))
                return true;
        }
        end_branches(f->invite, end_reason_of(f->reason), f->status, f->response, now);
        return true;
    }
    if (auto* cs = e.get_if<Event::CancelSent>()) {
        if (auto owner = client_calls.find(cs->invite); owner != client_calls.end()) {
            remember_request(owner->second, AnyTransactionId(cs->cancel), Method(Method::Known::Cancel));
            if (auto c = calls.find(owner->second); c != calls.end()) c->second.state = CallState::Terminating;
        }
        return true;
    }
    if (auto* c = e.get_if<Event::Cancelled>()) {
        end_branches(c->invite, CallEndReason::Cancelled, c->status, c->response, now);
        return true;
    }
    if (auto* race = e.get_if<Event::CancelLostRace>()) {
        // The 2xx crossed this end's CANCEL. Its branch is kept so other branches' 2xx are
        // ended; the Established event that follows carries the 2xx (and any offer the
        // ACK must answer), and its handler acknowledges, confirms and hangs up the call.
        auto h = branch(race->invite, race->dialog);
        if (!h || !calls.contains(*h)) return true;
        kept_branches.try_emplace(race->invite,
                                  calls::KeptBranch{race->dialog, calls.at(*h).local_description.has_value()});
        return true;
    }
    if (e.is<Event::Challenged>() || e.is<Event::TokenChallenged>()) {
        const AnyTransactionId tx = e.is<Event::Challenged>() ? e.get_if<Event::Challenged>()->transaction
                                                              : e.get_if<Event::TokenChallenged>()->transaction;
        auto invite = tx.as<InviteClient>();
        if (!invite) return false;  // the answers to in-dialog requests belong to their owners
        auto owner = client_calls.find(*invite);
        if (owner == client_calls.end()) return false;
        const CallHandle h = owner->second;
        auto c = calls.find(h);
        if (c == calls.end()) return true;
        auto d = desk();
        auto credentials = registration::credentials_for_challenge(d, c->second.account, tx);
        if (!credentials) return true;  // the stored refusal ends the call when the drain settles
        auto retried = endpoint.retry_with_credentials(tx, *credentials, now);
        if (retried) {
            if (auto fresh = retried->as<InviteClient>()) call_retry_went(h, tx, *fresh);
        } else if (held::waits_for_stream(retried.error())) {
            if (auto r = refusals.find(*invite); r != refusals.end()) r->second.parked = true;  // held.cpp resumes it
        }
        return true;
    }
    if (auto* t = e.get_if<Event::DialogTerminated>()) {
        auto it = dialog_calls.find(t->dialog);
        if (it == dialog_calls.end()) return true;
        const CallHandle h = it->second;
        auto c = calls.find(h);
        if (c == calls.end()) {
            dialog_calls.erase(it);
            return true;
        }
        CallEndReason why = CallEndReason::Unreachable;
        switch (t->reason) {
            case DialogEndReason::LocalBye: why = CallEndReason::LocalHangup; break;
            case DialogEndReason::RemoteBye: why = CallEndReason::RemoteHangup; break;
            case DialogEndReason::Refused: why = CallEndReason::Refused; break;
            case DialogEndReason::Abandoned: why = CallEndReason::Abandoned; break;
            default: break;
        }
        const bool confirmed = c->second.state == CallState::Confirmed || c->second.state == CallState::Consulting;
        if (t->reason == DialogEndReason::Refused && !confirmed && c->second.invite_client &&
            client_calls.contains(*c->second.invite_client)) {
            // One branch's early dialog ended; the INVITE may still be answered by another.
            dialog_calls.erase(it);
            c->second.dialog.reset();
            return true;
        }
        // The user hung up before the ACK came: an unacknowledged 2xx ends the call as theirs.
        if (c->second.hang_up_when_acked) why = CallEndReason::LocalHangup;
        finish(h, why, now);
        return true;
    }
    if (auto* r = e.get_if<Event::Response>()) {
        return call_requests.contains(AnyTransactionId(r->transaction));
    }
    if (auto* r = e.get_if<Event::RequestFailed>()) {
        return call_requests.contains(AnyTransactionId(r->transaction));
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        // The ends of INVITE transactions stop here (calls are their owners); a non-INVITE
        // one only when it was a call's own request.
        const bool mine = call_requests.erase(t->transaction) > 0;
        request_accounts.erase(t->transaction);
        if (auto ict = t->transaction.as<InviteClient>()) {
            kept_branches.erase(*ict);
            return true;
        }
        if (auto ist = t->transaction.as<InviteServer>()) {
            auto it = server_calls.find(*ist);
            if (it == server_calls.end()) return true;
            const CallHandle h = it->second;
            server_calls.erase(it);
            auto c = calls.find(h);
            if (c == calls.end()) return true;
            if (c->second.state == CallState::Incoming) {
                finish(h, CallEndReason::Abandoned, now);
                return true;
            }
            c->second.invite.reset();
            if (t->reason == TerminationReason::TimedOut && c->second.answered_in == *ist) {
                // The ACK of our 2xx never came; the endpoint has sent the BYE.
                c->second.answered_in.reset();
                finish(h, c->second.hang_up_when_acked ? CallEndReason::LocalHangup : CallEndReason::Unreachable,
                       now);
            }
            return true;
        }
        return mine;
    }
    return false;
}

void UserAgent::State::on_progress(CallHandle h, StatusCode status, const OwnedMessage& response, bool answer_wanted) {
    note_session(h, response);
    CallState state = has_session_body(response.raw()) ? CallState::EarlyMedia
                      : status.code < 180                ? CallState::Calling
                                                         : CallState::Ringing;
    if (auto c = calls.find(h); c != calls.end()) {
        if (c->second.state != CallState::Terminating) c->second.state = state;
        state = c->second.state;
    }
    raise(event::CallProgress{h, state, status, response, answer_wanted});
}

void UserAgent::State::note_session(CallHandle h, const OwnedMessage& response) {
    auto c = calls.find(h);
    if (c == calls.end()) return;
    const RawMessage raw = response.raw();
    note_far_end(h, raw);
    if (!has_session_body(raw)) return;
    if (sdp::parse_with_limits(raw.body(), sdp_limits)) c->second.remote_description = SharedBytes(raw.body());
}

void UserAgent::State::on_answered(CallHandle h, DialogId dialog, const OwnedMessage& response, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end() || it->second.answered) return;  // a repeat of an acknowledged 2xx
    bool hang_up = false;
    bool kept_here = false;
    {
        Call& c = it->second;
        auto record_and_hang_up = [&] {
            if (c.invite_client)
                kept_branches.try_emplace(*c.invite_client, calls::KeptBranch{dialog, c.local_description.has_value()});
            hang_up = true;
        };
        if (c.cancelled) {
            record_and_hang_up();
        } else if (c.invite_client) {
            auto owner = client_calls.find(*c.invite_client);
            const bool owner_cancelled = owner != client_calls.end() && calls.contains(owner->second) &&
                                         calls.at(owner->second).cancelled;
            if (owner_cancelled) {
                record_and_hang_up();
            } else if (!c.keep_forks) {
                keep_branch(h, *c.invite_client, dialog, c.local_description.has_value());
                kept_here = true;
            }
        }
    }
    note_session(h, response);
    Call& c = calls.at(h);
    // Without an offer in the INVITE this 2xx carries one: the ACK waits for the answer,
    // unless the call is hung up anyway, when an ACK without answer still closes the handshake.
    // A parked ACK counts as sent: it leaves once a stream transport carries it.
    Sending ack = Sending::Refused;
    if (c.local_description) ack = ack_by_itself(dialog, std::nullopt, now);
    else if (hang_up) ack = ack_by_itself(dialog, unwanted_ack_body(false, response), now);
    const bool acknowledged = ack != Sending::Refused;
    c.answered = acknowledged;
    // A consultation call talks on behalf of the call it may be transferred with.
    c.state = c.transfer.consult_of ? CallState::Consulting : CallState::Confirmed;
    if (!hang_up) {
        // The 2xx settles the session timer and tells whether the far end takes UPDATE.
        InCall& ic = incall_of(h);
        const RawMessage raw = response.raw();
        ic.timer.on_2xx(raw, now);
        ic.exchange.note_allow(raw);
    }
    raise(event::CallConfirmed{h, response, !acknowledged && !hang_up, c.state});
    if (kept_here && c.invite_client) {
        const InviteClientId invite = *c.invite_client;
        for (CallHandle other : branches_of(invite))
            if (other != h) finish(other, CallEndReason::ForkLost, now);
    }
    if (hang_up) {
        // Behind a parked ACK the BYE waits too, so the far end gets them in order.
        if (ack == Sending::Parked) park(Parked::HangUp{h, dialog});
        else hang_up_by_itself(h, now);
    }
}

std::optional<CallHandle> UserAgent::State::branch(InviteClientId invite, std::optional<DialogId> dialog) {
    if (dialog)
        if (auto kept = kept_branches.find(invite);
            kept != kept_branches.end() && kept->second.dialog != dialog)
            return std::nullopt;  // another branch was kept
    auto owner = client_calls.find(invite);
    if (owner == client_calls.end()) return std::nullopt;
    const CallHandle h = owner->second;
    if (!dialog) return h;
    if (auto known = dialog_calls.find(*dialog); known != dialog_calls.end()) return known->second;
    auto it = calls.find(h);
    if (it == calls.end()) return h;
    if (!it->second.dialog) {
        index_dialog(it->second, h, *dialog);
        return h;
    }
    // A second dialog of a forked INVITE: a call of its own.
    const Call& owner_call = it->second;
    Call sibling;
    sibling.account = owner_call.account;
    sibling.incoming = owner_call.incoming;
    sibling.contact = owner_call.contact;
    sibling.contact_params = owner_call.contact_params;
    sibling.anonymous = owner_call.anonymous;
    sibling.route = owner_call.route;
    sibling.advertise = owner_call.advertise;
    sibling.from_value = owner_call.from_value;
    sibling.far_address = owner_call.far_address;
    sibling.call_id = owner_call.call_id;
    sibling.placed_target = owner_call.placed_target;
    sibling.placed = owner_call.placed;
    sibling.keep_forks = owner_call.keep_forks;
    sibling.cseq = owner_call.cseq;
    sibling.session_interval = owner_call.session_interval;
    sibling.trickle = owner_call.trickle;
    sibling.extra_headers = owner_call.extra_headers;
    sibling.local_description = owner_call.local_description;
    sibling.remote_description = owner_call.remote_description;
    sibling.invite_client = invite;
    sibling.dialog = *dialog;
    sibling.forked_from = h;
    sibling.state = CallState::Calling;
    const CallHandle s = calls::mint(next_call, calls);
    if (sibling.trickle) trickle_calls.insert(s);
    auto& placed_sibling = calls.insert_or_assign(s, std::move(sibling)).first->second;
    index_dialog(placed_sibling, s, *dialog);
    raise(event::CallForked{h, s});
    return s;
}

void UserAgent::State::keep_branch(CallHandle h, InviteClientId invite, DialogId dialog, bool offered) {
    kept_branches.insert_or_assign(invite, calls::KeptBranch{dialog, offered});
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.forked_from) return;
    client_calls.insert_or_assign(invite, h);
    // The owning call loses to this branch: what a transfer waits on follows the branch.
    const CallHandle owner = *it->second.forked_from;
    if (auto o = calls.find(owner); o != calls.end()) {
        auto& from = o->second.transfer;
        auto& to = it->second.transfer;
        if (from.reports_to) to.reports_to = std::exchange(from.reports_to, std::nullopt);
        if (from.consult_of) to.consult_of = std::exchange(from.consult_of, std::nullopt);
    }
    for (const auto& [other, oc] : calls) {
        if (oc.transfer.consultation == owner) calls.at(other).transfer.consultation = h;
        if (oc.transfer.referred && oc.transfer.referred->placed == owner) calls.at(other).transfer.referred->placed = h;
    }
    for (auto& [key, a] : accepted_referrals)
        if (a.referred.placed == owner) a.referred.placed = h;
}

void UserAgent::State::end_branches(InviteClientId invite, CallEndReason reason, std::optional<StatusCode> status,
                                    const std::optional<OwnedMessage>& response, Instant now) {
    for (CallHandle h : branches_of(invite)) finish(h, reason, now, status, response);
}

void UserAgent::State::remember_request(CallHandle h, AnyTransactionId transaction, Method method) {
    call_requests.insert_or_assign(transaction, std::pair{h, method});
    if (auto c = calls.find(h); c != calls.end() && c->second.account)
        request_accounts.insert_or_assign(transaction, *c->second.account);
}

void UserAgent::State::call_retry_went(CallHandle h, AnyTransactionId old, InviteClientId fresh) {
    if (auto was = old.as<InviteClient>()) {
        client_calls.erase(*was);
        refusals.erase(*was);
    }
    client_calls.insert_or_assign(fresh, h);
    if (auto c = calls.find(h); c != calls.end()) {
        c->second.invite_client = fresh;
        c->second.state = CallState::Calling;
    }
}

void UserAgent::State::bye_by_itself(DialogId dialog, std::optional<Reason> why, Instant now) {
    OutgoingInDialogRequest bye{Method(Method::Known::Bye)};
    bye.max_forwards = 70;
    if (why)
        if (auto value = reason::field({*why})) bye.with_header(HeaderName::extension("Reason"), *value);
    auto sent = endpoint.bye_with(dialog, bye, now);
    if (!sent && sent.error().kind == SendError::Kind::NeedsStreamTransport) park(Parked::Bye{dialog});
}

void UserAgent::State::hang_up_by_itself(CallHandle h, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.dialog) return;
    Call& c = it->second;
    OutgoingInDialogRequest bye{Method(Method::Known::Bye)};
    bye.max_forwards = 70;
    // A hang-up the application asked for before the ACK keeps its own fields and reasons.
    for (const auto& x : c.hang_up_when_acked ? c.deferred_bye : c.extra_headers)
        if (auto name = HeaderName::from_bytes(x.name)) bye.with_header(*name, x.value);
    auto sent = endpoint.bye_with(*c.dialog, bye, now);
    if (!sent) {
        if (sent.error().kind == SendError::Kind::NeedsStreamTransport) park(Parked::HangUp{h, *c.dialog});
        return;
    }
    remember_request(h, AnyTransactionId(*sent), Method(Method::Known::Bye));
    if (auto again = calls.find(h); again != calls.end()) again->second.state = CallState::Terminating;
}

bool UserAgent::State::retry_422(CallHandle h, const OwnedMessage& response, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return false;
    // The session timer decides: it raises the asked interval once, and the INVITE goes
    // again from the outgoing-call record with that interval and its Min-SE.
    const bool resendable = it->second.placed && it->second.account && accounts.contains(*it->second.account);
    InCall& ic = incall_of(h);
    if (!ic.timer.on_422(response.raw(), resendable, now)) return false;
    Call& c = calls.at(h);
    c.session_interval = ic.timer.asked();
    c.cseq = c.cseq == 0xFFFF'FFFFu ? c.cseq : c.cseq + 1;
    if (auto old = c.invite_client) client_calls.erase(*old);
    return dial(h, now).has_value();
}

bool UserAgent::State::follow_redirect(CallHandle h, InviteClientId invite, const OwnedMessage& response,
                                       Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return false;
    Call& c = it->second;
    const std::size_t sharing = branches_of(invite).size();
    if (sharing != 1 || !c.placed || !c.placed->follow_redirects) return false;
    auto& r = c.redirection;
    if (r.tried.empty()) r.tried.push_back(c.placed->target());
    const Uri& current = r.target ? *r.target : c.placed->target();
    for (Uri& u : redirect::candidates(response.raw(), r, current)) r.pending.push_back(std::move(u));
    // No more targets than INVITEs left to send are worth keeping.
    const std::size_t room = redirect::kMaxTried + 1 > r.tried.size() ? redirect::kMaxTried + 1 - r.tried.size() : 0;
    if (r.pending.size() > room) r.pending.erase(r.pending.begin() + static_cast<std::ptrdiff_t>(room), r.pending.end());
    if (r.pending.empty() || r.tried.size() > redirect::kMaxTried || !c.account) return false;
    Uri next = r.pending.front();
    r.pending.erase(r.pending.begin());
    r.tried.push_back(next);
    r.target = std::move(next);
    c.cseq = c.cseq == 0xFFFF'FFFFu ? c.cseq : c.cseq + 1;
    c.state = CallState::Calling;
    client_calls.erase(invite);
    if (c.dialog) {
        dialog_calls.erase(*c.dialog);
        c.dialog.reset();
    }
    if (dial(h, now)) return true;
    // The call is ended by the failure of the INVITE it had.
    client_calls.insert_or_assign(invite, h);
    calls.at(h).invite_client = invite;
    return false;
}

void UserAgent::State::settle_calls(Instant now) {
    // Challenges of a call's INVITE that no retry answered end the call with the challenge.
    std::vector<std::pair<InviteClientId, calls::Refusal>> pending;
    for (auto it = refusals.begin(); it != refusals.end();) {
        if (it->second.parked) {  // waits for a stream transport (held.cpp)
            ++it;
            continue;
        }
        pending.emplace_back(it->first, std::move(it->second));
        it = refusals.erase(it);
    }
    for (auto& [invite, refusal] : pending)
        end_branches(invite, refusal.reason, refusal.status, refusal.response, now);
}

}  // namespace kelvor::ua
