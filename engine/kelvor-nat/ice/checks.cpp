// The check list: forming and bounding it, the pacer, building and
// retransmitting checks, success and failure, nomination and role conflicts.
#include <algorithm>
#include <limits>

#include "kelvor-nat/ice/agent.hpp"

namespace kelvor::nat::ice {

namespace {

constexpr Duration kCheckRtoFloor = Duration::from_millis(500);
constexpr Duration kCheckRtoCeiling = Duration{5, 0};
constexpr std::uint32_t kCheckSends = 7;
constexpr Duration kConsentLifetime = Duration{30, 0};

// True for an IPv6 address in the link-local range: after a first byte of 0xFE, second bytes 0x80
// to 0xBF pass and 0xC0 does not.
bool link_local(const IpAddr& ip) { return !ip.is_v4() && ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80; }

bool not_done(PairState s) {
    return s == PairState::Frozen || s == PairState::Waiting || s == PairState::InProgress;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The grouping used for freezing and unfreezing. Remote candidates with equal foundation text but
// different `learnt` stay in separate groups.
bool IceAgent::same_foundations(const Pair& a, const Pair& b) const {
    return local_candidates_[a.local].candidate.foundation == local_candidates_[b.local].candidate.foundation &&
           remote_candidates_[a.remote].candidate.foundation == remote_candidates_[b.remote].candidate.foundation &&
           remote_candidates_[a.remote].learnt == remote_candidates_[b.remote].learnt;
}

// The priority a peer-reflexive candidate would have here, with 110 as the type preference.
// Preference 65535 and component 1 give 1845493760 + 16776960 + 255 = 1862270975.
// `check_succeeded` gives the same number to a peer-reflexive candidate that the check reveals.
std::uint32_t IceAgent::check_priority(std::size_t local, ComponentId component) const {
    std::uint32_t pref = local < local_candidates_.size() ? local_candidates_[local].local_preference : 0;
    return (std::uint32_t{110} << 24) + (pref << 8) + (256u - std::min<std::uint32_t>(component, 256));
}

// The order matters at the end: MESSAGE-INTEGRITY covers what precedes it and FINGERPRINT must
// come last. Role and tie-breaker are read while building, so a check built after a role switch
// carries the new ones. An attribute that cannot be added abandons the whole message.
std::optional<std::vector<std::uint8_t>> IceAgent::build_check(const TransactionId& id, std::string_view remote_ufrag,
                                                               std::string_view local_ufrag, stun::Bytes remote_key,
                                                               std::uint32_t priority, bool use_candidate) const {
    stun::MessageBuilder b(stun::Class::Request, stun::method::Binding, id);
    std::string username;
    username.reserve(remote_ufrag.size() + 1 + local_ufrag.size());
    username.append(remote_ufrag).append(":").append(local_ufrag);
    std::vector<std::uint8_t> value(username.begin(), username.end());
    if (!b.add(stun::attr::Username, value)) return std::nullopt;
    value.clear();
    put_u32(value, priority);
    if (!b.add(stun::attr::Priority, value)) return std::nullopt;
    if (use_candidate && !b.add(stun::attr::UseCandidate, {})) return std::nullopt;
    value.clear();
    put_u64(value, tie_breaker_);
    if (!b.add(role_ == IceRole::Controlling ? stun::attr::IceControlling : stun::attr::IceControlled, value))
        return std::nullopt;
    if (!b.add_message_integrity(remote_key)) return std::nullopt;
    if (!b.add_fingerprint()) return std::nullopt;
    return b.take();
}

// ---- forming the check list ----

void IceAgent::form_checklist(std::size_t stream, Instant now) {
    if (stream >= streams_.size()) return;
    Stream& s = streams_[stream];
    // Nothing is formed before the peer's credentials are known or once the stream has stopped
    // running. Later calls are allowed: pairs already in the list are skipped below and only new
    // ones are added.
    if (!s.remote_credentials || s.state != StreamState::Running) return;
    struct Candidate_ {
        std::size_t local;
        std::size_t remote;
        std::uint64_t priority;
    };
    std::vector<Candidate_> built;
    auto has_component = [&](ComponentId id) { return component_of(stream, id) != nullptr; };
    for (std::size_t li = 0; li < local_candidates_.size(); ++li) {
        const LocalCandidate& lc = local_candidates_[li];
        if (lc.stream != stream || !has_component(lc.candidate.component)) continue;
        if (lc.candidate.kind == CandidateType::PeerReflexive) continue;
        std::size_t use = li;
        // Datagrams cannot be sent from a reflexive address itself, so its pairs use the host or
        // relayed candidate whose address is the base. A reflexive candidate without one in the
        // same stream and component is left out.
        if (lc.candidate.kind == CandidateType::ServerReflexive) {
            std::optional<std::size_t> base;
            for (std::size_t j = 0; j < local_candidates_.size(); ++j) {
                const LocalCandidate& o = local_candidates_[j];
                if (o.stream == stream && o.candidate.component == lc.candidate.component &&
                    (o.candidate.kind == CandidateType::Host || o.candidate.kind == CandidateType::Relayed) &&
                    o.candidate.address == lc.base) {
                    base = j;
                    break;
                }
            }
            if (!base) continue;
            use = *base;
        }
        const IpAddr& local_ip = local_candidates_[use].base.ip;
        for (std::size_t ri = 0; ri < remote_candidates_.size(); ++ri) {
            const Remote& r = remote_candidates_[ri];
            if (r.stream != stream || r.candidate.component != lc.candidate.component) continue;
            if (r.candidate.address.ip.family != local_ip.family) continue;
            if (link_local(local_ip) != link_local(r.candidate.address.ip)) continue;
            // The index is the base's but the priority is the reflexive candidate's own, so one
            // base can appear here several times with different priorities.
            built.push_back({use, ri, pair_priority(lc.candidate.priority, r.candidate.priority)});
        }
    }
    // Highest priority first, so that when two entries name the same candidates the pruning below
    // keeps the better one.
    std::stable_sort(built.begin(), built.end(),
                     [](const Candidate_& a, const Candidate_& b) { return a.priority > b.priority; });
    std::vector<std::uint32_t> fresh;
    std::vector<Candidate_> kept;
    for (const Candidate_& c : built) {
        bool seen = std::any_of(kept.begin(), kept.end(),
                                [&](const Candidate_& k) { return k.local == c.local && k.remote == c.remote; });
        if (seen || pair_between(stream, c.local, c.remote)) continue;
        kept.push_back(c);
    }
    for (const Candidate_& c : kept) {
        Pair p;
        p.stream = stream;
        p.local = c.local;
        p.remote = c.remote;
        p.component = local_candidates_[c.local].candidate.component;
        p.priority = c.priority;
        p.id = next_pair_id_;
        // The counter stops at the maximum instead of wrapping to 0. Pairs are referred to by id
        // because sorting and erasing move them within `pairs_`.
        if (next_pair_id_ != std::numeric_limits<std::uint32_t>::max()) ++next_pair_id_;
        add_tried(p);
        fresh.push_back(p.id);
        pairs_.push_back(p);
    }
    // The limit drops pairs by position, so it needs the sorted list. Initial states come last, so
    // that a pair about to be dropped is not picked as the first of its foundation.
    sort_pairs();
    enforce_pair_limit();
    initial_states(fresh);
    Stream& st = streams_[stream];
    // Set even when no pair was made. `update_checklist` does not fail the stream before this
    // deadline, which leaves time for candidates still to come; each forming starts it anew.
    st.paired = true;
    st.deadline = now.plus(config_.patience);
    st.patience_run = false;
    wake_pacer(now);
}

void IceAgent::enforce_pair_limit() {
    const std::size_t limit = config_.pair_limit;
    std::vector<std::uint32_t> removed;
    auto remove_at = [&](std::size_t i) {
        removed.push_back(pairs_[i].id);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
    };
    if (config_.trickle) {
        while (pairs_.size() > limit) {
            auto it = std::find_if(pairs_.rbegin(), pairs_.rend(),
                                   [](const Pair& p) { return p.state == PairState::Failed; });
            if (it == pairs_.rend()) break;
            remove_at(static_cast<std::size_t>(std::distance(it, pairs_.rend()) - 1));
        }
    }
    // Spreads the cut over the streams by shaving the largest one each time, the later one on a
    // tie. With 4 and 3 pairs and a limit of 5, the quotas go to 3 and 3, then to 3 and 2.
    std::vector<std::size_t> quota(streams_.size(), 0);
    for (const Pair& p : pairs_) ++quota[p.stream];
    std::size_t total = pairs_.size();
    while (total > limit) {
        std::size_t largest = 0;
        for (std::size_t i = 1; i < quota.size(); ++i)
            if (quota[i] >= quota[largest]) largest = i;
        if (quota.empty() || quota[largest] == 0) break;
        --quota[largest];
        --total;
    }
    auto triggered = [&](std::uint32_t id) {
        for (const Stream& s : streams_)
            if (std::find(s.triggered.begin(), s.triggered.end(), id) != s.triggered.end()) return true;
        return false;
    };
    std::vector<std::size_t> position(streams_.size(), 0);
    for (std::size_t i = 0; i < pairs_.size();) {
        const Pair& p = pairs_[i];
        std::size_t pos = ++position[p.stream];
        // Pairs in progress, finished, nominated or queued as triggered are kept, so the list may
        // stay above the limit.
        if (pos > quota[p.stream] && (p.state == PairState::Frozen || p.state == PairState::Waiting) &&
            !p.nominate && !p.peer_nominated && !triggered(p.id)) {
            // Recorded before removal, because `p` refers into `pairs_`. `i` stays put since the
            // next pair moves into its place.
            record(p.id, {report::Outcome::Dropped, 0});
            remove_at(i);
            continue;
        }
        ++i;
    }
    for (Stream& s : streams_)
        std::erase_if(s.triggered, [&](std::uint32_t id) {
            return std::find(removed.begin(), removed.end(), id) != removed.end();
        });
}

// Unfreezes the leading fresh pair of each foundation group. Groups span all streams; the leader
// has the lowest component, then the lowest stream, then the highest priority. If an older pair
// leads, the fresh members stay frozen, unless an older pair of the group has already succeeded.
void IceAgent::initial_states(const std::vector<std::uint32_t>& fresh) {
    auto is_fresh = [&](std::uint32_t id) { return std::find(fresh.begin(), fresh.end(), id) != fresh.end(); };
    std::vector<std::size_t> order(pairs_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Pair& x = pairs_[a];
        const Pair& y = pairs_[b];
        if (x.component != y.component) return x.component < y.component;
        if (x.stream != y.stream) return x.stream < y.stream;
        return x.priority > y.priority;
    });
    std::vector<std::size_t> chosen;
    for (std::size_t i : order) {
        bool taken = std::any_of(chosen.begin(), chosen.end(),
                                 [&](std::size_t c) { return same_foundations(pairs_[c], pairs_[i]); });
        if (!taken) chosen.push_back(i);
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        if (!is_fresh(p.id) || p.state != PairState::Frozen) continue;
        bool first = std::find(chosen.begin(), chosen.end(), i) != chosen.end();
        bool succeeded = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& o) {
            return !is_fresh(o.id) && o.state == PairState::Succeeded && same_foundations(o, p);
        });
        if (first || succeeded) p.state = PairState::Waiting;
    }
}

