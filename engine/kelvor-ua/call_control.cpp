// The application's hand on a call: ringing, answering, refusing and redirecting an
// incoming call, ending any call, answering a late offer, and the dialog queries.
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/reliable.hpp"

namespace kelvor::ua {

namespace {

// The application's fields whose names are header names, in order.
void add_fields(std::vector<kelvor::Extra>& out, const std::vector<Extra>& fields) {
    for (const auto& f : fields)
        if (HeaderName::from_bytes(f.name)) out.push_back(kelvor::Extra{f.name, f.value});
}

std::string supported_value(std::initializer_list<std::pair<bool, std::string_view>> tags) {
    std::string out;
    for (const auto& [on, tag] : tags) {
        if (!on) continue;
        if (!out.empty()) out += ", ";
        out += tag;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Queries

std::optional<DialogId> UserAgent::call_dialog(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.dialog;
}

bool UserAgent::has_described(CallHandle call) const {
    auto c = s_->calls.find(call);
    return c != s_->calls.end() && c->second.local_description.has_value();
}

std::vector<Extra> UserAgent::application_headers(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return {};
    return c->second.extra_headers;
}

std::optional<bool> UserAgent::call_signalling_secure(CallHandle call) const {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::nullopt;
    const Call& c = it->second;
    auto secure = [](TransportProtocol p) { return p.kind == TransportProtocol::Tls || p.kind == TransportProtocol::Wss; };
    if (c.dialog && s_->endpoint.dialog(*c.dialog))
        if (auto flow = s_->endpoint.dialog_flow(*c.dialog)) return secure(flow->protocol);
    std::optional<AnyTransactionId> tx;
    if (c.invite) tx = AnyTransactionId(*c.invite);
    else if (c.invite_client) tx = AnyTransactionId(*c.invite_client);
    if (!tx || !s_->endpoint.transactions().is_live(*tx)) return std::nullopt;
    auto flow = s_->endpoint.flow_of(*tx);
    if (!flow) return std::nullopt;
    return secure(flow->protocol);
}

std::expected<void, UaError> UserAgent::respond_with_headers(
    CallHandle call, const std::vector<std::pair<HeaderName, std::string>>& fields) {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    std::vector<Extra> list;
    list.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        if (auto checked = HeadersFor::call().check(name.as_str(), value); !checked)
            return std::unexpected(UaError::Header{checked.error()});
        list.push_back(Extra{std::string(name.as_str()), value});
    }
    c->second.extra_headers = std::move(list);
    return {};
}

// ---------------------------------------------------------------------------------------
// Ringing and answering

std::expected<void, UaError> UserAgent::ring(CallHandle call, std::optional<std::string_view> sdp, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (!it->second.invite || it->second.answered_in || it->second.answered)
        return std::unexpected(UaError::WrongState{it->second.state});
    const std::string contact = s.contact_of(call);
    if (auto r = check_advertised(call, contact, sdp); !r) return r;
    Call& c = it->second;
    OutgoingResponse r{StatusCode(sdp ? 183 : 180)};
    r.with_contact(contact);
    r.with_header(HeaderName::Known::Allow, kAllow);
    add_fields(r.headers, c.extra_headers);
    const RawMessage asked = c.request.raw();
    for (auto& [name, value] : s.trickle_for_response(call, sdp, reliable::reliably(&asked))) r.with_header(name, value);
    if (auto sup = supported_value({{wants_gruu(call), "gruu"}, {c.trickle, "trickle-ice"}}); !sup.empty())
        r.with_header(HeaderName::Known::Supported, sup);
    if (sdp) r.with_body("application/sdp", description_bytes(*sdp));
    std::optional<DialogId> early;
    const RawMessage invite = c.request.raw();
    if (reliable::reliably(&invite)) {
        // A reliable provisional (the endpoint writes its Require and RSeq): an answer given
        // while its offer/answer is open waits for its PRACK.
        auto sent = s.endpoint.respond_reliable(*c.invite, r, now);
        if (!sent) return std::unexpected(UaError::Respond{sent.error()});
        s.incall_of(call).watch.watch(*sent, sdp.has_value());
        // An answer that waited for an earlier provisional's PRACK no longer goes.
        s.run_watch(call, now);
        early = s.endpoint.dialog_of(AnyTransactionId(*c.invite));
    } else {
        auto sent = s.endpoint.respond_invite(*c.invite, r, now);
        if (!sent) return std::unexpected(UaError::Respond{sent.error()});
        early = *sent;
    }
    c.state = sdp ? CallState::EarlyMedia : CallState::Ringing;
    if (early) {
        s.index_dialog(c, call, *early);
    }
    if (sdp && sdp::parse_with_limits(*sdp, s.sdp_limits)) c.local_description = description_bytes(*sdp);
    s.drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::answer(CallHandle call, std::optional<std::string_view> sdp, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (it->second.answered_in || it->second.answered || !it->second.invite)
        return std::unexpected(UaError::WrongState{it->second.state});
    const std::string contact = s.contact_of(call);
    if (auto r = check_advertised(call, contact, sdp); !r) return r;
    if (auto& ic = it->second.incall; ic && ic->watch.unacknowledged() && ic->watch.unacknowledged()->with_sdp) {
        // The 200 leaves once the reliable provisional's PRACK was answered.
        if (ic->watch.answer(sdp.value_or("")) == reliable::ProvisionalWatch::Answer::Deferred) return {};
    }
    auto sent = s.send_answer(call, sdp ? std::optional<std::string>(*sdp) : std::nullopt, now);
    if (!sent) return sent;
    s.shut_down_replaced(call, now);
    s.drain(now);
    return {};
}

// The call this one replaces is over once this one is answered, whether the 200 left at
// once or after the PRACK of a reliable provisional.
void UserAgent::State::shut_down_replaced(CallHandle call, Instant now) {
    auto it = calls.find(call);
    if (it == calls.end()) return;
    auto old = std::exchange(it->second.replaces, std::nullopt);
    if (!old || !calls.contains(*old)) return;
    raise(event::CallReplaced{call, *old});
    const std::vector<Extra> fields = calls.at(*old).extra_headers;
    (void)end_call(*old, fields, {}, now);
}

std::expected<void, UaError> UserAgent::State::send_answer(CallHandle call, std::optional<std::string> sdp,
                                                           Instant now) {
    auto it = calls.find(call);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (it->second.answered_in || it->second.answered || !it->second.invite)
        return std::unexpected(UaError::WrongState{it->second.state});
    State& s = *this;
    const std::string contact = s.contact_of(call);
    Call& c = it->second;
    const bool gruu = c.account && accounts.contains(*c.account) && accounts.at(*c.account).instance_id.has_value();
    OutgoingResponse r{StatusCode(200)};
    r.with_contact(contact);
    r.with_header(HeaderName::Known::Allow, kAllow);
    for (auto& [name, value] : trickle_for_response(call, sdp ? std::optional<std::string_view>(*sdp) : std::nullopt, true)) r.with_header(name, value);
    r.with_header(HeaderName::Known::Supported,
                  supported_value({{true, "timer"}, {gruu, "gruu"}, {c.trickle, "trickle-ice"}}));
    add_fields(r.headers, c.extra_headers);
    // The session timer is armed by the answer; a call without one keeps none.
    InCall& ic = s.incall_of(call);
    if (auto expires = ic.timer.answer_invite(c.request.raw(), now)) {
        r.with_header(HeaderName::Known::Require, "timer");
        r.with_header(HeaderName::Known::SessionExpires, *expires);
    }
    if (sdp) r.with_body("application/sdp", description_bytes(*sdp));
    auto sent = s.endpoint.respond_invite(*c.invite, r, now);
    if (!sent) return std::unexpected(UaError::Respond{sent.error()});
    if (*sent) {
        s.index_dialog(c, call, **sent);
    }
    if (sdp)
        if (auto d = sdp::parse_with_limits(*sdp, s.sdp_limits)) ic.exchange.session.set_local(std::move(*d));
    c.answered_in = c.invite;
    c.state = CallState::Ringing;  // until the ACK confirms it
    if (sdp) {
        // No offer came with the INVITE: this 200 carries ours and the ACK the answer.
        c.answer_in_ack = !c.remote_description;
        ic.exchange.session.answer_in_ack = c.answer_in_ack;
        c.local_description = description_bytes(*sdp);
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Refusing and redirecting

std::expected<void, UaError> UserAgent::refuse(CallHandle call, std::uint16_t status, const std::vector<Extra>& fields,
                                               Instant now) {
    return s_->refuse(call, status, fields, CallEndReason::LocalHangup, now);
}

std::expected<void, UaError> UserAgent::State::refuse(CallHandle call, std::uint16_t status,
                                                      const std::vector<Extra>& fields, CallEndReason why,
                                                      Instant now) {
    State& s = *this;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    if (!it->second.invite || it->second.answered_in) return std::unexpected(UaError::WrongState{it->second.state});
    OutgoingResponse r{StatusCode(status)};
    add_fields(r.headers, fields);
    auto sent = s.endpoint.respond_invite(*it->second.invite, r, now);
    if (!sent) return std::unexpected(UaError::Respond{sent.error()});
    s.finish(call, why, now, StatusCode(status));
    s.drain(now);
    return {};
}

// A rejected call (the user's refusal, or the media engine's 488 for an offer it cannot
// take) ends as refused; a hang-up that happens to be answered 486 stays a hang-up.
std::expected<void, UaError> UserAgent::reject(CallHandle call, std::uint16_t status, Instant now) {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    const std::vector<Extra> fields = it->second.extra_headers;
    return s_->refuse(call, status, fields, CallEndReason::Refused, now);
}

std::expected<void, UaError> UserAgent::redirect(CallHandle call, const redirect::Redirect& to, Instant now) {
    if (to.targets().empty() && to.status() != 380) return std::unexpected(UaError::NotARedirection{to.status()});
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    if (!c.invite || c.answered_in) return std::unexpected(UaError::WrongState{c.state});
    OutgoingResponse r{StatusCode(to.status())};
    if (!to.targets().empty()) r.with_contact(redirect::contact_value(to.targets()));
    const RawMessage invite = c.request.raw();
    if (to.diversion())
        if (auto t = kelvor::to(invite)) {
            // The newest diversion first, then those the INVITE already carried (RFC 5806).
            r.with_header(HeaderName::extension("Diversion"), redirect::diversion_value(t->uri_text, *to.diversion()));
            for (std::string_view v : header_values(invite, HeaderName::extension("Diversion")))
                r.with_header(HeaderName::extension("Diversion"), v);
        }
    add_fields(r.headers, c.extra_headers);
    auto sent = s.endpoint.respond_invite(*c.invite, r, now);
    if (!sent) return std::unexpected(UaError::Respond{sent.error()});
    s.finish(call, CallEndReason::LocalHangup, now, StatusCode(to.status()));
    s.drain(now);
    return {};
}

// ---------------------------------------------------------------------------------------
// Ending

std::expected<void, UaError> UserAgent::end_call(CallHandle call, const std::vector<Extra>& fields,
                                                 const std::vector<Reason>& reasons, Instant now) {
    return s_->end_call(call, fields, reasons, now);
}

std::expected<void, UaError> UserAgent::State::end_call(CallHandle call, const std::vector<Extra>& fields,
                                                        const std::vector<Reason>& reasons, Instant now) {
    State& s = *this;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    const CallState state = c.state;
    if (state == CallState::Terminating || state == CallState::Terminated) return {};
    const bool early = state == CallState::Calling || state == CallState::Incoming || state == CallState::Ringing ||
                       state == CallState::EarlyMedia;
    if (early && !c.incoming) {
        if (s.ended_while_held(call, now)) return {};
        if (!c.invite_client) return std::unexpected(UaError::WrongState{state});
        if (auto value = reason::field(reasons)) (void)s.endpoint.cancel_with_reason(*c.invite_client, *value, now);
        else (void)s.endpoint.cancel(*c.invite_client, now);
        if (auto again = s.calls.find(call); again != s.calls.end()) {
            again->second.cancelled = true;
            again->second.state = CallState::Terminating;
        }
        s.drain(now);
        return {};
    }
    if (early && c.incoming) {
        if (c.answered_in) {
            // Our 2xx is out and cannot be taken back: the BYE goes once the ACK makes
            // the call, or the endpoint's own BYE when the ACK never comes.
            c.hang_up_when_acked = true;
            c.deferred_bye = reason::with_reason(fields, reasons);
            c.state = CallState::Terminating;
            return {};
        }
        std::vector<Reason> q850;
        for (const auto& r : reasons)
            if (r.protocol == "Q.850") q850.push_back(r);
        return refuse(call, 486, reason::with_reason(fields, q850), CallEndReason::LocalHangup, now);
    }
    if (!c.dialog) return std::unexpected(UaError::WrongState{state});
    // An offer in a 2xx we never acknowledged is answered by refusing every stream, so
    // the far end's handshake closes before the BYE.
    if (!c.incoming && !c.answered) {
        auto answer = c.remote_description ? calls::refusing_answer(c.remote_description->as_str()) : std::string{};
        if (s.ack_by_itself(*c.dialog, description_bytes(answer), now) != Sending::Refused) c.answered = true;
    }
    std::vector<Extra> bye_fields = reason::with_reason(fields, reasons);
    auto sent = s.send_bye(call, bye_fields, now);
    if (!sent && sent.error().kind == SendError::Kind::UnknownTransport) {
        // The dialog's connection is down and the host is making it again: the far end
        // still hears of the hang-up once it is back.
        if (auto again = s.calls.find(call); again != s.calls.end()) {
            again->second.deferred_bye = std::move(bye_fields);
            again->second.bye_owed_until = now.plus(s.transaction_timeout);
            again->second.state = CallState::Terminating;
        }
        return {};
    }
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    if (auto again = s.calls.find(call); again != s.calls.end()) again->second.state = CallState::Terminating;
    s.drain(now);
    return {};
}

std::expected<NonInviteClientId, SendError> UserAgent::State::send_bye(CallHandle call, const std::vector<Extra>& fields,
                                                                      Instant now) {
    auto it = calls.find(call);
    if (it == calls.end() || !it->second.dialog) return std::unexpected(SendError::of(SendError::Kind::NoSuchDialog));
    OutgoingInDialogRequest bye{Method(Method::Known::Bye)};
    bye.max_forwards = 70;
    add_fields(bye.headers, fields);
    auto sent = endpoint.bye_with(*it->second.dialog, bye, now);
    if (sent) remember_request(call, AnyTransactionId(*sent), Method(Method::Known::Bye));
    return sent;
}

void UserAgent::State::send_owed_byes(Instant now) {
    settle_deadlines();
    for (CallHandle h : call_deadlines.holders(CallDeadlines::OwedBye)) {
        auto it = calls.find(h);
        if (it == calls.end()) continue;
        const std::vector<Extra> fields = it->second.deferred_bye;
        auto sent = send_bye(h, fields, now);
        if (!sent && sent.error().kind == SendError::Kind::UnknownTransport) continue;  // another connection came
        if (auto again = calls.find(h); again != calls.end()) again->second.bye_owed_until.reset();
        if (!sent) {
            auto again = calls.find(h);
            const std::optional<DialogId> dialog = again != calls.end() ? again->second.dialog : std::nullopt;
            finish(h, CallEndReason::LocalHangup, now);
            if (dialog) endpoint.close_dialog(*dialog);
        }
    }
}

std::optional<Instant> UserAgent::State::owed_bye_deadline() {
    settle_deadlines();
    return call_deadlines.earliest(CallDeadlines::OwedBye);
}

void UserAgent::State::owed_byes_due(Instant now) {
    settle_deadlines();
    std::vector<CallHandle> lapsed;
    call_deadlines.take_due(CallDeadlines::OwedBye, now, lapsed);
    std::sort(lapsed.begin(), lapsed.end());
    for (CallHandle h : lapsed) calls.touch(h);
    for (CallHandle h : lapsed) {
        auto it = calls.find(h);
        if (it == calls.end()) continue;
        it->second.bye_owed_until.reset();
        const std::optional<DialogId> dialog = it->second.dialog;
        finish(h, CallEndReason::LocalHangup, now);
        if (dialog) endpoint.close_dialog(*dialog);
    }
}

std::expected<void, UaError> UserAgent::hangup(CallHandle call, Instant now) { return hangup_for(call, {}, now); }

std::expected<void, UaError> UserAgent::hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now) {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    const std::vector<Extra> fields = it->second.extra_headers;
    return end_call(call, fields, reasons, now);
}

// ---------------------------------------------------------------------------------------
// Late offers

std::expected<void, UaError> UserAgent::answer_late_offer(CallHandle call, std::string_view sdp, Instant now) {
    State& s = *s_;
    auto it = s.calls.find(call);
    if (it == s.calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    // An answer too large for a datagram is parked until a stream transport carries it.
    if (c.prack_waiting) {
        const ProvisionalResponseId provisional = *c.prack_waiting;
        auto sent = s.endpoint.prack(provisional, description_bytes(sdp), now);
        if (sent) s.remember_request(call, AnyTransactionId(*sent), Method(Method::Known::Prack));
        else if (c.dialog && needs_stream(sent.error()))
            s.park(Parked::Prack{call, *c.dialog, provisional, description_bytes(sdp)});
        else return std::unexpected(UaError::Ack{sent.error()});
        c.prack_waiting.reset();
        c.local_description = description_bytes(sdp);
    } else if (!c.incoming && c.dialog && !c.answered &&
               (c.state == CallState::Confirmed || c.state == CallState::Consulting)) {
        auto sent = s.endpoint.ack_2xx(*c.dialog, description_bytes(sdp), now);
        if (!sent && needs_stream(sent.error())) s.park(Parked::Ack2xx{*c.dialog, description_bytes(sdp)});
        else if (!sent) return std::unexpected(UaError::Ack{sent.error()});
        c.answered = true;
        c.local_description = description_bytes(sdp);
    } else {
        return std::unexpected(UaError::WrongState{c.state});
    }
    s.drain(now);
    return {};
}

}  // namespace kelvor::ua
