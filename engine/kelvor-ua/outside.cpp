/*
 * Answers requests that arrive outside any dialog and keeps the referrals that wait for a
 * decision. take_outside picks a handler by method and To tag, and final_answer replies to what is
 * left. A REFER that passes take_referral is stored in held_referrals with its transaction
 * unanswered; it leaves through take, or through lapse_referrals, which answers 408 once its
 * deadline has come. match_notify only decides: it reads a list of subscription views and returns
 * what to do, changing nothing itself.
 */
#include "kelvor-ua/outside.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace outside {

namespace {

bool has_tag(const RawMessage& m) {
    auto t = to(m);
    return t && t->tag().has_value();
}

}  // namespace

// The shorter list is cut from the longer one, so ", trickle-ice" has to stay the last entry of
// kWith; a tag added after it would make the cut fall in the wrong place.
std::string_view supported(bool trickle_ice) noexcept {
    static constexpr std::string_view kWith = "100rel, timer, replaces, norefersub, answermode, trickle-ice";
    return trickle_ice ? kWith : kWith.substr(0, kWith.size() - std::string_view(", trickle-ice").size());
}

OutgoingResponse options_answer(bool trickle_ice) {
    return OutgoingResponse(StatusCode(200))
        .with_header(HeaderName::Known::Allow, kAllow)
        .with_header(HeaderName::Known::Accept, kAccept)
        .with_header(HeaderName::Known::Supported, supported(trickle_ice));
}

OutgoingResponse final_answer(const RawMessage& request) {
    // Each follows from the request alone and ends nothing: a copy gets it afresh.
    if (has_tag(request)) return OutgoingResponse(StatusCode(481)).as_stateless();
    auto m = request.method();
    if (!m || !m->is_known()) return OutgoingResponse(StatusCode(501)).as_stateless();
    using K = Method::Known;
    switch (m->known()) {
        // These methods make sense only within a dialog or call, so without a tag they get the
        // same 481.
        case K::Bye:
        case K::Prack:
        case K::Info:
        case K::Update: return OutgoingResponse(StatusCode(481)).as_stateless();
        case K::Refer: return OutgoingResponse(StatusCode(403)).as_stateless();
        default:
            return OutgoingResponse(StatusCode(405)).with_header(HeaderName::Known::Allow, kAllow).as_stateless();
    }
}

// The pointer goes into held_ and is good only until the next add, take or lapsed.
const Referral* Referrals::find(CallHandle h) const noexcept {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Referral& r) { return r.handle == h; });
    return it == held_.end() ? nullptr : &*it;
}

bool Referrals::add(Referral r) {
    if (full()) return false;
    held_.push_back(std::move(r));
    return true;
}

std::optional<Referral> Referrals::take(CallHandle h) {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Referral& r) { return r.handle == h; });
    if (it == held_.end()) return std::nullopt;
    Referral r = std::move(*it);
    held_.erase(it);
    return r;
}

std::optional<Instant> Referrals::next_deadline() const noexcept {
    std::optional<Instant> best;
    for (const auto& r : held_)
        if (!best || r.decide_by < *best) best = r.decide_by;
    return best;
}

// A deadline equal to now has come. Both passes need the same test: the first leaves moved-from
// entries in held_, and the second is what removes them.
std::vector<Referral> Referrals::lapsed(Instant now) {
    std::vector<Referral> out;
    for (auto& r : held_)
        if (r.decide_by <= now) out.push_back(std::move(r));
    std::erase_if(held_, [&](const Referral& r) { return r.decide_by <= now; });
    return out;
}

// Narrows in steps: Call-ID and tag first, then the event, then the notifier's tag. A subscription
// whose remote tag matches wins at once, wherever it stands in the list; next comes one still
// waiting for its first NOTIFY, and last a live one to fork.
NotifyMatch match_notify(std::span<const SubscriptionView> subscriptions, const RawMessage& notify, Instant now) {
    const NotifyMatch unsolicited{};
    auto id = call_id(notify);
    auto to_field = to(notify);
    if (!id || !to_field) return unsolicited;
    auto to_tag = to_field->tag();
    if (!to_tag) return unsolicited;
    std::vector<const SubscriptionView*> same;
    for (const auto& s : subscriptions)
        if (s.call_id == *id && s.local_tag == to_tag->view()) same.push_back(&s);
    if (same.empty()) return unsolicited;
    auto ev = kelvor::event(notify);
    if (!ev) return {NotifyMatch::Kind::Refuse, {}, 489};
    std::optional<CowText> from_tag;
    if (auto f = from(notify)) from_tag = f->tag();
    const SubscriptionView* requesting = nullptr;
    const SubscriptionView* live = nullptr;
    bool any_event = false;
    for (const SubscriptionView* s : same) {
        auto theirs = EventRef::parse(s->event);
        if (!theirs || !theirs->matches(*ev)) continue;
        any_event = true;
        // The expiry is not looked at here: a NOTIFY from the known notifier still belongs to its
        // subscription after that instant.
        if (from_tag && s->remote_tag && *s->remote_tag == from_tag->view())
            return {NotifyMatch::Kind::Known, s->handle, 0};
        if (!requesting && s->requesting) requesting = s;
        if (!live && s->expires_at && now < *s->expires_at) live = s;
    }
    // The Call-ID and tag were right but no subscription asked for this event, hence 489 and not
    // 481.
    if (!any_event) return {NotifyMatch::Kind::Refuse, {}, 489};
    if (requesting) return {NotifyMatch::Kind::Known, requesting->handle, 0};
    // For example, the dialog was made with remote tag "a" and this NOTIFY comes from tag "b": a
    // second notifier answered the same SUBSCRIBE.
    if (live) return {NotifyMatch::Kind::Fork, live->handle, 0};
    // What remains has another remote tag and is expired or has no expiry, so it can't be forked.
    return {NotifyMatch::Kind::Refuse, {}, 481};
}

}  // namespace outside