// ---- triggered checks and the pacer ----

void IceAgent::enqueue(std::size_t stream, std::uint32_t id) {
    if (stream >= streams_.size()) return;
    auto& q = streams_[stream].triggered;
    if (std::find(q.begin(), q.end(), id) == q.end()) q.push_back(id);
}

// Adds a single pair outside the regular forming and queues it at once. At the limit it returns
// nothing rather than push out another pair.
std::optional<std::uint32_t> IceAgent::insert_triggered(std::size_t stream, ComponentId component,
                                                        std::size_t local, std::size_t remote, Instant now) {
    if (pairs_.size() >= config_.pair_limit || stream >= streams_.size() || local >= local_candidates_.size() ||
        remote >= remote_candidates_.size())
        return std::nullopt;
    Pair p;
    p.stream = stream;
    p.local = local;
    p.remote = remote;
    p.component = component;
    p.priority = pair_priority(local_candidates_[local].candidate.priority,
                               remote_candidates_[remote].candidate.priority);
    p.id = next_pair_id_;
    if (next_pair_id_ != std::numeric_limits<std::uint32_t>::max()) ++next_pair_id_;
    p.state = PairState::Waiting;
    add_tried(p);
    pairs_.push_back(p);
    sort_pairs();
    enqueue(stream, p.id);
    wake_pacer(now);
    return p.id;
}

