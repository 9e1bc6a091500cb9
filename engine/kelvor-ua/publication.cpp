// One published state and the user agent's side of it: the PUBLISH requests that carry
// it, their answers and timers, and the events they report.
#include "kelvor-ua/publication.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/documents/presence.hpp"

namespace kelvor::ua {

namespace publication {

namespace {

// Letters and digits are tested by range, so the locale has no say in what counts as a token
// character.
bool token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!%'*+-._`~").find(c) != std::string_view::npos;
}

// The result is a view into `s` and lives no longer than its text; input made of blanks alone
// gives an empty view.
std::string_view trimmed(std::string_view s, std::string_view blanks) noexcept {
    while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

}  // namespace

// A removal is written with Expires 0, and a refresh has no body, so its Content-Type is left out
// too.
void PublishRequest::apply(OutgoingRequest& request) const {
    request.with_header(HeaderName::Known::Event, event);
    request.with_header(HeaderName::Known::Expires, std::to_string(expires.seconds));
    if (if_match) request.headers.push_back(kelvor::Extra{"SIP-If-Match", *if_match});
    if (body && body->body) request.with_body(body->content_type, *body->body);
}

// The tag is sent back later in SIP-If-Match, so it has to be a plain token. One of 128 characters
// is taken, one of 129 counts as no tag at all.
std::optional<std::string> entity_tag(const RawMessage& response) {
    auto value = header(response, *HeaderName::from_bytes("SIP-ETag"));
    if (!value) return std::nullopt;
    const std::string_view tag = trimmed(*value, " \t\r\n");
    if (tag.empty() || tag.size() > kMaxEntityTag || !std::all_of(tag.begin(), tag.end(), token_char))
        return std::nullopt;
    return std::string(tag);
}

// With 64 events waiting, the next one pushes out the oldest, so the queue stays bounded if nobody
// pumps.
void Publication::report(PublishEvent e) {
    if (events_.size() >= kMaxEvents) events_.pop_front();
    events_.push_back(std::move(e));
}

// The tag and both timers describe the same state at the server and are dropped together. current_
// is kept, because a 412 may need it to publish afresh.
void Publication::forget_tag() {
    etag_.reset();
    refresh_at_.reset();
    lapse_at_.reset();
}

// Callers make sure nothing is in flight, since in_flight_ is overwritten here. One copy of the
// request goes to the outbox, the other stays to interpret the answer and to repeat the request
// after a 423. The refresh timer stops, but lapse_at_ runs on: the state held by the server still
// ends at its old time.
void Publication::send(PublishKind kind, std::optional<std::string> if_match, std::optional<Document> body) {
    refresh_at_.reset();
    PublishRequest r{kind, event_, kind == PublishKind::Remove ? Duration{} : expires_, std::move(if_match), std::nullopt};
    if (kind == PublishKind::Initial || kind == PublishKind::Modify) r.body = std::move(body);
    in_flight_ = r;
    outbox_.push_back(std::move(r));
}

void Publication::dispatch(Document document) {
    if (in_flight_) {
        // Only the latest change matters, so one slot is enough: if B and then C arrive while A is
        // in flight, B is never sent.
        queued_ = std::move(document);
        return;
    }
    if (document.body) {
        // Recorded when the request is made, not when it is accepted, so the 412 path has the body
        // at hand.
        current_ = document;
        if (etag_) send(PublishKind::Modify, etag_, std::move(document));
        else send(PublishKind::Initial, std::nullopt, std::move(document));
        return;
    }
    // Without a tag there is nothing to remove and nothing is sent or reported; unpublish and
    // after_answer deal with that case before calling here.
    if (etag_) send(PublishKind::Remove, etag_, std::nullopt);
}

void Publication::publish(std::string_view content_type, SharedBytes body) {
    dispatch(Document{std::string(content_type), std::move(body)});
}

// Call this once in_flight_ is cleared, or dispatch would put the change straight back in the
// queue. Example: a first publish fails while a removal is queued; no tag exists, so Removed is
// reported and no request leaves.
void Publication::after_answer() {
    if (!queued_) return;
    Document next = std::move(*queued_);
    queued_.reset();
    if (next.body || etag_) return dispatch(std::move(next));
    // A removal of something the server does not hold.
    current_.reset();
    report({PublishEvent::Kind::Removed});
}

void Publication::handle_response(const RawMessage& response, Instant now) {
    auto status = response.kind().status();
    // Provisional answers change nothing, and an answer with no request in flight is ignored.
    if (!status || status->code < 200 || !in_flight_) return;
    const PublishRequest request = std::move(*in_flight_);
    in_flight_.reset();
    const std::uint16_t code = status->code;
    const auto tag = entity_tag(response);
    // The server's Expires wins over the requested one: 3600 asked and 1800 answered gives 1800.
    // Without a usable header the requested time stands.
    Duration granted = request.expires;
    if (auto e = expires(response); e && e->value) granted = Duration{*e->value, 0};
    if (code < 300) {
        if (request.kind == PublishKind::Remove) {
            forget_tag();
            current_.reset();
            report({PublishEvent::Kind::Removed});
        } else if (granted == Duration{}) {
            // A grant of zero seconds means the server holds nothing, so there is no tag to keep
            // or refresh.
            forget_tag();
            report({PublishEvent::Kind::Expired});
        } else if (!tag) {
            forget_tag();
            report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::NoEntityTag, std::nullopt});
        } else {
            // The newest tag replaces the old one, as the next refresh, change or removal must
            // name it. Both timers count from the arrival of this answer.
            etag_ = *tag;
            const Duration refresh{subscription::refresh_after(granted.seconds), 0};
            refresh_at_ = now.plus(refresh);
            lapse_at_ = now.plus(granted);
            report({PublishEvent::Kind::Published, *tag, granted, refresh, PublishFailure::Refused, std::nullopt});
        }
        return after_answer();
    }
    if (code == 401 || code == 407) {
        // The request stays in flight until its retry leaves or nobody answers it.
        in_flight_ = request;
        report({PublishEvent::Kind::Challenged, {}, {}, {}, PublishFailure::Refused, *status});
        return;
    }
    // The server no longer knows the tag. A request that named none is treated as a plain refusal;
    // a removal has reached its aim; otherwise the state is published again as new.
    if (code == 412) {
        if (!request.if_match) {
            report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::Refused, *status});
            return after_answer();
        }
        forget_tag();
        if (request.kind == PublishKind::Remove) {
            current_.reset();
            report({PublishEvent::Kind::Removed});
            return after_answer();
        }
        // With the tag gone, a queued removal needs no request: after_answer reports it as done.
        if (queued_ && !queued_->body) return after_answer();
        if (!current_) {
            if (!queued_) report({PublishEvent::Kind::Expired});
            return after_answer();
        }
        // The newer state takes the place of the old one, so one Initial request goes out instead
        // of an Initial followed by a Modify.
        if (queued_ && queued_->body) {
            current_ = std::move(*queued_);
            queued_.reset();
        }
        return send(PublishKind::Initial, std::nullopt, current_);
    }
    if (code == 423) {
        std::optional<std::uint32_t> floor;
        if (auto v = header(response, HeaderName::Known::MinExpires)) {
            const std::string_view t = trimmed(*v, " \t\r\n");
            if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                if (auto d = digits(t); d && d->value) floor = *d->value;
            }
        }
        // The floor must be above what was asked, or the same request would be repeated without
        // end. Asked 3600 with Min-Expires 7200, the request is resent with 7200, which later
        // requests keep; with Min-Expires 3600 it fails.
        if (floor && *floor > request.expires.seconds && request.kind != PublishKind::Remove) {
            expires_ = Duration{*floor, 0};
            return send(request.kind, request.if_match, request.body);
        }
        report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::IntervalTooBrief, *status});
        return after_answer();
    }
    if (code == 489) {
        forget_tag();
        // The server refuses this event package, so a queued change would meet the same answer. It
        // is dropped, and after_answer is not called.
        queued_.reset();
        report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::BadEvent, *status});
        return;
    }
    // The tag and lapse_at_ survive other refusals: what the server accepted earlier stands until
    // it lapses.
    report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::Refused, *status});
    after_answer();
}

