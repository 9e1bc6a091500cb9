// The calls the user agent keeps: placing them, taking incoming INVITEs, ending them,
// and the queries and contact rules that read their records.
#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/ending.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/reliable.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

void UserAgent::State::end_call(CallHandle h, CallEndReason reason, std::optional<OwnedMessage> request,
                                std::vector<Reason> causes, std::optional<StatusCode> status,
                                std::optional<OwnedMessage> response) {
    auto it = calls.find(h);
    if (it == calls.end()) return;
    if (it->second.invite) server_calls.erase(*it->second.invite);
    if (it->second.invite_client) client_calls.erase(*it->second.invite_client);
    if (const Call& c = it->second; c.account && c.identity)
        if (auto a = accounts.find(*c.account); a != accounts.end() && a->second.quality_report_uri)
            ended_calls.add(h, calls::EndedCall{c.identity, *c.account, c.incoming});
    calls.erase(it);
    // A Reason the far end gave beats the cause of an ISUP release it carried.
    const RawMessage ending_raw = request ? request->raw() : RawMessage{};
    const RawMessage response_raw = response ? response->raw() : RawMessage{};
    causes = ending::causes(std::move(causes), request ? &ending_raw : nullptr, response ? &response_raw : nullptr);
    event::CallEnded ended{h, reason, status, std::move(response), std::move(request), std::move(causes)};
    raise(std::move(ended));
}

bool UserAgent::State::on_call_event(Event& e, Instant now) {
    if (auto* inv = e.get_if<Event::IncomingInvite>()) {
        const RawMessage raw = inv->request.raw();
        // Require and 420, then the body, then the call.
        auto line = line_for(raw);
        reliable::Support support;
        support.gruu = line && accounts.at(*line).instance_id.has_value();
        support.trickle_ice = trickle_ice;
        if (auto tags = reliable::unsupported(raw, support); !tags.empty()) {
            respond_invite(inv->transaction,
                           OutgoingResponse(StatusCode(420)).with_header(HeaderName::Known::Unsupported,
                                                                         reliable::listed(tags)),
                           now);
            return true;
        }
        if (auto refusal = admission::body_refusal(raw)) {
            respond_invite(inv->transaction, *refusal, now);
            return true;
        }
        // ---- incoming call admission: Accept, Replaces, session interval ----
        if (auto status = incoming_refusal(raw)) {
            OutgoingResponse r{StatusCode(*status)};
            if (*status == 422) r = std::move(r).with_header(HeaderName::Known::MinSE, "90");
            respond_invite(inv->transaction, r, now);
            return true;
        }
        Call call;
        call.account = line;
        call.state = CallState::Incoming;
        call.incoming = true;
        call.far_address = arrival.sender;
        call.flow = arrival.transport;
        call.invite = inv->transaction;
        call.request = inv->request;
        call.advertise = arrival.sender;
        if (line) call.contact = "<" + std::string(accounts.at(*line).contact.text()) + ">";
        auto identity = std::make_shared<CallIdentity>();
        if (auto f = from(raw)) {
            identity->from_uri = std::string(f->uri_text);
            if (auto d = f->display_name()) identity->from_display = d->to_string();
        }
        if (auto t = to(raw)) identity->to_uri = std::string(t->uri_text);
        if (auto c = call_id(raw)) identity->call_id = std::string(*c);
        // ---- caller identity and answer hints; asserted identities only from a trusted peer ----
        bool trusted = false;
        if (line && arrival.sender) {
            const auto& peers = accounts.at(*line).trusted_peers;
            trusted = std::find(peers.begin(), peers.end(), arrival.sender->ip) != peers.end();
        }
        identity->caller = identity::caller_of(raw, trusted);
        identity->answering = answering::Answering::of(raw, trusted);
        const CallHandle h = calls::mint(next_call, this->calls);
        call.identity = identity;
        calls.insert_or_assign(h, std::move(call));
        server_calls.insert_or_assign(inv->transaction, h);
        // With no verifier set, an account that only reports takes the call at once.
        raise(event::IncomingCall{h, line, inv->request, std::move(identity)});
        return true;
    }
    // ---- a placed call whose INVITE failed finally ----
    if (auto* f = e.get_if<Event::Failed>()) {
        auto it = client_calls.find(f->invite);
        if (it == client_calls.end()) return false;
        const CallHandle h = it->second;
        end_call(h, f->reason == FailureReason::Refused ? CallEndReason::Refused : CallEndReason::Unreachable,
                 std::nullopt, {}, f->status, f->response);
        return true;
    }
    if (auto* c = e.get_if<Event::IncomingCancel>()) {
        auto it = server_calls.find(c->invite);
        if (it == server_calls.end()) return false;
        const CallHandle h = it->second;
        respond_invite(c->invite, OutgoingResponse(StatusCode(487)), now);
        end_call(h, CallEndReason::Cancelled, c->request, reason::all_in(c->request.raw()));
        return true;
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        auto ist = t->transaction.as<InviteServer>();
        if (!ist) return false;
        auto it = server_calls.find(*ist);
        if (it == server_calls.end()) return false;
        const CallHandle h = it->second;
        auto call = calls.find(h);
        if (call != calls.end() && call->second.state == CallState::Incoming)
            end_call(h, CallEndReason::Abandoned, std::nullopt);
        else
            server_calls.erase(it);
        return true;
    }
    return false;
}

