// The ICE of calls: what a preparation tells the far end about this end's ICE, and
// the running ICE a call's media session gets when both ends described one.
#include <algorithm>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/ice/gather.hpp"
#include "kelvor-nat/ice/sdp_attributes.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using error::MediaError;
namespace nice = nat::ice;

const sdp::MediaDescription* first_live_audio(const sdp::SessionDescription& d) {
    for (const auto& m : d.media) {
        if (m.port != 0 && m.media == "audio") return &m;
    }
    return nullptr;
}

std::optional<nice::RemoteIce> remote_ice(const sdp::SessionDescription& d) {
    const sdp::MediaDescription* m = first_live_audio(d);
    if (m == nullptr) return std::nullopt;
    return nice::sdp::parse_remote(d, *m);
}

// A call's full agent between its preparation and its session's start.
class WaitingIce final : public IcePort {
public:
    explicit WaitingIce(ice::Ice ice) : ice_(std::move(ice)) {}
    bool full() const override { return ice_.running() != nullptr; }
    std::optional<Instant> deadline() const override {
        const ice::Running* r = ice_.running();
        return r != nullptr ? r->agent.deadline() : std::nullopt;
    }
    void top_up_transaction_ids() override {
        if (ice::Running* r = ice_.running()) r->top_up();
    }
    void handle_timeout(Instant now) override {
        if (ice::Running* r = ice_.running()) r->agent.handle_timeout(now);
    }
    session::Leftovers release(Instant now) override { return ice_.release(now); }
    ice::Ice* agent() override { return &ice_; }

private:
    ice::Ice ice_;
};

}  // namespace

void MediaEngine::wait_ice(CallHandle call, Instant now) {
    Managed* r = record(call);
    if (r == nullptr || !r->ice || r->ice->lite || !r->local_socket || !r->relay || !r->relay->relay ||
        r->relay->shared) {
        return;
    }
    if (ice_.contains(call)) return;
    if (auto slot = share(call); slot && slot->session) return;
    auto seed = keys_.block();
    auto made = r->ice->agent(*r->local_socket, seed, now);
    crypto::secure_wipe(seed);
    // The session makes the agent again when it starts, and reports what fails then.
    if (!made) return;
    if (!made->add_relay(*r->relay, now)) {
        // No agent of this call can take it (another address family): it is let go.
        let_go(call, *r, std::move(r->relay->relay), now);
        r->relay.reset();
        return;
    }
    keep_waiting(call, *r, std::move(*made), now);
}

ice::Ice* MediaEngine::keep_waiting(CallHandle call, const Managed& record, ice::Ice made, Instant now) {
    // Checks kept before the agent was made are its to answer now.
    for (engine::EarlyCheck& c : take_early(record)) {
        if (now.since(c.arrived) < early_check_life) (void)made.handle_datagram(made.socket(), c.source, c.bytes, now);
    }
    auto& kept = ice_[call];
    kept = std::make_unique<WaitingIce>(std::move(made));
    return kept->agent();
}

ice::Ice* MediaEngine::waiting_ice(CallHandle call) {
    auto it = ice_.find(call);
    return it != ice_.end() && it->second ? it->second->agent() : nullptr;
}

void MediaEngine::end_waiting(CallHandle call, std::unique_ptr<IcePort> waiting,
                              const std::optional<SocketAddr>& local, Instant now) {
    if (!waiting) return;
    // An agent that will not run lets its relays go: one held by it alone goes to its
    // socket, which deletes its allocation; what else it had to send is the call's farewells.
    farewells_from(call, local, waiting->release(now));
}

