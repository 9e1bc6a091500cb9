#include "kelvor-ua/announce.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

bool announce::same_caller(const Uri& a, const Uri& b) {
    auto x = a.sip();
    auto y = b.sip();
    if (!x || !y) return a.equivalent(b);
    if (x->user.has_value() != y->user.has_value()) return false;
    if (x->user && uri::unescape(*x->user).text() != uri::unescape(*y->user).text()) return false;
    if (x->host.kind != y->host.kind) return false;
    if (x->host.kind == UriHost::Name) return ascii_iequals(x->host.name, y->host.name);
    return x->host.addr == y->host.addr;
}

namespace {

bool live(Instant at, Duration wait, Instant now) { return !(at.plus(wait) < now); }

// The index of the call's IncomingCall in the queue, when it is still there.
std::optional<std::size_t> queued_call(const std::deque<UaEvent>& events, CallHandle call, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i)
        if (auto* c = events[i].get_if<event::IncomingCall>(); c && c->call == call) return i;
    return std::nullopt;
}

}  // namespace

std::optional<Instant> UserAgent::State::announcement_deadline() const {
    std::optional<Instant> best;
    for (const auto& a : announcements)
        if (!best || a.at < *best) best = a.at;
    if (best) best = best->plus(announcement_wait);
    return best;
}

void UserAgent::State::pair_arrivals(std::size_t first, Instant now) {
    for (std::size_t i = events.size(); i-- > first;) {
        auto* incoming = events[i].get_if<event::IncomingCall>();
        if (!incoming || arrivals.contains(incoming->call)) continue;
        // The queue may grow below; nothing reads the event through `incoming` after that.
        const CallHandle call = incoming->call;
        const RawMessage raw = incoming->request.raw();
        Arrival arrival{std::nullopt, incoming->account, std::nullopt, now, false};
        if (auto id = call_id(raw); id && is_utf8(*id)) arrival.call_id = std::string(*id);
        if (auto f = from(raw)) arrival.caller = uri_of(f->uri_text);
        std::optional<std::size_t> chosen;
        if (arrival.account) {
            auto candidate = [&](const Announcement& a) {
                return a.account == *arrival.account && live(a.at, announcement_wait, now);
            };
            auto earliest = [&](auto&& pred) {
                std::optional<std::size_t> best;
                for (std::size_t k = 0; k < announcements.size(); ++k) {
                    const Announcement& a = announcements[k];
                    if (candidate(a) && pred(a) && (!best || a.at < announcements[*best].at)) best = k;
                }
                return best;
            };
            if (arrival.call_id)
                for (std::size_t k = 0; k < announcements.size() && !chosen; ++k)
                    if (candidate(announcements[k]) && announcements[k].call_id == *arrival.call_id) chosen = k;
            if (!chosen && arrival.caller)
                chosen = earliest([&](const Announcement& a) {
                    return a.named && announce::same_caller(a.caller, *arrival.caller);
                });
            if (!chosen) chosen = earliest([](const Announcement& a) { return !a.named; });
        }
        if (chosen) {
            Announcement a = std::move(announcements[*chosen]);
            announcements.erase(announcements.begin() + static_cast<std::ptrdiff_t>(*chosen));
            arrival.announced = true;
            events.insert(events.begin() + static_cast<std::ptrdiff_t>(i), event::CallAnnounced{call, std::move(a)});
        }
        remember(call, std::move(arrival));
    }
}

void UserAgent::State::remember(CallHandle call, Arrival arrival) {
    forget_arrival(call);
    if (arrivals.size() >= announce::kArrivalLimit) forget_arrival(arrival_order.begin()->second);
    // A call that ended before its arrival was noted goes at the next poll, like any other.
    if (!calls.contains(call)) arrivals_gone.push_back(call);
    arrival_order.insert({arrival.at, call});
    arrivals.insert_or_assign(call, std::move(arrival));
}

void UserAgent::State::forget_arrival(CallHandle call) {
    auto it = arrivals.find(call);
    if (it == arrivals.end()) return;
    arrival_order.erase({it->second.at, call});
    arrivals.erase(it);
}

void UserAgent::State::expire_announcements(Instant now) {
    for (auto it = announcements.begin(); it != announcements.end();) {
        if (now < it->at.plus(announcement_wait)) {
            ++it;
            continue;
        }
        Announcement a = std::move(*it);
        it = announcements.erase(it);
        raise(event::AnnouncedCallMissing{std::move(a), announcement_wait});
    }
    // Arrivals of ended calls, then the old ones, oldest first: a poll touches only those.
    for (CallHandle call : arrivals_gone) forget_arrival(call);
    arrivals_gone.clear();
    while (!arrival_order.empty() && !live(arrival_order.begin()->first, announcement_wait, now))
        forget_arrival(arrival_order.begin()->second);
}

