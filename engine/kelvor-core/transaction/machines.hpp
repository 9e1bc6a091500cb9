#pragma once
// The four RFC 3261 section 17 transaction state machines, with the Accepted
// states of RFC 6026. A machine never sends anything: each step returns an
// output (a message to send, whether the transaction ended and how), and the
// endpoint applies it.

#include <cstdint>
#include <optional>

#include "kelvor-base/handles.hpp"
#include "kelvor-base/reasons.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/timer_config.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

// The RFC 3261 timer names.
enum class Timer : std::uint8_t { A, B, D, M, E, F, K, G, H, I, L, J };

// What one step of a machine asks for.
struct Output {
    std::optional<OwnedMessage> message;  // to send on the transaction's flow
    bool retransmission = false;          // the message goes out again
    std::optional<TerminationReason> ended;

    static Output none() { return {}; }
    static Output send(OwnedMessage m, bool again = false) { return Output{std::move(m), again, std::nullopt}; }
};

// A timer that fired and what it asked for.
struct Fired {
    Timer timer;
    Output output;
};

// A request that matched a server transaction: what to send again, and whether it
// was the ACK for the transaction's 2xx (the endpoint, not the transaction,
// acknowledges that one's dialog).
struct ServerStep {
    Output output;
    bool ack_for_2xx = false;
};

// A response handed to a client machine: what to send, and whether it goes on to
// the endpoint (false: absorbed by the machine).
struct ClientStep {
    Output output;
    bool pass_on = false;
};

class InviteClientMachine {
public:
    enum class State : std::uint8_t { Calling = 0, Proceeding = 1, Accepted = 2, Completed = 3, Terminated = 4 };

    InviteClientMachine(TimerConfig timers, bool reliable, Instant now);

    // A response to the INVITE; `invite` is the request as sent, from which the ACK
    // for a 300-699 response is built.
    ClientStep on_response(const RawMessage& response, const OwnedMessage& invite, Instant now);
    // Fires the earliest deadline due at `now`; `invite` is resent on A.
    std::optional<Fired> fire(const OwnedMessage& invite, Instant now);
    std::optional<Instant> earliest() const noexcept;
    // Ends at once without a timer (the transport was lost).
    void terminate() noexcept;
    // A CANCEL went for the INVITE (RFC 3261 9.1): with no final response within
    // 64*T1 from `now`, timer B ends the transaction, timed out. Only in Proceeding;
    // later provisional responses leave the deadline where it is.
    void cancel_sent(Instant now) noexcept;

    State state() const noexcept { return state_; }
    std::uint32_t count() const noexcept { return count_; }
    const std::optional<OwnedMessage>& ack() const noexcept { return ack_; }

private:
    std::optional<Instant> a_, b_, d_, m_;
    TimerConfig timers_;
    bool reliable_;
    State state_ = State::Calling;
    std::uint32_t count_ = 0;
    std::optional<OwnedMessage> ack_;
};

class NonInviteClientMachine {
public:
    enum class State : std::uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };

    NonInviteClientMachine(TimerConfig timers, bool reliable, Instant now);

    ClientStep on_response(const RawMessage& response, Instant now);
    std::optional<Fired> fire(const OwnedMessage& request, Instant now);
    std::optional<Instant> earliest() const noexcept;
    void terminate() noexcept;

    State state() const noexcept { return state_; }
    std::uint32_t count() const noexcept { return count_; }

private:
    std::optional<Instant> e_, f_, k_;
    TimerConfig timers_;
    bool reliable_;
    State state_ = State::Trying;
    std::uint32_t count_ = 0;
};

class InviteServerMachine {
public:
    enum class State : std::uint8_t { Proceeding = 0, Accepted = 1, Completed = 2, Confirmed = 3, Terminated = 4 };

    InviteServerMachine(TimerConfig timers, bool reliable, std::optional<OwnedMessage> trying);

    // The user's response. None when the machine takes no more responses: after a
    // final response (a second 2xx included), or for a message that is no response.
    std::optional<Output> respond(const OwnedMessage& response, Instant now);
    // The ACK for a 300-699 response (Completed), or for the 2xx (Accepted).
    Output on_ack(Instant now);
    // A request matched to the transaction (RFC 3261 17.2.1, RFC 6026): an ACK is
    // absorbed (ending the wait of Completed, marking the 2xx acknowledged in
    // Accepted); a retransmitted INVITE gets the last provisional or failure again,
    // and nothing once a 2xx was sent, since the 2xx is the dialog's to repeat.
    ServerStep on_request(bool ack, Instant now);
    std::optional<Fired> fire(Instant now);
    // Stops waiting for the ACK of the answer sent (a refusal in Completed, a 2xx in
    // Accepted) as if its last timer (H or L) had fired now; none in another state.
    std::optional<Fired> give_up();
    std::optional<Instant> earliest() const noexcept;
    void terminate() noexcept;

    State state() const noexcept { return state_; }
    std::uint32_t count() const noexcept { return count_; }
    const std::optional<OwnedMessage>& last_response() const noexcept { return last_; }
    bool ack_seen() const noexcept { return ack_seen_; }
    bool reliable() const noexcept { return reliable_; }

private:
    std::optional<Instant> g_, h_, i_, l_;
    TimerConfig timers_;
    bool reliable_;
    State state_ = State::Proceeding;
    std::uint32_t count_ = 0;
    std::optional<OwnedMessage> last_;
    bool ack_seen_ = false;
};

class NonInviteServerMachine {
public:
    enum class State : std::uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };

    NonInviteServerMachine(TimerConfig timers, bool reliable);

    std::optional<Output> respond(const OwnedMessage& response, Instant now);
    // A retransmission of the request: the last response again, nothing before one.
    Output on_request() const;
    std::optional<Fired> fire(Instant now);
    std::optional<Instant> earliest() const noexcept;
    void terminate() noexcept;

    State state() const noexcept { return state_; }
    const std::optional<OwnedMessage>& last_response() const noexcept { return last_; }

private:
    std::optional<Instant> j_;
    TimerConfig timers_;
    bool reliable_;
    State state_ = State::Trying;
    std::optional<OwnedMessage> last_;
};

// The ACK for a 300-699 response to an INVITE (RFC 3261 17.1.1.3): the INVITE's
// Request-URI, top Via, Route, From, Call-ID and CSeq number, the response's To.
std::optional<OwnedMessage> ack_for_failure(const RawMessage& invite, const RawMessage& response);

}  // namespace kelvor