std::expected<std::shared_ptr<ice::LocalIce>, MediaError> MediaEngine::first_ice(
    bool answering, const codec::CodecCatalog& catalogue, const SocketAddr& local,
    const std::optional<SocketAddr>& advertised, const sdp::SessionDescription* offer, const relay::Relay* relay,
    Instant now) {
    if (catalogue.ice == codec::IceMode::Off) return nullptr;
    std::optional<nice::RemoteIce> theirs;
    if (answering) {
        if (offer == nullptr) return nullptr;
        theirs = remote_ice(*offer);
        if (!theirs) return nullptr;
    }
    const bool lite = catalogue.ice == codec::IceMode::Lite;
    // Host candidates on loopback and the like are never offered: such a socket
    // describes no ICE, and the call's media runs on its plain addresses.
    if (!nice::full::gather::usable_host(local)) return nullptr;

    auto credentials = ice::draw_credentials(keys_);
    if (!credentials) return std::unexpected(credentials.error());
    const std::uint64_t tie_breaker = ice::draw_tie_breaker(keys_);
    codec::TrickleMode trickle = lite ? codec::TrickleMode::Off : catalogue.ice_trickle;
    if (answering && !theirs->trickle) trickle = codec::TrickleMode::Off;
    // The offerer controls; an answerer controls only a lite offerer.
    nice::IceRole role = nice::IceRole::Controlling;
    if (lite || (answering && !theirs->lite)) role = nice::IceRole::Controlled;

    std::vector<nice::Candidate> candidates;
    if (lite) {
        nice::Candidate host;
        host.foundation = nice::Foundation::number(1);
        host.component = nice::kRtp;
        host.priority = nice::candidate_priority(nice::CandidateType::Host, 65535, nice::kRtp);
        host.address = advertised.value_or(local);
        candidates.push_back(host);
    } else {
        // An agent made only to gather: its candidates are what the description lists.
        auto gathered = ice::new_agent(*credentials, role, tie_breaker, local, advertised,
                                       trickle != codec::TrickleMode::Off, now);
        if (!gathered) return std::unexpected(gathered.error());
        if (relay != nullptr && relay->socket == local) {
            // A copy of the relay's client shows which candidates it gives; the agent
            // made from this description gets the relay itself when the media starts.
            auto seed = keys_.block();
            ice::Ice shown(std::unique_ptr<ice::Running>(
                               new ice::Running{std::move(gathered->agent), KeySource(seed), gathered->stream}),
                           local);
            crypto::secure_wipe(seed);
            (void)shown.add_relay(*relay, now);
            candidates = shown.running()->agent.local_candidates(shown.running()->stream);
        } else {
            candidates = gathered->agent.local_candidates(gathered->stream);
        }
    }
    return std::make_shared<ice::LocalIce>(ice::LocalIce{std::move(*credentials), std::move(candidates), advertised,
                                                         tie_breaker, role, lite,
                                                         trickle != codec::TrickleMode::Full, trickle});
}

void MediaEngine::write_ice(sdp::SessionDescription& written, const ice::LocalIce* ice,
                            const sdp::SessionDescription* offer) {
    if (ice == nullptr) return;
    const engine::LocalIce lines = ice->lines();
    engine::describe_ice(written, &lines, offer);
}

std::optional<MediaError> MediaEngine::start_ice(CallHandle call, MediaSession& session, Instant now) {
    Managed* r = record(call);
    if (r == nullptr || !r->ice || !r->local_socket || !r->remote) return std::nullopt;
    auto theirs = remote_ice(*r->remote);
    if (!r->ice->lite && !theirs) {
        // The far end runs no ICE: media goes without, and an agent that waited for it
        // gives the relay back now rather than keep it alive for the whole call.
        if (auto waiting = ice_.extract(call); !waiting.empty()) {
            end_waiting(call, std::move(waiting.mapped()), r->local_socket, now);
        }
        return std::nullopt;
    }
    std::optional<ice::Ice> made;
    if (auto waiting = ice_.extract(call); !waiting.empty()) {
        ice::Ice* agent = waiting.mapped() ? waiting.mapped()->agent() : nullptr;
        const ice::Running* running = agent != nullptr ? agent->running() : nullptr;
        // The agent the preparation made, with what it learnt while it waited.
        if (running != nullptr && running->agent.local_credentials() == r->ice->credentials) {
            made.emplace(std::move(*agent));
        } else {
            end_waiting(call, std::move(waiting.mapped()), r->local_socket, now);
            r = record(call);
        }
    }
    if (!made) {
        auto seed = keys_.block();
        auto fresh = r->ice->agent(*r->local_socket, seed, now);
        crypto::secure_wipe(seed);
        if (!fresh) return fresh.error();
        made.emplace(std::move(*fresh));
        // A branch whose agent cannot take the lent relay runs without it; the relay
        // stays with the call's other branches, or goes back when the call ends.
        if (r->relay) (void)made->add_relay(*r->relay, now);
    }
    auto agent = ice::session_agent(std::move(*made), theirs, now);
    if (!agent) return agent.error();
    if (!*agent) return std::nullopt;
    session.use_ice(std::move(*agent));
    // Candidates the far end trickled before the media started.
    if (r->heard.credentials) {
        session.trickle_ice_remote(r->heard.candidates, *r->heard.credentials, r->heard.complete);
    }
    return std::nullopt;
}

