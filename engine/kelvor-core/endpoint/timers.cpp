#include "kelvor-core/endpoint/timers.hpp"

#include "kelvor-base/saturating.hpp"

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

}  // namespace

TimerHandle Endpoint::schedule(Instant at, Deadline what) {
    const TimerHandle h{at, timer_sequence_};
    saturating_inc(timer_sequence_);
    timers_.insert_or_assign(h, std::move(what));
    return h;
}

std::optional<Deadline> Endpoint::cancel_timer(TimerHandle handle) {
    auto it = timers_.find(handle);
    if (it == timers_.end()) return std::nullopt;
    Deadline d = std::move(it->second);
    timers_.erase(it);
    return d;
}

std::optional<Instant> Endpoint::poll_timeout() const {
    std::optional<Instant> best = transactions_.earliest();
    const auto earlier = [&best](std::optional<Instant> t) {
        if (t && (!best || *t < *best)) best = t;
    };
    if (!timers_.empty()) earlier(timers_.begin()->first.deadline);
    earlier(reliables_.poll_timeout());
    return best;
}

void Endpoint::count_retransmission(bool request, std::optional<AnyTransactionId> id) {
    saturating_inc(request ? counters_.requests_retransmitted : counters_.responses_retransmitted);
    if (id) transactions_.count_retransmission(*id);
}

void Endpoint::arm_answer_guard(NonInviteServerId id, Instant now) {
    const TimerHandle h = schedule(now.plus(config_.timers.sixty_four_t1()), deadline::AnswerGuard{id});
    answer_guards_.insert_or_assign(id.raw, h);
}

void Endpoint::disarm_answer_guard(NonInviteServerId id) {
    auto it = answer_guards_.find(id.raw);
    if (it == answer_guards_.end()) return;
    cancel_timer(it->second);
    answer_guards_.erase(it);
}

void Endpoint::arm_reinvite_bound(InviteClientId id, Instant now) {
    if (reinvite_bounds_.contains(id.raw)) return;
    const TimerHandle h = schedule(now.plus(config_.timers.sixty_four_t1()), deadline::ReinviteAnswer{id});
    reinvite_bounds_.insert_or_assign(id.raw, h);
}

void Endpoint::disarm_reinvite_bound(InviteClientId id) {
    auto it = reinvite_bounds_.find(id.raw);
    if (it == reinvite_bounds_.end()) return;
    cancel_timer(it->second);
    reinvite_bounds_.erase(it);
}

void Endpoint::handle_timeout(Instant now) {
    records_.set_now(now);

    // The deadline map and the reliable provisionals' deadlines, earliest first; at
    // the same instant the map goes first.
    for (;;) {
        const std::optional<Instant> map_first =
            timers_.empty() ? std::nullopt : std::optional<Instant>(timers_.begin()->first.deadline);
        const std::optional<Instant> reliable_first = reliables_.poll_timeout();
        const bool map_due = map_first && *map_first <= now;
        const bool reliable_due = reliable_first && *reliable_first <= now;
        if (!map_due && !reliable_due) break;
        if (map_due && (!reliable_due || *map_first <= *reliable_first)) {
            Deadline d = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fire_deadline(d, now);
        } else if (auto key = reliables_.take_due(now)) {
            fire_reliable(*key, now);
        }
    }

    for (;;) {
        due_.clear();
        transactions_.collect_due(now, due_);
        if (due_.empty()) break;
        // Firing may queue work but never needs the list, so it is walked by index.
        for (std::size_t i = 0; i < due_.size(); ++i) {
            const AnyTransactionId id = due_[i];
            for (;;) {
                auto when = transactions_.earliest_of(id);
                if (!when || *when > now) break;
                auto fired = transactions_.fire(id, now);
                if (!fired) break;
                // An answer sent again for want of its ACK, past its source's share:
                // given up instead of repeated.
                if (fired->timer == Timer::G && id.kind == TransactionKind::InviteServer &&
                    past_unacknowledged_share(InviteServerId(id.raw))) {
                    if (auto gave = transactions_.give_up(InviteServerId(id.raw))) fire_transaction(id, *gave, now);
                    break;
                }
                fire_transaction(id, *fired, now);
            }
        }
    }
    due_.clear();
}

