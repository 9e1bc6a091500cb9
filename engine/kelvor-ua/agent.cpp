#include "kelvor-ua/agent.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/replay/recording.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/registration.hpp"
#include "kelvor-ua/calls.hpp"
#include "kelvor-ua/ending.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor-ua/trickle.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/reliable.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ua {

namespace rec = replay::recording;

namespace {

constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
constexpr Duration kAnnouncementWait{20, 0};

std::optional<Uri> uri_of(std::string_view text) {
    auto u = Uri::parse(text);
    if (!u) return std::nullopt;
    return *u;
}

// The user part of a sip or sips URI.
std::optional<std::string_view> user_of(const Uri& u) {
    auto sip = u.sip();
    if (!sip || !sip->user) return std::nullopt;
    // The view borrows the Uri's shared text, which outlives the caller's use.
    return *sip->user;
}

}  // namespace


// A call as far as admission, line matching and contacts need it.
struct Call {
    std::optional<AccountId> account;
    CallState state = CallState::Incoming;
    std::string contact;
    std::string contact_params;
    std::optional<TransportId> flow;
    bool temp_gruu = false;
    std::optional<SocketAddr> advertise;  // the peer a supplied Contact and SDP must reach
    std::optional<Uri> focus;
    std::optional<InviteServerId> invite;
    OwnedMessage request;
    // ---- placed calls ----
    bool incoming = false;
    std::optional<InviteClientId> invite_client;
    std::optional<NextHop> route;
    std::string from_value;
    std::string call_id;
    bool anonymous = false;
    bool trickle = false;
    std::optional<SocketAddr> far_address;
    std::shared_ptr<const CallIdentity> identity;
    std::string placed_target;  // an outgoing call's target
};

struct KeepalivePlan {
    Instant next;
    Duration interval;
};

struct TransportView {
    SocketAddr local;
    TransportProtocol protocol;
    std::optional<SocketAddr> peer;
};

// Where the input being handled came from.
struct ArrivalContext {
    std::optional<SocketAddr> sender;
    std::optional<SocketAddr> local;
    std::optional<TransportId> transport;
    TransportProtocol protocol{TransportProtocol::Udp};
    bool stream = false;
};

struct UserAgent::State {
    explicit State(Endpoint ep) : endpoint(std::move(ep)) {}

    Endpoint endpoint;
    std::deque<UaEvent> events;
    // Ordered maps: every walk over them is in key order, so a recorded run replays alike.
    std::map<AccountId, Account> accounts;
    std::map<AccountId, Registration> registrations;
    std::map<CallHandle, Call> calls;
    std::unordered_map<InviteServerId, CallHandle> server_calls;
    std::unordered_map<InviteClientId, CallHandle> client_calls;
    calls::EndedCalls ended_calls;  // for quality reports; bounded
    std::unordered_map<AnyTransactionId, AccountId> register_transactions;
    std::unordered_set<AnyTransactionId> quiet_challenges;
    std::optional<std::pair<std::size_t, std::uint32_t>> last_oversize;
    std::map<AccountId, Instant> flows_wanted;
    std::set<AccountId> flows_asked;
    std::vector<AccountId> flows_lost;
    std::set<TransportId> checked_flows;
    std::deque<Transmit> keepalive_queue;
    Duration registrar_keepalive{25, 0};
    std::map<AccountId, KeepalivePlan> datagram_keepalives;
    std::deque<Announcement> announcements;
    Duration announcement_wait = kAnnouncementWait;
    screening::Guard guard;
    std::map<TransportId, TransportView> transports;
    ArrivalContext arrival;
    std::optional<rec::Recorder> recorder;
    std::optional<std::expected<rec::Recording, rec::RecordError>> stopped_recording;
    std::optional<Instant> cold_start_at;
    sdp::SdpLimits sdp_limits;
    Duration transaction_timeout;
    std::uint32_t next_account = 0;
    std::uint32_t next_call = 0;
    bool referrals = false;
    bool trickle_ice = false;