// The status an incoming INVITE is refused with after its extensions and body passed.
std::optional<std::uint16_t> UserAgent::State::incoming_refusal(const RawMessage& raw) const {
    if (!calls::accepts_sdp(raw)) return 406;
    std::size_t replaces = 0;
    std::optional<std::string_view> value;
    for (std::string_view v : header_values(raw, HeaderName::Known::Replaces)) {
        ++replaces;
        value = v;
    }
    if (replaces > 1) return 400;
    if (replaces == 1) {
        if (!calls::replaces_of(*value)) return 400;
        // Only a call with a dialog can be replaced; no call here has one before it is
        // answered, so the replaced call is never found.
        return 481;
    }
    if (auto interval = calls::session_expires(raw); interval && *interval < 90) return 422;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Calls: contacts, GRUU and focus

bool UserAgent::wants_gruu(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end() || !c->second.account) return false;
    auto a = s_->accounts.find(*c->second.account);
    return a != s_->accounts.end() && a->second.instance_id.has_value();
}

std::string UserAgent::current_contact(CallHandle call, Instant now) const {
    (void)now;
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return {};
    std::string out;
    auto a = c->second.account ? s_->accounts.find(*c->second.account) : s_->accounts.end();
    if (a != s_->accounts.end()) {
        // What the registrar taught: a public GRUU unless the call asks for the temporary one.
        const Registration* reg = nullptr;
        if (auto r = s_->registrations.find(a->first); r != s_->registrations.end()) reg = &r->second;
        const RegistrarInfo* info = reg && reg->info ? &*reg->info : nullptr;
        if (info && info->public_gruu && !c->second.temp_gruu) out = "<" + info->public_gruu->to_string() + ">";
        else if (info && info->temporary_gruu && (c->second.temp_gruu || !info->public_gruu))
            out = "<" + info->temporary_gruu->to_string() + ">";
        else out = a->second.contact_with(nullptr, false);
    } else {
        out = c->second.contact;
    }
    out.append(c->second.contact_params);
    return out;
}

void UserAgent::fold_gruu(CallHandle call, std::vector<Extra>& headers) const {
    if (!wants_gruu(call)) return;
    for (auto& h : headers) {
        if (HeaderName::from_bytes(h.name) == std::optional<HeaderName>(HeaderName::Known::Supported)) {
            h.value.append(", gruu");
            return;
        }
    }
}

std::expected<void, UaError> UserAgent::set_focus(CallHandle call, bool on) {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    std::string& params = c->second.contact_params;
    bool set = false;
    for (std::size_t start = 0; start <= params.size();) {
        std::size_t semi = params.find(';', start);
        if (semi == std::string::npos) semi = params.size();
        if (std::string_view(params).substr(start, semi - start) == "isfocus") set = true;
        start = semi + 1;
    }
    if (on && !set) params.append(";isfocus");
    if (!on && set) {
        if (auto at = params.find(";isfocus"); at != std::string::npos) params.erase(at, 8);
    }
    return {};
}

std::optional<Uri> UserAgent::call_conference(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.focus;
}