void Publication::unanswered(std::optional<StatusCode> status) {
    if (!in_flight_) return;
    in_flight_.reset();
    report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::Unreachable, status});
    after_answer();
}

void Publication::challenge_unanswered(StatusCode status) {
    if (!in_flight_) return;
    in_flight_.reset();
    report({PublishEvent::Kind::Failed, {}, {}, {}, PublishFailure::Refused, status});
    after_answer();
}

void Publication::handle_timeout(Instant now) {
    // Lapse is tested before refresh, since a tag past its lifetime cannot be refreshed. This
    // holds even when both times have passed by a late call.
    if (lapse_at_ && *lapse_at_ <= now) {
        forget_tag();
        report({PublishEvent::Kind::Expired});
        return;
    }
    if (!in_flight_ && refresh_at_ && *refresh_at_ <= now && etag_) send(PublishKind::Refresh, etag_, std::nullopt);
}

std::optional<Instant> Publication::deadline() const noexcept {
    std::optional<Instant> best = lapse_at_;
    // A refresh does not count while a request is in flight: handle_timeout would not act on it,
    // and a time already past would wake the caller again and again.
    if (refresh_at_ && !in_flight_ && (!best || *refresh_at_ < *best)) best = refresh_at_;
    return best;
}

std::optional<PublishRequest> Publication::next_request() {
    if (outbox_.empty()) return std::nullopt;
    PublishRequest r = std::move(outbox_.front());
    outbox_.pop_front();
    return r;
}