    // ---- registration ----------------------------------------------------------------
    std::map<AccountId, registration::Location> locations;
    std::unordered_map<AnyTransactionId, registration::Probe> probes;
    std::uint32_t next_probe = 0;
    registration::Desk desk() {
        return registration::Desk{endpoint, accounts, registrations, register_transactions, events, locations,
                                  arrival.sender, cold_start_at, [this](const Account& a) { return lookup_flow(a); },
                                  &probes, &next_probe};
    }
    // The local flow a look-up for the account is for.
    std::optional<std::pair<TransportProtocol, SocketAddr>> lookup_flow(const Account& a) const {
        if (auto t = transports.find(a.transport); t != transports.end())
            return std::pair{a.stream_protocol.value_or(t->second.protocol), t->second.local};
        if (!a.stream_protocol) return std::nullopt;
        for (const auto& [id, view] : transports)
            if (view.protocol == *a.stream_protocol) return std::pair{*a.stream_protocol, view.local};
        return std::nullopt;
    }

    void raise(UaEvent e) { events.push_back(std::move(e)); }

    // ---- input ---------------------------------------------------------------------
    std::expected<void, ReceiveError> take(const NetworkInput& input, Instant now);
    void record(const NetworkInput& input, Instant now);

    // ---- dispatch ------------------------------------------------------------------
    void drain(Instant now);
    bool early(Event& e, Instant now);
    bool admit(Event& e, Instant now);
    bool fail_over(Event& e);
    bool on_call_event(Event& e, Instant now);
    bool last_answer(Event& e, Instant now);
    void hand_over(Event e);
    void settle(Instant now);
    void respond(NonInviteServerId id, const OutgoingResponse& r, Instant now) { (void)endpoint.respond(id, r, now); }
    void respond_invite(InviteServerId id, const OutgoingResponse& r, Instant now) {
        (void)endpoint.respond_invite(id, r, now);
    }
    void end_call(CallHandle h, CallEndReason reason, std::optional<OwnedMessage> request,
                  std::vector<Reason> causes = {}, std::optional<StatusCode> status = std::nullopt,
                  std::optional<OwnedMessage> response = std::nullopt);
    std::optional<std::uint16_t> incoming_refusal(const RawMessage& raw) const;

    // ---- timers --------------------------------------------------------------------
    void settle_keepalives(Instant now);
    Duration jittered(Duration interval);

    std::optional<AccountId> line_for(const RawMessage& message) const;
    bool better(AccountId a, AccountId b, const std::optional<Uri>& ruri) const;
};

// ---------------------------------------------------------------------------------------
// Construction and the poll cycle

std::expected<UserAgent, TimerConfigError> UserAgent::create(const EndpointConfig& config,
                                                             std::span<const std::uint8_t, 32> entropy) {
    const Duration timeout = times(config.timers.t1, 64);
    auto ep = Endpoint::create(config, entropy);
    if (!ep) return std::unexpected(ep.error());
    auto state = std::make_unique<State>(std::move(*ep));
    state->transaction_timeout = timeout;
    state->sdp_limits = config.sdp_limits;
    return UserAgent(std::move(state));
}

UserAgent::UserAgent(std::unique_ptr<State> state) : s_(std::move(state)) {}
UserAgent::UserAgent(UserAgent&&) noexcept = default;
UserAgent& UserAgent::operator=(UserAgent&&) noexcept = default;
UserAgent::~UserAgent() = default;

void UserAgent::State::record(const NetworkInput& input, Instant now) {
    if (!recorder) return;
    auto bytes = [](std::string_view b) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    };
    std::visit(
        [&](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, NetworkInput::Datagram>)
                recorder->arrived(rec::arrival::Datagram{in.remote, in.local, in.transport, bytes(in.bytes)}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Stream>)
                recorder->arrived(rec::arrival::Stream{in.transport, bytes(in.bytes)}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Closed>)
                recorder->arrived(rec::arrival::Closed{in.transport}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Bound>)
                recorder->arrived(rec::arrival::Bound{in.transport, in.protocol, in.local, in.remote}, now);
            else
                recorder->arrived(
                    rec::arrival::Failed{in.transport, static_cast<rec::TransportErrorKind>(in.kind)}, now);
        },
        input.value);
}