std::expected<void, UaError> UserAgent::check_advertised(CallHandle call, std::string_view contact,
                                                         std::optional<std::string_view> sdp) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end() || !c->second.advertise) return {};
    const SocketAddr peer = *c->second.advertise;
    std::string_view text = contact;
    if (auto lt = text.find('<'); lt != std::string_view::npos) {
        if (auto gt = text.find('>', lt); gt != std::string_view::npos) text = text.substr(lt + 1, gt - lt - 1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (auto u = Uri::parse(text)) {
        if (auto r = advertise::check_contact(*u, peer); !r) return r;
    }
    if (sdp) {
        if (auto d = sdp::parse_with_limits(*sdp, s_->sdp_limits)) {
            if (auto r = advertise::check_description(*d, peer); !r) return r;
        }
    }
    return {};
}

std::optional<CallState> UserAgent::call_state(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.state;
}

// ---------------------------------------------------------------------------------------
// Placing calls

std::expected<CallHandle, UaError> UserAgent::call(AccountId id, const OutgoingCall& outgoing, Instant now) {
    State& s = *s_;
    auto a = s.accounts.find(id);
    if (a == s.accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    const Account& account = a->second;
    for (const auto& e : outgoing.headers)
        if (auto checked = HeadersFor::call().check(e.name, e.value); !checked)
            return std::unexpected(UaError::Header{checked.error()});
    NextHop hop;
    if (outgoing.destination) hop = *outgoing.destination;
    else if (account.located) hop = NextHop{account.transport, account.registrar_address};
    else return std::unexpected(UaError::NotLocated{});

    // What the far end is told to reach must be reachable from where the INVITE goes.
    if (auto r = advertise::check_contact(account.contact, hop.address); !r) return std::unexpected(r.error());
    bool offer_trickle = false;
    if (outgoing.offer)
        if (auto d = sdp::parse_with_limits(outgoing.offer->as_str(), s.sdp_limits)) {
            if (auto r = advertise::check_description(*d, hop.address); !r) return std::unexpected(r.error());
            offer_trickle = trickle::declares_trickle(*d);
        }

    Call c;
    c.account = id;
    c.advertise = hop.address;
    c.state = CallState::Calling;
    c.route = outgoing.destination;
    c.from_value = place::from_value(account);
    c.anonymous = place::anonymous(account, outgoing.headers);
    c.contact = account.contact_with(nullptr, false);
    if (outgoing.focus) c.contact_params = ";isfocus";
    c.call_id = s.endpoint.token();
    c.placed_target = std::string(outgoing.target().text());

    const CallHandle h = calls::mint(s.next_call, s.calls);
    s.calls.insert_or_assign(h, std::move(c));

    place::InviteParts parts;
    parts.hop = hop;
    parts.call_id = SharedBytes(s.calls.at(h).call_id);
    parts.contact = current_contact(h, now);
    parts.session_interval = account.session_interval;
    parts.gruu = account.instance_id.has_value();
    parts.offer_declares_trickle = offer_trickle;
    if (auto r = s.registrations.find(id); r != s.registrations.end() && r->second.info)
        parts.routes = r->second.info->service_route;
    auto [request, trickle_on] = place::compose(account, outgoing, parts);
    auto sent = s.endpoint.send_invite(request, account.credentials.get(), now);
    if (!sent) {
        // The caller never learns this handle, so nothing could end the record later.
        s.calls.erase(h);
        return std::unexpected(UaError::Send{sent.error()});
    }
    Call& stored = s.calls.at(h);
    stored.invite_client = *sent;
    stored.far_address = hop.address;
    stored.trickle = trickle_on;
    s.client_calls.insert_or_assign(*sent, h);
    s.drain(now);
    return h;
}

std::vector<CallHandle> UserAgent::calls() const {
    std::vector<CallHandle> out;
    out.reserve(s_->calls.size());
    for (const auto& [h, c] : s_->calls) out.push_back(h);
    return out;
}

std::optional<AccountId> UserAgent::call_account(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.account;
}

std::optional<bool> UserAgent::call_direction(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.incoming;
}

std::optional<CallIdentity> UserAgent::call_identity(CallHandle call) const {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::nullopt;
    const Call& c = it->second;
    if (c.incoming) {
        if (c.identity) return *c.identity;
        return std::nullopt;
    }
    auto from = NameAddrRef::parse(c.from_value);
    if (!from) return std::nullopt;
    CallIdentity id;
    id.from_uri = std::string(from->uri_text);
    if (auto d = from->display_name()) id.from_display = d->to_string();
    id.to_uri = c.placed_target;
    id.call_id = c.call_id;
    return id;
}

std::optional<bool> UserAgent::placing_securely(AccountId account, const OutgoingCall& outgoing) const {
    auto a = s_->accounts.find(account);
    if (a == s_->accounts.end()) return std::nullopt;
    TransportId transport;
    if (outgoing.destination) transport = outgoing.destination->transport;
    else if (a->second.located) transport = a->second.transport;
    else return std::nullopt;
    auto t = s_->transports.find(transport);
    if (t == s_->transports.end()) return std::nullopt;
    const auto kind = t->second.protocol.kind;
    return kind == TransportProtocol::Tls || kind == TransportProtocol::Wss;
}
}  // namespace kelvor::ua