// Gives a pair another check unless it has succeeded. Checks in flight are cancelled, but a late
// success for one still counts, see `judge_connectivity`. A recorded outcome is cleared because
// the pair is pending again.
void IceAgent::retrigger(std::uint32_t id, Instant now) {
    Pair* p = pair_by_id(id);
    if (!p || p->state == PairState::Succeeded) return;
    if (p->state == PairState::InProgress) cancel_checks_of(id, now);
    p = pair_by_id(id);
    p->state = PairState::Waiting;
    if (report::Tried* t = tried_of(id)) t->outcome.reset();
    enqueue(p->stream, id);
    wake_pacer(now);
}

void IceAgent::wake_pacer(Instant now) {
    if (next_pace_) return;
    // Keeps the spacing across idle spells. With pacing 50 ms and the last check at 100 ms, a wake
    // at 120 ms is set for 150 ms and one at 400 ms is due at once.
    next_pace_ = last_paced_ ? std::max(now, last_paced_->plus(effective_pacing_)) : now;
}

// Picks in three stages: the triggered queue, then the best waiting pair, then a frozen pair
// released for the purpose. A triggered id leaves the queue here, and `from_triggered` lets the
// caller put it back when no transaction id was available.
std::optional<std::uint32_t> IceAgent::choose_pair(std::size_t stream, bool& from_triggered) {
    Stream& s = streams_[stream];
    from_triggered = false;
    for (auto it = s.triggered.begin(); it != s.triggered.end();) {
        const Pair* p = pair_by_id(*it);
        // Ids of removed pairs and of pairs no longer waiting are discarded. The `nominate` mark
        // lets a succeeded pair through, since nominating it takes another check.
        if (!p || !(p->state == PairState::Waiting || p->nominate)) {
            it = s.triggered.erase(it);
            continue;
        }
        std::uint32_t id = *it;
        s.triggered.erase(it);
        from_triggered = true;
        return id;
    }
    auto best_waiting = [&]() -> std::optional<std::uint32_t> {
        const Pair* best = nullptr;
        for (const Pair& p : pairs_) {
            if (p.stream != stream || p.state != PairState::Waiting) continue;
            if (!best || p.priority > best->priority ||
                (p.priority == best->priority && p.component <= best->component))
                best = &p;
        }
        if (!best) return std::nullopt;
        return best->id;
    };
    if (auto id = best_waiting()) return id;
    for (Pair& p : pairs_) {
        if (p.stream != stream || p.state != PairState::Frozen) continue;
        // A released pair is waiting at once and so blocks later ones of its group: one pass frees
        // at most one pair per group. Pairs of other streams count as busy too.
        bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& o) {
            return (o.state == PairState::Waiting || o.state == PairState::InProgress) && same_foundations(o, p);
        });
        if (!busy) p.state = PairState::Waiting;
    }
    return best_waiting();
}