std::expected<void, ReceiveError> UserAgent::receive(const NetworkInput& input, Instant now) {
    s_->record(input, now);
    auto result = s_->take(input, now);
    s_->drain(now);
    return result;
}

std::expected<void, ReceiveError> UserAgent::State::take(const NetworkInput& input, Instant now) {
    arrival = ArrivalContext{};
    std::optional<TransportId> gone;
    std::optional<TransportId> bound;
    TransportInput to_endpoint = std::visit(
        [&](const auto& in) -> TransportInput {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, NetworkInput::Datagram>) {
                auto view = transports.find(in.transport);
                arrival.sender = in.remote;
                arrival.local = in.local;
                arrival.transport = in.transport;
                arrival.protocol = view != transports.end() ? view->second.protocol
                                                            : TransportProtocol{TransportProtocol::Udp};
                return TransportInput::Datagram{in.remote, in.local, in.bytes, in.transport};
            } else if constexpr (std::is_same_v<T, NetworkInput::Stream>) {
                auto view = transports.find(in.transport);
                arrival.transport = in.transport;
                arrival.stream = true;
                if (view != transports.end()) {
                    arrival.sender = view->second.peer;
                    arrival.local = view->second.local;
                    arrival.protocol = view->second.protocol;
                }
                return TransportInput::Stream{in.transport, in.bytes};
            } else if constexpr (std::is_same_v<T, NetworkInput::Bound>) {
                transports.insert_or_assign(in.transport, TransportView{in.local, in.protocol, in.remote});
                bound = in.transport;
                return TransportInput::Bound{in.transport, in.protocol, in.local, in.remote};
            } else {
                gone = in.transport;
                return TransportInput::Closed{in.transport};
            }
        },
        input.value);
    if (gone) {
        transports.erase(*gone);
        guard.forget_flow(gone->value);
    }
    guard.set_source(screening::Source{arrival.stream && arrival.transport
                                           ? std::optional<std::uint32_t>(arrival.transport->value)
                                           : std::nullopt,
                                       arrival.sender});
    auto result = endpoint.receive(to_endpoint, now);
    if (gone) {
        checked_flows.erase(*gone);
        for (const auto& [id, acc] : accounts) {
            if (!acc.stream_protocol || acc.transport != *gone) continue;
            flows_wanted.erase(id);
            flows_lost.push_back(id);
        }
    }
    if (bound) {
        // Flows, held requests and owed refreshes join with the stream transports;
        // the keep-alive plans are drawn again at the end of the drain.
    }
    return result;
}

std::optional<UaEvent> UserAgent::poll_event() {
    if (s_->events.empty()) return std::nullopt;
    UaEvent e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
}

std::optional<Transmit> UserAgent::poll_transmit() {
    if (auto t = s_->endpoint.poll_transmit()) return t;
    if (s_->keepalive_queue.empty()) return std::nullopt;
    Transmit t = std::move(s_->keepalive_queue.front());
    s_->keepalive_queue.pop_front();
    return t;
}

std::optional<Instant> UserAgent::poll_timeout() const {
    std::optional<Instant> best = s_->endpoint.poll_timeout();
    auto consider = [&](std::optional<Instant> at) {
        if (at && (!best || *at < *best)) best = at;
    };
    for (const auto& [id, r] : s_->registrations) consider(r.deadline);
    consider(registration::next_lookup(s_->desk()));
    if (!s_->announcements.empty()) consider(s_->announcements.front().start.plus(s_->announcement_wait));
    for (const auto& [id, plan] : s_->datagram_keepalives) consider(plan.next);
    return best;
}

