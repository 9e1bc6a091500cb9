#include "kelvor-ua/incall/session_timer.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-ua/calls.hpp"

namespace kelvor::ua::timers {

namespace {

constexpr Duration kGiveUpCap{32, 0};

std::string_view trim_blank(std::string_view v) {
    constexpr std::string_view ws = " \t\f\r\n";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

std::uint32_t whole_seconds(Duration d) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(d.seconds, 0xFFFF'FFFFu));
}

Duration minus(Duration a, Duration b) noexcept {
    if (a <= b) return Duration{};
    std::uint64_t s = a.seconds - b.seconds;
    std::uint32_t n = 0;
    if (a.nanos >= b.nanos) {
        n = a.nanos - b.nanos;
    } else {
        --s;
        n = a.nanos + 1'000'000'000 - b.nanos;
    }
    return Duration{s, n};
}

Duration raised(std::uint32_t seconds) noexcept { return std::max(Duration{seconds, 0}, kFloor); }

}  // namespace

Duration divided(Duration d, std::uint32_t by) noexcept {
    if (by == 0) return d;
    const std::uint64_t rest = d.seconds % by;
    const std::uint64_t nanos = (rest * 1'000'000'000 + d.nanos) / by;
    return Duration{d.seconds / by, static_cast<std::uint32_t>(nanos)};
}

void SessionTimer::rearm(Instant now) noexcept {
    if (!far_end_refreshes) {
        deadline = now.plus(divided(interval, 2));
        return;
    }
    deadline = now.plus(minus(interval, std::min(divided(interval, 3), kGiveUpCap)));
}

std::optional<SessionExpires> session_expires(const RawMessage& message, bool this_end_uac) {
    // The number is read by the one reader of the value the INVITE checks also use.
    const auto seconds = calls::session_expires(message);
    if (!seconds) return std::nullopt;
    std::optional<std::string_view> value = header_values(message, HeaderName::Known::SessionExpires).next();
    if (!value) return std::nullopt;
    SessionExpires out{static_cast<std::uint32_t>(*seconds), Refresher::NotStated};
    auto [main, params] = Params::split(*value);
    (void)main;
    if (auto who = params.get("refresher")) {
        const std::string_view role = who->view();
        const bool uac = ascii_iequals(role, "uac");
        if (uac || ascii_iequals(role, "uas")) {
            // The role names the end that sent the request; this end refreshes when it
            // holds that role.
            out.refresher = (uac == this_end_uac) ? Refresher::ThisEnd : Refresher::FarEnd;
        }
    }
    return out;
}

std::string write_value(std::uint32_t seconds, Refresher refresher, bool this_end_uac) {
    std::string out;
    append_decimal(out, seconds);
    if (refresher == Refresher::NotStated) return out;
    const bool uac = (refresher == Refresher::FarEnd) != this_end_uac;
    out.append(";refresher=").append(uac ? "uac" : "uas");
    return out;
}

bool lists(const RawMessage& message, const HeaderName& name) {
    for (std::string_view field : header_values(message, name))
        for (std::string_view tag : CommaList(field))
            if (ascii_iequals(trim_blank(tag), "timer")) return true;
    return false;
}

CallTimer::CallTimer(std::optional<Duration> account_interval, bool has_account)
    : account_interval_(account_interval), has_account_(has_account), asked_(account_interval) {}

std::vector<Extra> CallTimer::asking_for(std::optional<Duration> interval, bool has_dialog) const {
    std::vector<Extra> out;
    out.push_back({"Supported", "timer, replaces"});
    if (interval) {
        const Refresher who = (has_dialog && timer_) ? timer_->refresher() : Refresher::NotStated;
        out.push_back({"Session-Expires", write_value(whole_seconds(*interval), who, true)});
    }
    if (timer_ && timer_->min_se && *timer_->min_se > kFloor) {
        std::string v;
        append_decimal(v, whole_seconds(*timer_->min_se));
        out.push_back({"Min-SE", std::move(v)});
    }
    return out;
}

std::vector<Extra> CallTimer::refresh_fields() const {
    return asking_for(timer_ ? std::optional<Duration>(timer_->interval) : std::nullopt, true);
}

void CallTimer::arm(Duration interval, bool far_end_refreshes, Instant now) {
    timer_ = SessionTimer{interval, Instant{}, kFloor, far_end_refreshes, false};
    timer_->rearm(now);
}

std::optional<std::string> CallTimer::answer_invite(const RawMessage& invite, Instant now) {
    if (!lists(invite, HeaderName::Known::Supported) && !lists(invite, HeaderName::Known::Require))
        return std::nullopt;
    const auto requested = session_expires(invite, false);
    std::optional<Duration> interval;
    Refresher who = requested ? requested->refresher : Refresher::NotStated;
    if (!requested) {
        if (has_account_) interval = account_interval_;
    } else if (has_account_ && account_interval_) {
        interval = std::max(std::min(Duration{requested->seconds, 0}, *account_interval_), kFloor);
    } else {
        interval = Duration{requested->seconds, 0};
    }
    if (!interval) return std::nullopt;
    if (who == Refresher::NotStated) who = Refresher::ThisEnd;
    arm(*interval, who == Refresher::FarEnd, now);
    return write_value(whole_seconds(*interval), who, false);
}

void CallTimer::on_2xx(const RawMessage& response, Instant now) {
    const auto given = session_expires(response, true);
    // A far end that answers with less than the floor (even 0) would have this end
    // refresh without pause; RFC 4028 never agrees on less.
    std::optional<Duration> interval = given ? std::optional<Duration>(raised(given->seconds)) : asked_;
    if (!interval) return;
    arm(*interval, given && given->refresher == Refresher::FarEnd, now);
}

bool CallTimer::on_422(const RawMessage& response, bool resendable, Instant now) {
    std::optional<std::string_view> value = header_values(response, HeaderName::Known::MinSE).next();
    if (!value) return false;
    auto [main, params] = Params::split(*value);
    (void)params;
    const auto min_se = read_u32(main);
    if (!min_se || !resendable || (timer_ && timer_->interval_raised)) return false;
    const Duration wanted = raised(*min_se);
    asked_ = wanted;
    timer_ = SessionTimer{wanted, now.plus(divided(wanted, 2)), wanted, false, true};
    return true;
}

std::optional<std::string> CallTimer::on_far_refresh(const RawMessage& request, Instant now) {
    if (!timer_) return std::nullopt;
    if (auto given = session_expires(request, false)) {
        timer_->interval = raised(given->seconds);
        if (given->refresher != Refresher::NotStated) timer_->far_end_refreshes = given->refresher == Refresher::FarEnd;
    }
    timer_->rearm(now);
    return echo();
}

std::optional<std::string> CallTimer::echo() const {
    if (!timer_) return std::nullopt;
    return write_value(whole_seconds(timer_->interval), timer_->refresher(), false);
}

std::optional<Instant> CallTimer::earliest() const noexcept {
    if (!timer_) return std::nullopt;
    return timer_->deadline;
}

Due CallTimer::poll(Instant now, const RefreshGate& gate) {
    if (!timer_ || now < timer_->deadline) return Due::Nothing;
    if (timer_->far_end_refreshes) {
        timer_.reset();
        return Due::Expired;
    }
    return refresh(now, gate);
}

Due CallTimer::refresh(Instant now, const RefreshGate& gate) {
    if (!timer_) return Due::Nothing;
    if (!gate.has_dialog || gate.change_running || !gate.confirmed) {
        timer_->postpone(now);
        return Due::Nothing;
    }
    return gate.update_allowed ? Due::RefreshByUpdate : Due::RefreshByInvite;
}

void CallTimer::refresh_sent(Instant now) noexcept {
    if (timer_) timer_->rearm(now);
}

void CallTimer::refresh_refused(Instant now) noexcept {
    if (timer_) timer_->postpone(now);
}

}  // namespace kelvor::ua::timers
