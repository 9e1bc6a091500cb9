#include "kelvor-nat/ice/gather.hpp"

#include <algorithm>

namespace kelvor::nat::ice::full::gather {
namespace {

constexpr Duration kGatherRtoFloor = Duration::from_millis(500);

bool same_family(const SocketAddr& a, const SocketAddr& b) noexcept { return a.ip.family == b.ip.family; }

std::uint64_t family_count(std::span<const SocketAddr> servers, const SocketAddr& base) noexcept {
    return static_cast<std::uint64_t>(
        std::count_if(servers.begin(), servers.end(), [&](const SocketAddr& s) { return same_family(s, base); }));
}

}  // namespace

bool usable_host(const SocketAddr& address) noexcept {
    if (address.port == 0) return false;
    const auto& b = address.ip.bytes;
    if (address.ip.is_v4()) {
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
        if (b[0] == 127) return false;
        if ((b[0] & 0xF0) == 0xE0) return false;
        return true;
    }
    // The first 96 bits zero covers ::, ::1 and the IPv4-compatible block.
    if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return false;
    if (std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
        b[11] == 0xFF)
        return false;
    if (b[0] == 0xFF) return false;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;
    return true;
}

std::uint64_t server_load(std::span<const SocketAddr> bases, std::span<const SocketAddr> stun_servers,
                          std::span<const SocketAddr> turn_servers) noexcept {
    std::uint64_t load = 0;
    for (const SocketAddr& base : bases)
        load += family_count(stun_servers, base) + 2 * family_count(turn_servers, base);
    return load;
}

Duration retransmission_timeout(Duration pacing, std::uint64_t load) noexcept {
    const Duration product = times(pacing, load);
    if (product == Duration::max()) return kGatherRtoFloor;
    return std::max(product, kGatherRtoFloor);
}

stun::BindingConfig gatherer_config(Duration rto) {
    stun::BindingConfig config;
    config.rto = rto;
    config.max_sends = 7;
    config.last_wait = 16;
    config.fingerprint = true;
    return config;
}

std::optional<std::vector<std::uint8_t>> binding_indication(const stun::TransactionId& id) {
    stun::MessageBuilder b(stun::Class::Indication, stun::method::Binding, id);
    if (!b.add_fingerprint()) return std::nullopt;
    return b.take();
}

bool add_reflexive(std::vector<LocalCandidate>& candidates, FoundationTable& foundations, const Reflexive& r,
                   bool trickle) {
    const Foundation foundation = foundations.foundation(FoundationKey::server_reflexive(r.base.address.ip, r.server));
    const std::uint32_t priority =
        candidate_priority(CandidateType::ServerReflexive, r.local_preference, r.base.component);
    for (LocalCandidate& existing : candidates) {
        if (existing.stream != r.base.stream || existing.candidate.component != r.base.component ||
            existing.candidate.address != r.mapped || existing.base != r.base.address)
            continue;
        // A mapped address equal to a host address adds nothing; a duplicate found
        // through a better server takes that server's numbers unless it may already
        // have been trickled to the peer.
        if (!trickle && existing.candidate.kind == CandidateType::ServerReflexive &&
            existing.candidate.priority < priority) {
            existing.candidate.priority = priority;
            existing.candidate.foundation = foundation;
            existing.local_preference = r.local_preference;
        }
        return false;
    }
    LocalCandidate c;
    c.candidate.foundation = foundation;
    c.candidate.component = r.base.component;
    c.candidate.priority = priority;
    c.candidate.address = r.mapped;
    c.candidate.kind = CandidateType::ServerReflexive;
    c.candidate.related = r.base.address;
    c.base = r.base.address;
    c.source = r.base.address;
    c.stream = r.base.stream;
    c.local_preference = r.local_preference;
    candidates.push_back(c);
    return true;
}

void Gatherers::plan(std::span<const GatherBase> bases, std::span<const SocketAddr> stun_servers,
                     const LocalPreferences& preferences, Duration rto) {
    bases_.assign(bases.begin(), bases.end());
    for (std::size_t b = 0; b < bases_.size(); ++b) {
        std::size_t j = 0;
        for (const SocketAddr& server : stun_servers) {
            if (!same_family(server, bases_[b].address)) continue;
            ++j;
            add(b, server, preferences.from_stun(bases_[b].local_preference, j), rto);
        }
    }
}

void Gatherers::add(std::size_t base, const SocketAddr& server, std::uint16_t local_preference, Duration rto) {
    list_.push_back(Gatherer{stun::BindingClient(gatherer_config(rto)), std::nullopt, server, base, local_preference,
                             false, GathererState::Queued});
}

bool Gatherers::start_next(const stun::TransactionId& id, Instant now, GatherStep& step) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (list_[i].state != GathererState::Queued) continue;
        list_[i].state = GathererState::Outstanding;
        progress(i, list_[i].client.start(id, now), now, step);
        return true;
    }
    return false;
}