void UserAgent::handle_timeout(Instant now) {
    State& s = *s_;
    // 1. The wake-up is recorded before anything runs.
    if (s.recorder) s.recorder->woke(now);
    // 2. Retransmissions and transaction time-outs; their events wait for the drain.
    s.endpoint.handle_timeout(now);
    // 3. Registrations whose next send came.
    {
        auto d = s.desk();
        registration::on_deadlines(d, now);
        registration::lookups_due(d, now);
    }
    // 11. Announcements that waited in vain, in the order they were made.
    while (!s.announcements.empty() && s.announcements.front().start.plus(s.announcement_wait) <= now) {
        Announcement a = s.announcements.front();
        s.announcements.pop_front();
        s.raise(event::AnnouncedCallMissing{a, s.announcement_wait});
    }
    // 13. Datagram keep-alives, collected first, then sent in account order.
    std::vector<AccountId> due;
    for (const auto& [id, plan] : s.datagram_keepalives)
        if (plan.next <= now) due.push_back(id);
    for (AccountId id : due) {
        auto plan = s.datagram_keepalives.find(id);
        auto acc = s.accounts.find(id);
        if (acc == s.accounts.end()) {
            s.datagram_keepalives.erase(plan);
            continue;
        }
        Transmit t;
        t.destination = acc->second.registrar_address;
        t.payload = Payload::copy_of("\r\n\r\n");
        t.transport = acc->second.transport;
        t.protocol = TransportProtocol{TransportProtocol::Udp};
        s.keepalive_queue.push_back(std::move(t));
        plan->second.next = now.plus(s.jittered(plan->second.interval));
    }
    // 19. Every endpoint event the steps above produced.
    s.drain(now);
}