// One tick of the pacer, with at most one check sent. Gathering has first claim on the slot, then
// the streams are tried in turn, starting after the one served last. If no stream has a check to
// send, `next_pace_` stays empty and the pacer rests until `wake_pacer`.
void IceAgent::pace(Instant now) {
    next_pace_.reset();
    if (pace_gathering(now)) return;
    if (!gathering_allows()) return;
    const std::size_t n = streams_.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t s = (next_stream_ + k) % n;
        if (!streams_[s].paired || streams_[s].state != StreamState::Running) continue;
        if (!streams_[s].remote_credentials) continue;
        bool from_triggered = false;
        auto id = choose_pair(s, from_triggered);
        if (!id) continue;
        Sent sent = send_check(*id, now);
        if (sent == Sent::NoId) {
            // Nothing is lost: a triggered pair goes back to the head of its queue.
            if (from_triggered) streams_[s].triggered.push_front(*id);
            next_pace_ = now;
            return;
        }
        if (sent == Sent::NotSent) continue;
        next_stream_ = (s + 1) % n;
        last_paced_ = now;
        next_pace_ = now.plus(effective_pacing_);
        return;
    }
}

// Sends a new check for the first time and files it for `retransmit`. The pair's state and its
// older checks are touched only after the request is built, so a refusal leaves them as they were.
IceAgent::Sent IceAgent::send_check(std::uint32_t id, Instant now) {
    Pair* p = pair_by_id(id);
    if (!p) return Sent::NotSent;
    const Stream& s = streams_[p->stream];
    if (!s.remote_credentials) return Sent::NotSent;
    // A pair from a relayed candidate waits until its permission is installed.
    if (!relay_permits(p->local, remote_candidates_[p->remote].candidate.address)) return Sent::NotSent;
    auto tid = take_transaction_id();
    if (!tid) return Sent::NoId;
    const std::uint32_t priority = check_priority(p->local, p->component);
    const bool use_candidate = p->nominate && role_ == IceRole::Controlling;
    auto request = build_check(*tid, s.remote_credentials->ufrag(), local_credentials_.ufrag(),
                               s.remote_credentials->key(), priority, use_candidate);
    if (!request) return Sent::NotSent;
    cancel_checks_of(id, now);
    p = pair_by_id(id);
    // The timeout grows with the number of pairs sharing the pacer, over all streams. With pacing
    // 50 ms, 3 such pairs give 150 ms, raised to 500 ms; 20 give 1 s; 200 give 10 s, cut to 5 s.
    std::uint64_t busy = std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& q) {
        return q.state == PairState::Waiting || q.state == PairState::InProgress;
    });
    Duration rto = std::clamp(times(effective_pacing_, busy), kCheckRtoFloor, kCheckRtoCeiling);
    p->state = PairState::InProgress;
    const SocketAddr destination = remote_candidates_[p->remote].candidate.address;
    transmit(p->local, destination, *request);
    Check c;
    c.request = std::move(*request);
    c.remote_pwd = crypto::SecureBuffer(s.remote_credentials->key());
    c.rto = rto;
    c.next_due = now.plus(rto);
    c.destination = destination;
    c.kind = CheckKind::Connectivity;
    c.pair = id;
    c.stream = p->stream;
    c.local = p->local;
    c.component = p->component;
    c.transaction_id = *tid;
    c.priority = priority;
    c.sends = 1;
    c.use_candidate = use_candidate;
    // Fixed at sending time, so that several conflicts from one period switch the role only once,
    // see `role_conflict`.
    c.role_on_conflict = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
    checks_.push_back(std::move(c));
    return Sent::Sent;
}

