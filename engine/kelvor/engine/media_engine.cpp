/*
 * Keeps two things per call handle, a record of the call's media settings and a shared slot that
 * holds the running session, and does the engine's basic work on them. A record begins in
 * prepare_record, a session enters through start_session, and forget_call drops both along with
 * the call's ICE agent. The maps have no lock here and rely on the caller's, but a slot can be
 * held elsewhere, so its own mutex is taken before a session already in it is touched. Sessions
 * are moved out under that mutex and destroyed after it is released. The remaining functions serve
 * ports, SRTP keys and the state report from the same records and slots.
 */
#include "kelvor/engine/media_engine.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/state.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/recording/tap.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using Exchange = SessionSecurity::Exchange;

// Maps a planned keying to the terms a session reports, so that changes_keying can compare the
// two. Keying that is present but not SDES counts as DTLS-SRTP.
Exchange exchange_of(const std::optional<sdp::plan::Keying>& keying) {
    if (!keying) return Exchange::None;
    return keying->is<sdp::plan::Keying::Sdes>() ? Exchange::Sdes : Exchange::DtlsSrtp;
}

}  // namespace

// ---- Counters ----

void engine::Counters::add(Index i, std::uint64_t n) {
    std::uint64_t& v = values[i];
    // Compares n with the room left, because v + n would wrap before it could be tested. With v
    // two below the maximum and n = 5, 5 is more than 2 and the counter stays at the maximum.
    v = n > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max() : v + n;
}

void engine::Counters::take_one(Index i) {
    // The values are unsigned, so taking one from 0 would wrap to the largest number.
    if (values[i] > 0) --values[i];
}

std::string SeedRefused::message() const {
    if (kind == Kind::AllZero) return "the media seed is all zeros: the stack needs 32 random bytes to key its media";
    return "the operating system's random generator did not answer, so the media keys would be predictable";
}

std::string NoPortRange::message() const {
    return "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the application "
           "chooses its own";
}

// ---- Construction and release ----