std::deque<PublishEvent> Publication::take_events() { return std::exchange(events_, {}); }

}  // namespace publication

// ---------------------------------------------------------------------------------------
// The user agent's side

std::expected<PublicationHandle, UaError> UserAgent::publish_presence(AccountId account, const Presence& presence,
                                                                      Instant now) {
    State& s = *s_;
    auto acc = s.accounts.find(account);
    if (acc == s.accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    // The document is written before any publication is looked up or created, so a failure here
    // leaves no empty entry behind.
    auto document = presence.to_xml();
    if (!document) return std::unexpected(UaError::Publish{PublishError{document.error().message()}});
    // An account keeps one presence publication. A second call reuses its handle, and the new
    // document becomes a Modify once a tag is held.
    std::optional<PublicationHandle> h = presence_publication(account);
    if (!h) {
        h = PublicationHandle{++s.next_publication};
        s.publications.insert_or_assign(
            *h, publication::Publication(account, std::string(acc->second.aor.text()), "presence", true));
    }
    s.publications.at(*h).publish("application/pidf+xml", SharedBytes(*document));
    s.pump_publication(*h, now);
    s.drain(now);
    return *h;
}

std::expected<void, UaError> UserAgent::unpublish(PublicationHandle handle, Instant now) {
    State& s = *s_;
    auto it = s.publications.find(handle);
    if (it == s.publications.end()) return std::unexpected(UaError::NoSuchPublication{});
    // A request in flight counts as well, because its answer may yet bring a tag; the removal then
    // waits behind it. With neither, the server holds nothing and the entry is dropped locally.
    if (it->second.etag() || it->second.in_flight()) {
        it->second.dispatch(publication::Document{"application/pidf+xml", std::nullopt});
        s.pump_publication(handle, now);
    } else {
        // Copied out first, because forget_publication erases the entry `it` points to.
        const AccountId account = it->second.account();
        s.forget_publication(handle);
        s.raise(event::Publication{handle, account, PublishEvent{PublishEvent::Kind::Removed}});
    }
    s.drain(now);
    return {};
}

std::optional<PublicationHandle> UserAgent::presence_publication(AccountId account) const {
    for (const auto& [h, p] : s_->publications)
        if (p.account() == account && p.is_presence()) return h;
    return std::nullopt;
}

// The endpoint is told first, as the waiting request's id is stored in the entry erased next. Both
// transaction maps are then cleared of the handle, so late answers no longer match it.
void UserAgent::State::forget_publication(PublicationHandle h) {
    // Its challenged request, kept for a stream, never goes.
    if (auto p = publications.find(h); p != publications.end() && p->second.stream_wait())
        (void)endpoint.abandon_challenge(p->second.stream_wait()->request);
    publications.erase(h);
    std::erase_if(publish_transactions, [&](const auto& kv) { return kv.second == h; });
    std::erase_if(publish_challenges, [&](const auto& kv) { return kv.second.first == h; });
}

void UserAgent::State::pump_publication(PublicationHandle h, Instant now) {
    auto it = publications.find(h);
    if (it == publications.end()) return;
    publication::Publication& p = it->second;
    // A loop, because unanswered may release a queued change into the outbox, which has to be
    // tried or failed in the same pass.
    while (auto request = p.next_request()) {
        auto acc = accounts.find(p.account());
        if (acc == accounts.end() || !acc->second.located || acc->second.registrar_address.port == 0) {
            p.unanswered(std::nullopt);
            continue;
        }
        const Account& a = acc->second;
        auto target = Uri::parse(p.presentity());
        if (!target) {
            p.unanswered(std::nullopt);
            continue;
        }
        OutgoingRequest req(Method(Method::Known::Publish), *target, a.transport, a.registrar_address);
        req.to = "<" + p.presentity() + ">";
        req.from = a.sender_value();
        req.max_forwards = 70;
        if (auto learned = registration::learned_for(desk(), p.account(), std::nullopt, now))
            req.route = learned->service_route;
        request->apply(req);
        auto sent = endpoint.send_request(req, a.credentials.get(), now);
        if (!sent) {
            p.unanswered(std::nullopt);
            continue;
        }
        publish_transactions.insert_or_assign(AnyTransactionId(*sent), h);
    }
    const AccountId account = p.account();
    bool removed = false;
    // Events are taken after the sending loop, so failures from that loop are reported in this
    // pump too.
    for (PublishEvent& e : p.take_events()) {
        // A challenge is handled inside the agent; the application hears only how it ends.
        if (e.kind == PublishEvent::Kind::Challenged) continue;
        removed = removed || e.kind == PublishEvent::Kind::Removed;
        raise(event::Publication{h, account, std::move(e)});
    }
    // Left to the end because it destroys the publication that `p` refers to.
    if (removed) forget_publication(h);
}

// True means the event belonged to a publication and is used up; false leaves it for other
// handlers. A final response retires its transaction, while a provisional one leaves the mapping
// for the answer still to come.
bool UserAgent::State::publication_event(Event& e, Instant now) {
    if (auto* r = e.get_if<Event::Response>()) {
        auto t = publish_transactions.find(AnyTransactionId(r->transaction));
        if (t == publish_transactions.end()) return false;
        const PublicationHandle h = t->second;
        if (r->status.code < 200) return true;
        publish_transactions.erase(t);
        auto p = publications.find(h);
        if (p == publications.end()) return true;
        // The challenge is noted under its transaction so that the later Challenged event can find
        // the publication. If no retry follows, settle_publish_challenges fails the request with
        // this status.
        if (r->status.code == 401 || r->status.code == 407)
            publish_challenges.insert_or_assign(AnyTransactionId(r->transaction), std::pair{h, r->status});
        p->second.handle_response(r->response.raw(), now);
        pump_publication(h, now);
        return true;
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        auto t = publish_transactions.find(AnyTransactionId(f->transaction));
        if (t == publish_transactions.end()) return false;
        const PublicationHandle h = t->second;
        publish_transactions.erase(t);
        if (auto p = publications.find(h); p != publications.end()) p->second.unanswered(std::nullopt);
        pump_publication(h, now);
        return true;
    }
    if (e.is<Event::Challenged>() || e.is<Event::TokenChallenged>()) {
        const AnyTransactionId tx = e.is<Event::Challenged>() ? e.get_if<Event::Challenged>()->transaction
                                                              : e.get_if<Event::TokenChallenged>()->transaction;
        auto c = publish_challenges.find(tx);
        if (c == publish_challenges.end()) return false;
        const PublicationHandle h = c->second.first;
        auto p = publications.find(h);
        if (p == publications.end()) return true;
        auto d = desk();
        auto credentials = registration::credentials_for_challenge(d, p->second.account(), tx);
        if (!credentials) return true;  // the end of the drain reports it refused
        auto retried = endpoint.retry_with_credentials(tx, *credentials, now);
        if (retried) {
            publish_retry_went(h, tx, *retried);
        } else if (held::waits_for_stream(retried.error())) {
            // Too large for a datagram with its credentials: it waits for a stream, and the
            // end of the drain leaves it be.
            p->second.wait_for_stream({tx, c->second.second});
            // Removed so that settle_publish_challenges does not fail a request that is merely
            // waiting. Other retry errors leave the entry in place, to be settled there.
            publish_challenges.erase(c);
        }
        return true;
    }
    return false;
}

std::vector<std::pair<PublicationHandle, AnyTransactionId>> UserAgent::State::publications_waiting() const {
    std::vector<std::pair<PublicationHandle, AnyTransactionId>> out;
    for (const auto& [h, p] : publications)
        if (p.stream_wait()) out.emplace_back(h, p.stream_wait()->request);
    return out;
}

// The publication itself still has the same request in flight; only the transaction that will
// bring its answer changes. If the publication is gone, the new transaction is not recorded.
void UserAgent::State::publish_retry_went(PublicationHandle h, AnyTransactionId old, AnyTransactionId fresh) {
    publish_challenges.erase(old);
    publish_transactions.erase(old);
    auto p = publications.find(h);
    if (p == publications.end()) return;
    p->second.stop_waiting();
    publish_transactions.insert_or_assign(fresh, h);
}

void UserAgent::State::settle_publish_challenges(Instant now) {
    // The map is emptied before the loop, so a challenge noted while pumping is kept for a later
    // pass. Sorting by transaction gives a fixed order whatever order the map yields.
    auto left = std::exchange(publish_challenges, {});
    std::vector<std::pair<AnyTransactionId, std::pair<PublicationHandle, StatusCode>>> sorted(left.begin(), left.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [tx, v] : sorted) {
        auto p = publications.find(v.first);
        if (p == publications.end()) continue;
        p->second.challenge_unanswered(v.second);
        pump_publication(v.first, now);
    }
}

void UserAgent::State::publications_due(Instant now) {
    // Handles are collected first because pump_publication can erase an entry, which would upset a
    // loop running over the map itself.
    std::vector<PublicationHandle> due;
    for (const auto& [h, p] : publications)
        if (auto at = p.deadline(); at && *at <= now) due.push_back(h);
    for (PublicationHandle h : due) {
        publications.at(h).handle_timeout(now);
        pump_publication(h, now);
    }
}

// The earliest deadline over the publications, or none when no timer runs; publications_due acts
// on those reached.
std::optional<Instant> UserAgent::State::publication_deadline() const {
    std::optional<Instant> best;
    for (const auto& [h, p] : publications)
        if (auto at = p.deadline(); at && (!best || *at < *best)) best = at;
    return best;
}

}  // namespace kelvor::ua