// A cancelled check is not sent again but stays for 16 timeouts, 8 s at 500 ms, so that a late
// answer can still be matched. Beyond the bound the first cancelled ones in the list go early;
// live checks are not removed here.
void IceAgent::cancel_checks_of(std::uint32_t id, Instant now) {
    for (Check& c : checks_) {
        if (c.pair != id || c.kind != CheckKind::Connectivity || c.cancelled) continue;
        c.cancelled = true;
        c.next_due = now.plus(times(c.rto, 16));
    }
    const std::size_t bound = std::max<std::size_t>(16, 2 * config_.pair_limit);
    while (checks_.size() > bound) {
        auto it = std::find_if(checks_.begin(), checks_.end(), [](const Check& c) { return c.cancelled; });
        if (it == checks_.end()) break;
        checks_.erase(it);
    }
}

// Searches from the start each time, because handling one check can change others: a failure may
// cancel the checks of a whole stream. Each round either erases a check or moves its due time on.
void IceAgent::retransmit(Instant now) {
    for (;;) {
        auto it = std::find_if(checks_.begin(), checks_.end(), [&](const Check& c) { return c.next_due <= now; });
        if (it == checks_.end()) return;
        if (it->cancelled || it->kind == CheckKind::Consent || it->sends >= kCheckSends) {
            Check gone = std::move(*it);
            // Taken out of the list before the failure is handled, since `update_checklist` would
            // see it as a check still running and put off its decision.
            checks_.erase(it);
            if (!gone.cancelled && gone.kind == CheckKind::Connectivity)
                check_failed(gone, gone.pair, {report::Outcome::TimedOut, 0}, now);
            continue;
        }
        Check& c = *it;
        const std::uint32_t before = c.sends;
        ++c.sends;
        // After the seventh sending there is a final wait of 16 timeouts before the check counts
        // as timed out.
        c.next_due = now.plus(c.sends < kCheckSends ? backoff(c.rto, before) : times(c.rto, 16));
        // `transmit` may not touch `checks_`; the copy of the bytes goes to the queue.
        transmit(c.local, c.destination, c.request);
    }
}

// ---- answers ----

void IceAgent::judge_connectivity(Check check, const stun::Message& response, bool symmetric, Instant now) {
    const bool error = response.message_class() == stun::Class::Error;
    auto code = error ? response.error_code() : std::nullopt;
    // For a cancelled check only a symmetric success counts. Errors and asymmetric answers are
    // ignored, because a later check or decision has replaced it.
    if (check.cancelled) {
        if (symmetric && !error) check_succeeded(check, check.pair, response, now);
        return;
    }
    // Symmetry is tested before the error code, so an asymmetric answer cannot cause a role
    // switch.
    if (!symmetric) return check_failed(check, check.pair, {report::Outcome::Asymmetric, 0}, now);
    if (error && code && code->code == 487) return role_conflict(check, check.pair, now);
    if (error) return check_failed(check, check.pair, {report::Outcome::Refused, code ? code->code : std::uint16_t{0}}, now);
    check_succeeded(check, check.pair, response, now);
}

