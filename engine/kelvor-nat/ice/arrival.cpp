// Driving the agent from outside: the timer and its deadline, arriving
// datagrams and the checks they answer or trigger, early and held checks, the
// peer's description and trickled candidates, and restart.
#include <algorithm>
#include <limits>

#include "kelvor-nat/demux/demux.hpp"
#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/ice/server.hpp"

namespace kelvor::nat::ice {

namespace {

// Age at which a request held for an expected restart is thrown away instead of replayed. The test
// in replay_restarted is >=, so a request exactly 39.5 s old is already too old.
constexpr Duration kHeldLifetime = Duration::from_millis(39'500);
// Compared with the length of the whole transmit queue, not with the number of rejections in it.
// Only rejections of unauthenticated requests are held back by it in answer_request.
constexpr std::size_t kRejectQueueLimit = 128;
// Largest priority ICE allows, 2^31 - 1. It bounds both the PRIORITY attribute of a request and
// the priority of a signalled candidate; zero is refused separately in both places.
constexpr std::uint32_t kPriorityCeiling = 0x7FFF'FFFF;

// Tests for "ufrag:" at the front, for callers that do not yet care about the other half. With
// ufrag "ab", "ab:xy" matches while "abc:xy" and plain "ab" do not. The size test also keeps the
// index of the colon in range.
bool username_begins(const stun::Message& m, std::string_view ufrag) {
    auto u = m.username();
    if (!u || u->size() <= ufrag.size()) return false;
    std::string_view text(reinterpret_cast<const char*>(u->data()), u->size());
    return text.substr(0, ufrag.size()) == ufrag && text[ufrag.size()] == ':';
}

// Tests the whole "local:remote" username. The exact length is checked first, so the colon's index
// and both substrings stay in bounds.
bool username_is(const stun::Message& m, std::string_view local, std::string_view remote) {
    auto u = m.username();
    if (!u || u->size() != local.size() + 1 + remote.size()) return false;
    std::string_view text(reinterpret_cast<const char*>(u->data()), u->size());
    return text.substr(0, local.size()) == local && text[local.size()] == ':' &&
           text.substr(local.size() + 1) == remote;
}

// Keeps a peer's announced pacing within bounds, so an extreme value can neither flood the network
// nor stall the checks: 1 ms becomes 5 ms.
Duration clamp_pacing(Duration d) {
    return std::clamp(d, Duration::from_millis(5), Duration{10, 0});
}

}  // namespace

// ---- the timer ----

void IceAgent::handle_timeout(Instant now) {
    run_relays(now);
    {
        full::gather::GatherStep step;
        // The gatherers are told whether the agent has concluded, and deadline() passes them the
        // same flag. The two must agree, or the timer would wake for work that is not done here.
        gatherers_.handle_timeout(now, concluded_at_.has_value(), [this] { return take_transaction_id(); }, step);
        take_gather_step(step, now);
    }
    // Tested after the gather step has been applied, so a step that has just ended gathering does
    // not lead to a second finish.
    if (gathering_ == GatheringState::Gathering && gathering_deadline_ && *gathering_deadline_ <= now)
        finish_gathering(now);
    retransmit(now);
    for (std::size_t s = 0; s < streams_.size(); ++s) {
        Stream& st = streams_[s];
        if (st.state == StreamState::Running && st.paired && st.deadline && *st.deadline <= now) {
            // Set before update_checklist runs, and it also stops deadline() from offering this
            // stream's deadline again. Without it the elapsed deadline would stay the earliest one
            // and the timer would fire without end.
            st.patience_run = true;
            update_checklist(s, now);
        }
    }
    consider_nomination(now);
    run_consent(now);
    replay_restarted(now);
    // Pacing comes last, after replayed requests have had the chance to trigger checks of their
    // own.
    if (next_pace_ && *next_pace_ <= now) pace(now);
}

// Gathers the earliest moment at which handle_timeout has something to do, or nothing if no wait
// is pending. It has to mirror handle_timeout: timed work added there without an offer here would
// run late, and an offer that no work clears would make the timer spin.
std::optional<Instant> IceAgent::deadline() const {
    std::optional<Instant> earliest;
    auto offer = [&](std::optional<Instant> t) {
        if (t && *t != Instant::max() && (!earliest || *t < *earliest)) earliest = t;
    };
    // The arrival time has already passed, so this asks for a timeout at once. It matters after
    // restart(), which is given no time and therefore leaves requests it kept for replay_restarted
    // to deliver.
    if (!expected_restart_ && !awaiting_.empty()) offer(awaiting_.front().arrived);
    if (gathering_ == GatheringState::Gathering) offer(gathering_deadline_);
    offer(gatherers_.deadline(concluded_at_.has_value()));
    for (const Check& c : checks_) offer(c.next_due);
    for (std::size_t si = 0; si < streams_.size(); ++si) {
        const Stream& s = streams_[si];
        for (const Component& c : s.components) {
            // Only the controlling side nominates, so only it waits out the nomination delay,
            // counted from the component's first valid pair. Once a pair is selected or being
            // nominated there is nothing left to wait for.
            if (role_ == IceRole::Controlling && !c.selected && !c.nominating && c.first_valid_at &&
                s.state == StreamState::Running && s.paired)
                offer(c.first_valid_at->plus(config_.nomination_delay));
            if (c.selected && c.consent.expires && !c.consent.lost) {
                offer(c.consent.expires);
                offer(c.consent.next_check);
                if (c.consent.last_sent) offer(c.consent.last_sent->plus(config_.keepalive_interval));
            }
        }
        if (s.state == StreamState::Running && s.paired && !s.patience_run) offer(s.deadline);
    }
    // Routes kept from before a restart still need their consent refreshed and keepalives sent, so
    // they get the same three offers as a selected component, until consent is lost.
    for (const PreviousRoute& r : previous_routes_) {
        if (!r.consent.expires || r.consent.lost) continue;
        offer(r.consent.expires);
        offer(r.consent.next_check);
        if (r.consent.last_sent) offer(r.consent.last_sent->plus(config_.keepalive_interval));
    }
    for (const Allocation& a : allocations_) {
        if (a.state != AllocationState::Freed) offer(a.held.deadline());
        if (!concluded_at_ && keeps_alive(a)) offer(a.keepalive_at);
    }
    offer(free_at());
    offer(next_pace_);
    return earliest;
}

// ---- arrival ----

Arrival IceAgent::handle_datagram(const SocketAddr& local, const SocketAddr& remote, stun::Bytes bytes,
                                  Instant now) {
    if (std::none_of(bases_.begin(), bases_.end(), [&](const Base& b) { return b.address == local; }))
        return Arrival{};
    // A Binding request may wait on a TURN server's address (a configured STUN server
    // that is also a TURN server, or one that refused an allocation): its answer is
    // the gatherer's, and everything else from that server the relay's.
    if (auto g = gatherers_.waiting_for(local, remote)) {
        full::gather::GatherStep step;
        // The gatherer may decline the datagram. What it put in the step is applied either way,
        // and a declined datagram goes on to the relay and host candidate lookups below.
        const bool taken = gatherers_.on_datagram(*g, bytes, now, step);
        take_gather_step(step, now);
        if (taken) return Arrival::of(Arrival::Kind::Consumed);
    }
    if (auto relay = relay_from(local, remote)) return relay_input(*relay, bytes, now);
    for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
        const LocalCandidate& c = local_candidates_[i];
        // Only host candidates are compared, since their address is the one the socket is bound
        // to. The index found here stands for the local candidate in everything that follows.
        if (c.candidate.kind == CandidateType::Host && c.candidate.address == local) return arrive(i, remote, bytes, now);
    }
    return Arrival{};
}

// Sorts one datagram for a known local candidate, either fresh from handle_datagram or replayed by
// replay_restarted. Media is fenced and handed up, requests are answered, and a response must
// match a pending check and pass its integrity test before it has any effect.
Arrival IceAgent::arrive(std::size_t local, const SocketAddr& remote, stun::Bytes bytes, Instant now) {
    if (local >= local_candidates_.size()) return Arrival{};
    const LocalCandidate& lc = local_candidates_[local];
    if (demux::classify(bytes) != demux::Kind::Stun) {
        // Once a route is chosen, media is taken only from the peer on it: a
        // stranger who learnt the port must not be able to inject into the call.
        const std::size_t stream = lc.stream;
        const ComponentId component = lc.candidate.component;
        // Until the component has a selected route or a previous one, fenced stays false and media
        // from any source address is passed up.
        bool fenced = false;
        bool from_route = false;
        if (const Component* c = component_of(stream, component); c && c->selected && *c->selected < valid_.size()) {
            fenced = true;
            const Valid& v = valid_[*c->selected];
            from_route = v.remote < remote_candidates_.size() && remote_candidates_[v.remote].candidate.address == remote;
        }
        // A previous route fences too, and its peer address is accepted beside the selected one.
        // Media therefore keeps flowing over the old route while a restart is still looking for a
        // new one.
        for (const PreviousRoute& r : previous_routes_) {
            if (r.stream != stream || r.component != component) continue;
            fenced = true;
            from_route = from_route || r.description.remote == remote;
        }
        if (fenced && !from_route) {
            // The counter stops at its maximum instead of wrapping to zero.
            if (dropped_media_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_media_;
            return Arrival::of(Arrival::Kind::Consumed);
        }
        return Arrival{Arrival::Kind::Media, stream, component, bytes, std::nullopt};
    }
    auto parsed = stun::Message::parse(bytes);
    const Arrival consumed = Arrival::of(Arrival::Kind::Consumed);
    if (!parsed) return consumed;
    const stun::Message& m = *parsed;
    switch (m.message_class()) {
    case stun::Class::Indication: return consumed;
    case stun::Class::Request: answer_request(local, remote, m, bytes, now); return consumed;
    case stun::Class::Success:
    case stun::Class::Error: break;
    }
    auto it = std::find_if(checks_.begin(), checks_.end(),
                           [&](const Check& c) { return c.transaction_id == m.transaction_id(); });
    if (it == checks_.end()) return consumed;
    if (m.method() != stun::method::Binding || m.verify_fingerprint() == stun::Verification::Invalid)
        return consumed;
    // The password is the one stored with the check, not the stream's current one. A consent check
    // sent before a restart can thus still be verified after restart() has cleared the stream's
    // remote credentials.
    const stun::Bytes key = it->remote_pwd.bytes();
    // When the SHA-256 attribute is present it alone decides; a valid older MESSAGE-INTEGRITY
    // cannot make up for a bad SHA-256 one.
    const bool authentic = m.locate(stun::attr::MessageIntegritySha256)
                               ? m.verify_integrity_sha256(key) == stun::Verification::Valid
                               : m.verify_integrity(key) == stun::Verification::Valid;
    if (!authentic) return consumed;
    // The check leaves the list only now, after authentication, so a forged response cannot cancel
    // a pending check. It is moved out before the handlers run, which keeps it valid whatever they
    // do to checks_.
    Check check = std::move(*it);
    checks_.erase(it);
    // True when the response came back over exactly the path the check took. ICE requires this
    // symmetry, and both handlers are told the result.
    const bool symmetric = remote == check.destination && local == check.local;
    if (check.kind == CheckKind::Consent)
        on_consent_response(check, symmetric, m, now);
    else
        judge_connectivity(std::move(check), m, symmetric, now);
    return consumed;
}

void IceAgent::respond(std::size_t local, const SocketAddr& remote, std::vector<std::uint8_t> bytes) {
    transmit(local, remote, std::move(bytes));
}

// Finds the generation a request belongs to, authenticates it with that generation's key and
// replies. Requests for a previous route still get their answer, so the peer's consent on the old
// path holds, but they do not reach after_accept and cannot touch the new checklists.
void IceAgent::answer_request(std::size_t local, const SocketAddr& remote, const stun::Message& request,
                              stun::Bytes bytes, Instant now) {
    // A request for credentials that are announced but not yet in force is stored whole, without a
    // reply. One that fails authentication is not stored and falls through to the ordinary path.
    if (expected_restart_ && username_begins(request, expected_restart_->ufrag())) {
        auto held = server::authenticate(request, expected_restart_->ufrag(), expected_restart_->key());
        if (held.kind == server::Authentication::Kind::Authenticated) {
            // Bytes 8 to 19 of a STUN message are its transaction ID. A retransmission replaces
            // the stored copy, so replay handles the request once and its age counts from the
            // latest arrival.
            std::erase_if(awaiting_, [&](const Awaiting& a) {
                return a.request.size() >= 20 &&
                       std::equal(a.request.begin() + 8, a.request.begin() + 20, request.transaction_id().begin());
            });
            // When full, the oldest request makes room for the newest. The early_ queue does the
            // opposite and turns newcomers away.
            if (awaiting_.size() > kAwaiting - 1) awaiting_.erase(awaiting_.begin());
            awaiting_.push_back(Awaiting{{bytes.begin(), bytes.end()}, local, remote, now});
            return;
        }
    }
    const Credentials* creds = &local_credentials_;
    bool current = true;
    for (const PreviousRoute& r : previous_routes_) {
        if (username_begins(request, r.local_credentials.ufrag())) {
            creds = &r.local_credentials;
            current = false;
            break;
        }
    }
    auto auth = server::authenticate(request, creds->ufrag(), creds->key());
    switch (auth.kind) {
    case server::Authentication::Kind::Drop: return;
    case server::Authentication::Kind::Reject:
        // Anyone can provoke a rejection without knowing the password, so these replies stop once
        // 128 transmits are waiting. Beyond that they are only counted.
        if (transmits_.size() < kRejectQueueLimit) {
            respond(local, remote, std::move(auth.response));
        } else if (dropped_transmits_ != std::numeric_limits<std::uint64_t>::max()) {
            ++dropped_transmits_;
        }
        return;
    case server::Authentication::Kind::Authenticated: break;
    }
    const std::string remote_ufrag = auth.remote_ufrag;
    const bool sha256 = auth.sha256;
    const LocalCandidate& lc = local_candidates_[local];
    const std::size_t stream = lc.stream;
    // Once the peer is described, an authenticated request bearing another remote ufrag is dropped
    // without a reply. Before that there is nothing to compare with, and the ufrag is stored with
    // the early check for comparison later.
    if (current && stream < streams_.size() && streams_[stream].remote_credentials &&
        streams_[stream].remote_credentials->ufrag() != remote_ufrag)
        return;
    auto reply_error = [&](std::uint16_t code, std::string_view reason) {
        // Signed with the key of the generation the request named and with the same kind of
        // integrity it used, so the sender can verify the error. If no response can be built, none
        // is sent.
        if (auto r = server::error_signed(request, code, reason, creds->key(), sha256)) respond(local, remote, std::move(*r));
    };
    auto priority = request.priority();
    if (!priority || *priority == 0 || *priority > kPriorityCeiling) return reply_error(400, "missing priority");
    // Resolution works on a copy, so a 487 reply leaves role_ as it was. The role has to be
    // settled before the nomination test below, which reads role_.
    IceRole role = role_;
    if (server::resolve_role(role, tie_breaker_, request, false) == server::RoleResolution::Conflict)
        return reply_error(487, "role conflict");
    switch_role(role);
    const bool use_candidate = request.locate(stun::attr::UseCandidate).has_value();
    // A success response tells the controlling peer that its nomination was taken. The agent
    // therefore asks beforehand whether it has room to act on it, and refuses with an error rather
    // than let the two sides disagree about the route.
    if (use_candidate && role_ == IceRole::Controlled && current && !will_follow(local, remote, remote_ufrag))
        return reply_error(400, "nomination not accepted");
    if (auto r = server::success(request.transaction_id(), remote, creds->key(), sha256))
        respond(local, remote, std::move(*r));
    // The reply is queued before any check this request triggers.
    if (current) after_accept(remote_ufrag, local, remote, *priority, use_candidate, now);
}

// Predicts, without changing anything, whether after_accept could record a nomination. It applies
// the same remote candidate limit and early queue bound, so a change to those limits there has to
// be matched here.
bool IceAgent::will_follow(std::size_t local, const SocketAddr& remote, std::string_view remote_ufrag) const {
    const LocalCandidate& lc = local_candidates_[local];
    if (lc.stream >= streams_.size()) return false;
    const Stream& s = streams_[lc.stream];
    if (s.remote_credentials) {
        if (s.remote_credentials->ufrag() != remote_ufrag || s.state == StreamState::Failed ||
            !component_of(lc.stream, lc.candidate.component))
            return false;
        if (s.paired && gathering_allows()) {
            auto r = remote_at(lc.stream, lc.candidate.component, remote);
            std::size_t held = std::count_if(remote_candidates_.begin(), remote_candidates_.end(),
                                             [&](const Remote& x) { return x.stream == lc.stream; });
            if (!r && held >= config_.remote_candidate_limit) return false;
            // A pair that already exists needs no new slot, so it is accepted even when pairs_ is
            // at its limit.
            if (r && pair_between(lc.stream, local, *r)) return true;
            return pairs_.size() < config_.pair_limit;
        }
    }
    return early_.size() < kEarly;
}

// Turns an authenticated check into agent state: it learns the source address if unknown, triggers
// a check back and notes a nomination. Conditions already tested by answer_request are tested
// again because replay_early also enters here, with checks accepted before the peer's description
// was known.
void IceAgent::after_accept(std::string_view remote_ufrag, std::size_t local, const SocketAddr& remote,
                            std::uint32_t priority, bool use_candidate, Instant now) {
    if (local >= local_candidates_.size()) return;
    const std::size_t stream = local_candidates_[local].stream;
    const ComponentId component = local_candidates_[local].candidate.component;
    if (stream >= streams_.size()) return;
    Stream& s = streams_[stream];
    if (s.remote_credentials && s.remote_credentials->ufrag() != remote_ufrag) return;
    // The check was already answered, but there is no checklist yet to act on. It waits in early_
    // for replay_early; if the queue is full it is simply forgotten.
    if (!(s.remote_credentials && s.paired && gathering_allows())) {
        if (early_.size() < kEarly) early_.push_back(Early{std::string(remote_ufrag), local, remote, priority, use_candidate});
        return;
    }
    if (s.state == StreamState::Failed || !component_of(stream, component)) return;
    auto remote_index = remote_at(stream, component, remote);
    if (!remote_index) {
        std::size_t held = std::count_if(remote_candidates_.begin(), remote_candidates_.end(),
                                         [&](const Remote& x) { return x.stream == stream; });
        if (held >= config_.remote_candidate_limit) return;
        // Advanced before use, so each learnt candidate gets its own foundation until the counter
        // reaches its maximum, which is then reused.
        if (next_prflx_foundation_ != std::numeric_limits<std::uint32_t>::max()) ++next_prflx_foundation_;
        Remote r;
        r.stream = stream;
        r.candidate.foundation = Foundation::number(next_prflx_foundation_);
        r.learnt = next_prflx_foundation_;
        r.candidate.component = component;
        r.candidate.priority = priority;
        r.candidate.address = remote;
        r.candidate.kind = CandidateType::PeerReflexive;
        remote_candidates_.push_back(std::move(r));
        remote_index = remote_candidates_.size() - 1;
    }
    // Takes an id and looks the pair up afresh, because retriggering or inserting may have
    // rearranged pairs_. A pair that has already succeeded is nominated at once; otherwise the
    // wish is left on the pair as peer_nominated.
    auto follow = [&](std::uint32_t id) {
        Pair* p = pair_by_id(id);
        if (!p || !use_candidate || role_ != IceRole::Controlled) return;
        if (p->state == PairState::Succeeded && p->valid) nominate_valid(*p->valid, now);
        else p->peer_nominated = true;
    };
    auto existing = pair_between(stream, local, *remote_index);
    // With a route selected, no further checks are triggered. The one thing still honoured is the
    // controlling peer nominating another pair that has already succeeded.
    if (component_of(stream, component)->selected) {
        if (!use_candidate || role_ != IceRole::Controlled || !existing) return;
        const Pair* p = pair_by_id(*existing);
        if (p && p->state == PairState::Succeeded && p->valid) nominate_valid(*p->valid, now);
        return;
    }
    if (existing) {
        retrigger(*existing, now);
        follow(*existing);
        return;
    }
    auto id = insert_triggered(stream, component, local, *remote_index, now);
    if (!id) return;
    follow(*id);
}

// Takes this stream's entries out of early_ before replaying them, because after_accept may push
// one back if the stream is still not ready. Entries of other streams keep their order.
void IceAgent::replay_early(std::size_t stream, Instant now) {
    std::vector<Early> mine;
    std::vector<Early> others;
    for (Early& e : early_) {
        if (e.local < local_candidates_.size() && local_candidates_[e.local].stream == stream)
            mine.push_back(std::move(e));
        else
            others.push_back(std::move(e));
    }
    early_ = std::move(others);
    for (const Early& e : mine) after_accept(e.remote_ufrag, e.local, e.source, e.priority, e.use_candidate, now);
}

// Feeds held requests back through arrive, which authenticates them again, now against the
// credentials in force. It waits until no restart is expected, since answer_request would
// otherwise store them once more. A request that came at 10 s is replayed at 49 s but discarded at
// 49.5 s.
void IceAgent::replay_restarted(Instant now) {
    if (expected_restart_ || awaiting_.empty()) return;
    std::vector<Awaiting> held = std::move(awaiting_);
    awaiting_.clear();
    for (const Awaiting& a : held) {
        if (now.since(a.arrived) >= kHeldLifetime) continue;
        arrive(a.local, a.source, a.request, now);
    }
}

// ---- the peer's description ----

void IceAgent::add_remote_candidates(std::size_t stream, const std::vector<Candidate>& candidates) {
    bool changed = false;
    for (const Candidate& c : candidates) {
        // Counted anew for each candidate, because the loop itself adds to the total.
        std::size_t held = std::count_if(remote_candidates_.begin(), remote_candidates_.end(),
                                         [&](const Remote& x) { return x.stream == stream; });
        if (held >= config_.remote_candidate_limit) break;
        if (c.priority == 0 || c.priority > kPriorityCeiling || c.address.port == 0 || c.address.ip.is_unspecified())
            continue;
        if (!component_of(stream, c.component)) continue;
        if (auto known = remote_at(stream, c.component, c.address)) {
            Candidate& k = remote_candidates_[*known].candidate;
            // A check can arrive before the candidate it came from is signalled. The address is
            // then already known as peer-reflexive, and the signalled kind, priority and related
            // address replace the guessed ones instead of creating a duplicate. Pairs are
            // reprioritised once, after the loop.
            if (k.kind == CandidateType::PeerReflexive && c.kind != CandidateType::PeerReflexive) {
                k.kind = c.kind;
                k.priority = c.priority;
                k.related = c.related;
                changed = true;
            }
            continue;
        }
        remote_candidates_.push_back(Remote{c, stream, 0});
    }
    if (changed) reprioritise();
}

// Applies the peer's description, first or repeated. Every error return comes before the first
// change, so a refused description leaves the agent untouched. Different credentials on a
// described stream mean the peer restarted, which needs restart() here first.
std::expected<void, IceError> IceAgent::set_remote(std::size_t stream, const RemoteIce& remote, Instant now) {
    auto creds = Credentials::checked(remote.ufrag, remote.pwd, 256);
    if (!creds) return std::unexpected(IceError::InvalidCredentials);
    if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
    Stream& s = streams_[stream];
    bool look = true;
    if (!s.remote_credentials) {
        s.remote_trickles = remote.trickle;
        s.remote_end_of_candidates = !remote.trickle || remote.complete;
        s.remote_credentials = std::move(*creds);
        if (!remote.candidates.empty()) {
            ComponentId highest = 0;
            // Components beyond the highest one the peer offers are dropped: with 1 and 2 here and
            // only 1 there, 2 goes. The any_of test prevents removing every component, and an
            // empty candidate list, as trickling may begin with, removes none.
            for (const Candidate& c : remote.candidates) highest = std::max(highest, c.component);
            if (std::any_of(s.components.begin(), s.components.end(),
                            [&](const Component& c) { return c.id <= highest; }))
                std::erase_if(s.components, [&](const Component& c) { return c.id > highest; });
        }
    } else {
        if (!(*s.remote_credentials == *creds)) return std::unexpected(IceError::RestartRequired);
        // A trickling peer that has announced the end of its candidates adds no more, so a
        // repeated description is not searched for them. Its pacing and lite flag still count.
        if (s.remote_trickles && s.remote_end_of_candidates) look = false;
    }
    const Duration peer_pacing = clamp_pacing(remote.pacing.value_or(Duration::from_millis(50)));
    // The slower side sets the pace, and the value only grows until a restart. At 20 ms here, a
    // peer that states nothing counts as 50 ms and raises it to 50; one asking for 1 ms is clamped
    // to 5 and changes nothing.
    effective_pacing_ = std::max(effective_pacing_, peer_pacing);
    if (remote.lite) {
        peer_lite_ = true;
        // A lite agent sends no checks of its own, so the full agent has to take the controlling
        // role.
        if (role_ == IceRole::Controlled) switch_role(IceRole::Controlling);
    }
    if (look) {
        if (remote.complete) streams_[stream].remote_end_of_candidates = true;
        add_remote_candidates(stream, remote.candidates);
        permit_remotes(stream, now);
    }
    if (gathering_allows()) {
        form_checklist(stream, now);
        // Must follow form_checklist: after_accept parks a check again while its stream is
        // unpaired.
        replay_early(stream, now);
    }
    replay_restarted(now);
    return {};
}

std::expected<void, IceError> IceAgent::trickle_remote(std::size_t stream, const Credentials& credentials,
                                                       const std::vector<Candidate>& candidates,
                                                       bool end_of_candidates, Instant now) {
    if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
    Stream& s = streams_[stream];
    if (!s.remote_credentials) return std::unexpected(IceError::NotDescribed);
    if (!(*s.remote_credentials == credentials)) return std::unexpected(IceError::OtherGeneration);
    // Candidates after the end mark are ignored without an error. The flag is updated only after
    // this test, so the batch that carries the mark is itself still read.
    if (s.remote_end_of_candidates) return {};
    s.remote_end_of_candidates = end_of_candidates;
    add_remote_candidates(stream, candidates);
    permit_remotes(stream, now);
    if (gathering_allows()) form_checklist(stream, now);
    return {};
}

void IceAgent::pair_late(std::size_t stream, Instant now) {
    if (stream >= streams_.size()) return;
    const Stream& s = streams_[stream];
    if (s.remote_credentials && s.paired && gathering_allows()) form_checklist(stream, now);
}

// ---- claims ----

Claim IceAgent::claims(const SocketAddr& local, const SocketAddr& remote, stun::Bytes bytes) const {
    // Answers whose datagram this is without consuming it, in the same order as handle_datagram:
    // own address, gatherer, relay, then content. Integrity is not verified here.
    if (std::none_of(bases_.begin(), bases_.end(), [&](const Base& b) { return b.address == local; }))
        return Claim::NotMine;
    if (gatherers_.serves(local, remote)) return Claim::Mine;
    if (auto relay = relay_from(local, remote)) return claims_relayed(*relay, bytes);
    return claims_from(remote, bytes);
}

Claim IceAgent::claims_relayed(std::size_t allocation, stun::Bytes bytes) const {
    // What the server relays belongs to the branch whose peer sent it; the
    // server's own answers serve every agent holding the relay.
    const auto in = allocations_[allocation].held.look([&](const turn::TurnClient& c) { return c.peek(bytes); });
    // The range the relay client reports is checked against the datagram before slicing, since
    // subspan beyond the end is undefined behaviour.
    if (in && in->kind == turn::TurnInput::Kind::Data && in->start <= in->end && in->end <= bytes.size()) {
        return claims_from(in->peer, bytes.subspan(in->start, in->end - in->start)) == Claim::Mine ? Claim::Mine
                                                                                               : Claim::NotMine;
    }
    return Claim::RelayControl;
}

Claim IceAgent::claims_from(const SocketAddr& remote, stun::Bytes bytes) const {
    // Media and indications carry nothing that names an agent here, so their source address has to
    // decide.
    auto known_peer = [&] {
        for (const Remote& r : remote_candidates_)
            if (r.candidate.address == remote) return Claim::Mine;
        for (const PreviousRoute& r : previous_routes_)
            if (r.description.remote == remote) return Claim::Mine;
        return Claim::NotMine;
    };
    if (demux::classify(bytes) != demux::Kind::Stun) return known_peer();
    auto parsed = stun::Message::parse(bytes);
    if (!parsed) return Claim::NotMine;
    const stun::Message& m = *parsed;
    switch (m.message_class()) {
    case stun::Class::Indication: return known_peer();
    case stun::Class::Request:
        // Both halves of the username are needed when agents share local credentials. Of two
        // agents with ufrag L whose peers are A and B, only the second claims "L:B".
        for (const Stream& s : streams_)
            if (s.remote_credentials && username_is(m, local_credentials_.ufrag(), s.remote_credentials->ufrag()))
                return Claim::Mine;
        for (const PreviousRoute& r : previous_routes_)
            if (username_is(m, r.local_credentials.ufrag(), r.remote_credentials.ufrag())) return Claim::Mine;
        // The peer's next ufrag is not known yet, so the local half alone has to do.
        if (expected_restart_ && username_begins(m, expected_restart_->ufrag())) return Claim::Mine;
        return Claim::NotMine;
    case stun::Class::Success:
    case stun::Class::Error:
        for (const Check& c : checks_)
            if (c.transaction_id == m.transaction_id()) return Claim::Mine;
        return Claim::NotMine;
    }
    return Claim::NotMine;
}

// ---- restart ----

void IceAgent::expect_restart(std::optional<Credentials> next) {
    // Repeating the same announcement keeps the requests already held. A different one drops them,
    // because they were authenticated against credentials that will not come into force.
    if (next == expected_restart_) return;
    awaiting_.clear();
    expected_restart_ = std::move(next);
}

// Starts a new generation under fresh credentials while working routes stay usable. Both ufrag and
// password must differ from the current ones, and that is tested before anything changes. The
// routes must be copied first, since the credentials, valid pairs and remote candidates they are
// built from are replaced or cleared further down.
std::expected<void, IceError> IceAgent::restart(Credentials local) {
    if (local.ufrag() == local_credentials_.ufrag() || local.pwd() == local_credentials_.pwd())
        return std::unexpected(IceError::SameCredentials);
    for (std::size_t si = 0; si < streams_.size(); ++si) {
        const Stream& s = streams_[si];
        if (!s.remote_credentials) continue;
        for (const Component& c : s.components) {
            if (!c.selected || c.consent.lost || *c.selected >= valid_.size()) continue;
            auto d = describe(*c.selected);
            if (!d) continue;
            PreviousRoute r{local_credentials_, *s.remote_credentials, si, c.id, valid_[*c.selected].sent_from, *d,
                            c.consent};
            // At most one previous route is kept per component. If a second restart comes before a
            // new route was selected, this point is not reached and the older route survives.
            std::erase_if(previous_routes_,
                          [&](const PreviousRoute& p) { return p.stream == si && p.component == c.id; });
            previous_routes_.push_back(std::move(r));
        }
    }
    // Consent checks of the selected routes now serve the routes kept; every
    // connectivity check belongs to the old generation and goes.
    std::erase_if(checks_, [](const Check& c) { return c.kind == CheckKind::Connectivity; });
    for (Check& c : checks_) c.consent_previous = true;
    auto announced = std::move(expected_restart_);
    expected_restart_.reset();
    // Held requests survive only if the restart uses exactly the announced credentials, the ones
    // they were authenticated against.
    if (!(announced && *announced == local)) awaiting_.clear();
    local_credentials_ = std::move(local);
    // These lists refer to one another by index, so they are emptied together. Bases, local
    // candidates and allocations stay, and the restart reuses them.
    pairs_.clear();
    tried_.clear();
    valid_.clear();
    remote_candidates_.clear();
    early_.clear();
    effective_pacing_ = config_.pacing;
    for (std::size_t si = 0; si < streams_.size(); ++si) {
        Stream& s = streams_[si];
        s.remote_credentials.reset();
        s.paired = false;
        s.state = StreamState::Running;
        s.triggered.clear();
        s.deadline.reset();
        s.patience_run = false;
        s.remote_trickles = false;
        s.remote_end_of_candidates = false;
        // Components are rebuilt from the bases, which brings back those set_remote dropped for
        // the old peer. Bases with components 2, 1 and 1 give 1 and 2, with no selection or
        // consent carried over.
        std::vector<ComponentId> ids;
        for (const Base& b : bases_)
            if (b.stream == si && std::find(ids.begin(), ids.end(), b.component) == ids.end()) ids.push_back(b.component);
        std::sort(ids.begin(), ids.end());
        s.components.clear();
        for (ComponentId id : ids) s.components.push_back(Component(id));
    }
    // With the conclusion undone, deadline() again offers the allocations' keepalives.
    concluded_at_.reset();
    next_pace_.reset();
    return {};
}

}  // namespace kelvor::nat::ice