std::expected<MediaEngine, SeedRefused> MediaEngine::create(codec::CodecCatalog catalogue, MediaConfig config,
                                                            std::optional<WallClock> wall_clock,
                                                            std::span<const std::uint8_t, 32> media_seed) {
    if (std::all_of(media_seed.begin(), media_seed.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(SeedRefused{SeedRefused::Kind::AllZero});
    }
    // A seed the host reuses (or fills badly) must still not give two stacks the
    // same keys: the key is the seed hashed with fresh bytes of the system.
    std::array<std::uint8_t, 64> material{};
    // The seed fills the first 32 bytes and the system's random bytes fill the other 32.
    std::copy(media_seed.begin(), media_seed.end(), material.begin());
    if (!crypto::random_bytes(std::span(material).subspan(32))) {
        // The seed is already in the buffer at this point, so the failure path wipes it as well.
        crypto::secure_wipe(material);
        return std::unexpected(SeedRefused{SeedRefused::Kind::NoRandomness});
    }
    // The 64 bytes are hashed down to the 32 that the constructor takes.
    auto key = crypto::sha256(material);
    crypto::secure_wipe(material);
    MediaEngine engine(std::move(catalogue), std::move(config), wall_clock, key);
    // Has to come after the engine is built, or the engine would be keyed from cleared bytes.
    crypto::secure_wipe(key);
    // The result is built by moving the engine, so the move constructor runs here and the emptied
    // local is destroyed afterwards.
    return engine;
}

MediaEngine::MediaEngine(codec::CodecCatalog catalogue, MediaConfig config, std::optional<WallClock> wall_clock,
                         std::span<const std::uint8_t, 32> key)
    : catalogue_(std::move(catalogue)),
      config_(std::move(config)),
      ready_(std::make_shared<share::Ready>()),
      keys_(key),
      wall_clock_(wall_clock) {}

MediaEngine::MediaEngine(MediaEngine&& other) noexcept
    : catalogue_(std::move(other.catalogue_)),
      account_srtp_(std::move(other.account_srtp_)),
      config_(std::move(other.config_)),
      slots_(std::move(other.slots_)),
      ready_(std::move(other.ready_)),
      records_(std::move(other.records_)),
      events_(std::move(other.events_)),
      keys_(std::move(other.keys_)),
      ice_(std::move(other.ice_)),
      ports_(std::move(other.ports_)),
      log_(std::move(other.log_)),
      decision_counts_(std::move(other.decision_counts_)),
      wall_clock_(other.wall_clock_),
      counters_(other.counters_),
      identity_(std::move(other.identity_)),
      farewells_(std::move(other.farewells_)),
      joins_(std::move(other.joins_)),
      recordings_(std::move(other.recordings_)) {
    // A moved-from map is valid but not promised to be empty. Clearing it makes sure that the
    // source's destructor closes no slot that now belongs to this engine.
    other.slots_.clear();
}

MediaEngine::~MediaEngine() {
    // Holders outside the engine may keep a slot alive: closing it tells them the
    // call is gone, and a local recording is finished so its file is whole. The
    // session goes with the engine, whoever still holds its slot.
    for (auto& [call, slot] : slots_) {
        std::unique_ptr<SessionPort> ended;
        {
            std::lock_guard lock(slot->mutex);
            slot->closed = true;
            ended = std::move(slot->session);
        }
        // Runs after the slot's lock is released, so a thread waiting for the slot is not held up
        // while the recording is finished.
        if (ended) ended->finish_recording();
    }
}

void MediaEngine::set_log(std::shared_ptr<LogSink> log) { log_ = std::move(log); }

void MediaEngine::set_wall_clock(WallClock clock) {
    // Kept for sessions started later, which take it in start_session; the loop brings the running
    // ones up to date.
    wall_clock_ = clock;
    for (auto& [call, slot] : slots_) {
        std::lock_guard lock(slot->mutex);
        slot->wall_clock = clock;
        if (slot->session) slot->session->set_wall_clock(clock);
    }
}

// ---- Reaching a call's media ----

std::shared_ptr<share::Slot> MediaEngine::share(CallHandle call) const {
    // The caller shares ownership, so the slot can outlive its entry in the map. Whoever keeps it
    // must look at closed and session under the slot's mutex before each use.
    auto it = slots_.find(call);
    return it == slots_.end() ? nullptr : it->second;
}

std::optional<MediaEngine::LockedSession> MediaEngine::session(CallHandle call) const {
    // Inside a frame of any call (a processor, a transmit callback, a conference
    // tick), the thread gets no session: the same call would deadlock on its own
    // slot, and another call's lock would be taken beside the first.
    if (share::Inside::any()) return std::nullopt;
    auto slot = share(call);
    if (!slot) return std::nullopt;
    // The guard is entered before the mutex is taken, so a thread that the guard turns away never
    // waits on the lock.
    auto inside = share::Inside::enter(*slot);
    if (!inside) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    // Both fields change under the slot's mutex, so the check means something only once the lock
    // is held.
    if (slot->closed || !slot->session) return std::nullopt;
    // Members are destroyed in reverse order: the lock is released first, then the slot let go,
    // then the guard left. The mutex therefore outlives its lock even when this was the slot's
    // last holder.
    return LockedSession(std::move(*inside), std::move(slot), std::move(lock));
}

Managed& MediaEngine::prepare_record(CallHandle call, codec::CodecCatalog catalogue) {
    // A call prepared again keeps its first record: its settings and CNAME stay, and the catalogue
    // passed in is not used. The reference returned stays valid until the record is erased, as a
    // map does not move its elements.
    auto [it, made] = records_.try_emplace(call);
    if (made) {
        it->second.config = config_;
        it->second.catalogue = std::move(catalogue);
        it->second.cname = engine::draw_cname(keys_);
    }
    return it->second;
}

// Null when the call has no record. The pointer must not be kept past forget_call.
Managed* MediaEngine::record(CallHandle call) {
    auto it = records_.find(call);
    return it == records_.end() ? nullptr : &it->second;
}

const Managed* MediaEngine::record(CallHandle call) const {
    auto it = records_.find(call);
    return it == records_.end() ? nullptr : &it->second;
}

std::shared_ptr<share::Slot> MediaEngine::start_session(CallHandle call, std::unique_ptr<SessionPort> session,
                                                       Instant now) {
    // The replaced session, let go once its slot's lock is.
    std::unique_ptr<SessionPort> replaced;
    // A replacement gets a slot of its own instead of reusing the old one, so that holders of the
    // old slot see it closed and have to ask for the new one.
    auto slot = std::make_shared<share::Slot>();
    slot->session = std::move(session);
    slot->wall_clock = wall_clock_;
    if (wall_clock_ && slot->session) slot->session->set_wall_clock(wall_clock_);
    if (auto old = slots_.find(call); old != slots_.end()) {
        std::lock_guard lock(old->second->mutex);
        // Null when the old slot is empty or its session offers no MediaSession. There is then no
        // tap, DTLS or ICE to carry over, but the slot is still closed.
        MediaSession* from = old->second->session ? old->second->session->media() : nullptr;
        // A recorded call's copies go on from the session it replaces, numbering and keys and all.
        if (from != nullptr && from->tap() != nullptr && slot->session && slot->session->media()) {
            slot->session->media()->set_tap(from->take_tap());
        }
        // The replaced session is over: the audio side must not reach it through a
        // slot it still holds, and the far end's DTLS hears close_notify, as at a
        // call's end. No RTCP BYE: the new session goes on under the call's SSRC.
        old->second->closed = true;
        if (from != nullptr) {
            // Comes before the drain, so that what closing DTLS queues is among the datagrams
            // collected.
            from->close_dtls();
            // Bounded: a session's output drains in a handful of datagrams.
            for (int i = 0; i < 64; ++i) {
                auto out = from->poll_transmit(now);
                if (!out) break;
                // The bytes are copied because the farewell waits in the queue after the session
                // that made them is gone.
                keep_farewell(Farewell{call, out->destination, std::vector<std::uint8_t>(out->bytes.begin(), out->bytes.end())});
            }
            // The replaced session's agent ends with it: a call never keeps two agents
            // checking, and what the old one still had to send leaves as farewells.
            if (auto agent = from->take_ice()) {
                // The record may be missing; the agent's leftovers are then handed on without a
                // local socket.
                const Managed* r = record(call);
                farewells_from(call, r != nullptr ? r->local_socket : std::nullopt, agent->release(now));
            }
        }
        replaced = std::move(old->second->session);
    }
    // The old slot's lock must be released by now: this assignment may drop the last reference to
    // that slot and destroy its mutex.
    slots_[call] = slot;
    return slot;
}

void MediaEngine::set_ice(CallHandle call, std::unique_ptr<IcePort> ice) { ice_[call] = std::move(ice); }

// The default for agents with nothing left to send. It is defined here because the header only
// declares Leftovers, and a body needs the whole type.
session::Leftovers IcePort::release(Instant) { return {}; }

void MediaEngine::forget_call(CallHandle call) {
    if (auto it = slots_.find(call); it != slots_.end()) {
        std::unique_ptr<SessionPort> ended;
        {
            std::lock_guard lock(it->second->mutex);
            it->second->closed = true;
            // The session is moved out under the lock but destroyed at the end of the outer block,
            // when no lock is held.
            ended = std::move(it->second->session);
        }
        // Erased outside the locked block, since this may free the slot and the mutex in it.
        slots_.erase(it);
    }
    if (auto r = records_.find(call); r != records_.end()) {
        // The relay and the early checks are found through the record, so both steps must come
        // before it is erased. The checks taken out are dropped.
        return_lent(r->second);
        (void)take_early(r->second);
    }
    // Erasing a handle that is not there does nothing, so an unknown call is accepted. Events
    // already queued for the call are not removed here.
    records_.erase(call);
    ice_.erase(call);
}

void MediaEngine::queue_event(CallHandle call, MediaEvent event) { events_.emplace_back(call, std::move(event)); }

// ---- RTP port pairs ----

void MediaEngine::set_rtp_port_range(std::uint16_t min, std::uint16_t max) {
    if (min == 0 && max == 0) {
        ports_.reset();
        return;
    }
    // Builds a new range in place of any former one, and the reservations held in that one go with
    // it.
    ports_.emplace(min, max);
}

// Collects the local port of each record that has a socket. Calls that share a socket give the
// same port more than once.
std::vector<std::uint16_t> MediaEngine::ports_in_use() const {
    std::vector<std::uint16_t> out;
    out.reserve(records_.size());
    for (const auto& [call, r] : records_) {
        if (r.local_socket) out.push_back(r.local_socket->port);
    }
    return out;
}

std::expected<std::uint16_t, std::variant<NoPortRange, ports::PortsExhausted>> MediaEngine::reserve_rtp_port() {
    if (!ports_) return std::unexpected(NoPortRange{});
    // The range first hears which ports calls have taken, then gets the same list again when it
    // picks, so its choice rests on the current records.
    claim_ports();
    auto port = ports_->reserve(ports_in_use());
    if (!port) return std::unexpected(port.error());
    return *port;
}

// False without a range, otherwise the range's own answer.
bool MediaEngine::release_rtp_port(std::uint16_t port) { return ports_ && ports_->release(port); }

void MediaEngine::claim_ports() {
    // With nothing reserved there is nothing to claim, and the list of ports is not built.
    if (!ports_ || ports_->reservations() == 0) return;
    ports_->claim(ports_in_use());
}

// ---- SRTP keying ----

std::vector<keying::SuiteKey> MediaEngine::draw_offer_keys(const codec::CodecCatalog& catalogue) {
    return keying::draw_offer_keys(catalogue, keys_);
}

std::optional<keying::SuiteKey> MediaEngine::reoffer_keys(const codec::CodecCatalog& catalogue,
                                                          std::span<const sdp::MediaDescription> offered,
                                                          std::optional<keying::SuiteKey> previous) {
    return keying::reoffer_keys(catalogue, offered, std::move(previous), keys_);
}

bool MediaEngine::fresh_key_line(CallHandle call, std::span<sdp::MediaDescription> sections) {
    auto slot = share(call);
    if (!slot) return false;
    // A copy is taken under the lock, so the slot is free again while the new key is drawn and
    // written.
    SessionSecurity security;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->session) return false;
        security = slot->session->security();
    }
    // A new line needs the suite and the tag that the session already uses. If either is missing
    // or the keying is not SDES, the sections are left as they were.
    if (security.exchange != Exchange::Sdes || !security.suite || !security.sdes_tag) return false;
    return keying::fresh_key_line(sections, *security.suite, *security.sdes_tag, keys_);
}

