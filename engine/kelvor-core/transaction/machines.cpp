/*
 * Turns incoming messages and elapsed deadlines into state changes, resends and endings for INVITE
 * and non-INVITE transactions, on the client and the server side. A machine keeps its pending
 * deadlines as optional instants, where an empty one is not armed. earliest() reports the nearest
 * so that the caller knows when to come back with fire(), which handles one due deadline per call
 * and leaves another due one for the next call. The clock is not read here: time comes in as
 * `now`. A machine in Terminated has no deadline armed, so it fires nothing more.
 */
#include "kelvor-core/transaction/machines.hpp"

#include "kelvor-base/saturating.hpp"

#include <array>
#include <utility>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

// Length of timer D on an unreliable transport. It is fixed, so it does not scale with the
// configured T1 as the 64*T1 waits do.
constexpr Duration kThirtyTwoSeconds{32, 0};

// The earliest due deadline among `slots`, earlier-listed first on a tie.
template <std::size_t N>
std::optional<std::size_t> due(const std::array<const std::optional<Instant>*, N>& slots, Instant now) {
    // Holds an index into `slots`, not an instant, since callers switch on which timer it was.
    // With now at 10 and slots {empty, 9, 7, 12} it goes to 1, then 2, and stays there because 12
    // is still ahead.
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < N; ++i) {
        const auto& d = *slots[i];
        // A deadline equal to `now` counts as due.
        if (!d || *d > now) continue;
        if (!best || *d < **slots[*best]) best = i;
    }
    return best;
}

// Takes no `now`, unlike due(): deadlines still ahead count, and the result is empty when nothing
// is armed.
template <std::size_t N>
std::optional<Instant> min_of(const std::array<const std::optional<Instant>*, N>& slots) {
    std::optional<Instant> best;
    for (const auto* d : slots)
        if (*d && (!best || **d < *best)) best = **d;
    return best;
}

// Empty for a message that carries no status code; the machines use this as their test for "not a
// response".
std::optional<std::uint16_t> status_of(const RawMessage& m) {
    auto s = m.kind().status();
    if (!s) return std::nullopt;
    return s->code;
}

std::optional<std::uint16_t> status_of(const OwnedMessage& m) { return status_of(m.raw()); }

