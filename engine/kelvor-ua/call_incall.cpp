// Requests inside a call's dialog and the call's changes after its first exchange:
// PRACKs against the reliable provisional a call watches, the far end's re-offers,
// keypad INFOs, this end's re-offers and hold changes, keypad INFOs sent one at a time,
// and session-timer refreshes and expiry.
#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/siprec_meta.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

namespace {

// Gives nullopt both when there are no bytes and when they do not parse within the limits, so
// callers treat the two alike.
std::optional<sdp::SessionDescription> parsed(const std::optional<SharedBytes>& bytes, const sdp::SdpLimits& limits) {
    if (!bytes) return std::nullopt;
    auto d = sdp::parse_with_limits(bytes->as_str(), limits);
    if (!d) return std::nullopt;
    return std::move(*d);
}

OutgoingResponse status_only(std::uint16_t status) { return OutgoingResponse(StatusCode(status)); }

// False for a message that has no method, such as a response.
bool has_method(const RawMessage& raw, Method::Known k) {
    auto m = raw.method();
    return m && *m == Method(k);
}

// A call whose account has an instance id takes part in GRUU: its re-INVITEs and their
// 2xx say so, beside the Contact that carries the GRUU the registrar taught.
bool gruu_for(const std::map<AccountId, Account>& accounts, const Call& c) {
    if (!c.account) return false;
    auto a = accounts.find(*c.account);
    return a != accounts.end() && a->second.instance_id.has_value();
}

}  // namespace

// Turns a token from the endpoint into a number. The exchange and the watch take it wherever they
// may have to pick a delay, so that two ends that collided do not retry in step.
std::uint32_t UserAgent::State::draw() { return registration::spread(endpoint.token()); }

// Returns the call's in-dialog state and creates it on first use. Running it again is harmless,
// because descriptions are filled in only where the session has none. The handle must exist, and
// the reference lasts only as long as the call's record.
InCall& UserAgent::State::incall_of(CallHandle h) {
    Call& c = calls.at(h);
    if (!c.incall) {
        // A placed call asks for what its INVITE asked (a 422 may have raised it); a call
        // that came in answers with its account's interval.
        std::optional<Duration> interval = c.session_interval;
        if (c.account && !c.placed)
            if (auto a = accounts.find(*c.account); a != accounts.end()) interval = a->second.session_interval;
        c.incall.emplace(c.incoming, interval, c.account.has_value());
    }
    if (c.far_end_update) c.incall->exchange.update_allowed = true;  // noted before the call kept a session
    // The first exchange ran before the call kept a session: it starts from what it described.
    auto& session = c.incall->exchange.session;
    // A description already in the session is newer than the stored bytes or equal to them, so it
    // is not overwritten. Stored bytes that do not parse leave the side empty.
    if (!session.local())
        if (auto d = parsed(c.local_description, sdp_limits)) session.set_local(std::move(*d));
    if (!session.remote())
        if (auto d = parsed(c.remote_description, sdp_limits)) session.set_remote(std::move(*d));
    // Passes on that the answer is still to come in the ACK, which is what ack_in_call looks for.
    if (c.answer_in_ack) session.answer_in_ack = true;
    return *c.incall;
}

// Takes the answer out of an ACK when the 2xx carried this end's offer. It does nothing for a call
// without in-dialog state or when no answer is awaited.
void UserAgent::State::ack_in_call(CallHandle h, const OwnedMessage& ack, bool reported, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    auto& session = it->second.incall->exchange.session;
    // Cleared as it is read, so a repeated ACK cannot apply its body a second time.
    if (!std::exchange(session.answer_in_ack, false)) return;
    const RawMessage raw = ack.raw();
    auto d = sdp::parse_with_limits(raw.body(), sdp_limits);
    // An empty or unreadable body leaves the remote description alone, but the exchange is over
    // all the same and waiting holds still go out below.
    if (!raw.body().empty() && d) {
        session.set_remote(std::move(*d));
        if (!reported) report_session(h);
    }
    // A hold or resume asked meanwhile goes now.
    send_waiting_holds(now);
}

// Raises SessionChanged with the hold state and both descriptions as the session now has them, and
// writes the same text back to the record. Without that, code that reads the record, such as check
// of the local description in finish, would see the older state.
void UserAgent::State::report_session(CallHandle h) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    Call& c = it->second;
    const auto& session = c.incall->exchange.session;
    event::SessionChanged changed{h, session.hold.event_form(), std::nullopt, std::nullopt};
    if (session.local()) {
        // The record gets its bytes first, because the text itself is moved into the event
        // afterwards.
        auto text = session.local()->to_wiping_text();
        c.local_description = description_bytes(text);
        changed.local = std::make_shared<const WipingText>(std::move(text));
    }
    if (session.remote()) {
        auto text = session.remote()->to_wiping_text();
        c.remote_description = SharedBytes(text);
        changed.remote = std::make_shared<const WipingText>(std::move(text));
    }
    raise(std::move(changed));
}