void MediaEngine::mark_keys_in_clear(CallHandle call, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return;
    // Set before the early return because encryption reports this flag; the second flag only
    // limits the warning to one per call.
    r->keys_in_clear = true;
    if (r->keys_in_clear_noted) return;
    // Set whether or not the log takes the line, so a level raised later does not bring the
    // warning back.
    r->keys_in_clear_noted = true;
    if (log_ && log_->level() >= LogLevel::Warn) {
        log_->admit(LogLevel::Warn, "media",
                    "call " + std::to_string(call.value) +
                        ": its SDES keys travel in signalling that is not encrypted, readable on every hop that "
                        "carries it (RFC 4568 8.3)",
                    now);
    }
}

std::expected<void, error::MediaError> MediaEngine::set_account_srtp(AccountId account, keying::AccountSrtp srtp) {
    if (srtp.suites) {
        // Built only to test the suites against the stack's catalogue, then thrown away. A failure
        // returns before the stored settings are touched.
        auto checked = codec::CodecCatalog::with_srtp_suites(catalogue_, *srtp.suites);
        if (!checked) return std::unexpected(checked.error());
    }
    // Settings that set nothing remove the entry, so account_srtp then answers none instead of an
    // empty value.
    if (srtp.sets_nothing()) {
        account_srtp_.erase(account);
    } else {
        account_srtp_.insert_or_assign(account, std::move(srtp));
    }
    return {};
}

