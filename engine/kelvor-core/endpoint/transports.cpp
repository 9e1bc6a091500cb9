#include "kelvor-core/endpoint/transports.hpp"

#include <algorithm>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

// ---------------------------------------------------------------------------------------
// The table

const Bound* Transports::get(TransportId id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : &it->second;
}

Bound* Transports::get_mut(TransportId id) {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : &it->second;
}

std::optional<TransportId> Transports::speaking_to(TransportProtocol protocol, const SocketAddr& destination,
                                                   std::optional<std::string_view> name) const {
    for (const auto& [id, b] : table_) {
        if (b.protocol != protocol) continue;
        if (!b.remote) return id;
        if (!(*b.remote == destination)) continue;
        const bool tls = protocol == TransportProtocol::Tls || protocol == TransportProtocol::Wss;
        if (tls && !(name && b.verified_name && ascii_iequals(*name, *b.verified_name))) continue;
        return id;
    }
    return std::nullopt;
}

std::optional<Bound> Transports::bind(TransportId id, Bound record) {
    std::optional<Bound> old;
    auto it = table_.find(id);
    if (it != table_.end()) {
        old = std::move(it->second);
        it->second = std::move(record);
    } else {
        table_.emplace(id, std::move(record));
    }
    return old;
}

std::optional<Bound> Transports::remove(TransportId id) {
    auto it = table_.find(id);
    if (it == table_.end()) return std::nullopt;
    Bound b = std::move(it->second);
    table_.erase(it);
    return b;
}

std::string via_with(TransportProtocol protocol, std::string_view sent_by, std::string_view branch, bool rport) {
    std::string out = "SIP/2.0/";
    out += protocol.token();
    out += ' ';
    out += sent_by;
    out += ";branch=";
    out += branch;
    if (rport) out += ";rport";
    return out;
}

std::string sent_by_text(const SocketAddr& local) {
    std::string out;
    if (local.ip.family == IpAddr::V4) out = local.ip.to_string();
    else out = "[" + local.ip.to_string() + "]";
    out += ":" + std::to_string(local.port);
    return out;
}

bool is_advertisable_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 253) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// ---------------------------------------------------------------------------------------
// Endpoint operations

void Endpoint::bind_transport(TransportId id, Bound record, Instant now) {
    records_.set_now(now);
    record.ping.reset();
    record.pong_wait.reset();
    if (auto old = transports_.bind(id, std::move(record))) {
        if (old->ping) cancel_timer(*old->ping);
        if (old->pong_wait) cancel_timer(*old->pong_wait);
    }
    arm_keepalives(now);
}

std::optional<std::pair<SocketAddr, TransportProtocol>> Endpoint::bound_transport(TransportId id) const {
    const Bound* b = transports_.get(id);
    if (!b) return std::nullopt;
    return std::pair{b->local, b->protocol};
}

std::optional<SocketAddr> Endpoint::any_bound_address() const {
    const auto& all = transports_.all();
    if (all.empty()) return std::nullopt;
    return all.begin()->second.local;
}

std::optional<TransportProtocol> Endpoint::signalling_protocol(std::optional<DialogId>,
                                                               std::optional<AnyTransactionId> transaction) const {
    // Dialog flows live in the dialog table; only transactions are known here.
    if (transaction) {
        if (auto flow = transactions_.flow_of(*transaction)) return flow->protocol;
    }
    return std::nullopt;
}

bool Endpoint::advertise_name(TransportId id, std::string_view name) {
    Bound* b = transports_.get_mut(id);
    if (!b || !is_advertisable_name(name)) return false;
    b->advertised_name = std::string(name);
    return true;
}

std::string Endpoint::via_on(TransportId id, TransportProtocol protocol, const SocketAddr& address,
                             std::string_view branch) const {
    const Bound* b = transports_.get(id);
    std::string sent_by = (b && b->advertised_name) ? *b->advertised_name : sent_by_text(address);
    return via_with(protocol, sent_by, branch, config_.add_rport);
}

std::optional<Duration> Endpoint::keepalive_interval_of(TransportId id) const {
    auto it = keepalive_overrides_.find(id);
    if (it != keepalive_overrides_.end()) return it->second;
    return config_.keepalive_interval;
}

std::expected<void, TimerConfigError> Endpoint::keep_stream_alive(TransportId id, std::optional<Duration> interval,
                                                                  Instant now) {
    if (interval && interval->seconds == 0 && interval->nanos == 0)
        return std::unexpected(TimerConfigError{TimerConfigError::Kind::ZeroKeepalive});
    if (interval) keepalive_overrides_[id] = *interval;
    else keepalive_overrides_.erase(id);
    if (Bound* b = transports_.get_mut(id); b && b->ping) {
        cancel_timer(*b->ping);
        b->ping.reset();
    }
    arm_keepalives(now);
    return {};
}

Duration keepalive_delay_for(Duration interval, std::uint32_t r) noexcept {
    const std::uint64_t n = whole_nanos(interval);
    const unsigned __int128 jitter = static_cast<unsigned __int128>(r) * (n / 5) / 4'294'967'295u;
    const std::uint64_t delay = n - static_cast<std::uint64_t>(jitter);
    return Duration{delay / 1'000'000'000, static_cast<std::uint32_t>(delay % 1'000'000'000)};
}

