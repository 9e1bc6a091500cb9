// The application's hand on a call once it runs: re-offers, hold and resume, the answer
// to the far end's re-offer, and keypad keys sent by INFO.
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace {

using Change = std::expected<renegotiate::Outgoing, UaError> (renegotiate::Renegotiation::*)(
    std::string_view, const sdp::SdpLimits&, CallState, bool);

std::expected<void, UaError> offer_with(UserAgent::State& s, CallHandle call, std::string_view sdp, Change change,
                                        Instant now) {
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    InCall& ic = s.incall_of(call);
    auto offer = (ic.exchange.*change)(sdp, s.sdp_limits, it->second.state, it->second.dialog.has_value());
    if (!offer) return std::unexpected(offer.error());
    auto sent = s.send_offer(call, *offer, now);
    if (sent) s.drain(now);
    return sent;
}

}  // namespace

std::expected<void, UaError> UserAgent::reoffer(CallHandle call, std::string_view sdp, Instant now) {
    return offer_with(*s_, call, sdp, &renegotiate::Renegotiation::reoffer, now);
}

std::expected<void, UaError> UserAgent::change_formats(CallHandle call, std::string_view sdp, Instant now) {
    return offer_with(*s_, call, sdp, &renegotiate::Renegotiation::change_formats, now);
}

std::expected<void, UaError> UserAgent::hold(CallHandle call, Instant now) {
    auto r = s_->change_hold(call, true, now);
    if (r) s_->drain(now);
    return r;
}

std::expected<void, UaError> UserAgent::resume(CallHandle call, Instant now) {
    auto r = s_->change_hold(call, false, now);
    if (r) s_->drain(now);
    return r;
}

std::optional<Hold> UserAgent::hold_state(CallHandle call) const {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::nullopt;
    if (!it->second.incall) return Hold::None;
    return it->second.incall->exchange.session.hold.event_form();
}

namespace {

// Sends the waiting offer's response on its transaction: a PRACK's goes without Contact.
std::expected<void, RespondError> settle(UserAgent::State& s, CallHandle call, const renegotiate::Settle& settle,
                                         Instant now) {
    OutgoingResponse r{StatusCode(settle.status)};
    if (settle.status == 200) r.with_header(HeaderName::Known::Allow, kAllow);
    if (settle.warning) r.with_header(HeaderName::Known::Warning, renegotiate::kUnreadableWarning);
    if (settle.body) r.with_body("application/sdp", description_bytes(*settle.body));
    if (!settle.prack && settle.status >= 200 && settle.status < 300) {
        r.with_contact(s.contact_of(call));
        // The 2xx to a refresh states the interval and the refresher (RFC 4028).
        if (auto c = s.calls.find(call); c != s.calls.end() && c->second.incall)
            if (auto expires = c->second.incall->timer.echo()) {
                if (settle.timer_listed) r.with_header(HeaderName::Known::Require, "timer");
                r.with_header(HeaderName::Known::SessionExpires, *expires);
            }
    }
    if (auto ist = settle.transaction.as<InviteServer>()) {
        // A re-INVITE's 2xx says the call takes part in GRUU, as the re-INVITEs of this end do.
        const Call& c = s.calls.at(call);
        if (settle.status >= 200 && settle.status < 300 && c.account)
            if (auto a = s.accounts.find(*c.account); a != s.accounts.end() && a->second.instance_id)
                r.with_header(HeaderName::Known::Supported, "gruu");
        auto sent = s.endpoint.respond_invite(*ist, r, now);
        if (!sent) return std::unexpected(sent.error());
        return {};
    }
    if (auto nist = settle.transaction.as<NonInviteServer>()) return s.endpoint.respond(*nist, r, now);
    return {};
}

}  // namespace

std::expected<void, UaError> UserAgent::accept_reoffer(CallHandle call, std::string_view sdp, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    InCall& ic = s.incall_of(call);
    auto answer = ic.exchange.accept(sdp, s.sdp_limits, it->second.state);
    if (!answer) return std::unexpected(answer.error());
    const auto went = settle(s, call, *answer, now);
    it->second.waiting_offer.reset();
    if (ic.exchange.accept_went(went.has_value())) s.report_session(call);
    if (answer->prack) {
        ic.watch.acknowledged(*answer->prack);
        s.run_watch(call, now);
    }
    s.send_waiting_holds(now);
    s.drain(now);
    if (!went) return std::unexpected(UaError::Respond{went.error()});
    return {};
}

std::expected<void, UaError> UserAgent::reject_reoffer(CallHandle call, std::uint16_t status, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    InCall& ic = s.incall_of(call);
    auto refusal = ic.exchange.reject(status, it->second.state);
    if (!refusal) return std::unexpected(refusal.error());
    const auto went = settle(s, call, *refusal, now);
    it->second.waiting_offer.reset();
    if (refusal->prack) {
        ic.watch.acknowledged(*refusal->prack);
        s.run_watch(call, now);
    }
    s.send_waiting_holds(now);
    s.drain(now);
    if (!went) return std::unexpected(UaError::Respond{went.error()});
    return {};
}

std::expected<void, UaError> UserAgent::send_dtmf_info(CallHandle call, std::string_view digits, bool plain,
                                                       std::uint32_t duration_ms, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (!it->second.dialog) return std::unexpected(UaError::WrongState{it->second.state});
    InCall& ic = s.incall_of(call);
    auto first = ic.dtmf.send(digits, plain, duration_ms);
    if (!first) return std::unexpected(UaError::InvalidDtmf{first.error()});
    if (!*first) return {};  // behind the INFO in flight
    auto sent = s.send_one_dtmf_info(call, **first, now);
    if (!sent) {
        ic.dtmf.send_failed();
        return sent;
    }
    s.drain(now);
    return {};
}

bool UserAgent::reliably(CallHandle call) const {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end() || !it->second.incoming) return false;
    const RawMessage invite = it->second.request.raw();
    return reliable::reliably(&invite);
}

}  // namespace kelvor::ua