// ---------------------------------------------------------------------------------------
// The user agent's side: REFER, refer-package SUBSCRIBE and NOTIFY outside a dialog, and
// the last answer to the rest.

void UserAgent::State::take_outside(NonInviteServerId transaction, const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    const auto method = raw.method();
    const bool tagged = [&] {
        auto t = to(raw);
        return t && t->tag().has_value();
    }();
    // With referrals off, an untagged REFER falls through to final_answer and gets 403; a tagged
    // one gets 481 either way.
    if (method && method->is(Method::Known::Refer) && referrals && !tagged) {
        take_referral(transaction, request, now);
        return;
    }
    if (method && method->is(Method::Known::Subscribe) && !tagged && transfer::package_is(raw)) {
        respond(transaction, OutgoingResponse(StatusCode(403)).as_stateless(), now);
        return;
    }
    // NOTIFY is handed on whether tagged or not, because match_notify needs the To tag to find the
    // subscription.
    if (method && method->is(Method::Known::Notify)) {
        take_notify_outside(transaction, request, now);
        return;
    }
    if (method && method->is(Method::Known::Message) && !tagged) {
        on_incoming_message(std::nullopt, transaction, request, now);
        return;
    }
    respond(transaction, outside::final_answer(raw), now);
}

// The order of the checks decides what a sender can learn: 400, 404 and 486 come after the first
// 403. When all pass, nothing is answered here and the transaction waits in the Referral.
void UserAgent::State::take_referral(NonInviteServerId transaction, const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    auto refuse = [&](std::uint16_t status) { respond(transaction, OutgoingResponse(StatusCode(status)), now); };
    if (auto verdict = guard.decide(raw, now); verdict.refuse) return refuse(verdict.status);
    // A referral makes this end call someone on a stranger's word: only an account's own
    // server, or a peer the application's screen vouched for, may ask. A stranger learns
    // nothing more than 403, not even which accounts exist.
    const bool trusted = guard.screened();
    if (!trusted && std::none_of(accounts.begin(), accounts.end(),
                                 [&](const auto& kv) { return from_server_of(kv.second); }))
        return refuse(403);
    auto target = transfer::refer_to(raw);
    if (!target) return refuse(400);
    const auto scheme = target->target.scheme().kind;
    if (scheme != UriScheme::Sip && scheme != UriScheme::Sips && scheme != UriScheme::Tel) return refuse(403);
    auto line = line_for(raw);
    if (!line) return refuse(404);
    // The server of one account does not speak for another.
    if (!trusted && !from_server_of(accounts.at(*line))) return refuse(403);
    // Held and accepted referrals share one capacity: with 10 held and 6 accepted the total is 16,
    // and the next REFER gets 486.
    if (held_referrals.full() || held_referrals.size() + accepted_referrals.size() >= outside::Referrals::kCapacity)
        return refuse(486);
    std::optional<std::uint32_t> event_id;
    if (auto c = cseq(raw)) event_id = c->number;
    const CallHandle handle = calls::mint(next_call, calls);
    // The target is cloned because the event below still reads from it. The decision has to fall
    // within transaction_timeout, counted from now.
    outside::Referral r{handle, *line, target->clone(), event_id, transaction, now.plus(transaction_timeout)};
    const bool attended = target->attended();
    event::ReferralRequested raised{handle, *line, target->target, attended, target->referred_by, request};
    // Stored before the event is raised, so the handle in the event can already be found. The
    // result of add needs no check, as a full table was refused above.
    held_referrals.add(std::move(r));
    raise(std::move(raised));
}

bool UserAgent::referral_waiting(CallHandle handle) const { return s_->held_referrals.contains(handle); }

// Gives an empty string when the account does not exist.
std::string UserAgent::referral_contact(AccountId account, Instant now) const {
    auto acc = s_->accounts.find(account);
    if (acc == s_->accounts.end()) return {};
    const auto learned = learned_for(account, std::nullopt, now);
    return registration::dialog_contact(acc->second, learned ? &*learned : nullptr, false);
}

void UserAgent::State::lapse_referrals(Instant now) {
    // lapsed has already taken these out of held_referrals, so their handles no longer count as
    // waiting when the 408 and the event go out.
    for (auto& r : held_referrals.lapsed(now)) {
        respond(r.waiting, OutgoingResponse(StatusCode(408)), now);
        raise(event::ReferralLapsed{r.handle, StatusCode(408)});
    }
}

}  // namespace kelvor::ua