namespace {

std::optional<std::pair<std::string, std::string>> credentials_of(const sdp::SessionDescription& d) {
    auto remote = remote_ice(d);
    if (!remote) return std::nullopt;
    return std::pair{remote->ufrag, std::string(remote->pwd.data(), remote->pwd.size())};
}

// The user fragment a description of this end gives its first live audio section.
std::optional<std::string_view> written_ufrag(const sdp::SessionDescription& d) {
    const sdp::MediaDescription* m = first_live_audio(d);
    if (m == nullptr) return std::nullopt;
    return nice::sdp::attribute_value(*m, d, "ice-ufrag");
}

}  // namespace

std::expected<void, MediaError> MediaEngine::restart_ice(UserAgentPort& ua, CallHandle call, Instant now) {
    using K = MediaError::Kind;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->ice) return std::unexpected(MediaError::of(K::NoIce));
    auto slot = share(call);
    if (!slot) return std::unexpected(MediaError::of(K::NoIce));
    {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr || s->ice() == nullptr) return std::unexpected(MediaError::of(K::NoIce));
    }
    if (!r->local) return std::unexpected(MediaError::of(K::NoDescription));
    auto restarted = r->ice->restarted(keys_, std::nullopt);
    if (!restarted) return std::unexpected(restarted.error());
    sdp::SessionDescription copy = *r->local;
    engine::withdraw_ice(copy);
    write_ice(copy, &*restarted, nullptr);
    for (auto& m : copy.media) m.offer_roles_again();
    copy.origin.session_version = r->session_version == UINT64_MAX ? UINT64_MAX : r->session_version + 1;
    if (auto sent = ua.change_formats(call, copy.to_wiping_text(), now); !sent) {
        return std::unexpected(MediaError::signalling(sent.error().text, sent.error().cause));
    }
    r = record(call);
    if (r == nullptr) return {};
    auto offered = std::make_shared<ice::LocalIce>(std::move(*restarted));
    if (auto still = share(call)) {
        std::lock_guard lock(still->mutex);
        MediaSession* s = still->session ? still->session->media() : nullptr;
        if (s != nullptr && s->ice() != nullptr) {
            s->ice()->expect_restart(std::pair{std::string(offered->credentials.ufrag()),
                                               std::string(offered->credentials.pwd())});
        }
    }
    r->offered_restart = std::move(offered);
    return {};
}

void MediaEngine::settle_restart(CallHandle call, bool answered, Instant now) {
    Managed* r = record(call);
    if (r == nullptr || !r->offered_restart) return;
    auto offered = r->offered_restart;
    // Only a completed change whose description is the restart's makes it the call's.
    if (answered) {
        if (!r->local || !r->remote || written_ufrag(*r->local) != offered->credentials.ufrag()) return;
    }
    r->offered_restart.reset();
    if (answered) r->ice = offered;
    auto slot = share(call);
    if (!slot) return;
    std::optional<MediaError> refused;
    {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr || s->ice() == nullptr) return;
        if (!answered) {
            s->ice()->expect_restart(std::nullopt);
            return;
        }
        refused = s->ice()->restart(offered->credentials.ufrag(), offered->credentials.pwd(), &*r->remote, now);
    }
    if (refused) queue_event(call, MediaEvent{MediaEvent::Failed{std::move(*refused)}});
}

std::expected<std::shared_ptr<ice::LocalIce>, MediaError> MediaEngine::reoffer_ice(CallHandle call,
                                                                                 const sdp::SessionDescription& offer) {
    Managed* r = record(call);
    if (r == nullptr || !r->ice) return nullptr;
    const auto before = r->remote ? credentials_of(*r->remote) : std::nullopt;
    const auto after = credentials_of(offer);
    // Both must change for the far end to have restarted: a new password alone is not a restart.
    if (!before || !after || before->first == after->first || before->second == after->second) return r->ice;
    auto restarted = r->ice->restarted(keys_, std::nullopt);
    if (!restarted) return std::unexpected(restarted.error());
    // The far end offered the restart: it stays the controlling side it was.
    return std::make_shared<ice::LocalIce>(std::move(*restarted));
}

void MediaEngine::answered_ice(CallHandle call, std::shared_ptr<ice::LocalIce> ice,
                               const sdp::SessionDescription& offer, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return;
    auto old = std::exchange(r->ice, ice);
    if (!old || !ice || old == ice) return;
    if (old->credentials.ufrag() == ice->credentials.ufrag() && old->credentials.pwd() == ice->credentials.pwd()) {
        return;
    }
    auto slot = share(call);
    if (!slot) return;
    std::optional<MediaError> refused;
    {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr || s->ice() == nullptr) return;
        refused = s->ice()->restart(ice->credentials.ufrag(), ice->credentials.pwd(), &offer, now);
    }
    if (refused) queue_event(call, MediaEvent{MediaEvent::Failed{std::move(*refused)}});
}