Duration UserAgent::State::jittered(Duration interval) {
    // The spread: the first eight characters of a fresh token read as a number.
    const std::string token = endpoint.token();
    std::uint32_t spread = 0;
    for (std::size_t i = 0; i < 8 && i < token.size(); ++i) {
        const char c = token[i];
        const std::uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        spread = spread << 4 | d;
    }
    const std::uint64_t percent = 80 + spread % 21;
    const unsigned __int128 ns = static_cast<unsigned __int128>(whole_nanos(interval)) * percent / 100;
    const std::uint64_t n = ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

void UserAgent::State::settle_keepalives(Instant now) {
    for (const auto& [id, acc] : accounts) {
        auto reg = registrations.find(id);
        bool keeps = acc.keepalive.has_value();
        if (keeps && reg != registrations.end() && acc.registrar) {
            const auto st = reg->second.state;
            keeps = !reg->second.removing &&
                    (st == RegistrationState::Registering || st == RegistrationState::Registered ||
                     st == RegistrationState::Refreshing || st == RegistrationState::Retrying ||
                     st == RegistrationState::Restored);
        }
        auto view = transports.find(acc.transport);
        keeps = keeps && acc.located && view != transports.end() &&
                view->second.protocol.kind == TransportProtocol::Udp;
        if (!keeps) {
            datagram_keepalives.erase(id);
            continue;
        }
        auto plan = datagram_keepalives.find(id);
        if (plan != datagram_keepalives.end() && plan->second.interval == *acc.keepalive) continue;
        datagram_keepalives.insert_or_assign(id, KeepalivePlan{now.plus(jittered(*acc.keepalive)), *acc.keepalive});
    }
    std::erase_if(datagram_keepalives, [&](const auto& kv) { return !accounts.contains(kv.first); });
}

// ---------------------------------------------------------------------------------------
// The drain

void UserAgent::State::drain(Instant now) {
    while (auto e = endpoint.poll_event()) {
        if (early(*e, now)) continue;
        if (admit(*e, now)) continue;
        if (fail_over(*e)) continue;
        // Registration: the answers of the account's REGISTER transactions.
        if (auto d = desk(); registration::on_event(d, *e, now)) continue;
        if (on_call_event(*e, now)) continue;
        if (last_answer(*e, now)) continue;
        hand_over(std::move(*e));
    }
    settle(now);
}

bool UserAgent::State::early(Event& e, Instant now) {
    if (auto* w = e.get_if<Event::TransportWanted>()) {
        last_oversize = std::pair{w->request_bytes, w->limit_bytes};
        return false;
    }
    if (auto* inv = e.get_if<Event::IncomingInvite>()) {
        auto verdict = guard.decide(inv->request.raw(), now);
        if (verdict.refuse) {
            respond_invite(inv->transaction, OutgoingResponse(StatusCode(verdict.status)), now);
            return true;
        }
    }
    return false;
}

bool UserAgent::State::admit(Event& e, Instant now) {
    const OwnedMessage* request = nullptr;
    std::optional<NonInviteServerId> nist;
    std::optional<InviteServerId> ist;
    bool out_of_dialog = false;
    bool require_checked = true;
    std::optional<ProvisionalResponseId> prack_of;
    if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
        request = &o->request, nist = o->transaction, out_of_dialog = true;
    } else if (auto* i = e.get_if<Event::IncomingInvite>()) {
        request = &i->request, ist = i->transaction, out_of_dialog = true, require_checked = false;
    } else if (auto* r = e.get_if<Event::IncomingReinvite>()) {
        request = &r->request, ist = r->transaction;
    } else if (auto* p = e.get_if<Event::IncomingPrack>()) {
        request = &p->request, nist = p->transaction, prack_of = p->provisional;
    } else if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        request = &d->request, nist = d->transaction;
    } else {
        return false;
    }
    const RawMessage raw = request->raw();
    const auto method = raw.method();
    auto send = [&](const OutgoingResponse& r) {
        if (ist) respond_invite(*ist, r, now);
        else respond(*nist, r, now);
    };
    if (out_of_dialog && nist && method && *method == Method(Method::Known::Register)) {
        send(OutgoingResponse(StatusCode(405)).with_header(HeaderName::Known::Allow, kAllow));
        return true;
    }
    if (out_of_dialog) {
        if (auto ruri = raw.request_uri(); ruri && *ruri) {
            const auto scheme = (*ruri)->scheme();
            if (scheme.kind == UriScheme::Other) {
                send(OutgoingResponse(StatusCode(416)));
                return true;
            }
        }
    }
    if (require_checked) {
        reliable::Support support;
        // The line is looked up only when something is required of this end.
        if (header_count(raw, HeaderName::Known::Require) > 0) {
            auto line = line_for(raw);
            auto acc = line ? accounts.find(*line) : accounts.end();
            support.gruu = acc != accounts.end() && acc->second.instance_id.has_value();
        }
        support.trickle_ice = trickle_ice;
        auto tags = reliable::unsupported(raw, support);
        if (!tags.empty()) {
            auto refusal = OutgoingResponse(StatusCode(420)).with_header(HeaderName::Known::Unsupported,
                                                                         reliable::listed(tags));
            // The PRACK's refusal also lets the provisional it named retransmit again.
            if (prack_of) (void)endpoint.refuse_prack(*nist, *prack_of, refusal, now);
            else send(refusal);
            return true;
        }
    }
    if (nist && !prack_of && method && *method == Method(Method::Known::Options)) {
        send(OutgoingResponse(StatusCode(200)).with_header(HeaderName::Known::Allow, kAllow));
        return true;
    }
    return false;
}

bool UserAgent::State::fail_over(Event& e) {
    std::optional<AnyTransactionId> tx;
    if (auto* f = e.get_if<Event::Failed>()) {
        if ((f->status && f->status->code == 503) || (!f->status && f->reason != FailureReason::Refused))
            tx = AnyTransactionId(f->invite);
    } else if (auto* r = e.get_if<Event::Response>()) {
        if (r->status.code == 503) tx = AnyTransactionId(r->transaction);
    } else if (auto* q = e.get_if<Event::RequestFailed>()) {
        if (q->reason != FailureReason::Refused) tx = AnyTransactionId(q->transaction);
    }
    if (!tx) return false;
    // No account here goes to a located server yet, so no request has a further
    // target: the endpoint's record is let go and the failure reaches its owner.
    if (endpoint.unreached(*tx)) endpoint.forget_unreached(*tx);
    return false;
}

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

