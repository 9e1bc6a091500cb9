#include "kelvor-ua/incall/renegotiate.hpp"

#include <utility>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"

namespace kelvor::ua::renegotiate {

namespace {

}  // namespace

Duration glare_delay(bool incoming, std::uint32_t r) noexcept {
    if (incoming) return Duration::from_millis(std::uint64_t{r % 201} * 10);
    return Duration::from_millis(2100 + std::uint64_t{r % 191} * 10);
}

std::uint32_t retry_after(std::uint32_t r) noexcept { return r % 11; }

OfferIn OfferIn::of(const RawMessage& request, AnyTransactionId transaction, const sdp::SdpLimits& limits) {
    OfferIn in;
    in.transaction = transaction;
    const auto method = request.method();
    in.update = method && method->is(Method::Known::Update);
    std::size_t types = 0;
    bool readable = false;
    for (std::string_view v : header_values(request, HeaderName::Known::ContentType)) {
        ++types;
        readable = MediaTypeRef::parse(v).has_value();
    }
    if (types != 1 || !readable) return in;
    const std::string_view body = session_body(request);
    if (body.empty()) return in;
    auto parsed = sdp::parse_with_limits(body, limits);
    if (!parsed) {
        in.body = Body::Unreadable;
        return in;
    }
    in.body = Body::Offer;
    in.offer = std::move(*parsed);
    return in;
}

bool lists_update(const RawMessage& message) {
    for (std::string_view field : header_values(message, HeaderName::Known::Allow))
        for (std::string_view item : CommaList(field)) {
            auto m = Method::from_bytes(trim_lws(item));
            if (m && m->is(Method::Known::Update)) return true;
        }
    return false;
}

void Renegotiation::note_allow(const RawMessage& message) {
    if (!update_allowed) update_allowed = lists_update(message);
}

std::expected<Carrier, UaError> Renegotiation::carrier(CallState state, bool has_dialog) const {
    if (change_running()) return std::unexpected(UaError::ChangeInProgress{});
    if (!has_dialog) return std::unexpected(UaError::CannotRenegotiate{});
    switch (state) {
        case CallState::Confirmed:
        case CallState::Consulting:
            return Carrier::Reinvite;
        case CallState::Terminating:
        case CallState::Terminated:
            return std::unexpected(UaError::CannotRenegotiate{});
        default:
            if (update_allowed) return Carrier::Update;
            return std::unexpected(UaError::CannotRenegotiate{});
    }
}

std::expected<Outgoing, UaError> Renegotiation::reoffer(std::string_view sdp_text, const sdp::SdpLimits& limits,
                                                        CallState state, bool has_dialog) {
    auto d = sdp::parse_with_limits(sdp_text, limits);
    if (!d) return std::unexpected(UaError::Sdp{d.error()});
    auto via = carrier(state, has_dialog);
    if (!via) return std::unexpected(via.error());
    session.stamp_version(*d);
    const bool hold = session.expresses_hold(*d);
    return Outgoing{*via, std::move(*d), hold, OfferPurpose::Application, false};
}

std::expected<Outgoing, UaError> Renegotiation::change_formats(std::string_view sdp_text,
                                                               const sdp::SdpLimits& limits, CallState state,
                                                               bool has_dialog) {
    auto d = sdp::parse_with_limits(sdp_text, limits);
    if (!d) return std::unexpected(UaError::Sdp{d.error()});
    auto via = carrier(state, has_dialog);
    if (!via) return std::unexpected(via.error());
    session.stamp_version(*d);
    session.direct_all(*d, session.hold.local);
    return Outgoing{*via, std::move(*d), session.hold.local, OfferPurpose::Application, false};
}

std::expected<std::optional<Outgoing>, UaError> Renegotiation::change_hold(bool hold, CallState state,
                                                                          bool has_dialog) {
    if (!session.local()) return std::unexpected(UaError::NoSession{});
    if (change_running()) {
        // One request waits per call; one that the running change already brings about
        // cancels it, so hold then resume within one change sends nothing more.
        const bool after = pending_ ? pending_->hold : session.hold.local;
        if (hold != after)
            waiting_hold_ = hold;
        else
            waiting_hold_.reset();
        return std::optional<Outgoing>{};
    }
    waiting_hold_.reset();
    if (session.hold.local == hold) return std::optional<Outgoing>{};
    auto via = carrier(state, has_dialog);
    if (!via) return std::unexpected(via.error());
    auto offer = session.offer(hold);
    if (!offer) return std::unexpected(UaError::NoSession{});
    return std::optional<Outgoing>{Outgoing{*via, std::move(*offer), hold, OfferPurpose::HoldChange, false}};
}

std::expected<Outgoing, UaError> Renegotiation::recording_changed(CallState state, bool has_dialog) {
    auto via = carrier(state, has_dialog);
    if (!via) return std::unexpected(via.error());
    auto offer = session.offer(session.hold.local);
    if (!offer) return std::unexpected(UaError::NoSession{});
    return Outgoing{*via, std::move(*offer), session.hold.local, OfferPurpose::HoldChange, false};
}

std::optional<bool> Renegotiation::take_waiting_hold() {
    if (change_running()) return std::nullopt;
    return std::exchange(waiting_hold_, std::nullopt);
}

void Renegotiation::sent(const Outgoing& offer, AnyTransactionId transaction) {
    pending_ = PendingOffer{offer.offer, transaction, offer.hold, offer.retried, false, offer.purpose};
}

void Renegotiation::refresh_sent(std::optional<sdp::SessionDescription> description, AnyTransactionId transaction,
                                 bool retried) {
    pending_ = PendingOffer{std::move(description), transaction, session.hold.local, retried, false,
                            OfferPurpose::Refresh};
}

void Renegotiation::put_back(const Outgoing& offer) {
    pending_ = PendingOffer{offer.offer, std::nullopt, offer.hold, offer.retried, false, offer.purpose};
}

bool Renegotiation::matches(AnyTransactionId transaction) const noexcept {
    return pending_ && pending_->transaction && *pending_->transaction == transaction;
}

void Renegotiation::overtake() noexcept {
    if (pending_) pending_->overtaken = true;
}

bool Renegotiation::on_offer_taken(AnyTransactionId transaction, std::string_view answer,
                                   const sdp::SdpLimits& limits) {
    if (!matches(transaction)) return false;
    PendingOffer done = std::move(*pending_);
    pending_.reset();
    retry_at_.reset();
    if (done.purpose == OfferPurpose::Refresh) return false;
    if (done.description) session.set_local(std::move(*done.description));
    session.hold.local = done.hold;
    if (auto remote = sdp::parse_with_limits(answer, limits)) session.set_remote(std::move(*remote));
    return true;
}

Failed Renegotiation::on_offer_refused(AnyTransactionId transaction, std::uint16_t status) {
    if (matches(transaction)) {
        pending_.reset();
        retry_at_.reset();
    }
    return Failed{status, std::nullopt};
}

Failed Renegotiation::on_glare(AnyTransactionId transaction, Instant now, std::uint32_t r) {
    if (!matches(transaction) || pending_->retried) return on_offer_refused(transaction, 491);
    pending_->transaction.reset();
    const Duration delay = glare_delay(incoming_, r);
    retry_at_ = now.plus(delay);
    return Failed{491, delay};
}

void Renegotiation::offer_retry_went(AnyTransactionId old_transaction, AnyTransactionId new_transaction) {
    if (matches(old_transaction)) pending_->transaction = new_transaction;
}

std::optional<Retry> Renegotiation::poll(Instant now, CallState state, bool has_dialog, std::uint32_t r) {
    if (!retry_at_ || now < *retry_at_) return std::nullopt;
    retry_at_.reset();
    if (!pending_) return std::nullopt;
    if (waiting_ || session.answer_in_ack) {
        retry_at_ = now.plus(glare_delay(incoming_, r));
        return Retry{Retry::Kind::Postponed, std::nullopt, false};
    }
    PendingOffer offer = std::move(*pending_);
    pending_.reset();
    const Retry failed{Retry::Kind::Failed, std::nullopt, false};
    if (offer.purpose == OfferPurpose::Refresh) return Retry{Retry::Kind::Refresh, std::nullopt, offer.hold};
    if (!offer.description) return failed;
    auto via = carrier(state, has_dialog);
    if (!via) return failed;
    if (!offer.overtaken)
        return Retry{Retry::Kind::Send, Outgoing{*via, std::move(*offer.description), offer.hold, offer.purpose, true},
                     offer.hold};
    // The far end's offer changed the session meanwhile: a hold change is written anew
    // from it; the media engine's own offer no longer fits and is given up.
    if (offer.purpose != OfferPurpose::HoldChange) return failed;
    auto fresh = session.offer(offer.hold);
    if (!fresh) return failed;
    return Retry{Retry::Kind::Send, Outgoing{*via, std::move(*fresh), offer.hold, offer.purpose, true}, offer.hold};
}

Reply Renegotiation::on_offer_in(const OfferIn& in, std::uint32_t r) {
    using K = Reply::Kind;
    if (in.update && in.body == OfferIn::Body::None) return Reply{K::UpdateOk, std::nullopt, std::nullopt};
    if (session.answer_in_ack || (pending_ && pending_->transaction)) return Reply{K::Glare491, std::nullopt, std::nullopt};
    if (waiting_) return Reply{K::TooSoon500, retry_after(r), std::nullopt};
    if (in.body == OfferIn::Body::Unreadable) return Reply{K::Unreadable488, std::nullopt, std::nullopt};
    if (in.body == OfferIn::Body::None) {
        auto mine = session.offer(session.hold.local);
        replying_ = Replying{K::OfferInOk, std::nullopt, mine, in.transaction, in.prack, in.timer_listed};
        return Reply{K::OfferInOk, std::nullopt, std::move(mine)};
    }
    const sdp::SessionDescription& offer = *in.offer;
    if (session.is_same_media(offer)) {
        if (auto answer = session.answer(offer, session.hold.local)) {
            replying_ = Replying{K::AnswerOk, offer, *answer, in.transaction, in.prack, in.timer_listed};
            return Reply{K::AnswerOk, std::nullopt, std::move(answer)};
        }
    }
    waiting_ = WaitingOffer{offer, in.prack, in.transaction, in.timer_listed};
    return Reply{K::HandOver, std::nullopt, std::nullopt};
}

Reply::Kind Renegotiation::reply_went(bool ok) {
    if (!replying_) return Reply::Kind::HandOver;
    Replying r = std::move(*replying_);
    replying_.reset();
    if (r.kind == Reply::Kind::OfferInOk) {
        if (ok && r.mine) {
            session.set_local(std::move(*r.mine));
            session.answer_in_ack = true;
            overtake();
        }
        return r.kind;
    }
    if (ok) {
        session.set_remote(std::move(*r.offer));
        session.set_local(std::move(*r.mine));
        overtake();
        return r.kind;
    }
    waiting_ = WaitingOffer{std::move(*r.offer), r.prack, r.transaction, r.timer_listed};
    return Reply::Kind::HandOver;
}

std::expected<Settle, UaError> Renegotiation::accept(std::string_view answer, const sdp::SdpLimits& limits,
                                                     CallState state) {
    auto d = sdp::parse_with_limits(answer, limits);
    if (!d) return std::unexpected(UaError::Sdp{d.error()});
    if (!waiting_) return std::unexpected(UaError::WrongState{state});
    WaitingOffer w = std::move(*waiting_);
    waiting_.reset();
    const bool changed = session.keep_on_hold(*d);
    Settle out{w.transaction, w.prack, 200, changed ? d->to_wiping_text() : sdp::AttributeText(answer), false,
               w.timer_listed};
    accepting_.emplace(std::move(w.offer), std::move(*d));
    return out;
}

std::expected<Settle, UaError> Renegotiation::reject(std::uint16_t status, CallState state) {
    if (!waiting_) return std::unexpected(UaError::WrongState{state});
    WaitingOffer w = std::move(*waiting_);
    waiting_.reset();
    return Settle{w.transaction, w.prack, status, std::nullopt, status == 488, w.timer_listed};
}

bool Renegotiation::accept_went(bool ok) {
    if (!accepting_) return false;
    auto [offer, answer] = std::move(*accepting_);
    accepting_.reset();
    if (!ok) return false;
    session.set_remote(std::move(offer));
    session.set_local(std::move(answer));
    overtake();
    return true;
}

}  // namespace kelvor::ua::renegotiate