std::optional<keying::AccountSrtp> MediaEngine::account_srtp(AccountId account) const {
    auto it = account_srtp_.find(account);
    if (it == account_srtp_.end()) return std::nullopt;
    return it->second;
}

// None means there is no running session to report on, which differs from an entry whose encrypted
// is false.
std::optional<std::vector<EncryptionEntry>> MediaEngine::encryption(CallHandle call) const {
    auto slot = share(call);
    if (!slot) return std::nullopt;
    SessionSecurity s;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->session) return std::nullopt;
        s = slot->session->security();
    }
    EncryptionEntry e;
    e.key_exchange = s.exchange;
    e.encrypted = s.keys_in_place;
    // The suite is given only once keys are in place, so a report never names one for a stream
    // that is not yet protected.
    if (e.encrypted) e.suite = s.suite;
    // Only DTLS-SRTP with its peer authenticated counts. An SDES call with keys in place reports
    // encrypted true and authenticated false.
    e.authenticated = s.exchange == Exchange::DtlsSrtp && e.encrypted && s.peer_authenticated;
    e.awaiting_keys = s.awaiting_keys;
    const Managed* r = record(call);
    // The record's flag is not cleared when keying changes, so the current exchange is tested too:
    // a call that moved from SDES to DTLS-SRTP reports false.
    e.keys_in_clear = s.exchange == Exchange::Sdes && r != nullptr && r->keys_in_clear;
    return std::vector<EncryptionEntry>{std::move(e)};
}