std::expected<bool, UaError> UserAgent::State::refresh_binding_undrained(AccountId id, Instant now) {
    auto acc = accounts.find(id);
    if (acc == accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    if (!acc->second.registrar) return std::unexpected(UaError::NoRegistrar{});
    Registration& reg = registrations.at(id);
    if (reg.in_flight || reg.state == RegistrationState::Failed) return false;
    reg.failures = 0;
    auto d = desk();
    if (auto sent = registration::send(d, id, false, now); !sent) {
        // Owed until the account's transport is bound.
        if (auto r = registrations.find(id); r != registrations.end()) r->second.refresh_owed = true;
        return std::unexpected(sent.error());
    }
    return true;
}

std::expected<void, UaError> UserAgent::State::refresh_binding(AccountId id, Instant now) {
    auto sent = refresh_binding_undrained(id, now);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) drain(now);
    return {};
}

void UserAgent::State::refresh_owed_on(TransportId transport, Instant now) {
    std::vector<AccountId> owed;
    for (const auto& [id, reg] : registrations) {
        auto acc = accounts.find(id);
        if (reg.refresh_owed && acc != accounts.end() && acc->second.transport == transport) owed.push_back(id);
    }
    // The same checks as the application's refresh: none beside a REGISTER in flight, none after a failure.
    // The input that bound the transport drains what these send.
    for (AccountId id : owed) (void)refresh_binding_undrained(id, now);
}

// ---------------------------------------------------------------------------------------

std::expected<std::pair<bool, std::uint32_t>, UaError> UserAgent::announce_by(AccountId account,
                                                                              std::optional<Uri> caller,
                                                                              std::optional<std::string_view> call_id,
                                                                              Instant now) {
    State& s = *s_;
    if (!s.accounts.contains(account)) return std::unexpected(UaError::NoSuchAccount{});
    if (call_id && call_id->empty()) call_id.reset();
    std::optional<CallHandle> found;
    auto open = [&](const Arrival& a) {
        return !a.announced && a.account == account && live(a.at, s.announcement_wait, now);
    };
    if (call_id)
        for (const auto& [h, a] : s.arrivals)
            if (open(a) && a.call_id == *call_id) {
                found = h;
                break;
            }
    if (!found) {
        const Arrival* best = nullptr;
        for (const auto& [h, a] : s.arrivals) {
            if (!open(a)) continue;
            if (caller && (!a.caller || !announce::same_caller(*caller, *a.caller))) continue;
            if (!best || a.at < best->at) best = &a, found = h;
        }
    }
    const AnnouncementId id{s.next_announcement++};
    const bool named = caller.has_value();
    Announcement made{id, account, caller ? std::move(*caller) : Uri::anonymous(), named,
                      call_id ? std::optional<std::string>(std::string(*call_id)) : std::nullopt, now};
    std::pair<bool, std::uint32_t> result;
    if (found) {
        s.arrivals.at(*found).announced = true;
        if (auto at = queued_call(s.events, *found))
            s.events.insert(s.events.begin() + static_cast<std::ptrdiff_t>(*at),
                            event::CallAnnounced{*found, std::move(made)});
        result = {true, found->value};
    } else {
        s.announcements.push_back(std::move(made));
        result = {false, id.value};
    }
    (void)s.refresh_binding(account, now);
    return result;
}

std::expected<std::pair<bool, std::uint32_t>, UaError> UserAgent::announce_any(
    AccountId account, std::optional<std::string_view> call_id, Instant now) {
    return announce_by(account, std::nullopt, call_id, now);
}

std::expected<std::pair<bool, std::uint32_t>, UaError> UserAgent::announce_call(
    AccountId account, const Uri& caller, std::optional<std::string_view> call_id, Instant now) {
    return announce_by(account, caller, call_id, now);
}

std::expected<void, UaError> UserAgent::refresh_binding(AccountId account, Instant now) {
    return s_->refresh_binding(account, now);
}

bool UserAgent::forget_announcement(AnnouncementId id) {
    return std::erase_if(s_->announcements, [&](const Announcement& a) { return a.id == id; }) > 0;
}

}  // namespace kelvor::ua