void Endpoint::fire_transaction(AnyTransactionId id, const Fired& fired, Instant now) {
    (void)now;
    const std::optional<Flow> flow = transactions_.flow_of(id);
    std::optional<std::string> call_id;
    switch (fired.timer) {
        case Timer::B: {
            call_id = call_of(id);
            if (flow) keep_unreached_in_flight(id, *flow);
            saturating_inc(counters_.transactions_timed_out);
            const std::optional<DialogId> dialog = reinvite_dialog(InviteClientId(id.raw));
            // A re-INVITE that outlived its dialog (cancelled when its final answer was
            // overdue, say) has nobody left to tell.
            if (!dialog && reinvites_.ack_of(InviteClientId(id.raw)) != nullptr) {
                records_.note(call_id, diag::Decision::plain(diag::Reason::FailureTimeout));
                break;
            }
            // RFC 3261 section 14.1: a re-INVITE that got no answer ends its dialog, and the
            // far end, which may still hold it, hears of that by a BYE (section 15).
            if (const Dialog* d = dialog ? dialogs_.get(*dialog) : nullptr; d && d->state == DialogState::Confirmed)
                send_own_bye(*dialog, flow, now);
            invite_gave_up(InviteClientId(id.raw), dialog, FailureReason::Timeout, call_id);
            break;
        }
        case Timer::F:
            call_id = call_of(id);
            if (flow) keep_unreached_in_flight(id, *flow);
            saturating_inc(counters_.transactions_timed_out);
            records_.note(call_id, diag::Decision::plain(diag::Reason::FailureTimeout));
            if (!is_own_bye(id)) push(Event::RequestFailed{NonInviteClientId(id.raw), FailureReason::Timeout});
            // A request of a dialog is not sent again: the dialog's later requests
            // go to its next target instead.
            if (auto dialog = dialog_of(id); dialog && flow) failover(*dialog, *flow);
            break;
        case Timer::H:
            saturating_inc(counters_.transactions_timed_out);
            records_.note(call_of(id), diag::Decision::plain(diag::Reason::TransactionUnacknowledged));
            break;
        case Timer::L:
            if (fired.output.ended == TerminationReason::TimedOut) {
                saturating_inc(counters_.transactions_timed_out);
                records_.note(call_of(id), diag::Decision::plain(diag::Reason::TransactionUnacknowledged));
                std::optional<DialogId> dialog = dialog_of(id);
                if (!dialog) dialog = awaiting_ack_of(InviteServerId(id.raw));
                if (dialog) end_unacknowledged(*dialog, flow, now);
            }
            break;
        default:
            break;
    }
    // A retransmission goes out only when the destination is known; the timer has
    // moved on either way.
    if (auto reason = apply_deferred(fired.output, flow, id, fired.output.retransmission)) retire(id, *reason);
}

void Endpoint::fire_deadline(const Deadline& d, Instant now) {
    if (auto* k = std::get_if<deadline::KeepAlive>(&d)) fire_keepalive(k->transport, now);
    else if (auto* p = std::get_if<deadline::PongWait>(&d)) fire_pong_wait(p->transport);
    else if (auto* g = std::get_if<deadline::AnswerGuard>(&d)) fire_answer_guard(g->transaction, now);
    else if (auto* l = std::get_if<deadline::Locating>(&d)) fire_locating(l->dialog, now);
    else if (auto* r = std::get_if<deadline::ReinviteAnswer>(&d)) fire_reinvite_bound(r->invite, now);
}

