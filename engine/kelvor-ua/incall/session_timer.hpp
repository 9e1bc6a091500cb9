#pragma once
// Session timers (RFC 4028) of one call: the interval and refresher agreed, when this
// end refreshes and when it gives up on a far end that stopped refreshing.
//
// How the calls code drives a `CallTimer`:
// - placing: `invite_fields()` gives the header fields of the INVITE; a 2xx goes to
//   `on_2xx`, a 422 to `on_422` (true: send the INVITE again with `invite_fields()`);
// - answering: `answer_invite` gives the 2xx's Session-Expires (with Require: timer
//   beside it) or none;
// - a far-end re-INVITE or UPDATE: `on_far_refresh`, whose value goes in its 2xx;
// - timer step: at `earliest()`, `poll(now, gate)` says what to do. `Refresh*`: send the
//   refresh with `refresh_fields()`, then report `refresh_sent` or `refresh_refused`;
//   `Expired`: send BYE and end the call with `Expired` (the timer is already gone).
//   A glare retry of a refresh calls `refresh(now, gate)` directly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-ua/account.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::timers {

// RFC 4028 section 5: no interval below this is agreed.
inline constexpr Duration kFloor{90, 0};

// Who refreshes, relative to this end.
enum class Refresher : std::uint8_t { ThisEnd = 0, FarEnd = 1, NotStated = 2 };

struct SessionExpires {
    std::uint32_t seconds = 0;
    Refresher refresher = Refresher::NotStated;
    friend bool operator==(const SessionExpires&, const SessionExpires&) = default;
};

// The first Session-Expires field of a message. The refresher parameter names a role in
// the transaction the field belongs to, so `this_end_uac` is this end's role in that
// transaction (it sent the request, or the response answers its request), not in the
// call's first INVITE. None when absent or its number does not read.
std::optional<SessionExpires> session_expires(const RawMessage& message, bool this_end_uac);
// A Session-Expires value; the refresher named by this end's role when it is stated.
std::string write_value(std::uint32_t seconds, Refresher refresher, bool this_end_uac);
// Whether a Supported or Require field lists the option tag "timer".
bool lists(const RawMessage& message, const HeaderName& name);

// The duration divided exactly, truncated to the nanosecond.
Duration divided(Duration d, std::uint32_t by) noexcept;

struct SessionTimer {
    Duration interval;
    Instant deadline;
    std::optional<Duration> min_se;
    bool far_end_refreshes = false;
    bool interval_raised = false;

    // The refresher refreshes at half the interval; the other end gives up at the
    // interval less the smaller of a third of it and 32 s (RFC 4028 section 10).
    void rearm(Instant now) noexcept;
    // A refresh that could not go now is tried a quarter interval later.
    void postpone(Instant now) noexcept { deadline = now.plus(divided(interval, 4)); }
    Refresher refresher() const noexcept { return far_end_refreshes ? Refresher::FarEnd : Refresher::ThisEnd; }
    friend bool operator==(const SessionTimer&, const SessionTimer&) = default;
};

// What the call's state allows a refresh to do now.
struct RefreshGate {
    bool has_dialog = false;
    bool change_running = false;  // a pending offer, a far-end offer waiting, or an answer due in an ACK
    bool confirmed = false;       // Confirmed or Consulting
    bool update_allowed = false;  // the far end listed UPDATE
};

enum class Due : std::uint8_t { Nothing, RefreshByUpdate, RefreshByInvite, Expired };

class CallTimer {
public:
    // `account_interval`: the account's session interval (none: it asks for no timer);
    // `has_account` false for a call that belongs to no account.
    explicit CallTimer(std::optional<Duration> account_interval, bool has_account = true);

    // Supported "timer, replaces", Session-Expires when an interval is asked for, Min-SE
    // above the floor.
    std::vector<Extra> asking_for(std::optional<Duration> interval, bool has_dialog) const;
    // The INVITE's fields: the asked interval (the account's, or what a 422 raised it to).
    std::vector<Extra> invite_fields() const { return asking_for(asked_, false); }
    // A refresh's fields: the interval in force.
    std::vector<Extra> refresh_fields() const;

    // Answering an INVITE: the 2xx's Session-Expires, arming the timer; none when no timer runs.
    std::optional<std::string> answer_invite(const RawMessage& invite, Instant now);
    // The 2xx to this end's INVITE.
    void on_2xx(const RawMessage& response, Instant now);
    // A 422 to this end's INVITE: true when the INVITE goes again with the raised
    // interval; false when it is an ordinary failure. `resendable`: the call has its
    // account and its outgoing-call record.
    bool on_422(const RawMessage& response, bool resendable, Instant now);
    // A far-end re-INVITE or UPDATE: the value for its 2xx, none without a timer.
    std::optional<std::string> on_far_refresh(const RawMessage& request, Instant now);
    std::optional<std::string> echo() const;

    std::optional<Instant> earliest() const noexcept;
    Due poll(Instant now, const RefreshGate& gate);
    // A refresh wanted now (the deadline, or a glare retry): what to send, or Nothing
    // when it is postponed.
    Due refresh(Instant now, const RefreshGate& gate);
    void refresh_sent(Instant now) noexcept;
    void refresh_refused(Instant now) noexcept;

    const std::optional<SessionTimer>& timer() const noexcept { return timer_; }
    std::optional<Duration> asked() const noexcept { return asked_; }

private:
    void arm(Duration interval, bool far_end_refreshes, Instant now);

    std::optional<Duration> account_interval_;
    bool has_account_;
    std::optional<Duration> asked_;
    std::optional<SessionTimer> timer_;
};

}  // namespace kelvor::ua::timers