bool UserAgent::State::last_answer(Event& e, Instant now) {
    auto method_of = [](const OwnedMessage& m) { return m.raw().method(); };
    auto is = [](const std::optional<Method>& m, Method::Known k) { return m && *m == Method(k); };
    if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
        const RawMessage raw = o->request.raw();
        auto m = method_of(o->request);
        std::uint16_t status = 405;
        if (auto t = to(raw); t && Params::split(t->value).second.has("tag")) status = 481;
        else if (!m || !m->is_known()) status = 501;
        else if (is(m, Method::Known::Bye) || is(m, Method::Known::Prack) || is(m, Method::Known::Info) ||
                 is(m, Method::Known::Update))
            status = 481;
        else if (is(m, Method::Known::Refer)) status = 403;
        auto r = OutgoingResponse(StatusCode(status));
        if (status == 405) r.with_header(HeaderName::Known::Allow, kAllow);
        respond(o->transaction, r, now);
        return true;
    }
    if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        auto m = method_of(d->request);
        std::uint16_t status = 481;
        if (!m || !m->is_known()) status = 501;
        else if (is(m, Method::Known::Refer)) status = 403;
        respond(d->transaction, OutgoingResponse(StatusCode(status)), now);
        return true;
    }
    if (auto* r = e.get_if<Event::IncomingReinvite>()) {
        respond_invite(r->transaction, OutgoingResponse(StatusCode(481)), now);
        return true;
    }
    if (auto* p = e.get_if<Event::IncomingPrack>()) {
        respond(p->transaction, OutgoingResponse(StatusCode(200)).with_header(HeaderName::Known::Allow, kAllow), now);
        return true;
    }
    return false;
}

void UserAgent::State::hand_over(Event e) {
    if (auto* r = e.get_if<Event::ResolveNeeded>()) raise(event::ResolveNeeded{r->dialog, r->host, r->port, r->protocol});
    else if (auto* f = e.get_if<Event::FlowFailed>()) raise(event::FlowFailed{f->transport});
    else if (auto* o = e.get_if<Event::Overloaded>()) raise(event::Overloaded{o->refused});
    else if (auto* w = e.get_if<Event::TransportWanted>())
        raise(event::TransportWanted{w->protocol, w->destination, w->request_bytes, w->limit_bytes});
    else raise(event::Unclaimed{std::move(e)});
}

void UserAgent::State::settle(Instant now) {
    {
        auto d = desk();
        registration::settle(d);
        registration::lookups_due(d, now);
    }
    quiet_challenges.clear();
    settle_keepalives(now);
}

void UserAgent::give_up(AccountId id, RegistrationFailure reason, std::optional<StatusCode> status,
                        std::optional<OwnedMessage> response) {
    auto d = s_->desk();
    registration::give_up(d, id, reason, status, std::move(response));
}

// ---------------------------------------------------------------------------------------
// Recording and cold start

void UserAgent::start_recording(std::optional<std::string_view> note) {
    const auto seed = s_->endpoint.reseed();
    s_->stopped_recording.reset();
    s_->recorder.emplace(seed);
    if (note) s_->recorder->about(*note);
}

std::optional<std::expected<rec::Recording, rec::RecordError>> UserAgent::stop_recording() {
    if (s_->stopped_recording) return s_->stopped_recording;
    if (!s_->recorder) return std::nullopt;
    s_->stopped_recording = std::move(*s_->recorder).finish();
    s_->recorder.reset();
    (void)s_->endpoint.reseed();
    return s_->stopped_recording;
}

void UserAgent::clear_stopped_recording() { s_->stopped_recording.reset(); }

void UserAgent::cold_start(Instant now) {
    s_->cold_start_at = now;
    for (auto& [id, r] : s_->registrations) r.time_to_ready.reset();
}

std::optional<Duration> UserAgent::time_to_ready(AccountId id) const {
    if (!s_->cold_start_at) return std::nullopt;
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.time_to_ready;
}

// ---------------------------------------------------------------------------------------
// Accounts