// Turns an answer into a valid pair. Its local side is the candidate at the mapped address, which
// behind a NAT differs from the one the check was sent from, while `generating_pair` names the
// pair that was checked and is checked again for nomination.
void IceAgent::check_succeeded(const Check& check, std::uint32_t id, const stun::Message& response, Instant now) {
    auto mapped = response.xor_mapped_address();
    if (!mapped) return check_failed(check, id, {report::Outcome::NoMappedAddress, 0}, now);
    Pair* p = pair_by_id(id);
    if (!p) return;
    if (report::Tried* t = tried_of(id)) t->outcome.reset();
    // Copied now because `peer_nominated` is cleared below before its value is used, and because
    // nomination can remove pairs.
    const std::size_t stream = p->stream;
    const ComponentId component = p->component;
    const std::size_t remote = p->remote;
    const bool peer_nominated = p->peer_nominated;
    auto mapped_local = local_at(stream, component, *mapped);
    // An unknown mapped address becomes a peer-reflexive candidate with the base, source and
    // stream of the sending one and the priority the check announced. Once the local list is at
    // its cap the sending candidate stands in, so a valid pair still results.
    if (!mapped_local) {
        if (local_candidates_.size() < config_.pair_limit + bases_.size() && check.local < local_candidates_.size()) {
            LocalCandidate prflx = local_candidates_[check.local];
            prflx.candidate.kind = CandidateType::PeerReflexive;
            prflx.candidate.address = *mapped;
            prflx.candidate.priority = check.priority;
            prflx.candidate.related.reset();
            prflx.candidate.foundation = foundations_.foundation(FoundationKey::peer_reflexive(prflx.base.ip));
            local_candidates_.push_back(std::move(prflx));
            mapped_local = local_candidates_.size() - 1;
        } else {
            mapped_local = check.local;
        }
    }
    std::optional<std::size_t> vi;
    for (std::size_t i = 0; i < valid_.size(); ++i) {
        const Valid& v = valid_[i];
        if (v.stream == stream && v.component == component && v.local == *mapped_local && v.remote == remote) {
            vi = i;
            break;
        }
    }
    // The valid pair may also be in the check list under another id. Both entries are marked
    // succeeded, so that the twin is not checked on its own.
    auto twin = pair_between(stream, *mapped_local, remote);
    if (vi) {
        valid_[*vi].failed = false;
    } else {
        Valid v;
        v.stream = stream;
        v.local = *mapped_local;
        v.remote = remote;
        v.sent_from = check.local;
        const Pair* tp = twin ? pair_by_id(*twin) : nullptr;
        v.priority = tp ? tp->priority
                        : pair_priority(local_candidates_[*mapped_local].candidate.priority,
                                        remote_candidates_[remote].candidate.priority);
        v.generating_pair = id;
        v.component = component;
        valid_.push_back(v);
        vi = valid_.size() - 1;
    }
    for (std::optional<std::uint32_t> pid : {std::optional<std::uint32_t>(id), twin}) {
        if (!pid) continue;
        if (Pair* q = pair_by_id(*pid)) {
            q->state = PairState::Succeeded;
            q->valid = vi;
            q->nominate = false;
            q->peer_nominated = false;
        }
    }
    unfreeze_foundation(id);
    if (Component* c = component_of(stream, component); c && !c->first_valid_at) c->first_valid_at = now;
    // As controlling agent, the check itself carried the nomination; as controlled agent, the peer
    // had nominated this pair before it was valid.
    if (check.use_candidate || (role_ == IceRole::Controlled && peer_nominated)) nominate_valid(*vi, now);
    update_checklist(stream, now);
    wake_pacer(now);
}

// An ordinary failure only closes the pair. A failed nominating check, or the failure of a pair
// the peer had nominated, fails the entire stream, and a valid pair it had produced earlier is
// marked failed so that it is not chosen again.
void IceAgent::check_failed(const Check& check, std::uint32_t id, report::Recorded outcome, Instant now) {
    record(id, outcome);
    Pair* p = pair_by_id(id);
    if (!p) {
        wake_pacer(now);
        return;
    }
    const bool peer_nominated = p->peer_nominated;
    const std::size_t stream = p->stream;
    p->state = PairState::Failed;
    p->nominate = false;
    p->peer_nominated = false;
    if (check.use_candidate || peer_nominated) {
        if (p->valid && *p->valid < valid_.size()) valid_[*p->valid].failed = true;
        if (Component* c = component_of(stream, p->component)) c->nominating.reset();
        fail_checklist(stream, now);
    } else {
        update_checklist(stream, now);
    }
    wake_pacer(now);
}

void IceAgent::unfreeze_foundation(std::uint32_t id) {
    const Pair* ref = pair_by_id(id);
    if (!ref) return;
    const Pair copy = *ref;
    for (Pair& p : pairs_)
        if (p.state == PairState::Frozen && same_foundations(p, copy)) p.state = PairState::Waiting;
}