Duration Endpoint::keepalive_delay(Duration interval) {
    const KeySource::Block block = tokens_.block();
    const std::uint32_t r = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                            (std::uint32_t{block[2]} << 8) | block[3];
    return keepalive_delay_for(interval, r);
}

void Endpoint::arm_keepalives(Instant now) {
    std::vector<TransportId> due;
    for (const auto& [id, b] : transports_.all())
        if (b.protocol.is_framed_stream() && !b.ping) due.push_back(id);
    for (TransportId id : due) {
        auto interval = keepalive_interval_of(id);
        if (!interval) continue;
        const Duration delay = keepalive_delay(*interval);
        const TimerHandle h = schedule(now.plus(delay), deadline::KeepAlive{id});
        transports_.get_mut(id)->ping = h;
    }
}

void Endpoint::pong_received(TransportId id) {
    Bound* b = transports_.get_mut(id);
    if (!b) return;
    b->answers_pings = true;
    if (b->pong_wait) {
        cancel_timer(*b->pong_wait);
        b->pong_wait.reset();
    }
}

void Endpoint::lose_transport(TransportId id) {
    if (auto b = transports_.remove(id)) {
        if (records_.now()) {
            diag::Decision d = diag::Decision::plain(diag::Reason::TransportLost);
            d.address = b->remote ? *b->remote : b->local;
            d.protocol = b->protocol;
            records_.note_anonymous(std::move(d));
        }
        if (b->ping) cancel_timer(*b->ping);
        if (b->pong_wait) cancel_timer(*b->pong_wait);
    }

    // Client transactions whose flow uses the transport, INVITE first, each by slot.
    // Server transactions keep running: their own timers end them.
    // The reusable id list is lent out and given back, so losing a transport
    // allocates nothing once the list has grown.
    std::vector<AnyTransactionId> ids;
    std::swap(ids, due_);
    ids.clear();
    transactions_.each_client_on(id, ids);

    for (AnyTransactionId tid : ids) {
        std::optional<std::string> call_id = call_of(tid);
        const std::optional<Flow> flow = transactions_.flow_of(tid);
        if (tid.kind == TransactionKind::NonInviteClient) {
            auto* e = transactions_.non_invite_client(NonInviteClientId(tid.raw));
            if (!e || e->machine.state() == NonInviteClientMachine::State::Terminated) continue;
            e->machine.terminate();
            if (flow) keep_unreached_in_flight(tid, *flow);
            records_.note(call_id, diag::Decision::plain(diag::Reason::FailureTransport));
            if (!is_own_bye(tid)) push(Event::RequestFailed{NonInviteClientId(tid.raw), FailureReason::TransportFailed});
            if (auto dialog = dialog_of(tid); dialog && flow) failover(*dialog, *flow);
        } else {
            auto* e = transactions_.invite_client(InviteClientId(tid.raw));
            if (!e || e->machine.state() == InviteClientMachine::State::Terminated) continue;
            // An INVITE answered with a 2xx only waits for copies of it: its dialog is a call
            // that does not end with the connection.
            const bool answered = e->machine.state() == InviteClientMachine::State::Accepted;
            e->machine.terminate();
            if (answered) {
                retire(tid, TerminationReason::Completed);
                continue;
            }
            if (flow) keep_unreached_in_flight(tid, *flow);
            invite_gave_up(InviteClientId(tid.raw), reinvite_dialog(InviteClientId(tid.raw)),
                           FailureReason::TransportFailed, call_id);
        }
        // Retired last, so TransactionTerminated follows the failure it explains.
        retire(tid, TerminationReason::TransportFailed);
    }
    ids.clear();
    std::swap(ids, due_);
}

bool Endpoint::no_stream_coming() {
    const bool moved = !streams_wanted_.empty() && config_.datagram_without_stream_bytes.has_value();
    if (moved) {
        for (const SocketAddr& a : streams_wanted_)
            if (std::find(no_stream_coming_.begin(), no_stream_coming_.end(), a) == no_stream_coming_.end())
                no_stream_coming_.push_back(a);
    }
    streams_wanted_.clear();
    return moved;
}

bool Endpoint::no_stream_coming_to(std::span<const SocketAddr> addresses) {
    bool added = false;
    for (const SocketAddr& a : addresses) {
        auto it = std::find(streams_wanted_.begin(), streams_wanted_.end(), a);
        if (it == streams_wanted_.end()) continue;
        streams_wanted_.erase(it);
        if (!config_.datagram_without_stream_bytes) continue;
        if (std::find(no_stream_coming_.begin(), no_stream_coming_.end(), a) == no_stream_coming_.end())
            no_stream_coming_.push_back(a);
        added = true;
    }
    return added;
}

bool Endpoint::no_stream_will_come(const SocketAddr& destination) const {
    return std::find(no_stream_coming_.begin(), no_stream_coming_.end(), destination) != no_stream_coming_.end();
}

void Endpoint::tap_streams(bool on) {
    if (on) {
        if (!tap_) tap_.emplace();
    } else {
        tap_.reset();
    }
}

void Endpoint::tap(StreamMessage m) {
    if (!tap_) return;
    if (tap_->size() >= kStreamTapLimit) tap_->pop_front();
    tap_->push_back(std::move(m));
}

std::vector<StreamMessage> Endpoint::take_stream_messages() {
    if (!tap_) return {};
    std::vector<StreamMessage> out(std::make_move_iterator(tap_->begin()), std::make_move_iterator(tap_->end()));
    tap_->clear();
    return out;
}

}  // namespace kelvor