AccountId UserAgent::add_account(Account account) {
    if (account.stir_signing && !account.stir_signing->origid) {
        const std::string token = s_->endpoint.token();
        std::array<std::uint8_t, 16> uuid{};
        auto hex = [](char c) -> std::uint8_t {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
        };
        for (std::size_t i = 0; i < 16 && 2 * i < token.size(); ++i)
            uuid[i] = static_cast<std::uint8_t>(hex(token[2 * i]) << 4 |
                                                (2 * i + 1 < token.size() ? hex(token[2 * i + 1]) : 0));
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
        account.stir_signing->origid = uuid;
    }
    const AccountId id{s_->next_account++};
    Registration reg;
    reg.call_id = s_->endpoint.token();
    reg.requested = account.expires;
    reg.state = account.registrar ? RegistrationState::Idle : RegistrationState::NotRegistering;
    s_->registrations.insert_or_assign(id, std::move(reg));
    s_->accounts.insert_or_assign(id, std::move(account));
    return id;
}

void UserAgent::remove_account(AccountId id) {
    State& s = *s_;
    s.accounts.erase(id);
    s.registrations.erase(id);
    std::erase_if(s.register_transactions, [&](const auto& kv) { return kv.second == id; });
    s.datagram_keepalives.erase(id);
    s.flows_wanted.erase(id);
    s.flows_asked.erase(id);
    s.locations.erase(id);
}