// Can only move a stream to failed; completion comes from `nominate_valid`. That happens when the
// deadline has passed, no pair, queue entry or live check is left to wait for, and some component
// has no usable valid pair. Otherwise the stream stays running.
void IceAgent::update_checklist(std::size_t stream, Instant now) {
    if (stream >= streams_.size()) return;
    const Stream& s = streams_[stream];
    if (s.state != StreamState::Running || !s.paired) return;
    if (s.deadline && *s.deadline > now) return;
    for (const Pair& p : pairs_)
        if (p.stream == stream && not_done(p.state)) return;
    if (!s.triggered.empty()) return;
    for (const Check& c : checks_)
        if (c.stream == stream && c.kind == CheckKind::Connectivity && !c.cancelled) return;
    bool lacking = std::any_of(s.components.begin(), s.components.end(), [&](const Component& c) {
        return std::none_of(valid_.begin(), valid_.end(), [&](const Valid& v) {
            return v.stream == stream && v.component == c.id && !v.failed;
        });
    });
    if (lacking) fail_checklist(stream, now);
}

// The state is set first, which makes repeated calls do nothing and lets `conclude_if_done` count
// this stream. Unfinished pairs keep their state but are recorded as dropped. The stream's event
// is raised before the one for the whole agent.
void IceAgent::fail_checklist(std::size_t stream, Instant now) {
    if (stream >= streams_.size() || streams_[stream].state == StreamState::Failed) return;
    Stream& s = streams_[stream];
    s.state = StreamState::Failed;
    s.triggered.clear();
    for (Component& c : s.components) {
        c.nominating.reset();
        c.consent.expires.reset();
    }
    for (Check& c : checks_) {
        if (c.stream != stream || c.kind != CheckKind::Connectivity || c.cancelled) continue;
        c.cancelled = true;
        c.next_due = now.plus(times(c.rto, 16));
    }
    for (const Pair& p : pairs_)
        if (p.stream == stream && not_done(p.state)) record(p.id, {report::Outcome::Dropped, 0});
    raise(IceEvent::of(IceEvent::Kind::ChecklistFailed, stream));
    conclude_if_done(now);
}

// ---- nomination ----

void IceAgent::consider_nomination(Instant now) {
    if (role_ != IceRole::Controlling || !gathering_allows()) return;
    for (std::size_t si = 0; si < streams_.size(); ++si) {
        Stream& s = streams_[si];
        if (s.state != StreamState::Running || !s.paired) continue;
        for (Component& c : s.components) {
            if (!c.first_valid_at || c.selected || c.nominating) continue;
            std::optional<std::size_t> best;
            for (std::size_t i = 0; i < valid_.size(); ++i) {
                const Valid& v = valid_[i];
                if (v.stream != si || v.component != c.id || v.failed) continue;
                if (!best || v.priority >= valid_[*best].priority) best = i;
            }
            if (!best) continue;
            const std::uint64_t best_priority = valid_[*best].priority;
            // A better pair still being checked, or candidates still to come, hold nomination
            // back, but no longer than the delay. With 200 ms and the first valid pair at 1000 ms,
            // the best pair so far is taken from 1200 ms on, or earlier if there is nothing to
            // wait for.
            bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
                return p.stream == si && p.component == c.id && not_done(p.state) && p.priority > best_priority;
            });
            bool trickle_open = config_.trickle && !(end_of_candidates_ && s.remote_end_of_candidates);
            bool wait = better_pending || trickle_open;
            if (wait && now < c.first_valid_at->plus(config_.nomination_delay)) continue;
            // The pair that was checked is sent again, not the valid pair, whose local address may
            // be a mapped one. The mark makes `send_check` add USE-CANDIDATE.
            const std::uint32_t id = valid_[*best].generating_pair;
            Pair* p = pair_by_id(id);
            if (!p) continue;
            p->nominate = true;
            c.nominating = id;
            enqueue(si, id);
            wake_pacer(now);
        }
    }
}