// ---------------------------------------------------------------------------------------
// The dispatch's step for requests inside dialogs and the answers to this end's changes

void UserAgent::State::wait_for_offer(CallHandle h, AnyTransactionId transaction) {
    // Kept in both directions. The record lets finish answer the offer with 487 if the call ends,
    // and the map lets in_call find the call when the transaction ends unanswered.
    calls.at(h).waiting_offer = transaction;
    waiting_offer_calls.insert_or_assign(transaction, h);
}

// Takes in-dialog requests and the outcomes of this end's own offers, refreshes and keypad INFOs.
// True means that the event is dealt with; false passes it on to the steps after this one.
bool UserAgent::State::in_call(Event& e, Instant now) {
    if (auto* r = e.get_if<Event::IncomingReinvite>()) {
        auto h = call_of_dialog(r->dialog);
        if (!h || !calls.contains(*h)) return false;  // 481 as the last answer
        offer_in(*h, AnyTransactionId(r->transaction), r->request, now);
        return true;
    }
    if (auto* p = e.get_if<Event::IncomingPrack>()) {
        // A PRACK is matched by the provisional response it acknowledges, not by its dialog, so it
        // reaches the call that is actually watching that response.
        if (auto h = call_watching(p->provisional)) {
            on_prack(*h, p->transaction, p->provisional, p->request, now);
            return true;
        }
        return false;  // 200 with Allow as the last answer
    }
    if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        const RawMessage raw = d->request.raw();
        auto h = call_of_dialog(d->dialog);
        // A dialog whose call is gone is treated like an unknown one from here on.
        if (h && !calls.contains(*h)) h.reset();
        // INFO is taken even without a call, since info_in answers that case with 481. An UPDATE
        // without a call falls through to false instead.
        if (has_method(raw, Method::Known::Info)) {
            info_in(h, d->transaction, d->request, now);
            return true;
        }
        if (h && has_method(raw, Method::Known::Update)) {
            offer_in(*h, AnyTransactionId(d->transaction), d->request, now);
            return true;
        }
        auto m = raw.method();
        if (m && m->is_known()) {
            // These methods have no use inside a call's dialog and get 405 with the Allow list.
            // Methods that are not listed, extension methods among them, go on to the later steps.
            switch (m->known()) {
                case Method::Known::Invite: case Method::Known::Ack: case Method::Known::Cancel:
                case Method::Known::Options: case Method::Known::Register: case Method::Known::Subscribe:
                case Method::Known::Notify: case Method::Known::Message: case Method::Known::Publish:
                    respond(d->transaction, status_only(405).with_header(HeaderName::Known::Allow, kAllow), now);
                    return true;
                default: break;
            }
        }
        return false;
    }
    if (auto* a = e.get_if<Event::ReinviteAnswered>())
        return offer_answered(AnyTransactionId(a->invite), a->status, a->response, false, now);
    if (auto* f = e.get_if<Event::ReinviteFailed>())
        return offer_answered(AnyTransactionId(f->invite), f->status, f->response, false, now);
    if (auto* g = e.get_if<Event::ReinviteGlare>())
        return offer_answered(AnyTransactionId(g->invite), StatusCode(491), g->response, true, now);
    if (auto* r = e.get_if<Event::Response>()) {
        const AnyTransactionId tx(r->transaction);
        // A provisional answer changes nothing, but it is taken here if it belongs to one of this
        // end's offers or keypad INFOs.
        if (r->status.code < 200) return offer_transactions.contains(tx) || dtmf_transactions.contains(tx);
        if (dtmf_transactions.contains(tx)) {
            dtmf_answered(tx, r->status.code, now);
            return true;
        }
        // An UPDATE has no glare event of its own, so a 491 to it is marked as glare here, like
        // ReinviteGlare above.
        return offer_answered(tx, r->status, r->response, r->status.code == 491, now);
    }
    if (auto* r = e.get_if<Event::RequestFailed>()) {
        const AnyTransactionId tx(r->transaction);
        if (dtmf_transactions.contains(tx)) {
            // No answer came, so a status stands in for it: 503 when the transport failed and 408
            // otherwise. The keypad queue thus gets a final result and can move on.
            dtmf_answered(tx, r->reason == FailureReason::TransportFailed ? 503 : 408, now);
            return true;
        }
        // With no status, offer_answered treats the offer as refused.
        return offer_answered(tx, std::nullopt, std::nullopt, false, now);
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        // A far-end offer whose transaction ended unanswered no longer waits.
        offer_transactions.erase(t->transaction);
        // The termination is also passed on with false at the end, because other steps may keep
        // entries for the same transaction.
        dtmf_transactions.erase(t->transaction);
        auto waiting = waiting_offer_calls.find(t->transaction);
        if (waiting == waiting_offer_calls.end()) return false;
        const CallHandle h = waiting->second;
        // Removed even if the call has ended in the meantime, since finish empties only the
        // record's side of the pair.
        waiting_offer_calls.erase(waiting);
        if (auto it = calls.find(h); it != calls.end()) {
            Call& c = it->second;
            // The comparison keeps a newer waiting offer on the same call from being dropped when
            // an older transaction ends.
            if (c.incall && c.waiting_offer == t->transaction) {
                c.waiting_offer.reset();
                // If the dropped offer came in a PRACK, its provisional counts as acknowledged
                // from now on, and run_watch sends whatever was held back for it.
                if (auto w = c.incall->exchange.drop_waiting(); w && w->prack) {
                    c.incall->watch.acknowledged(*w->prack);
                    run_watch(h, now);
                }
            }
        }
        return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// The far end's offers

void UserAgent::State::offer_in(CallHandle h, AnyTransactionId transaction, const OwnedMessage& request, Instant now) {
    // A re-INVITE and an UPDATE share this path. The exchange decides what the offer gets and this
    // method sends it: a refusal, a 200, or no answer yet while the application is asked through
    // Reoffer.
    note_far_end(h, request.raw());
    InCall& ic = incall_of(h);
    const RawMessage raw = request.raw();
    ic.exchange.note_allow(raw);
    auto in = renegotiate::OfferIn::of(raw, transaction, sdp_limits);
    const bool update = has_method(raw, Method::Known::Update);
    in.update = update;
    // Needed further down, where the 200 asks for the timer only if the far end listed it.
    in.timer_listed = timers::lists(raw, HeaderName::Known::Supported) || timers::lists(raw, HeaderName::Known::Require);
    auto reply = ic.exchange.on_offer_in(in, draw());
    // Goes to the endpoint directly because the result matters: the exchange must be told whether
    // the answer really left.
    auto send = [&](const OutgoingResponse& r) -> bool {
        if (auto ist = transaction.as<InviteServer>()) return endpoint.respond_invite(*ist, r, now).has_value();
        if (auto nist = transaction.as<NonInviteServer>()) return endpoint.respond(*nist, r, now).has_value();
        return false;
    };
    using K = renegotiate::Reply::Kind;
    switch (reply.kind) {
        case K::Glare491: send(status_only(491)); return;
        case K::TooSoon500: {
            auto r = status_only(500);
            // Tells the far end how long to wait before it offers again; without a delay from the
            // exchange it says 0.
            r.with_header(HeaderName::Known::RetryAfter, std::to_string(reply.retry_after.value_or(0)));
            send(r);
            return;
        }
        case K::Unreadable488:
            send(status_only(488).with_header(HeaderName::Known::Warning, renegotiate::kUnreadableWarning));
            return;
        case K::HandOver:
            // Still a refresh of the session, whenever the application answers it.
            (void)ic.timer.on_far_refresh(raw, now);
            // Noted before the event is raised, so the transaction is on record when the
            // application answers the offer.
            wait_for_offer(h, transaction);
            raise(event::Reoffer{h, request});
            return;
        case K::UpdateOk: case K::OfferInOk: case K::AnswerOk: break;
    }
    // The remaining kinds share one 200, and differ in whether it carries a description and in
    // what happens after it is sent.
    OutgoingResponse ok{StatusCode(200)};
    ok.with_contact(contact_of(h));
    ok.with_header(HeaderName::Known::Allow, kAllow);
    // Only the 200 to a re-INVITE says gruu; the one to an UPDATE does not.
    if (!update && gruu_for(accounts, calls.at(h))) ok.with_header(HeaderName::Known::Supported, "gruu");
    if (auto expires = ic.timer.on_far_refresh(raw, now)) {
        // A far end that does not support the timer is not asked to: this end refreshes.
        if (in.timer_listed) ok.with_header(HeaderName::Known::Require, "timer");
        ok.with_header(HeaderName::Known::SessionExpires, *expires);
    }
    // A reply without a body, such as one to an UPDATE that only refreshes the session, goes out
    // with no description.
    if (reply.body) ok.with_body("application/sdp", description_bytes(reply.body->to_wiping_text()));
    const bool went = send(ok);
    // An UpdateOk reply leaves the session as it was, so there is no exchange to settle and
    // nothing to report.
    if (reply.kind == K::UpdateOk) return;
    // Only now does the exchange settle the offer, since it depends on whether the 200 left. It
    // may still hand the offer over to the application, and the call then waits as above. A change
    // is reported only for an answer that was sent.
    const auto after = ic.exchange.reply_went(went);
    if (after == K::HandOver) {
        wait_for_offer(h, transaction);
        raise(event::Reoffer{h, request});
    } else if (reply.kind == K::AnswerOk && went) {
        report_session(h);
    }
}

void UserAgent::State::on_prack(CallHandle h, NonInviteServerId transaction, ProvisionalResponseId provisional,
                                const OwnedMessage& request, Instant now) {
    // Handles a PRACK for the provisional this call watches: the body is checked first, then the
    // watch and the exchange decide together. Refusals that keep the provisional open go through
    // refuse_prack, not through the plain respond.
    InCall& ic = incall_of(h);
    const RawMessage raw = request.raw();
    if (auto refusal = admission::body_refusal(raw)) {
        (void)endpoint.refuse_prack(transaction, provisional, *refusal, now);
        return;
    }
    auto in = renegotiate::OfferIn::of(raw, AnyTransactionId(transaction), sdp_limits);
    // Marks the offer as one that came in a PRACK; in_call reads this if the offer is dropped
    // later, so that the provisional is still settled.
    in.prack = provisional;
    // The exchange is passed in because a PRACK may carry an offer or an answer that changes the
    // session.
    auto step = ic.watch.on_prack(provisional, in, ic.exchange, draw());
    using K = reliable::PrackStep::Kind;
    switch (step.kind) {
        // Answered as an ordinary request: the PRACK matches nothing that is being watched.
        case K::Refuse481: respond(transaction, status_only(481), now); return;
        case K::Refuse: {
            auto r = status_only(step.status);
            if (step.retry_after) r.with_header(HeaderName::Known::RetryAfter, std::to_string(*step.retry_after));
            if (step.warning) r.with_header(HeaderName::Known::Warning, renegotiate::kUnreadableWarning);
            // The provisional stays unacknowledged and retransmits again.
            (void)endpoint.refuse_prack(transaction, provisional, r, now);
            return;
        }
        case K::HandOver:
            // The PRACK stays open until the application answers, and the provisional is not
            // marked as acknowledged yet.
            wait_for_offer(h, AnyTransactionId(transaction));
            raise(event::Reoffer{h, request});
            return;
        case K::Confirm: break;
    }
    auto ok = status_only(200).with_header(HeaderName::Known::Allow, kAllow);
    if (step.body) ok.with_body("application/sdp", description_bytes(step.body->to_wiping_text()));
    // The 200 to the PRACK goes before run_watch, which may release the deferred 200 to the
    // INVITE.
    respond(transaction, ok, now);
    if (step.session_changed) report_session(h);
    // Marked before the watch is run, because a held answer is released only when its provisional
    // is acknowledged.
    if (step.acknowledges) ic.watch.acknowledged(provisional);
    run_watch(h, now);
}

// The watch's outputs: the deferred 200 goes now; an answer that could not go after all
// is told, since the application was told it went.
void UserAgent::State::run_watch(CallHandle h, Instant now) {
    // The bound leaves room for outputs that are added while earlier ones are handled and still
    // guarantees that the loop ends. The call is looked up in each round because sending an answer
    // may change or end it.
    for (std::size_t i = 0; i < reliable::ProvisionalWatch::kMostOutputs * 2; ++i) {
        auto it = calls.find(h);
        if (it == calls.end() || !it->second.incall) return;
        auto out = it->second.incall->watch.poll();
        if (!out) return;
        if (auto* send = std::get_if<reliable::SendAnswer>(&*out)) {
            auto sent = send_answer(h, send->body, now);
            // Looked up again because send_answer works on the same call and the earlier iterator
            // may no longer be valid.
            if (auto again = calls.find(h); again != calls.end() && again->second.incall)
                again->second.incall->watch.answer_went(sent);
            // The call being replaced is shut down only when the new one's answer has really gone;
            // otherwise the old call goes on.
            if (sent) shut_down_replaced(h, now);
        } else if (auto* failed = std::get_if<reliable::AnswerFailed>(&*out)) {
            raise(event::AnswerFailed{h, failed->error});
        }
    }
}

void UserAgent::State::info_in(std::optional<CallHandle> h, NonInviteServerId transaction,
                               const OwnedMessage& request, Instant now) {
    // The order of the tests matters: no call, a trickle fragment, keypad media, any other INFO
    // package, an empty body, and then the remaining body types. Each INFO gets exactly one
    // answer.
    const RawMessage raw = request.raw();
    if (!h) {
        respond(transaction, status_only(481), now);
        return;
    }
    auto type = content_type(raw);
    // Taken as a trickle fragment only if the call itself uses trickle ICE. On a call without it,
    // the same INFO goes on to the package test below and gets 469.
    if (trickle::lists(raw, HeaderName::extension("Info-Package")) && calls.at(*h).trickle) {
        // A trickle-ICE fragment: its readiness is confirmed whatever the answer.
        constexpr std::size_t kLargestFragment = 49'152;
        if (!type || !type->is("application", "trickle-ice-sdpfrag")) {
            respond(transaction,
                    status_only(415).with_header(HeaderName::Known::Accept, "application/trickle-ice-sdpfrag"), now);
        } else if (raw.body().size() > kLargestFragment) {
            // A body of 49152 bytes is still taken and one byte more gets 413.
            respond(transaction, status_only(413), now);
        } else {
            respond(transaction, status_only(200), now);
            raise(event::TrickleIce{*h, std::make_shared<const std::string>(raw.body())});
        }
        return;
    }
    if (type && dtmf::is_dtmf_media(type->type, type->subtype)) {
        auto read = dtmf::parse_info(type->value, raw.body());
        // The answer follows from how the body was read, but only a body that gives a key raises
        // DtmfReceived.
        respond(transaction, status_only(dtmf::answer_status(read)), now);
        if (read.kind == dtmf::InfoRead::Kind::Key) raise(event::DtmfReceived{*h, read.key, read.duration_ms});
        return;
    }
    // Keypad media was tested before this, so a keypad INFO that also names a package is still
    // read as keys.
    if (header_values(raw, HeaderName::extension("Info-Package")).next()) {
        respond(transaction, status_only(469).with_header(HeaderName::extension("Recv-Info"), ""), now);
        return;
    }
    if (raw.body().empty()) {
        respond(transaction, status_only(200), now);
        return;
    }
    // An ISUP body and a body marked optional are accepted with 200 and not passed to the
    // application. Anything else gets 415 with the types that are understood.
    const bool isup = type && type->is("application", "isup");
    const bool optional = admission::optional_body(raw);
    if (isup || optional) respond(transaction, status_only(200), now);
    else
        respond(transaction,
                status_only(415).with_header(HeaderName::Known::Accept,
                                             "application/dtmf-relay, application/dtmf, application/isup"),
                now);
}

// ---------------------------------------------------------------------------------------
// This end's offers

std::expected<void, UaError> UserAgent::State::send_offer(CallHandle h, const renegotiate::Outgoing& offer,
                                                          Instant now) {
    // Sends an offer as an UPDATE or a re-INVITE, whichever the exchange chose. The call must
    // exist and have its in-dialog state, as it does after incall_of. A call without a dialog
    // gives CannotRenegotiate.
    Call& c = calls.at(h);
    if (!c.dialog) return std::unexpected(UaError::CannotRenegotiate{});
    const bool update = offer.carrier == renegotiate::Carrier::Update;
    OutgoingInDialogRequest request(update ? Method(Method::Known::Update) : Method(Method::Known::Invite));
    request.with_contact(contact_of(h));
    request.with_header(HeaderName::Known::Allow, kAllow);
    // A header whose name cannot be parsed is left out and the offer still goes.
    for (const auto& x : c.extra_headers)
        if (auto name = HeaderName::from_bytes(x.name)) request.with_header(*name, x.value);
    if (!update && gruu_for(accounts, c)) request.with_header(HeaderName::Known::Supported, "gruu");
    if (c.placed && c.placed->recording) {
        // A recording session's offers carry its metadata beside the SDP (RFC 7866).
        const auto sdp = offer.offer.to_wiping_text();
        auto body = siprec::written_session_body(sdp, c.placed->recording->as_str());
        if (!body) {
            siprec::SiprecError e = siprec::SiprecError::of(siprec::SiprecError::Kind::Multipart);
            e.multipart = body.error();
            return std::unexpected(UaError::Recording{SiprecError{e.message()}});
        }
        const std::string_view written(reinterpret_cast<const char*>(body->body.data()), body->body.size());
        // The multipart copy of a description with keys is as secret as the description.
        request.with_body(body->content_type, description_bytes(written));
        // Wiped only after the request has been given its body, because the view used for that
        // points into this buffer.
        crypto::secure_wipe(body->body.data(), body->body.size());
    } else {
        request.with_body("application/sdp", description_bytes(offer.offer.to_wiping_text()));
    }
    std::optional<AnyTransactionId> tx;
    if (update) {
        auto sent = endpoint.request_in_dialog(*c.dialog, request, now);
        if (!sent) return std::unexpected(UaError::Send{sent.error()});
        tx = AnyTransactionId(*sent);
        // Remembered as the call's own request, as the keypad INFO is; the re-INVITE below is
        // tracked through offer_transactions alone.
        remember_request(h, *tx, Method(Method::Known::Update));
    } else {
        auto sent = endpoint.reinvite(*c.dialog, request, now);
        if (!sent) return std::unexpected(UaError::Send{sent.error()});
        tx = AnyTransactionId(*sent);
    }
    // The exchange learns of the offer only once it has been sent, so a failed send does not leave
    // a change running that no answer could end.
    c.incall->exchange.sent(offer, *tx);
    // offer_answered finds the call through this entry and removes it when the outcome is known.
    offer_transactions.insert_or_assign(*tx, h);
    return {};
}

std::expected<void, UaError> UserAgent::State::change_hold(CallHandle h, bool hold, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    InCall& ic = incall_of(h);
    // There are three results: an error, an empty offer when nothing is to be sent now, which
    // counts as success, or an offer that goes out at once.
    auto offer = ic.exchange.change_hold(hold, it->second.state, it->second.dialog.has_value());
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return {};
    return send_offer(h, **offer, now);
}

void UserAgent::State::send_waiting_holds(Instant now) {
    std::vector<std::pair<CallHandle, bool>> due;
    // The index of waiting holds is brought up to date first, or a hold asked for in this same
    // turn would be passed over.
    settle_deadlines();
    // The due holds are collected first and sent afterwards, because change_hold alters the calls
    // and the index that this loop walks.
    for (CallHandle h : call_keys.holds_waiting()) {
        auto it = std::as_const(calls).find(h);
        if (it == calls.end()) continue;
        const Call& c = it->second;
        // A hold stays waiting while another change runs on the call. Taking it clears it, so it
        // is not sent twice.
        if (c.incall && !c.incall->exchange.change_running() && c.incall->exchange.waiting_hold())
            if (auto hold = calls.at(h).incall->exchange.take_waiting_hold()) due.emplace_back(h, *hold);
    }
    // The request to hold returned to the application long ago, so a failure now is told by an
    // event, without a status because no answer came.
    for (auto [h, hold] : due)
        if (auto r = change_hold(h, hold, now); !r) raise(event::SessionChangeFailed{h, std::nullopt, std::nullopt, std::nullopt});
}

// The common end of this end's offers and refreshes: it acknowledges a 2xx, updates the exchange,
// reports the result and then starts waiting holds. False means that the transaction is not an
// offer known here.
bool UserAgent::State::offer_answered(AnyTransactionId transaction, std::optional<StatusCode> status,
                                      const std::optional<OwnedMessage>& response, bool glare, Instant now) {
    auto owner = offer_transactions.find(transaction);
    if (owner == offer_transactions.end()) return false;
    const CallHandle h = owner->second;
    offer_transactions.erase(owner);
    auto it = calls.find(h);
    // The transaction was an offer of this end, so it counts as handled even though the call is
    // gone.
    if (it == calls.end() || !it->second.incall) return true;
    InCall& ic = *it->second.incall;
    // A 2xx to a re-INVITE needs an ACK whatever becomes of its body, so that goes first. An
    // UPDATE is not an INVITE transaction and skips this step.
    if (auto ict = transaction.as<InviteClient>(); ict && status && status->code >= 200 && status->code < 300) {
        if (it->second.dialog) ack_reinvite_by_itself(*it->second.dialog, *ict, now);
        else (void)endpoint.ack_reinvite(*ict, std::nullopt, now);
    }
    if (status && status->code >= 200 && status->code < 300 && response) {
        const RawMessage raw = response->raw();
        note_far_end(h, raw);
        ic.exchange.note_allow(raw);
        // The exchange says whether the session changed; a refresh that leaves it as it was raises
        // no event.
        if (ic.exchange.on_offer_taken(transaction, session_body(raw), sdp_limits)) report_session(h);
    } else if (glare) {
        // The exchange picks the delay with a fresh draw. The event tells the application when the
        // retry comes, and incall_due_for sends it.
        auto failed = ic.exchange.on_glare(transaction, now, draw());
        raise(event::SessionChangeFailed{h, StatusCode(491), failed.retry_in, response});
    } else {
        // A transaction that ended without an answer is passed on as status 0.
        auto failed = ic.exchange.on_offer_refused(transaction, status ? status->code : 0);
        raise(event::SessionChangeFailed{h, status, failed.retry_in, response});
    }
    // With this change settled, a hold asked for while it ran can go.
    send_waiting_holds(now);
    return true;
}

// ---------------------------------------------------------------------------------------
// Keypad INFOs

std::expected<void, UaError> UserAgent::State::send_one_dtmf_info(CallHandle h, const dtmf::QueuedKey& key,
                                                                  Instant now) {
    // Sends one key from the queue and notes its transaction, so the final answer reaches
    // dtmf_answered. The queue itself is not touched here; on an error the caller has to tell it.
    auto it = calls.find(h);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (!it->second.dialog) return std::unexpected(UaError::WrongState{it->second.state});
    const auto body = dtmf::body_of(key);
    OutgoingInDialogRequest info{Method(Method::Known::Info)};
    info.with_body(body.content_type, SharedBytes(body.body));
    auto sent = endpoint.request_in_dialog(*it->second.dialog, info, now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    remember_request(h, AnyTransactionId(*sent), Method(Method::Known::Info));
    dtmf_transactions.insert_or_assign(AnyTransactionId(*sent), h);
    return {};
}

// Settles the key whose INFO got its final result and sends the next, so one INFO is under way at
// a time. With 1 and 2 queued, a 200 for 1 raises DtmfSent for 1, and only then does the INFO for
// 2 leave.
void UserAgent::State::dtmf_answered(AnyTransactionId transaction, std::uint16_t status, Instant now) {
    auto owner = dtmf_transactions.find(transaction);
    if (owner == dtmf_transactions.end()) return;
    const CallHandle h = owner->second;
    dtmf_transactions.erase(owner);
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    auto final = it->second.incall->dtmf.on_final(status);
    if (!final) return;
    // The status may also be the 408 or 503 that in_call uses when no answer came.
    raise(event::DtmfSent{h, final->digit, StatusCode(status)});
    if (final->next && !send_one_dtmf_info(h, *final->next, now)) {
        // The digit that could not leave is reported too, or the application waits for it.
        it->second.incall->dtmf.send_failed();
        raise(event::DtmfSent{h, final->next->key, StatusCode(503)});
    }
}

// ---------------------------------------------------------------------------------------
// Timer step: glare retries and session timers

std::optional<CallHandle> UserAgent::State::call_watching(const ProvisionalResponseId& provisional) {
    // The index gives the candidate, and the record confirms that the call still watches this very
    // provisional and that it is unacknowledged. A mismatch counts as no call.
    settle_deadlines();
    auto h = call_keys.watching(provisional);
    if (!h) return std::nullopt;
    auto it = std::as_const(calls).find(*h);
    if (it == calls.end() || !it->second.incall) return std::nullopt;
    const auto& u = it->second.incall->watch.unacknowledged();
    if (!u || u->provisional != provisional) return std::nullopt;
    return h;
}

std::vector<CallHandle> UserAgent::State::branches_of(InviteClientId invite) {
    // dial writes the INVITE's id on the record only, so the index has to be settled before the
    // branches are read.
    settle_deadlines();
    return call_keys.branches(invite);
}

// Brings call_deadlines and call_keys up to date for the calls touched since the last run. Code
// that reads either index must call this first, or it sees old values. A handle whose call has
// been erased gets empty values for everything.
void UserAgent::State::settle_deadlines() {
    for (CallHandle h : calls.take_touched()) {
        std::optional<Instant> incall, owed, refer;
        CallKeys::Keys keys;
        if (auto it = std::as_const(calls).find(h); it != calls.end()) {
            const Call& c = it->second;
            keys.branch = c.invite_client;
            if (c.incall) {
                incall = c.incall->exchange.earliest();
                // The call falls due at the earlier of the two times: with a retry in 10 seconds
                // and a session timer in 5, the deadline is 5 seconds away.
                if (auto t = c.incall->timer.earliest(); t && (!incall || *t < *incall)) incall = t;
                if (const auto& u = c.incall->watch.unacknowledged()) keys.watched = u->provisional;
                keys.hold_waiting = c.incall->exchange.waiting_hold().has_value();
            }
            owed = c.bye_owed_until;
            // A referral that is closed no longer sets a deadline.
            if (const auto& r = c.transfer.referred; r && !r->closed) refer = r->expires_at;
        }
        call_deadlines.set(h, CallDeadlines::InCall, incall);
        call_deadlines.set(h, CallDeadlines::OwedBye, owed);
        call_deadlines.set(h, CallDeadlines::Refer, refer);
        call_keys.set(h, keys);
    }
}

// Gives the next moment at which incall_due has work, or nullopt if no call has a retry or session
// timer pending.
std::optional<Instant> UserAgent::State::incall_deadline() {
    settle_deadlines();
    return call_deadlines.earliest(CallDeadlines::InCall);
}

// Sends a session refresh. The call must have its in-dialog state and a dialog, since both are
// used unchecked. The retried flag tells the exchange that this refresh repeats an earlier one.
void UserAgent::State::send_refresh(CallHandle h, timers::Due due, bool retried, Instant now) {
    Call& c = calls.at(h);
    InCall& ic = *c.incall;
    const bool update = due == timers::Due::RefreshByUpdate;
    OutgoingInDialogRequest request(update ? Method(Method::Known::Update) : Method(Method::Known::Invite));
    request.with_contact(contact_of(h));
    request.with_header(HeaderName::Known::Allow, kAllow);
    auto fields = ic.timer.refresh_fields();
    if (!update && gruu_for(accounts, c))
        for (auto& x : fields)
            if (x.name == "Supported") {
                // The timer's own Supported value is extended, so the request does not carry a
                // second header of that name.
                x.value.append(", gruu");
                break;
            }
    for (const auto& x : fields)
        if (auto name = HeaderName::from_bytes(x.name)) request.with_header(*name, x.value);
    std::optional<sdp::SessionDescription> description;
    // A re-INVITE repeats the local description in force so that the session stays the same. An
    // UPDATE refreshes without a body.
    if (!update && ic.exchange.session.local()) {
        description = ic.exchange.session.local();
        request.with_body("application/sdp", description_bytes(description->to_wiping_text()));
    }
    std::optional<AnyTransactionId> tx;
    if (update) {
        if (auto sent = endpoint.request_in_dialog(*c.dialog, request, now)) {
            tx = AnyTransactionId(*sent);
            remember_request(h, *tx, Method(Method::Known::Update));
        }
    } else if (auto sent = endpoint.reinvite(*c.dialog, request, now)) {
        tx = AnyTransactionId(*sent);
    }
    if (!tx) {
        // Nothing was sent, so no answer will come; the timer is told at once and decides what
        // follows.
        ic.timer.refresh_refused(now);
        return;
    }
    // Both are told: the exchange so that it recognises the answer, the timer so that it counts
    // from now. The entry below brings the answer to offer_answered.
    ic.exchange.refresh_sent(std::move(description), *tx, retried);
    ic.timer.refresh_sent(now);
    offer_transactions.insert_or_assign(*tx, h);
}

void UserAgent::State::incall_due(Instant now) {
    // In handle order; a call that falls due while the ones before it are handled is
    // handled in the same turn when its handle comes later.
    std::set<CallHandle> due;
    // Deadlines changed earlier in this turn must be in the index before the due calls are taken
    // from it.
    settle_deadlines();
    call_deadlines.take_due(CallDeadlines::InCall, now, due);
    while (!due.empty()) {
        const CallHandle h = *due.begin();
        due.erase(due.begin());
        incall_due_for(h, now);
        // Touched by hand so that its deadline is worked out again even if handling it changed
        // nothing.
        calls.touch(h);
        settle_deadlines();
        // Only handles after h are added, so the loop ends. If 2 and 5 are due and handling 2
        // makes 4 due, 4 runs before 5; if handling 5 makes 3 due, 3 waits for the next turn.
        call_deadlines.take_due(CallDeadlines::InCall, now, due, h);
    }
}

// Does the exchange's retry first and the session timer second, each only if its own time has
// come.
void UserAgent::State::incall_due_for(CallHandle h, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end() || !it->second.incall) return;
    Call& c = it->second;
    InCall& ic = *c.incall;
    const bool has_dialog = c.dialog.has_value();
    if (auto at = ic.exchange.earliest(); at && *at <= now) {
        if (auto retry = ic.exchange.poll(now, c.state, has_dialog, draw())) {
            using K = renegotiate::Retry::Kind;
            if (retry->kind == K::Send && retry->offer) {
                if (auto sent = send_offer(h, *retry->offer, now); !sent)
                    offer_unsent(h, *retry->offer, sent.error());
            } else if (retry->kind == K::Refresh) {
                // This gate is told that no change is running, while the gate for the timer below
                // asks the exchange.
                timers::RefreshGate gate{has_dialog, false,
                                         c.state == CallState::Confirmed || c.state == CallState::Consulting,
                                         ic.exchange.update_allowed};
                if (auto due = ic.timer.refresh(now, gate); due != timers::Due::Nothing)
                    send_refresh(h, due, true, now);
            } else if (retry->kind == K::Failed) {
                // The exchange has given up on the change, and the application hears it without a
                // status since no answer belongs to it.
                raise(event::SessionChangeFailed{h, std::nullopt, std::nullopt, std::nullopt});
            }
        }
    }
    // Looked up again because the retry above may have changed or ended the call, and the earlier
    // references must not be used after that.
    auto again = calls.find(h);
    if (again == calls.end() || !again->second.incall) return;
    Call& cc = again->second;
    InCall& ii = *cc.incall;
    if (auto at = ii.timer.earliest(); at && *at <= now) {
        // A refresh depends on the dialog, on whether a change is already running, on the call
        // being answered, and on whether the far end takes UPDATE.
        timers::RefreshGate gate{cc.dialog.has_value(), ii.exchange.change_running(),
                                 cc.state == CallState::Confirmed || cc.state == CallState::Consulting,
                                 ii.exchange.update_allowed};
        switch (const auto due = ii.timer.poll(now, gate)) {
            case timers::Due::Nothing: break;
            case timers::Due::RefreshByUpdate:
            case timers::Due::RefreshByInvite: send_refresh(h, due, false, now); break;
            case timers::Due::Expired:
                // The BYE goes first because its dialog id is read from the record that finish
                // erases. A call without a dialog is just finished.
                if (cc.dialog) bye_by_itself_for(*cc.dialog, {}, now);
                // Nothing may use cc or ii after this, since both refer into the erased record.
                finish(h, CallEndReason::Expired, now);
                break;
        }
    }
}

}  // namespace kelvor::ua