std::expected<void, UaError> UserAgent::retarget(AccountId id, const SocketAddr& address, Instant now) {
    auto acc = s_->accounts.find(id);
    if (acc == s_->accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    if (!acc->second.registrar) return std::unexpected(UaError::NoRegistrar{});
    if (acc->second.registrar_address == address) return {};
    acc->second.registrar_address = address;
    // A REGISTER in flight or scheduled goes again at once; an idle registration stays idle.
    auto& reg = s_->registrations.at(id);
    if (!reg.in_flight && !reg.deadline) return {};
    auto d = s_->desk();
    if (auto sent = registration::send(d, id, reg.removing, now); !sent) return sent;
    s_->drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::set_access_token(AccountId id, std::optional<std::string_view> token) {
    auto acc = s_->accounts.find(id);
    if (acc == s_->accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    if (token && !is_access_token(*token)) return std::unexpected(UaError::InvalidAccessToken{});
    Account& a = acc->second;
    if (a.credentials) {
        auto renewed = Credentials::renewed(*a.credentials, token);
        if (!renewed) return std::unexpected(UaError::InvalidAccessToken{});
        if (!renewed->password && !renewed->token) a.credentials.reset();
        else a.credentials = std::make_shared<const Credentials>(std::move(*renewed));
    } else if (token) {
        auto bearer = Credentials::bearer(*token);
        if (!bearer) return std::unexpected(UaError::InvalidAccessToken{});
        a.credentials = std::make_shared<const Credentials>(std::move(*bearer));
    }
    return {};
}

std::optional<RegistrationState> UserAgent::registration_state(AccountId id) const {
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.state;
}

const Account* UserAgent::account(AccountId id) const {
    auto a = s_->accounts.find(id);
    return a == s_->accounts.end() ? nullptr : &a->second;
}

std::vector<AccountId> UserAgent::accounts() const {
    std::vector<AccountId> out;
    out.reserve(s_->accounts.size());
    for (const auto& [id, a] : s_->accounts) out.push_back(id);
    return out;
}

// The first difference decides: contact equal to the Request-URI, then the arrival
// transport, then the sender as registrar address, then the lower id.
bool UserAgent::State::better(AccountId a, AccountId b, const std::optional<Uri>& ruri) const {
    const Account& x = accounts.at(a);
    const Account& y = accounts.at(b);
    auto key = [&](const Account& acc) {
        return std::array<bool, 3>{ruri && acc.contact.equivalent(*ruri),
                                   arrival.transport && acc.transport == *arrival.transport,
                                   arrival.sender && acc.registrar_address == *arrival.sender};
    };
    const auto kx = key(x), ky = key(y);
    for (std::size_t i = 0; i < kx.size(); ++i)
        if (kx[i] != ky[i]) return kx[i];
    return a < b;
}

std::optional<AccountId> UserAgent::State::line_for(const RawMessage& message) const {
    std::optional<Uri> ruri;
    if (auto r = message.request_uri(); r && *r) ruri = uri_of((*r)->to_string());
    std::optional<Uri> to_uri;
    if (auto t = to(message)) to_uri = uri_of(t->uri_text);
    std::optional<AccountId> best;
    auto offer = [&](AccountId id) {
        if (!best || better(id, *best, ruri)) best = id;
    };
    for (const auto& [id, acc] : accounts)
        if ((ruri && acc.contact.equivalent(*ruri)) || (to_uri && acc.aor.equivalent(*to_uri))) offer(id);
    if (best || !ruri) return best;
    auto user = user_of(*ruri);
    if (!user) return std::nullopt;
    for (const auto& [id, acc] : accounts) {
        if (!arrival.transport || acc.transport != *arrival.transport) continue;
        auto contact_user = user_of(acc.contact);
        if (contact_user && *contact_user == *user) offer(id);
    }
    return best;
}

std::optional<AccountId> UserAgent::line_for(const RawMessage& message) const { return s_->line_for(message); }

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
// Registration

std::expected<void, UaError> UserAgent::send_register(AccountId id, bool removal, Instant now) {
    auto d = s_->desk();
    return registration::send(d, id, removal, now);
}

std::expected<void, UaError> UserAgent::register_account(AccountId id, Instant now) {
    if (auto sent = send_register(id, false, now); !sent) return sent;
    s_->drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::unregister(AccountId id, Instant now) {
    if (auto sent = send_register(id, true, now); !sent) return sent;
    s_->drain(now);
    return {};
}

std::optional<RegistrarInfo> UserAgent::learned_for(AccountId id, std::optional<std::pair<TransportId, SocketAddr>> flow,
                                                    Instant now) const {
    return registration::learned_for(s_->desk(), id, flow, now);
}

std::shared_ptr<const Credentials> UserAgent::credentials_for_challenge(std::optional<AccountId> owner,
                                                                        AnyTransactionId transaction) {
    auto d = s_->desk();
    return registration::credentials_for_challenge(d, owner, transaction);
}

std::optional<std::vector<std::uint8_t>> UserAgent::freeze_registration(AccountId id, Instant now) const {
    auto acc = s_->accounts.find(id);
    auto r = s_->registrations.find(id);
    if (acc == s_->accounts.end() || r == s_->registrations.end()) return std::nullopt;
    return registration::freeze(acc->second, r->second, now);
}

std::expected<void, SnapshotError> UserAgent::thaw_registration(AccountId id, std::span<const std::uint8_t> bytes,
                                                                Duration slept, Instant now) {
    auto d = s_->desk();
    return registration::thaw(d, id, bytes, slept, now);
}

std::expected<void, UaError> UserAgent::looked_up(AccountId id, const Query& query, const LookupAnswer& answer,
                                                  Instant now) {
    if (!s_->accounts.contains(id)) return std::unexpected(UaError::NoSuchAccount{});
    auto d = s_->desk();
    if (registration::looked_up(d, id, query, answer, now)) s_->drain(now);
    return {};
}

std::expected<ProbeHandle, UaError> UserAgent::probe_server(AccountId id, Instant now) {
    auto d = s_->desk();
    auto h = registration::probe_server(d, id, now);
    if (h) s_->drain(now);
    return h;
}

std::vector<SocketAddr> UserAgent::located_targets(AccountId id) const {
    return registration::located_targets(s_->desk(), id);
}

std::optional<PushEcho> UserAgent::push_echo(AccountId id) const {
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.push_echo;
}

// ---------------------------------------------------------------------------------------
// Settings

void UserAgent::set_referrals(bool on) { s_->referrals = on; }
void UserAgent::set_trickle_ice(bool on) { s_->trickle_ice = on; }
void UserAgent::screen_with(std::unique_ptr<screening::Screen> policy) { s_->guard.set_policy(std::move(policy)); }
void UserAgent::unscreen() { s_->guard.unscreen(); }
void UserAgent::set_screening_rate(const screening::Rate& rate) { s_->guard.set_rate(rate); }
const screening::Guard& UserAgent::guard() const { return s_->guard; }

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