std::expected<void, MediaError> MediaEngine::send_trickle(UserAgentPort& ua, CallHandle call, Instant now) {
    using K = MediaError::Kind;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->ice || r->ice->trickle == codec::TrickleMode::Off) return std::unexpected(MediaError::of(K::NotTrickling));
    std::optional<std::string_view> mid;
    if (r->local) mid = engine::stream_mid(r->local->media);
    const std::string fragment = r->ice->frag(mid);
    if (auto sent = ua.trickle_ice(call, fragment, now); !sent) {
        return std::unexpected(MediaError::signalling(sent.error().text, sent.error().cause));
    }
    return {};
}

std::expected<void, MediaError> MediaEngine::end_of_candidates(UserAgentPort& ua, CallHandle call, Instant now) {
    using K = MediaError::Kind;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->ice || r->ice->trickle == codec::TrickleMode::Off) return std::unexpected(MediaError::of(K::NotTrickling));
    // One last fragment, never a second.
    if (r->ice->complete) return {};
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s != nullptr && s->ice() != nullptr) s->ice()->end_of_candidates();
    }
    if (ice::Ice* waiting = waiting_ice(call); waiting != nullptr && waiting->running() != nullptr) {
        waiting->running()->agent.set_end_of_candidates();
    }
    r->ice->complete = true;
    return send_trickle(ua, call, now);
}

void MediaEngine::keep_relay(CallHandle call, Managed& record, std::shared_ptr<relay::Relay> relay, Instant now) {
    if (!relay || !relay->client.is_allocated()) return;
    if (record.ice && !record.ice->lite && record.local_socket == relay->socket) {
        record.relay = std::make_shared<ice::LentRelay>(ice::LentRelay{std::move(relay), std::nullopt});
        return;
    }
    let_go(call, record, std::move(relay), now);
}

void MediaEngine::let_go(CallHandle call, Managed& record, std::shared_ptr<relay::Relay> relay, Instant now) {
    if (!relay || !relay->client.is_allocated()) return;
    // A copy deletes the allocation; the handle, never used again, is only the sign.
    relay::Relay leaving = *relay;
    if (leaving.transport == relay::Transport::Udp) {
        retire(std::move(leaving));
        record.let_go = std::move(relay);
        return;
    }
    while (leaving.client.transaction_ids_wanted() > 0) {
        auto block = keys_.block();
        nat::stun::TransactionId a{}, b{};
        std::copy_n(block.begin(), a.size(), a.begin());
        std::copy_n(block.begin() + 12, b.size(), b.begin());
        crypto::secure_wipe(block);
        leaving.client.supply_transaction_id(a);
        if (leaving.client.transaction_ids_wanted() > 0) leaving.client.supply_transaction_id(b);
    }
    (void)leaving.client.delete_allocation(now);
    std::vector<session::Parting> deletion;
    const auto transport =
        leaving.transport == relay::Transport::Udp ? session::Transport::Datagram : session::Transport::TurnStream;
    while (auto bytes = leaving.client.poll_transmit()) {
        deletion.push_back(session::Parting{std::move(*bytes), leaving.server, transport});
    }
    farewells_from(call, leaving.socket, std::move(deletion));
    record.let_go = std::move(relay);
}

void MediaEngine::return_lent(Managed& record) {
    if (record.relay.use_count() == 1 && record.relay->relay && !record.relay->shared &&
        record.relay->relay.use_count() == 1) {
        give_back(std::move(*record.relay->relay));
    }
}

void MediaEngine::give_back(relay::Relay relay) {
    if (returned_relays_.size() >= max_returned_relays) returned_relays_.erase(returned_relays_.begin());
    returned_relays_.push_back(std::move(relay));
}

std::size_t MediaEngine::returned_relays_waiting() const { return returned_relays_.size(); }

std::optional<relay::Relay> MediaEngine::poll_returned_relay() {
    if (returned_relays_.empty()) return std::nullopt;
    relay::Relay r = std::move(returned_relays_.front());
    returned_relays_.erase(returned_relays_.begin());
    return r;
}