// Selects a valid pair for its component. A pair already selected stays if its priority is equal
// or higher; otherwise the new one takes over, with consent counted afresh from now. Competing
// pairs are cleared away at the first selection only.
void IceAgent::nominate_valid(std::size_t vi, Instant now) {
    if (vi >= valid_.size()) return;
    const std::size_t stream = valid_[vi].stream;
    const ComponentId component = valid_[vi].component;
    if (stream >= streams_.size() || streams_[stream].state == StreamState::Failed || valid_[vi].failed) return;
    valid_[vi].nominated = true;
    Component* c = component_of(stream, component);
    if (!c) return;
    if (c->selected && *c->selected < valid_.size() && valid_[*c->selected].priority >= valid_[vi].priority) return;
    const bool first = !c->selected;
    c->selected = vi;
    c->nominating.reset();
    c->consent = consent::State{now.plus(kConsentLifetime), now.plus(config_.consent_interval), now, false};
    if (first) remove_component_pairs(stream, component, now);
    std::erase_if(previous_routes_, [&](const PreviousRoute& r) {
        return r.stream == stream && r.component == component;
    });
    Stream& s = streams_[stream];
    auto selected_event = [&](const Component& comp) {
        IceEvent e = IceEvent::of(IceEvent::Kind::Selected, stream, comp.id);
        if (auto d = describe(*comp.selected)) {
            e.local = d->local;
            e.remote = d->remote;
            e.local_type = d->local_type;
            e.remote_type = d->remote_type;
        }
        raise(e);
    };
    // In a completed stream a change of selection is announced at once. Before that nothing is
    // raised until the last component is selected, and then all components are announced together.
    if (s.state == StreamState::Completed) {
        selected_event(*component_of(stream, component));
    } else if (s.state == StreamState::Running &&
               std::all_of(s.components.begin(), s.components.end(),
                           [](const Component& k) { return k.selected.has_value(); })) {
        s.state = StreamState::Completed;
        s.triggered.clear();
        for (const Component& k : s.components) selected_event(k);
    }
    conclude_if_done(now);
}

// Succeeded pairs stay, as valid pairs refer to them through `generating_pair`. The others are
// gathered by id first, so that their checks and records are dealt with before they are erased.
void IceAgent::remove_component_pairs(std::size_t stream, ComponentId component, Instant now) {
    std::vector<std::uint32_t> gone;
    for (const Pair& p : pairs_)
        if (p.stream == stream && p.component == component && p.state != PairState::Succeeded) gone.push_back(p.id);
    for (std::uint32_t id : gone) {
        cancel_checks_of(id, now);
        record(id, {report::Outcome::Displaced, 0});
    }
    std::erase_if(pairs_, [&](const Pair& p) { return std::find(gone.begin(), gone.end(), p.id) != gone.end(); });
    std::erase_if(streams_[stream].triggered,
                  [&](std::uint32_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); });
    for (Pair& p : pairs_) {
        if (p.stream != stream || p.component != component) continue;
        p.nominate = false;
        p.peer_nominated = false;
    }
}

// ---- roles ----

void IceAgent::take_new_tie_breaker(const TransactionId& fallback) {
    // The tie-breaker is the first eight bytes of the id, most significant first. The fallback is
    // the id of the check that met the conflict, for when no fresh one is to be had.
    TransactionId id = take_transaction_id().value_or(fallback);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | id[static_cast<std::size_t>(i)];
    tie_breaker_ = v;
}

void IceAgent::role_conflict(const Check& check, std::uint32_t id, Instant now) {
    // Two checks sent as controlling may both come back with 487. The first switches to
    // controlled; for the second `role_on_conflict` already equals the role, so it does not switch
    // back. Either way a pair still in the list is queued again.
    if (check.role_on_conflict != role_) {
        take_new_tie_breaker(check.transaction_id);
        switch_role(check.role_on_conflict);
    }
    Pair* p = pair_by_id(id);
    if (!p) return;
    p->state = PairState::Waiting;
    enqueue(p->stream, id);
    wake_pacer(now);
}

void IceAgent::switch_role(IceRole role) {
    if (role == role_) return;
    role_ = role;
    reprioritise();
    raise([&] { auto e = IceEvent::of(IceEvent::Kind::RoleChanged); e.role = role; return e; }());
}

void IceAgent::conclude_if_done(Instant now) {
    if (concluded_at_ || streams_.empty()) return;
    if (std::any_of(streams_.begin(), streams_.end(),
                    [](const Stream& s) { return s.state == StreamState::Running; }))
        return;
    // Set once, after which later calls return early. A mix of completed and failed streams sets
    // the time but raises neither event.
    concluded_at_ = now;
    if (std::all_of(streams_.begin(), streams_.end(),
                    [](const Stream& s) { return s.state == StreamState::Completed; }))
        raise(IceEvent::of(IceEvent::Kind::Completed));
    else if (std::all_of(streams_.begin(), streams_.end(),
                         [](const Stream& s) { return s.state == StreamState::Failed; }))
        raise(IceEvent::of(IceEvent::Kind::Failed));
}

}  // namespace kelvor::nat::ice
