// Subscriptions this end makes: the SUBSCRIBE requests, the NOTIFYs routed to them, and
// their refresh, retry, back-off and endings.
#include "kelvor-ua/subscription.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/documents/conference.hpp"
#include "kelvor-ua/documents/dialog_info.hpp"
#include "kelvor-ua/documents/message_summary.hpp"
#include "kelvor-ua/documents/presence.hpp"
#include "kelvor-ua/headers.hpp"

namespace kelvor::ua {

namespace subscription {

namespace {

bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::uint64_t refresh_after(std::uint64_t e) noexcept {
    if (e == 0) return 0;
    const std::uint64_t a = e < 30 ? 0 : e - 30;
    const std::uint64_t b = e > UINT64_MAX / 85 ? UINT64_MAX / 100 : 85 * e / 100;
    return std::max<std::uint64_t>({1, e / 2, std::min(a, b)});
}

std::uint64_t backoff_seconds(std::uint32_t failures, std::uint32_t spread,
                              std::optional<std::uint32_t> retry_after) noexcept {
    const std::uint32_t n = std::min<std::uint32_t>(failures, 16);
    const std::uint64_t nominal = std::min<std::uint64_t>(30ULL << n, 1800);
    const std::uint64_t half = nominal / 2;
    const std::uint64_t delay = half + spread % (nominal - half + 1);
    if (retry_after && *retry_after > delay) return *retry_after;
    return delay;
}

SubscriptionEnd terminated_because(std::optional<std::string_view> reason) noexcept {
    if (!reason) return SubscriptionEnd::Unstated;
    struct Named {
        std::string_view text;
        SubscriptionEnd reason;
    };
    static constexpr Named kNamed[] = {
        {"deactivated", SubscriptionEnd::Deactivated}, {"probation", SubscriptionEnd::Probation},
        {"rejected", SubscriptionEnd::Rejected},       {"timeout", SubscriptionEnd::Timeout},
        {"giveup", SubscriptionEnd::GaveUp},           {"noresource", SubscriptionEnd::NoResource},
        {"invariant", SubscriptionEnd::Invariant},
    };
    for (const auto& n : kNamed)
        if (same_text(*reason, n.text)) return n.reason;
    return SubscriptionEnd::Unstated;
}

bool ends_for_good(SubscriptionEnd reason) noexcept {
    return reason == SubscriptionEnd::Rejected || reason == SubscriptionEnd::NoResource ||
           reason == SubscriptionEnd::Invariant;
}

AnswerOutcome on_failure_answer(std::uint16_t status, bool has_dialog) noexcept {
    using K = AnswerOutcome::Kind;
    const AnswerOutcome refused{K::End, SubscriptionEnd::Refused};
    const AnswerOutcome again{K::TryAgainBeforeItLapses, SubscriptionEnd::Refused};
    if (status == 489) return {K::End, SubscriptionEnd::BadEvent};
    if (status >= 300 && status < 400) return has_dialog ? again : AnswerOutcome{K::End, SubscriptionEnd::Redirected};
    if (status >= 400 && status < 500) {
        const bool final_ = status == 404 || status == 405 || status == 410 || status == 416 ||
                            (status >= 480 && status <= 485);
        return final_ || !has_dialog ? refused : again;
    }
    if (status >= 500 && status < 600) {
        const AnswerOutcome retry{K::Retry, SubscriptionEnd::Unreachable};
        return status == 501 || !has_dialog ? retry : AnswerOutcome{K::TryAgainBeforeItLapses, SubscriptionEnd::Unreachable};
    }
    return status == 604 || !has_dialog ? refused : again;
}

}  // namespace subscription

namespace {

using subscription::Record;
using subscription::TimerKind;

constexpr std::uint32_t kMaxCseq = UINT32_MAX;

std::uint32_t next_cseq(std::uint32_t c) noexcept { return c == kMaxCseq ? c : c + 1; }

std::string seconds_text(Duration d) { return std::to_string(d.seconds); }

// What a SUBSCRIBE carries after its Contact, in order.
std::vector<kelvor::Extra> subscribe_fields(const Account& account, const Subscribe& request, std::string_view expires) {
    std::vector<kelvor::Extra> out;
    out.push_back({"Event", request.package});
    out.push_back({"Expires", std::string(expires)});
    if (account.instance_id) out.push_back({"Supported", "gruu"});
    if (request.accept_text) out.push_back({"Accept", *request.accept_text});
    for (const Extra& e : request.headers)
        if (HeaderName::from_bytes(e.name)) out.push_back({e.name, e.value});
    return out;
}

// The first refusal among the application's fields: a name that is no token is left out
// later, but a value that would break the message apart is refused here.
std::optional<HeaderRefused> unsafe_field(const std::vector<Extra>& fields) {
    for (const Extra& e : fields) {
        for (std::size_t i = 0; i < e.value.size(); ++i) {
            const char c = e.value[i];
            if (c == '\r' || c == '\n' || c == '\0') return HeaderRefused::control_byte(i);
        }
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The application's operations

std::expected<SubscriptionHandle, UaError> UserAgent::subscribe(AccountId account, const Subscribe& request,
                                                                Instant now) {
    State& s = *s_;
    if (!s.accounts.contains(account)) return std::unexpected(UaError::NoSuchAccount{});
    if (auto bad = unsafe_field(request.headers)) return std::unexpected(UaError::Header{*bad});
    if (request.accept_text) {
        if (auto bad = unsafe_field({Extra{"Accept", *request.accept_text}})) return std::unexpected(UaError::Header{*bad});
    }
    if (auto bad = unsafe_field({Extra{"Event", request.package}})) return std::unexpected(UaError::Header{*bad});
    const SubscriptionHandle h = s.mint_subscription(account, request);
    s.start_subscription(h, now);
    s.drain(now);
    return h;
}

std::expected<SubscriptionHandle, UaError> UserAgent::subscribe_conference(AccountId account, const Uri& focus,
                                                                           Instant now) {
    return subscribe(account, Subscribe::conference(focus), now);
}

std::expected<SubscriptionHandle, UaError> UserAgent::subscribe_call_conference(CallHandle call, Instant now) {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (!c->second.account) return std::unexpected(UaError::NoSuchAccount{});
    if (!c->second.focus) return std::unexpected(UaError::NotAFocus{});
    return subscribe_conference(*c->second.account, *c->second.focus, now);
}

std::expected<void, UaError> UserAgent::unsubscribe(SubscriptionHandle subscription, Instant now) {
    State& s = *s_;
    if (!s.subscriptions.contains(subscription)) return std::unexpected(UaError::NoSuchSubscription{});
    s.unsubscribe_now(subscription, now);
    s.drain(now);
    return {};
}

void UserAgent::State::unsubscribe_now(SubscriptionHandle h, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    if (it->second.dialog) {
        it->second.unsubscribing = true;
        if (!send_in_dialog(h, Duration{0, 0}, now))
            end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
    } else {
        end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
    }
}

std::shared_ptr<const DialogInfoTable> UserAgent::dialog_info(SubscriptionHandle subscription) const {
    auto it = s_->subscriptions.find(subscription);
    if (it == s_->subscriptions.end()) return nullptr;
    const auto state = it->second.state;
    if (state != SubscriptionState::Pending && state != SubscriptionState::Active) return nullptr;
    if (!it->second.dialogs) return std::make_shared<const DialogInfoTable>();
    return it->second.dialogs;
}

const Conference* UserAgent::conference(SubscriptionHandle subscription) const {
    auto it = s_->subscriptions.find(subscription);
    if (it == s_->subscriptions.end()) return nullptr;
    const auto state = it->second.state;
    if (state != SubscriptionState::Pending && state != SubscriptionState::Active) return nullptr;
    const auto& kept = it->second.conference;
    return kept && kept->entity() ? kept.get() : nullptr;
}

std::optional<SubscriptionState> UserAgent::subscription_state(SubscriptionHandle subscription) const {
    auto it = s_->subscriptions.find(subscription);
    if (it == s_->subscriptions.end()) return std::nullopt;
    return it->second.state;
}

// ---------------------------------------------------------------------------------------
// Sending

SubscriptionHandle UserAgent::State::mint_subscription(AccountId account, const Subscribe& request) {
    const SubscriptionHandle h{++next_subscription};
    Record r{account, request, endpoint.token(), endpoint.token()};
    subscriptions.insert_or_assign(h, std::move(r));
    return h;
}

void UserAgent::State::forget_subscription_dialog(SubscriptionHandle h, DialogId dialog) {
    const bool shared = std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& kv) {
        return kv.first != h && kv.second.dialog == dialog;
    });
    if (!shared) endpoint.close_dialog(dialog);
}

void UserAgent::State::start_subscription(SubscriptionHandle h, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    Record& r = it->second;
    auto acc = accounts.find(r.account);
    if (acc == accounts.end()) return end_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
    const Account& a = acc->second;
    std::optional<NextHop> hop = r.request.destination;
    if (!hop && a.located && a.registrar_address.port != 0) hop = NextHop{a.transport, a.registrar_address};
    if (!hop) return end_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
    const auto learned = registration::learned_for(desk(), r.account, std::nullopt, now);

    OutgoingRequest req(Method(Method::Known::Subscribe), r.request.target, hop->transport, hop->address);
    req.to = "<" + std::string(r.request.target.text()) + ">";
    req.from = a.sender_value() + ";tag=" + r.local_tag;
    req.call_id = SharedBytes(r.call_id);
    req.cseq = next_cseq(r.cseq);
    req.max_forwards = 70;
    req.contact = registration::dialog_contact(a, learned ? &*learned : nullptr,
                                               registration::anonymous(r.request.headers));
    if (learned) req.route = learned->service_route;
    req.headers = subscribe_fields(a, r.request, seconds_text(r.request.expires));
    auto sent = endpoint.send_request(req, a.credentials.get(), now);
    if (!sent) return end_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);