void Endpoint::fire_keepalive(TransportId id, Instant now) {
    Bound* b = transports_.get_mut(id);
    if (!b) return;
    b->ping.reset();
    // A CR LF that follows is the far end's pong, not half of a ping of its own.
    if (b->framer) b->framer->clear_half_ping();
    const SocketAddr far = b->remote ? *b->remote : b->local;
    queue(Transmit{far, std::nullopt, Payload::copy_of("\r\n\r\n"), id, b->protocol});
    auto interval = keepalive_interval_of(id);
    if (!interval) return;
    const TimerHandle next = schedule(now.plus(keepalive_delay(*interval)), deadline::KeepAlive{id});
    std::optional<TimerHandle> wait;
    b = transports_.get_mut(id);
    if (b->answers_pings && !b->pong_wait) wait = schedule(now.plus(kPongWait), deadline::PongWait{id});
    b->ping = next;
    if (wait) b->pong_wait = wait;
}

void Endpoint::fire_pong_wait(TransportId id) {
    Bound* b = transports_.get_mut(id);
    if (!b) return;
    b->pong_wait.reset();
    diag::Decision d = diag::Decision::plain(diag::Reason::TransportFlowDead);
    d.address = b->remote ? *b->remote : b->local;
    d.protocol = b->protocol;
    records_.note_anonymous(std::move(d));
    push(Event::FlowFailed{id});
    lose_transport(id);
}

void Endpoint::fire_answer_guard(NonInviteServerId id, Instant now) {
    answer_guards_.erase(id.raw);
    auto* e = transactions_.non_invite_server(id);
    if (!e) return;
    const auto state = e->machine.state();
    if (state != NonInviteServerMachine::State::Trying && state != NonInviteServerMachine::State::Proceeding) return;
    const OwnedMessage request = e->request;
    ResponseBuilder b = ResponseBuilder::for_request(request.raw(), StatusCode(408));
    b.to_tag(tag_or_mint(AnyTransactionId(id)));
    auto built = b.build();
    if (!built) return;
    e = transactions_.non_invite_server(id);
    auto out = e->machine.respond(*built, now);
    if (!out) return;
    // The 408 is a final answer: a following UPDATE is no longer crossing this one.
    answered_theirs(AnyTransactionId(id));
    settle_answered(id);
    if (auto reason = apply_deferred(*out, e->flow, AnyTransactionId(id), false)) retire(AnyTransactionId(id), *reason);
    records_.note(diag::call_key(request.raw()), diag::Decision::plain(diag::Reason::RequestAnsweredTimeout));
}

void Endpoint::fire_reinvite_bound(InviteClientId id, Instant now) {
    reinvite_bounds_.erase(id.raw);
    // A provisional answer stopped timer B: without a final answer 64 T1 later the
    // re-INVITE is cancelled (RFC 3261 section 9.1), and the CANCEL's own timer F and
    // the timer B it arms bound what follows.
    const auto* entry = transactions_.invite_client(id);
    if (entry == nullptr || entry->machine.state() != InviteClientMachine::State::Proceeding) return;
    if (was_cancelled(id)) return;
    const std::optional<Flow> flow = entry->flow;
    const std::optional<std::string> call_id = call_of(AnyTransactionId(id));
    const std::optional<DialogId> dialog = reinvite_dialog(id);
    (void)send_cancel(id, now);
    if (!dialog) return;  // its dialog already ended: the CANCEL only ends the transaction
    // The session change failed as if the re-INVITE had timed out: the dialog ends, and
    // the far end, which still holds it, hears of that by a BYE (section 15). A final
    // answer that comes later is acknowledged past the dialog and raises nothing.
    if (const Dialog* d = dialogs_.get(*dialog); d && d->state == DialogState::Confirmed)
        send_own_bye(*dialog, flow, now);
    invite_gave_up(id, dialog, FailureReason::Timeout, call_id);
}

}  // namespace kelvor