std::optional<std::size_t> Gatherers::waiting_for(const SocketAddr& base_address, const SocketAddr& from) const {
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const Gatherer& g = list_[i];
        if (g.server == from && g.base < bases_.size() && bases_[g.base].address == base_address &&
            g.client.state() == stun::BindingClient::State::Waiting)
            return i;
    }
    return std::nullopt;
}

bool Gatherers::serves(const SocketAddr& base_address, const SocketAddr& server) const noexcept {
    return std::any_of(list_.begin(), list_.end(), [&](const Gatherer& g) {
        return g.server == server && g.base < bases_.size() && bases_[g.base].address == base_address;
    });
}

bool Gatherers::on_datagram(std::size_t gatherer, stun::Bytes datagram, Instant now, GatherStep& step) {
    if (gatherer >= list_.size()) return false;
    const stun::BindingProgress answer = list_[gatherer].client.on_datagram(datagram);
    if (answer.kind == stun::BindingProgress::Kind::Nothing) return false;
    progress(gatherer, answer, now, step);
    return true;
}

void Gatherers::progress(std::size_t index, const stun::BindingProgress& answer, Instant now, GatherStep& step) {
    Gatherer& g = list_[index];
    using K = stun::BindingProgress::Kind;
    switch (answer.kind) {
        case K::Nothing: return;
        case K::Transmit: {
            const auto bytes = g.client.datagram();
            step.transmits.push_back({g.base, g.server, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
            return;
        }
        case K::Mapped:
            // Only the first answer of a gatherer makes a candidate; refreshes keep
            // the binding open.
            if (g.state == GathererState::Outstanding && g.base < bases_.size())
                step.learnt.push_back(Reflexive{bases_[g.base], answer.address, g.server.ip, g.local_preference});
            g.state = GathererState::Over;
            g.refreshing = true;
            g.refresh_at = now.plus(keepalive_);
            return;
        case K::Failed:
        case K::Challenged:
            if (g.state == GathererState::Outstanding) g.state = GathererState::Over;
            if (g.refreshing) g.refresh_at = now.plus(keepalive_);
            else g.refresh_at.reset();
            return;
    }
}

void Gatherers::finish() {
    for (Gatherer& g : list_) {
        if (g.state == GathererState::Over) continue;
        g.state = GathererState::Over;
        g.client = stun::BindingClient(gatherer_config(kGatherRtoFloor));
    }
}

bool Gatherers::settled() const noexcept {
    return std::none_of(list_.begin(), list_.end(), [](const Gatherer& g) { return g.state != GathererState::Over; });
}

bool Gatherers::has_queued() const noexcept {
    return std::any_of(list_.begin(), list_.end(), [](const Gatherer& g) { return g.state == GathererState::Queued; });
}

std::optional<Instant> Gatherers::deadline(bool concluded) const noexcept {
    std::optional<Instant> earliest;
    const auto consider = [&earliest](std::optional<Instant> t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    for (const Gatherer& g : list_) {
        consider(g.client.deadline());
        if (!concluded && g.refreshing) consider(g.refresh_at);
    }
    return earliest;
}

}  // namespace kelvor::nat::ice::full::gather