    r.cseq = *req.cseq;
    r.state = SubscriptionState::Requesting;
    if (r.dialog) {
        const DialogId old = *r.dialog;
        r.dialog.reset();
        forget_subscription_dialog(h, old);
    }
    r.remote_tag.reset();
    r.challenge.reset();
    r.parked_retry.reset();
    r.clear_documents();
    r.expiry.reset();
    r.timer = now.plus(endpoint_timeout());
    r.timer_kind = TimerKind::AwaitingAnswer;
    r.fork_window = r.timer;
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    subscribe_transactions.insert_or_assign(AnyTransactionId(*sent), h);
    raise(event::Subscribing{h, r.account});
}

std::expected<void, UaError> UserAgent::State::send_in_dialog(SubscriptionHandle h, Duration expires, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return std::unexpected(UaError::NoSuchSubscription{});
    Record& r = it->second;
    auto acc = accounts.find(r.account);
    if (acc == accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    if (!r.dialog) return std::unexpected(UaError::Send{SendError::of(SendError::Kind::NoSuchDialog)});
    const Account& a = acc->second;
    const auto learned = registration::learned_for(desk(), r.account, std::nullopt, now);
    OutgoingInDialogRequest req{Method(Method::Known::Subscribe)};
    req.max_forwards = 70;
    req.contact = registration::dialog_contact(a, learned ? &*learned : nullptr,
                                               registration::anonymous(r.request.headers));
    req.headers = subscribe_fields(a, r.request, seconds_text(expires));
    auto sent = endpoint.request_in_dialog(*r.dialog, req, now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    r.cseq = next_cseq(r.cseq);
    r.timer = now.plus(endpoint_timeout());
    r.timer_kind = TimerKind::AwaitingAnswer;
    r.challenge.reset();
    r.parked_retry.reset();
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    subscribe_transactions.insert_or_assign(AnyTransactionId(*sent), h);
    return {};
}

Duration UserAgent::State::endpoint_timeout() const { return transaction_timeout; }

// ---------------------------------------------------------------------------------------
// Refresh, retry and ending

void UserAgent::State::refresh_subscription(SubscriptionHandle h, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    if (!it->second.dialog) return start_subscription(h, now);
    auto sent = send_in_dialog(h, it->second.request.expires, now);
    if (sent) return;
    const auto* err = sent.error().get_if<UaError::Send>();
    if (err && err->error.kind == SendError::Kind::NeedsStreamTransport) {
        park(Parked::SubscriptionRefresh{h});
        return;
    }
    end_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
}

void UserAgent::State::ask_for_full_state(SubscriptionHandle h, Instant now) {
    auto it = subscriptions.find(h);
    if (it != subscriptions.end() && it->second.timer && it->second.timer_kind == TimerKind::AwaitingAnswer) return;
    refresh_subscription(h, now);
}

std::uint64_t UserAgent::State::subscription_backoff(Record& r, std::optional<std::uint32_t> retry_after) {
    r.failures = r.failures == UINT32_MAX ? r.failures : r.failures + 1;
    return subscription::backoff_seconds(r.failures, registration::spread(endpoint.token()), retry_after);
}

void UserAgent::State::retry_subscription(SubscriptionHandle h, SubscriptionEnd reason, std::optional<StatusCode> status,
                                          std::optional<OwnedMessage> response,
                                          std::optional<std::uint32_t> retry_after, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    Record& r = it->second;
    std::uint64_t delay = 0;
    const bool at_once = r.failures == 0 && (reason == SubscriptionEnd::Deactivated || reason == SubscriptionEnd::Timeout);
    if (at_once) {
        r.failures = 1;
        delay = retry_after.value_or(0);
    } else {
        delay = subscription_backoff(r, retry_after);
    }
    r.state = SubscriptionState::Retrying;
    r.unsubscribing = false;
    r.remote_tag.reset();
    r.challenge.reset();
    r.parked_retry.reset();
    r.expiry.reset();
    r.fork_window.reset();
    r.raised_for_423 = false;
    r.clear_documents();
    r.cseq = 0;
    r.call_id = endpoint.token();
    r.local_tag = endpoint.token();
    r.timer = now.plus(Duration{delay, 0});
    r.timer_kind = TimerKind::Restart;
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    if (r.dialog) {
        const DialogId old = *r.dialog;
        r.dialog.reset();
        forget_subscription_dialog(h, old);
    }
    raise(event::SubscriptionEnded{h, reason, status, Duration{delay, 0}, std::move(response)});
}

void UserAgent::State::try_again_before_it_lapses(SubscriptionHandle h, std::optional<std::uint32_t> retry_after,
                                                  Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    Record& r = it->second;
    const std::uint64_t delay = subscription_backoff(r, retry_after);
    r.timer = now.plus(Duration{delay, 0});
    r.timer_kind = TimerKind::Refresh;
}

void UserAgent::State::end_subscription(SubscriptionHandle h, SubscriptionEnd reason, std::optional<StatusCode> status,
                                        std::optional<OwnedMessage> response) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    const std::optional<DialogId> dialog = it->second.dialog;
    subscriptions.erase(it);
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    if (dialog) forget_subscription_dialog(h, *dialog);
    raise(event::SubscriptionEnded{h, reason, status, std::nullopt, std::move(response)});
}

void UserAgent::State::subscribe_retry_went(SubscriptionHandle h, AnyTransactionId old, AnyTransactionId fresh) {
    subscribe_transactions.erase(old);
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    subscribe_transactions.insert_or_assign(fresh, h);
    it->second.challenge.reset();
    it->second.parked_retry.reset();
    it->second.cseq = next_cseq(it->second.cseq);
}

void UserAgent::State::subscriptions_due(Instant now) {
    std::vector<SubscriptionHandle> lapsed;
    for (const auto& [h, r] : subscriptions)
        if (r.expiry && *r.expiry <= now) lapsed.push_back(h);
    for (SubscriptionHandle h : lapsed) end_subscription(h, SubscriptionEnd::Expired, std::nullopt, std::nullopt);
    std::vector<std::pair<SubscriptionHandle, TimerKind>> due;
    for (auto& [h, r] : subscriptions) {
        if (!r.timer || *r.timer > now) continue;
        due.emplace_back(h, r.timer_kind);
        r.timer.reset();
        r.fork_window.reset();
    }
    for (auto [h, kind] : due) {
        auto it = subscriptions.find(h);
        if (it == subscriptions.end()) continue;
        switch (kind) {
            case TimerKind::AwaitingAnswer:
                // An unsubscribe the notifier never confirmed is over all the same: starting
                // again would bring back what the application let go.
                if (it->second.unsubscribing)
                    end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
                else
                    retry_subscription(h, SubscriptionEnd::NoNotify, std::nullopt, std::nullopt, std::nullopt, now);
                break;
            case TimerKind::Refresh: refresh_subscription(h, now); break;
            case TimerKind::Restart: start_subscription(h, now); break;
        }
    }
}

std::optional<Instant> UserAgent::State::subscription_deadline() const {
    std::optional<Instant> best;
    auto consider = [&](std::optional<Instant> at) {
        if (at && (!best || *at < *best)) best = at;
    };
    for (const auto& [h, r] : subscriptions) {
        consider(r.timer);
        consider(r.expiry);
    }
    return best;
}

void UserAgent::State::settle_subscription_challenges() {
    std::vector<SubscriptionHandle> refused;
    for (const auto& [h, r] : subscriptions)
        if (r.challenge && !r.parked_retry) refused.push_back(h);
    for (SubscriptionHandle h : refused) {
        OwnedMessage challenge = std::move(*subscriptions.at(h).challenge);
        const auto status = challenge.raw().kind().status();
        const StatusCode code(status ? status->code : 401);
        if (subscriptions.at(h).unsubscribing)
            end_subscription(h, SubscriptionEnd::Unsubscribed, code, std::move(challenge));
        else
            end_subscription(h, SubscriptionEnd::Refused, code, std::move(challenge));
    }
}

// ---------------------------------------------------------------------------------------
// Answers to SUBSCRIBE

void UserAgent::State::on_subscribe_answer(SubscriptionHandle h, AnyTransactionId tx, StatusCode status,
                                           const OwnedMessage& response, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    Record& r = it->second;
    const std::uint16_t code = status.code;
    if (code < 200) return;
    if (code == 401 || code == 407) {
        // The challenge follows this answer; until then the SUBSCRIBE keeps its entry.
        r.challenge = response;
        r.challenge_tx = tx;
        return;
    }
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    if (code < 300) {
        r.failures = 0;
        r.raised_for_423 = false;
        Duration granted = r.request.expires;
        if (auto e = expires(response.raw()); e && e->value) granted = Duration{*e->value, 0};
        if (!r.unsubscribing) {
            r.granted = granted;
            r.expiry = granted == Duration{} ? std::nullopt : std::optional<Instant>(now.plus(granted));
        }
        return;
    }
    const auto retry_after = registration::retry_after(response.raw());
    // Whatever goes wrong with an unsubscribe, the application is done with it.
    if (r.unsubscribing) return end_subscription(h, SubscriptionEnd::Unsubscribed, status, response);
    if (code == 423 && !r.raised_for_423) {
        // A server that wants a longer interval gets it once for this request; a second
        // 423 is a server moving its floor and fails below as any other refusal.
        auto floor = header(response.raw(), HeaderName::Known::MinExpires);
        std::optional<std::uint64_t> seconds;
        if (floor) {
            if (auto d = digits(*floor); d && d->value) seconds = *d->value;
        }
        if (seconds && *seconds > r.request.expires.seconds) {
            r.request.expires = Duration{*seconds, 0};
            r.raised_for_423 = true;
            if (!r.dialog) return start_subscription(h, now);
            if (send_in_dialog(h, r.request.expires, now)) return;
            return end_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
        }
    }
    const auto outcome = subscription::on_failure_answer(code, r.dialog.has_value());
    using K = subscription::AnswerOutcome::Kind;
    switch (outcome.kind) {
        case K::End: return end_subscription(h, outcome.reason, status, response);
        case K::Retry: return retry_subscription(h, outcome.reason, status, response, retry_after, now);
        case K::TryAgainBeforeItLapses: return try_again_before_it_lapses(h, retry_after, now);
    }
}

void UserAgent::State::on_subscribe_unanswered(SubscriptionHandle h, Instant now) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return;
    std::erase_if(subscribe_transactions, [&](const auto& kv) { return kv.second == h; });
    if (it->second.unsubscribing) return end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
    if (it->second.dialog) return try_again_before_it_lapses(h, std::nullopt, now);
    retry_subscription(h, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
}

bool UserAgent::State::subscription_event(Event& e, Instant now) {
    if (auto* r = e.get_if<Event::Response>()) {
        auto t = subscribe_transactions.find(AnyTransactionId(r->transaction));
        if (t == subscribe_transactions.end()) return false;
        on_subscribe_answer(t->second, t->first, r->status, r->response, now);
        return true;
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        auto t = subscribe_transactions.find(AnyTransactionId(f->transaction));
        if (t == subscribe_transactions.end()) return false;
        on_subscribe_unanswered(t->second, now);
        return true;
    }
    if (e.is<Event::Challenged>() || e.is<Event::TokenChallenged>()) {
        const AnyTransactionId tx = e.is<Event::Challenged>() ? e.get_if<Event::Challenged>()->transaction
                                                              : e.get_if<Event::TokenChallenged>()->transaction;
        const SubscriptionHandle* found = nullptr;
        for (const auto& [h, r] : subscriptions)
            if (r.challenge && !r.parked_retry && r.challenge_tx == tx) found = &h;
        if (found == nullptr) return false;
        const SubscriptionHandle h = *found;
        Record& r = subscriptions.at(h);
        auto d = desk();
        auto credentials = registration::credentials_for_challenge(d, r.account, tx);
        if (!credentials) return true;  // the end of the drain refuses it with its challenge
        auto retried = endpoint.retry_with_credentials(tx, *credentials, now);
        if (retried) subscribe_retry_went(h, tx, *retried);
        else if (held::waits_for_stream(retried.error())) r.parked_retry = tx;
        return true;
    }
    if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        const RawMessage raw = d->request.raw();
        auto m = raw.method();
        if (!m || !m->is(Method::Known::Notify)) return false;
        for (const auto& [h, r] : subscriptions) {
            if (r.dialog != d->dialog) continue;
            on_known_notify(true, h, d->transaction, d->request, now);
            return true;
        }
        return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// NOTIFY

void UserAgent::State::refuse_notify(NonInviteServerId transaction, std::uint16_t status, Instant now) {
    respond(transaction, OutgoingResponse(StatusCode(status)), now);
}

std::optional<SubscriptionHandle> UserAgent::State::fork_subscription(SubscriptionHandle h) {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return std::nullopt;
    const SubscriptionHandle root = it->second.forked_from.value_or(h);
    const auto siblings = std::count_if(subscriptions.begin(), subscriptions.end(),
                                        [&](const auto& kv) { return kv.second.forked_from == root; });
    if (static_cast<std::size_t>(siblings) >= subscription::kMaxForks) return std::nullopt;
    const Record& from = it->second;
    Record sibling{from.account, from.request, from.call_id, from.local_tag};
    sibling.cseq = from.cseq;
    sibling.granted = from.granted;
    sibling.forked_from = root;
    const SubscriptionHandle fresh{++next_subscription};
    subscriptions.insert_or_assign(fresh, std::move(sibling));
    return fresh;
}

void UserAgent::State::take_notify_outside(NonInviteServerId transaction, const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    std::vector<outside::SubscriptionView> views;
    views.reserve(subscriptions.size());
    for (const auto& [h, r] : subscriptions) {
        std::optional<std::string_view> remote;
        if (r.remote_tag) remote = *r.remote_tag;
        views.push_back({h, r.call_id, r.local_tag, remote, r.request.package, !r.dialog.has_value(), r.fork_window});
    }
    auto match = outside::match_notify(views, raw, now);
    using K = outside::NotifyMatch::Kind;
    switch (match.kind) {
        case K::Known: return on_known_notify(true, match.subscription, transaction, request, now);
        case K::Fork: {
            auto sibling = fork_subscription(match.subscription);
            if (!sibling) return refuse_notify(transaction, 481, now);
            raise(event::SubscriptionForked{match.subscription, *sibling});
            return on_known_notify(true, *sibling, transaction, request, now);
        }
        case K::Refuse: return refuse_notify(transaction, match.status, now);
        case K::Unsolicited:
            if (take_unsolicited_summary(transaction, request, now)) return;
            return refuse_notify(transaction, 481, now);
    }
}

void UserAgent::State::on_known_notify(bool matched, SubscriptionHandle h, NonInviteServerId transaction,
                                       const OwnedMessage& request, Instant now) {
    if (!matched) return refuse_notify(transaction, 481, now);
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return refuse_notify(transaction, 489, now);
    Record& r = it->second;
    const RawMessage raw = request.raw();
    {
        auto ours = EventRef::parse(r.request.package);
        auto theirs = kelvor::event(raw);
        if (header_count(raw, HeaderName::Known::Event) != 1 || !ours || !theirs || !ours->matches(*theirs))
            return refuse_notify(transaction, 489, now);
    }
    auto state = kelvor::subscription_state(raw);
    if (header_count(raw, HeaderName::Known::SubscriptionState) != 1 || !state)
        return refuse_notify(transaction, 400, now);
    const bool terminated = state->state.kind == StateValue::Kind::Terminated;
    if (!terminated && !r.dialog) {
        if (auto dialog = endpoint.open_dialog(transaction, r.cseq != 0, r.cseq)) {
            r.dialog = *dialog;
            if (auto f = from(raw)) {
                if (auto tag = f->tag()) r.remote_tag = std::string(tag->view());
            }
        }
    }
    respond(transaction, OutgoingResponse(StatusCode(200)), now);

    if (terminated) {
        std::optional<std::uint32_t> retry_after;
        if (auto ra = state->retry_after(); ra && ra->value) retry_after = *ra->value;
        if (r.unsubscribing) return end_subscription(h, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
        std::optional<std::string> reason_text;
        if (auto reason = state->reason()) reason_text = std::string(reason->view());
        const SubscriptionEnd why = subscription::terminated_because(reason_text);
        if (subscription::ends_for_good(why)) return end_subscription(h, why, std::nullopt, std::nullopt);
        return retry_subscription(h, why, std::nullopt, std::nullopt, retry_after, now);
    }

    const SubscriptionState before = r.state;
    // A NOTIFY that still says active after this end unsubscribed changes nothing: the
    // subscription waits for the terminating one (or for its answer timer) and never
    // arms a refresh that would subscribe again.
    if (!r.unsubscribing) {
        Duration granted = r.granted;
        if (auto e = state->expires(); e && e->value) granted = Duration{*e->value, 0};
        if (granted == Duration{}) granted = r.request.expires;
        r.granted = granted;
        r.failures = 0;
        r.state = state->state.kind == StateValue::Kind::Pending ? SubscriptionState::Pending : SubscriptionState::Active;
        r.expiry = now.plus(granted);
        const std::uint64_t refresh_in = subscription::refresh_after(granted.seconds);
        r.timer = now.plus(Duration{refresh_in, 0});
        r.timer_kind = TimerKind::Refresh;
        if (r.state != before)
            raise(event::Subscribed{h, r.state, granted, Duration{refresh_in, 0}});
    }
    take_notify_body(h, request, now);
}

bool UserAgent::State::package_is(SubscriptionHandle h, std::string_view package) const {
    auto it = subscriptions.find(h);
    if (it == subscriptions.end()) return false;
    auto ours = EventRef::parse(it->second.request.package);
    auto theirs = EventRef::parse(package);
    return ours && theirs && ours->matches(*theirs);
}

void UserAgent::State::take_notify_body(SubscriptionHandle h, const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    std::optional<MediaTypeRef> type;
    if (!raw.body().empty()) {
        if (auto t = content_type(raw)) type = *t;
    }
    std::shared_ptr<const DialogInfo> info;
    bool full_state = false;
    if (type && type->is("application", "dialog-info+xml")) {
        if (auto doc = DialogInfo::parse(raw.body())) {
            Record& r = subscriptions.at(h);
            if (!r.dialogs) r.dialogs = std::make_shared<DialogInfoTable>();
            // The table is shared with callers of dialog_info: a change makes a new one.
            auto table = std::make_shared<DialogInfoTable>(*r.dialogs);
            const DialogInfoUpdate update = table->apply(*doc);
            if (update != DialogInfoUpdate::Dropped) {
                r.dialogs = std::move(table);
                info = std::make_shared<const DialogInfo>(std::move(*doc));
            }
            full_state = update == DialogInfoUpdate::AskFullState;
        }
    } else if (type && type->is("application", "simple-message-summary")) {
        if (auto summary = MessageSummary::parse(raw.body())) {
            auto kept = std::make_shared<const MessageSummary>(std::move(*summary));
            subscriptions.at(h).summary = kept;
            event::MessagesWaiting w{h, kept->waiting, kept->message_account};
            if (const MessageClass* voice = kept->voice_message()) {
                w.new_ = voice->new_count, w.old = voice->old_count;
                w.urgent_new = voice->urgent_new, w.urgent_old = voice->urgent_old;
            }
            raise(std::move(w));
        }
    }
    raise(event::Notified{h, request, std::move(info)});
    if (full_state) ask_for_full_state(h, now);
    if (package_is(h, "conference")) {
        Record& r = subscriptions.at(h);
        if (!r.conference) r.conference = std::make_shared<Conference>();
        auto update = r.conference->apply_notify(raw);
        if (update && *update) {
            switch (**update) {
                case ConferenceUpdate::Applied: raise(event::ConferenceChanged{h, ConferenceUpdate::Applied}); break;
                case ConferenceUpdate::Ended:
                    raise(event::ConferenceChanged{h, ConferenceUpdate::Ended});
                    unsubscribe_now(h, now);
                    break;
                case ConferenceUpdate::Resubscribe: ask_for_full_state(h, now); break;
                case ConferenceUpdate::Stale:
                case ConferenceUpdate::AwaitingFullState: break;
            }
        }
    }
    if (subscriptions.contains(h) && package_is(h, "presence") && type && type->is("application", "pidf+xml")) {
        if (auto presence = Presence::parse(raw.body())) {
            auto kept = std::make_shared<const Presence>(std::move(*presence));
            subscriptions.at(h).presence = kept;
            raise(event::PresenceChanged{h, std::move(kept)});
        }
    }
}

bool UserAgent::State::take_unsolicited_summary(NonInviteServerId transaction, const OwnedMessage& request,
                                                Instant now) {
    const RawMessage raw = request.raw();
    if (header_count(raw, HeaderName::Known::Event) != 1) return false;
    auto ev = kelvor::event(raw);
    if (!ev || ev->event_type != "message-summary") return false;
    auto line = line_for(raw);
    auto acc = line ? accounts.find(*line) : accounts.end();
    if (acc == accounts.end() || !acc->second.unsolicited_mwi) return false;
    // Only the account's own server may say a mailbox has messages nobody asked about.
    if (!arrival.sender || !(arrival.sender->ip == acc->second.registrar_address.ip)) return false;
    respond(transaction, OutgoingResponse(StatusCode(200)), now);
    std::optional<MediaTypeRef> type;
    if (auto t = content_type(raw)) type = *t;
    if (!type || !type->is("application", "simple-message-summary")) return true;
    auto summary = MessageSummary::parse(raw.body());
    if (!summary) return true;
    event::MessagesWaitingUnasked w{*line, summary->waiting, summary->message_account};
    if (const MessageClass* voice = summary->voice_message()) {
        w.new_ = voice->new_count, w.old = voice->old_count;
        w.urgent_new = voice->urgent_new, w.urgent_old = voice->urgent_old;
    }
    raise(std::move(w));
    return true;
}

}  // namespace kelvor::ua
