#include "kelvor-ua/incall/prack.hpp"

#include "kelvor-core/msg/names.hpp"
#include "kelvor-ua/reliable.hpp"

namespace kelvor::ua::reliable {

bool reliably(const RawMessage* invite) {
    if (!invite) return false;
    return lists(*invite, HeaderName::Known::Require) || lists(*invite, HeaderName::Known::Supported);
}

void ProvisionalWatch::push(WatchOutput out) {
    // Each answer yields at most two outputs and the caller drains them every cycle;
    // the bound only keeps a caller that never polls from growing the queue.
    if (outputs_.size() >= kMostOutputs) outputs_.pop_front();
    outputs_.push_back(std::move(out));
}

void ProvisionalWatch::watch(ProvisionalResponseId provisional, bool with_sdp) {
    // An answer the application was told had succeeded must not vanish unseen.
    if (watch_ && watch_->deferred_answer) push(AnswerFailed{std::nullopt});
    watch_ = Unacknowledged{provisional, with_sdp, std::nullopt};
}

ProvisionalWatch::Answer ProvisionalWatch::answer(std::string_view body) {
    if (!watch_ || !watch_->with_sdp) return Answer::Now;
    watch_->deferred_answer = std::string(body);
    return Answer::Deferred;
}

PrackStep ProvisionalWatch::on_prack(std::optional<ProvisionalResponseId> acknowledges,
                                     const renegotiate::OfferIn& body, renegotiate::Renegotiation& exchange,
                                     std::uint32_t r) {
    using Body = renegotiate::OfferIn::Body;
    PrackStep step;
    if (!acknowledges) {
        step.kind = PrackStep::Kind::Refuse481;
        step.status = 481;
        return step;
    }
    step.acknowledges = true;
    if (body.body == Body::Unreadable) {
        step.kind = PrackStep::Kind::Refuse;
        step.status = 488;
        step.warning = true;
        step.acknowledges = false;
        return step;
    }
    if (body.body == Body::None) return step;
    session::Session& s = exchange.session;
    if (s.local() && !s.remote() && !s.answer_in_ack) {
        // The answer to the offer this end made in its provisional.
        s.set_remote(*body.offer);
        step.session_changed = true;
        return step;
    }
    renegotiate::OfferIn offer = body;
    offer.update = false;
    offer.prack = *acknowledges;
    const renegotiate::Reply reply = exchange.on_offer_in(offer, r);
    switch (reply.kind) {
        case renegotiate::Reply::Kind::AnswerOk:
            // The PRACK's 200 carries the answer; it counts whether or not it goes.
            step.body = reply.body;
            step.session_changed = true;
            exchange.reply_went(true);
            return step;
        case renegotiate::Reply::Kind::HandOver:
            step.kind = PrackStep::Kind::HandOver;
            step.acknowledges = false;
            return step;
        default:
            step.kind = PrackStep::Kind::Refuse;
            step.status = reply.kind == renegotiate::Reply::Kind::TooSoon500 ? 500
                          : reply.kind == renegotiate::Reply::Kind::Unreadable488 ? 488
                                                                                    : 491;
            step.retry_after = reply.retry_after;
            step.warning = step.status == 488;
            step.release_provisional = true;
            step.acknowledges = false;
            return step;
    }
}

void ProvisionalWatch::acknowledged(ProvisionalResponseId provisional) {
    if (!watch_ || watch_->provisional != provisional) return;
    std::optional<std::string> deferred = std::move(watch_->deferred_answer);
    watch_.reset();
    if (!deferred) return;
    answer_in_flight_ = true;
    push(SendAnswer{deferred->empty() ? std::nullopt : std::optional<std::string>(std::move(*deferred))});
}

void ProvisionalWatch::answer_went(const std::expected<void, UaError>& result) {
    if (!answer_in_flight_) return;
    answer_in_flight_ = false;
    if (!result) push(AnswerFailed{result.error()});
}

std::optional<WatchOutput> ProvisionalWatch::poll() {
    if (outputs_.empty()) return std::nullopt;
    WatchOutput out = std::move(outputs_.front());
    outputs_.pop_front();
    return out;
}

}  // namespace kelvor::ua::reliable
