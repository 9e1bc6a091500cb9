/*
 * Derives session keys from a master key and salt and holds the RTP and RTCP engines made from
 * them. Master::prf runs AES counter mode as a byte generator, kdf::session calls it per label,
 * and engine_for wraps the result in an Engine. Derived builds both engines for index 0 and
 * replaces one when an index gives a different r. That takes two steps, a candidate that leaves
 * the state alone and a commit, so a receiver can check a packet with new keys before adopting
 * them.
 */
#include "kelvor-rtp/srtp/kdf.hpp"

#include <algorithm>

#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::srtp {

Master::Master(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt)
    : key_(key.begin(), key.end()), salt_(salt.begin(), salt.end()) {}

bool Master::prf(std::uint8_t label, std::uint64_t r, std::size_t session_salt_length,
                 std::span<std::uint8_t> out) const {
    std::array<std::uint8_t, 16> x{};
    // Bounded three ways so the copy stays inside both the master salt and the 14 bytes before the
    // block counter; bytes not covered stay zero.
    const std::size_t n = std::min({session_salt_length, std::size_t{14}, salt_.size()});
    std::copy_n(salt_.begin(), n, x.begin());
    // The label sits just ahead of the 48-bit r in bytes 8 to 13, so each label and r pair yields
    // its own input block. Bytes 14 and 15 stay zero as the block counter.
    x[7] ^= label;
    for (int i = 0; i < 6; ++i) x[8 + i] ^= static_cast<std::uint8_t>(r >> (40 - 8 * i));
    // Counter mode XORs into the buffer, so only a zeroed one ends up holding the bare keystream.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    auto counter = Counter::create(key_);
    const bool ok = counter && counter->apply(x.data(), out);
    crypto::secure_wipe(x);
    return ok;
}

namespace kdf {

std::uint64_t r_for(std::optional<std::uint8_t> rate, std::uint64_t index) {
    if (!rate) return 0;
    // With rate 16, indices 131072 to 196607 all give r = 2. Rate 0 gives r = index, so new keys
    // for every packet. The modulo keeps the shift below 64, beyond which it would be undefined.
    return index >> (*rate % 64);
}

std::optional<Session> session(const Master& master, std::optional<std::uint8_t> rate, std::uint64_t index,
                               Lengths lengths, Labels labels) {
    const std::uint64_t r = r_for(rate, index);
    Session s;
    s.key.resize(lengths.key);
    s.salt.resize(lengths.salt);
    s.auth.resize(lengths.auth);
    if (!master.prf(labels.key, r, lengths.salt, s.key)) return std::nullopt;
    if (!master.prf(labels.salt, r, lengths.salt, s.salt)) return std::nullopt;
    if (lengths.auth > 0 && !master.prf(labels.auth, r, lengths.salt, s.auth)) return std::nullopt;
    return s;
}

}  // namespace kdf

namespace {

kdf::Lengths lengths_of(Suite suite) {
    const SuiteInfo& si = info(suite);
    return {si.key_length, si.salt_length, si.auth_key_length};
}

std::optional<Engine> engine_for(Suite suite, const Master& master, std::optional<std::uint8_t> rate,
                                 std::uint64_t index, kdf::Labels labels) {
    auto keys = kdf::session(master, rate, index, lengths_of(suite), labels);
    if (!keys) return std::nullopt;
    return Engine::create(suite, *keys);
}

}  // namespace

Derived::Derived(Suite suite, std::optional<std::uint8_t> rate, const Master& master)
    : master_(master), rate_(rate), suite_(suite) {
    const SuiteInfo& si = info(suite);
    // A wrong key or salt length leaves both engines empty. A constructor cannot return an error,
    // so it shows later as has_keys() being false.
    if (master.key().size() != si.key_length || master.salt().size() != si.salt_length) return;
    rtp_ = engine_for(suite, master_, rate_, 0, kdf::kRtp);
    rtcp_ = engine_for(suite, master_, rate_, 0, kdf::kRtcp);
    // Both or neither: one engine alone is dropped, so users of either kind can rely on
    // has_keys().
    if (!rtp_ || !rtcp_) {
        rtp_.reset();
        rtcp_.reset();
    }
}

std::expected<std::optional<Candidate>, SrtpError> Derived::candidate(std::uint64_t index, std::uint64_t current,
                                                                      kdf::Labels labels) const {
    if (!has_keys()) return std::unexpected(SrtpError::of(SrtpError::Kind::NoSessionKeys));
    const std::uint64_t r = kdf::r_for(rate_, index);
    // An empty optional means the engine in force already fits this index; it is not an error.
    if (r == current) return std::optional<Candidate>{};
    auto engine = engine_for(suite_, master_, rate_, index, labels);
    if (!engine) return std::unexpected(SrtpError::of(SrtpError::Kind::NoSessionKeys));
    return std::optional<Candidate>(Candidate{r, std::move(*engine)});
}

std::expected<std::optional<Candidate>, SrtpError> Derived::rtp_candidate(std::uint64_t index) const {
    return candidate(index, r_rtp_, kdf::kRtp);
}

std::expected<std::optional<Candidate>, SrtpError> Derived::rtcp_candidate(std::uint64_t index) const {
    return candidate(index, r_rtcp_, kdf::kRtcp);
}

// Engine and r change together, since the next candidate() compares against r to decide whether
// this engine still applies.
void Derived::commit_rtp(std::optional<Candidate> c) {
    if (!c) return;
    rtp_ = std::move(c->engine);
    r_rtp_ = c->r;
}

void Derived::commit_rtcp(std::optional<Candidate> c) {
    if (!c) return;
    rtcp_ = std::move(c->engine);
    r_rtcp_ = c->r;
}

std::expected<const Engine*, SrtpError> Derived::rtp(std::uint64_t index) {
    auto c = rtp_candidate(index);
    if (!c) return std::unexpected(c.error());
    // An empty candidate makes this a no-op. The pointer returned below stays usable until the
    // Derived is replaced or destroyed, though a later commit changes the engine it points to.
    commit_rtp(std::move(*c));
    return &*rtp_;
}

std::expected<const Engine*, SrtpError> Derived::rtcp(std::uint64_t index) {
    auto c = rtcp_candidate(index);
    if (!c) return std::unexpected(c.error());
    commit_rtcp(std::move(*c));
    return &*rtcp_;
}

}  // namespace kelvor::srtp