std::expected<void, MediaError> MediaEngine::trickle_public_address(UserAgentPort& ua, CallHandle call,
                                                                    const SocketAddr& address, Instant now) {
    using K = MediaError::Kind;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->local_socket) return std::unexpected(MediaError::of(K::NoDescription));
    if (!r->ice || r->ice->trickle == codec::TrickleMode::Off || r->ice->complete || r->ice->lite ||
        (r->remote && !engine::peer_trickles(*r->remote))) {
        return std::unexpected(MediaError::of(K::NotTrickling));
    }
    nice::Candidate reflexive;
    reflexive.component = nice::kRtp;
    reflexive.kind = nice::CandidateType::ServerReflexive;
    reflexive.address = address;
    reflexive.related = *r->local_socket;
    // The same preference and foundation the agent gives a server-reflexive candidate of its base.
    reflexive.priority = nice::candidate_priority(nice::CandidateType::ServerReflexive, 65535, nice::kRtp);
    reflexive.foundation = nice::Foundation::number(2);
    std::optional<MediaError> refused;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s != nullptr && s->ice() != nullptr) {
            auto added = s->ice()->add_server_reflexive(address);
            if (!added) {
                refused = added.error();
            } else if (*added) {
                if (auto taken = nice::Candidate::parse(**added)) reflexive = *taken;
            }
        }
    }
    if (refused) return std::unexpected(std::move(*refused));
    if (ice::Ice* waiting = waiting_ice(call); waiting != nullptr && waiting->running() != nullptr) {
        ice::Running& w = *waiting->running();
        if (auto added = w.agent.add_server_reflexive(w.stream, nice::kRtp, waiting->socket(), address, std::nullopt);
            added && *added) {
            for (const nice::Candidate& c : w.agent.local_candidates(w.stream)) {
                if (c.kind == nice::CandidateType::ServerReflexive && c.address == address) reflexive = c;
            }
        }
    }
    r->ice->public_address = address;
    if (!r->ice->merge({reflexive})) return {};
    return send_trickle(ua, call, now);
}

std::expected<void, MediaError> MediaEngine::trickle_relay(UserAgentPort& ua, CallHandle call,
                                                           std::shared_ptr<relay::Relay> relay, Instant now) {
    using K = MediaError::Kind;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->local_socket) return std::unexpected(MediaError::of(K::NoDescription));
    if (!r->ice || r->ice->trickle == codec::TrickleMode::Off || r->ice->complete || r->ice->lite ||
        (r->remote && !engine::peer_trickles(*r->remote))) {
        return std::unexpected(MediaError::of(K::NotTrickling));
    }
    if (!relay || relay->socket != *r->local_socket || !relay->client.is_allocated()) return {};
    // Whichever agent takes the relay holds a copy of it; the call keeps the lent handle
    // (`hold_relay`). A refusal leaves the caller's handle the only one, and the relay
    // goes back to its socket.
    ice::LentRelay lent{std::move(relay), std::nullopt};
    std::vector<nice::Candidate> candidates;
    // The running agent takes it while it still trickles its candidates.
    std::optional<std::expected<std::vector<std::string>, MediaError>> running_took;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s != nullptr) running_took = s->add_ice_relay(lent, now);
    }
    if (running_took) {
        if (!*running_took) return std::unexpected(std::move(running_took->error()));
        for (const std::string& value : **running_took) {
            if (auto c = nice::Candidate::parse(value)) candidates.push_back(*c);
        }
    } else {
        // Before the session, the relay goes to the call's waiting agent, made now from
        // the call's description when there is none yet. The agent keeps waiting whether
        // it takes the relay or not: it answers the far end's checks until the session
        // starts.
        ice::Ice* agent = waiting_ice(call);
        if (agent == nullptr) {
            auto seed = keys_.block();
            auto made = r->ice->agent(*r->local_socket, seed, now);
            crypto::secure_wipe(seed);
            if (!made) return std::unexpected(made.error());
            agent = keep_waiting(call, *r, std::move(*made), now);
        }
        const ice::Running* running = agent->running();
        if (running == nullptr) return std::unexpected(MediaError::of(K::NotTrickling));
        if (auto added = agent->add_relay(lent, now); !added) return std::unexpected(std::move(added.error()));
        // The fork family's shared relay is the first one the agent took.
        const auto shared = running->agent.shared_relays();
        if (!shared.empty()) lent.shared = shared.front();
        candidates = running->agent.local_candidates(running->stream);
    }
    hold_relay(*r, std::move(lent));
    if (!r->ice->merge(candidates)) return {};
    return send_trickle(ua, call, now);
}

void MediaEngine::hold_relay(Managed& record, ice::LentRelay taken) {
    if (!record.relay) {
        record.relay = std::make_shared<ice::LentRelay>(std::move(taken));
        return;
    }
    if (record.relay->shared) {
        // The relay an agent of the call took first stays the one its branches share.
        record.relay->relay = std::move(taken.relay);
        return;
    }
    // A relay lent to the call that no agent took goes back before the taken one replaces
    // it, for the whole fork family.
    return_lent(record);
    *record.relay = std::move(taken);
}

}  // namespace kelvor