Output ended(TerminationReason r) {
    Output o;
    o.ended = r;
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// INVITE client

InviteClientMachine::InviteClientMachine(TimerConfig timers, bool reliable, Instant now)
    : timers_(timers), reliable_(reliable) {
    // Resending is left to the transport when it is reliable, but the 64*T1 limit below applies to
    // both kinds.
    if (!reliable_) a_ = now.plus(timers_.t1);
    b_ = now.plus(timers_.sixty_four_t1());
}

ClientStep InviteClientMachine::on_response(const RawMessage& response, const OwnedMessage& invite, Instant now) {
    auto status = status_of(response);
    if (!status) return {};
    const std::uint16_t code = *status;
    switch (state_) {
        case State::Calling:
        case State::Proceeding:
            // A response of whatever class shows that the INVITE arrived, so the resends stop.
            a_.reset();
            // In Proceeding timer B is only armed by a CANCEL, which a provisional
            // response does not put off.
            if (state_ == State::Calling || code >= 200) b_.reset();
            if (code < 200) {
                state_ = State::Proceeding;
                return {Output::none(), true};
            }
            if (code < 300) {
                // No ACK is built for a 2xx here. Accepted lasts 64*T1 so that further 2xx
                // responses to the same INVITE are still matched and passed on.
                m_ = now.plus(timers_.sixty_four_t1());
                state_ = State::Accepted;
                return {Output::none(), true};
            }
        {
            // Kept, so that a repeated failure response is answered with the same ACK. If it can't
            // be built, the machine still moves on and passes the response up, just without a
            // message to send.
            ack_ = ack_for_failure(invite.raw(), response);
            state_ = State::Completed;
            Output out = ack_ ? Output::send(*ack_) : Output::none();
            // Timer D is zero on a reliable transport: no copy of the failure can follow.
            if (reliable_) {
                // `out` already holds the ACK, and terminate() leaves ack_ alone, so the message
                // and the ending go out in the same step.
                terminate();
                out.ended = TerminationReason::Completed;
            } else {
                d_ = now.plus(kThirtyTwoSeconds);
            }
            return {std::move(out), true};
        }
        case State::Completed:
            if (code >= 300) {
                // The endpoint has already had the first failure; a copy just brings the ACK out
                // again and stops here.
                if (ack_) return {Output::send(*ack_, true), false};
                return {};
            }
            // Codes from 300 have returned above, so this passes on a 2xx that follows a failure
            // and absorbs a late provisional.
            return {Output::none(), code >= 200};
        case State::Accepted:
            return {Output::none(), code >= 200 && code < 300};
        case State::Terminated:
            return {};
    }
    return {};
}

std::optional<Fired> InviteClientMachine::fire(const OwnedMessage& invite, Instant now) {
    // The order here fixes the case numbers below; a new slot or a new order must change both.
    const std::array<const std::optional<Instant>*, 4> slots{&a_, &b_, &d_, &m_};
    auto which = due(slots, now);
    if (!which) return std::nullopt;
    switch (*which) {
        case 0:
            // Raised before the interval is worked out, so the first resend asks backoff() for
            // step 1.
            saturating_inc(count_);
            // Counted from `now`, not from the deadline that was missed, so a late call sends one
            // copy and not a burst.
            a_ = now.plus(backoff(timers_.t1, count_));
            return Fired{Timer::A, Output::send(invite, true)};
        case 1:
            terminate();
            return Fired{Timer::B, ended(TerminationReason::TimedOut)};
        case 2:
            terminate();
            return Fired{Timer::D, ended(TerminationReason::Completed)};
        default:
            terminate();
            return Fired{Timer::M, ended(TerminationReason::Completed)};
    }
}

std::optional<Instant> InviteClientMachine::earliest() const noexcept {
    return min_of(std::array<const std::optional<Instant>*, 4>{&a_, &b_, &d_, &m_});
}

void InviteClientMachine::cancel_sent(Instant now) noexcept {
    // A deadline that is already armed stays, so a second CANCEL does not put off the end.
    if (state_ != State::Proceeding || b_) return;
    b_ = now.plus(timers_.sixty_four_t1());
}

// Clears deadlines and state only; count_ and ack_ can still be read afterwards.
void InviteClientMachine::terminate() noexcept {
    a_.reset();
    b_.reset();
    d_.reset();
    m_.reset();
    state_ = State::Terminated;
}

// ---------------------------------------------------------------------------------------
// non-INVITE client

NonInviteClientMachine::NonInviteClientMachine(TimerConfig timers, bool reliable, Instant now)
    : timers_(timers), reliable_(reliable) {
    // The first interval is capped too, for a configuration where T1 is longer than T2.
    if (!reliable_) e_ = now.plus(min_duration(timers_.t1, timers_.t2));
    f_ = now.plus(timers_.sixty_four_t1());
}

ClientStep NonInviteClientMachine::on_response(const RawMessage& response, Instant now) {
    auto status = status_of(response);
    if (!status) return {};
    // After a final response, copies are absorbed without being passed on.
    if (state_ != State::Trying && state_ != State::Proceeding) return {};
    if (*status < 200) {
        // Just the first provisional moves E to T2. Later ones leave it, so a stream of them can't
        // keep putting off the resend, and F keeps running from the start of the transaction.
        if (state_ == State::Trying && e_) e_ = now.plus(timers_.t2);
        state_ = State::Proceeding;
        return {Output::none(), true};
    }
    e_.reset();
    f_.reset();
    const Duration wait = reliable_ ? Duration{} : timers_.t4;
    // Also taken on an unreliable transport whose T4 is configured as zero. Setting the state
    // directly is enough: E and F were cleared above and K was not armed.
    if (wait == Duration{}) {
        state_ = State::Terminated;
        return {ended(TerminationReason::Completed), true};
    }
    k_ = now.plus(wait);
    state_ = State::Completed;
    return {Output::none(), true};
}

std::optional<Fired> NonInviteClientMachine::fire(const OwnedMessage& request, Instant now) {
    const std::array<const std::optional<Instant>*, 3> slots{&e_, &f_, &k_};
    auto which = due(slots, now);
    if (!which) return std::nullopt;
    switch (*which) {
        case 0:
            saturating_inc(count_);
            // Proceeding repeats at a steady T2, while Trying grows through backoff() up to that
            // cap: a step of 8 s with T2 at 4 s waits 4 s.
            e_ = now.plus(state_ == State::Proceeding ? timers_.t2
                                                     : min_duration(backoff(timers_.t1, count_), timers_.t2));
            return Fired{Timer::E, Output::send(request, true)};
        case 1:
            terminate();
            return Fired{Timer::F, ended(TerminationReason::TimedOut)};
        default:
            terminate();
            return Fired{Timer::K, ended(TerminationReason::Completed)};
    }
}

std::optional<Instant> NonInviteClientMachine::earliest() const noexcept {
    return min_of(std::array<const std::optional<Instant>*, 3>{&e_, &f_, &k_});
}

void NonInviteClientMachine::terminate() noexcept {
    e_.reset();
    f_.reset();
    k_.reset();
    state_ = State::Terminated;
}

// ---------------------------------------------------------------------------------------
// INVITE server

InviteServerMachine::InviteServerMachine(TimerConfig timers, bool reliable, std::optional<OwnedMessage> trying)
    : timers_(timers), reliable_(reliable), last_(std::move(trying)) {}

std::optional<Output> InviteServerMachine::respond(const OwnedMessage& response, Instant now) {
    auto status = status_of(response);
    if (!status) return std::nullopt;
    // Only Proceeding takes responses. A second 2xx is refused too: the 2xx that
    // timer G repeats is the one the peer acknowledges, and a different one would
    // leave the two ends disagreeing on the answer.
    if (state_ != State::Proceeding) return std::nullopt;
    // Stored before the split on status, so a repeated INVITE in Proceeding gets the newest
    // provisional and G repeats this very final response.
    last_ = response;
    // A provisional arms nothing, so earliest() stays empty for as long as the INVITE is
    // unanswered.
    if (*status < 200) return Output::send(response);
    count_ = 0;
    if (!reliable_) g_ = now.plus(min_duration(timers_.t1, timers_.t2));
    if (*status < 300) {
        l_ = now.plus(timers_.sixty_four_t1());
        state_ = State::Accepted;
    } else {
        h_ = now.plus(timers_.sixty_four_t1());
        state_ = State::Completed;
    }
    return Output::send(response);
}

Output InviteServerMachine::on_ack(Instant now) {
    // Once acknowledged, the final response is never sent again; the transaction
    // lingers only to absorb copies, so it lets go of the response's memory.
    if (state_ == State::Completed) {
        g_.reset();
        h_.reset();
        last_.reset();
        // A reliable transport brings no more copies of the ACK, so there is nothing to wait for.
        const Duration wait = reliable_ ? Duration{} : timers_.t4;
        if (wait == Duration{}) {
            terminate();
            return ended(TerminationReason::Completed);
        }
        i_ = now.plus(wait);
        state_ = State::Confirmed;
        return Output::none();
    }
    if (state_ == State::Accepted) {
        // L stays armed: the transaction still absorbs INVITE copies until 64*T1 after the 2xx,
        // and this flag decides how that end is reported.
        ack_seen_ = true;
        g_.reset();
        last_.reset();
    }
    return Output::none();
}

ServerStep InviteServerMachine::on_request(bool ack, Instant now) {
    if (ack) {
        const bool for_2xx = state_ == State::Accepted;
        if (state_ == State::Accepted || state_ == State::Completed) return {on_ack(now), for_2xx};
        return {};
    }
    // last_ is empty in Proceeding when the constructor was given no provisional and none has been
    // sent since; the copy is then absorbed in silence.
    if ((state_ == State::Proceeding || state_ == State::Completed) && last_)
        return {Output::send(*last_, true), false};
    return {};
}

std::optional<Fired> InviteServerMachine::fire(Instant now) {
    const std::array<const std::optional<Instant>*, 4> slots{&g_, &h_, &i_, &l_};
    auto which = due(slots, now);
    if (!which) return std::nullopt;
    switch (*which) {
        case 0:
            saturating_inc(count_);
            // G has no end of its own; H or L stops it. When they fall due together G goes first,
            // as it is listed first, and the next call ends the transaction.
            g_ = now.plus(min_duration(backoff(timers_.t1, count_), timers_.t2));
            if (last_) return Fired{Timer::G, Output::send(*last_, true)};
            return Fired{Timer::G, Output::none()};
        case 1:
            terminate();
            return Fired{Timer::H, ended(TerminationReason::TimedOut)};
        case 2:
            terminate();
            return Fired{Timer::I, ended(TerminationReason::Completed)};
        default: {
            const bool acked = ack_seen_;
            terminate();
            return Fired{Timer::L, ended(acked ? TerminationReason::Completed : TerminationReason::TimedOut)};
        }
    }
}

std::optional<Fired> InviteServerMachine::give_up() {
    if (state_ == State::Completed) {
        terminate();
        return Fired{Timer::H, ended(TerminationReason::TimedOut)};
    }
    // With the ACK already seen there is nothing to give up on, so L is left to run out.
    if (state_ == State::Accepted && !ack_seen_) {
        terminate();
        return Fired{Timer::L, ended(TerminationReason::TimedOut)};
    }
    return std::nullopt;
}

std::optional<Instant> InviteServerMachine::earliest() const noexcept {
    return min_of(std::array<const std::optional<Instant>*, 4>{&g_, &h_, &i_, &l_});
}

// last_ is kept, so the answer can still be read from a terminated machine.
void InviteServerMachine::terminate() noexcept {
    g_.reset();
    h_.reset();
    i_.reset();
    l_.reset();
    state_ = State::Terminated;
}

// ---------------------------------------------------------------------------------------
// non-INVITE server

NonInviteServerMachine::NonInviteServerMachine(TimerConfig timers, bool reliable)
    : timers_(timers), reliable_(reliable) {}

std::optional<Output> NonInviteServerMachine::respond(const OwnedMessage& response, Instant now) {
    auto status = status_of(response);
    if (!status) return std::nullopt;
    if (state_ != State::Trying && state_ != State::Proceeding) return std::nullopt;
    last_ = response;
    if (*status < 200) {
        state_ = State::Proceeding;
        return Output::send(response);
    }
    // No copy of the request can follow on a reliable transport, so the final response and the
    // ending go out together.
    if (reliable_) {
        state_ = State::Terminated;
        Output o = Output::send(response);
        o.ended = TerminationReason::Completed;
        return o;
    }
    // The final response is not resent by a timer here. It goes out again when a copy of the
    // request arrives, and J limits how long that is possible.
    j_ = now.plus(timers_.sixty_four_t1());
    state_ = State::Completed;
    return Output::send(response);
}

Output NonInviteServerMachine::on_request() const {
    if ((state_ == State::Proceeding || state_ == State::Completed) && last_) return Output::send(*last_, true);
    return Output::none();
}

std::optional<Fired> NonInviteServerMachine::fire(Instant now) {
    // With a single deadline there is no need for due(); the rule is the same, and a deadline
    // equal to `now` fires.
    if (!j_ || *j_ > now) return std::nullopt;
    terminate();
    return Fired{Timer::J, ended(TerminationReason::Completed)};
}

std::optional<Instant> NonInviteServerMachine::earliest() const noexcept { return j_; }

void NonInviteServerMachine::terminate() noexcept {
    j_.reset();
    state_ = State::Terminated;
}

// ---------------------------------------------------------------------------------------

std::optional<OwnedMessage> ack_for_failure(const RawMessage& invite, const RawMessage& response) {
    auto* line = std::get_if<RequestLine>(&invite.start_line);
    if (!line) return std::nullopt;
    auto cseq = kelvor::cseq(invite);
    auto top_via = kelvor::top_via(invite);
    auto from = kelvor::header(invite, HeaderName::Known::From);
    // Taken from the response because that one carries the tag the peer added, which the INVITE's
    // own To may lack.
    auto to = kelvor::header(response, HeaderName::Known::To);
    auto call_id = kelvor::header(invite, HeaderName::Known::CallId);
    // One missing field is enough to give no ACK at all rather than one that the peer could not
    // match.
    if (!cseq || !top_via || !from || !to || !call_id) return std::nullopt;
    RequestBuilder b(Method::Known::Ack, invite.text(line->uri));
    // Only the top Via: this ACK belongs to the INVITE's own hop and must carry the same branch to
    // match there.
    b.add(HeaderName::Known::Via, Value::text(*top_via));
    for (const HeaderSlot& s : invite.slots)
        if (kelvor::is_named(invite, s, HeaderName::Known::Route)) b.add(HeaderName::Known::Route, Value::text(invite.value(s)));
    b.max_forwards(70);
    b.add(HeaderName::Known::From, Value::text(*from));
    b.add(HeaderName::Known::To, Value::text(*to));
    b.add(HeaderName::Known::CallId, Value::text(*call_id));
    // The number is the INVITE's while the method is ACK, as RFC 3261 asks for an ACK.
    b.add(HeaderName::Known::CSeq, Value::sequence(cseq->number, Method::Known::Ack));
    auto built = b.build();
    if (!built) return std::nullopt;
    return std::move(*built);
}

}  // namespace kelvor