bool MediaEngine::changes_keying(CallHandle call, const sdp::SessionDescription& answer,
                                 const sdp::SessionDescription& reoffer) const {
    auto slot = share(call);
    if (!slot) return false;
    Exchange running;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->session) return false;
        running = slot->session->security().exchange;
    }
    auto plan = answer.media_plan(reoffer, 0);
    // Without a plan there is nothing to compare, and the answer is that keying does not change.
    if (!plan || !*plan) return false;
    // A call running SDES whose plan is keyed by DTLS-SRTP gives true; a plan without keying gives
    // true as well, as it would fall back to None.
    return exchange_of((*plan)->keying) != running;
}

// ---- The state text ----

state::EngineState MediaEngine::state(const UserAgentPort& ua, Instant now) const {
    state::EngineState s;
    state(ua, now, s);
    return s;
}

void MediaEngine::state(const UserAgentPort& ua, Instant now, state::EngineState& s) const {
    // Clearing a vector keeps its capacity, so a state passed in again can be refilled without new
    // allocations for the same number of rows.
    s.accounts.clear();
    s.calls.clear();
    s.sessions.clear();
    for (AccountId id : ua.accounts()) {
        s.accounts.push_back({ua.address_of_record(id).value_or(std::string()), id, ua.registration_state(id)});
    }
    // Only the rows the text shows are read; the rest are counted.
    ua.calls(s.handles);
    const std::vector<CallHandle>& calls = s.handles;
    // Counts all the calls, so the text can give the full number even when the loop below stops at
    // the row limit.
    s.calls_total = calls.size();
    for (std::size_t i = 0; i < calls.size() && i < state::kRowsShown; ++i) {
        const Managed* r = record(calls[i]);
        s.calls.push_back({calls[i], ua.call_state(calls[i]), r != nullptr ? r->local_socket : std::nullopt});
    }
    s.sessions_total = slots_.size();
    for (const auto& [call, slot] : slots_) {
        if (s.sessions.size() == state::kRowsShown) break;
        state::SessionRow row{call, std::nullopt};
        // Only tries the lock, so a report does not wait for a thread that is busy in the call's
        // media. A slot in use gets a row with its handle but no running figures.
        std::unique_lock lock(slot->mutex, std::try_to_lock);
        // Ownership is tested first, because the session pointer may be read only under the lock.
        if (lock.owns_lock() && slot->session) {
            const auto stats = slot->session->statistics(now);
            row.running = state::SessionRow::Running{static_cast<codec::Codec>(stats.codec), slot->session->destination(),
                                                     stats.packets_sent, stats.quality.received, stats.quality.lost};
        }
        s.sessions.push_back(std::move(row));
    }
    s.counters = counters_;
}

}  // namespace kelvor
