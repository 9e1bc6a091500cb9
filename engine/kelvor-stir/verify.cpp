/*
 * Checks a caller's Identity in two steps and remembers accepted ones to catch replays. start
 * parses the field, settles the exact text the signature covers and returns a Pending with that
 * text, the claims and copies of the verifier's settings. The caller fetches the certificate, may
 * set date, and calls verify_against, which runs the time, certificate, signature and authority
 * checks in turn. The replay cache is asked last and is the only state that changes, so a call
 * refused earlier leaves no trace in it.
 */
#include "kelvor-stir/verify.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-stir/identity.hpp"
#include "kelvor-stir/json.hpp"

namespace kelvor::verify {
namespace {

using verdict::Failure;
using M = verdict::Malformed;
using I = verdict::InfoProblem;

std::unexpected<Failure> fails(Failure f) { return std::unexpected(std::move(f)); }

// Maps ASCII letters only, so the result does not depend on the locale.
char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: std::equal reads b for as many characters as a has.
bool same_scheme(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower_letter(x) == lower_letter(y); });
}

// r and s must each be non-zero and below the group order.
bool usable_signature(const std::array<std::uint8_t, 64>& rs) {
    // Bytes 0 to 31 are r and bytes 32 to 63 are s.
    const auto half = [&](std::size_t at) { return std::span<const std::uint8_t, 32>(rs.data() + at, 32); };
    return crypto::p256::valid_scalar(half(0)) && crypto::p256::valid_scalar(half(32));
}

// Subtracts the smaller from the larger, since the unsigned difference would otherwise wrap: 100
// and 160 give 60 in either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::expected<Verifier::Pending, Failure> Verifier::start(std::string_view field,
                                                          const passport::Claims* rebuild) const {
    auto parsed = identity::Identity::parse(field);
    if (!parsed) return fails(parsed.error());
    identity::Identity& id = *parsed;
    // Without a colon, find gives npos and the whole of info counts as the scheme. The view points
    // into id.info, so it must not be used after the move at the end.
    const std::string_view scheme = std::string_view(id.info).substr(0, id.info.find(':'));
    // An empty schemes list refuses every field.
    if (std::none_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return same_scheme(s, scheme); }))
        return fails(Failure::of(I::SchemeNotFetched));

    std::string input;
    std::optional<passport::Claims> claims;
    if (id.token.compact) {
        // A compact token has no header or claims of its own, so both are rebuilt from info and
        // the caller's claims.
        if (rebuild == nullptr) return fails(Failure::of(M::CompactWithoutClaims));
        if (id.alg && *id.alg != "ES256") return fails(Failure::of(Failure::NotEs256));
        if (id.ppt && *id.ppt != "shaken") return fails(Failure::of(Failure::UnsupportedPpt));
        if (id.ppt && !rebuild->attest) return fails(Failure::of(M::CompactWithoutClaims));
        if (rebuild->dest.empty()) return fails(Failure::of(M::BadClaims));
        const bool shaken = id.ppt.has_value();
        // The signature holds only if this text equals what the signer signed byte for byte, hence
        // the canonical forms.
        input = base64::encode_url(crypto::as_bytes(passport::header_value(id.info, shaken).canonical())) + "." +
                base64::encode_url(crypto::as_bytes(rebuild->canonical(shaken)));
        claims = *rebuild;
    } else {
        if (id.ppt && *id.ppt != "shaken") return fails(Failure::of(Failure::UnsupportedPpt));
        auto header_bytes = base64::decode(id.token.header, base64::url_alphabet);
        if (!header_bytes) return fails(Failure::of(M::NotBase64url));
        auto header = json::Value::parse(header_bytes->view());
        if (!header || !header->as_object()) return fails(Failure::of(M::NotJsonObject));
        const json::Value* typ = header->get("typ");
        const json::Value* alg = header->get("alg");
        if (!typ || !typ->as_string() || *typ->as_string() != "passport" || !alg || !alg->as_string())
            return fails(Failure::of(M::BadHeader));
        if (*alg->as_string() != "ES256") return fails(Failure::of(Failure::NotEs256));
        // No critical parameter is processed here, so the mere presence of crit refuses the token,
        // whatever it lists.
        if (header->get("crit")) return fails(Failure::of(M::CriticalParameter));
        bool shaken = false;
        if (const json::Value* ppt = header->get("ppt")) {
            if (!ppt->as_string()) return fails(Failure::of(M::BadHeader));
            if (*ppt->as_string() != "shaken") return fails(Failure::of(Failure::UnsupportedPpt));
            shaken = true;
        }
        const json::Value* x5u = header->get("x5u");
        if (x5u && !x5u->as_string()) return fails(Failure::of(M::BadHeader));
        if (shaken && !x5u) return fails(Failure::of(M::BadHeader));
        // The header's alg is known to be ES256 by now, so any other value in the field's
        // parameter is a disagreement.
        if (id.alg && *id.alg != "ES256") return fails(Failure::of(M::AlgMismatch));
        // Both values can only be "shaken" here, so the one mismatch left to catch is a header
        // without ppt. A header ppt with no parameter beside it is accepted.
        if (id.ppt && !header->get("ppt")) return fails(Failure::of(M::PptMismatch));
        // Ties the URL to be fetched to the one inside the signed header; the comparison is exact,
        // case included.
        if (x5u && *x5u->as_string() != id.info) return fails(Failure::of(I::X5uMismatch));
        auto payload = base64::decode(id.token.payload, base64::url_alphabet);
        if (!payload) return fails(Failure::of(M::NotBase64url));
        auto read = passport::Claims::from_json(payload->view(), shaken);
        if (!read) return fails(read.error());
        claims = std::move(*read);
        // The signature covers the encoded segments as received, so they are joined as they came
        // and not encoded again from the parsed values.
        input.reserve(id.token.header.size() + 1 + id.token.payload.size());
        input.append(id.token.header).append(1, '.').append(id.token.payload);
    }
    auto sig = base64::decode(id.token.signature, base64::url_alphabet);
    if (!sig) return fails(Failure::of(M::NotBase64url));
    // An ES256 signature is r and s as two raw 32-byte numbers, not a DER structure.
    if (sig->size() != 64) return fails(Failure::of(M::NotEs256Signature));
    std::array<std::uint8_t, 64> rs{};
    std::copy(sig->data(), sig->data() + 64, rs.begin());
    // Needs no key, so an out-of-range r or s is refused before any certificate is fetched.
    if (!usable_signature(rs)) return fails(Failure::of(Failure::BadSignature));
    return Pending(std::move(id.info), std::move(input), std::move(*claims), *this, rs);
}

bool ReplayCache::admit(Seen seen, std::uint64_t window, std::uint64_t now) {
    // Saturates instead of wrapping, so a huge iat does not look long expired.
    const auto expiry = [window](std::uint64_t iat) {
        return iat > std::numeric_limits<std::uint64_t>::max() - window ? std::numeric_limits<std::uint64_t>::max()
                                                                         : iat + window;
    };
    // With window 60, an entry of iat 1000 is kept at 1060 and dropped at 1061. By then
    // verify_against refuses that iat as stale, so the entry is no longer needed.
    std::erase_if(seen_, [&](const Seen& s) { return expiry(s.iat) < now; });
    for (const auto& s : seen_) {
        const bool match = s.iat == seen.iat && s.signature == seen.signature && s.orig == seen.orig &&
                           s.numbers == seen.numbers && s.uris == seen.uris;
        if (!match) continue;
        // A match is excused only when both copies have an arrival with the same key and different
        // numbers. A missing arrival on either side, or different keys, makes it a replay.
        const bool replay = !seen.arrival || !s.arrival || s.arrival->key != seen.arrival->key ||
                            s.arrival->number == seen.arrival->number;
        // An excused match does not end the search, as a later entry may still be a replay.
        if (replay) return false;
    }
    // The capacity is at least 1, so a full deque has a front to remove; the entry admitted
    // earliest goes.
    if (seen_.size() >= capacity_) seen_.pop_front();
    seen_.push_back(std::move(seen));
    return true;
}

bool Verifier::Pending::signed_by(const cert::PublicKey& key) const {
    const auto digest = crypto::sha256(crypto::as_bytes(input_));
    return crypto::p256::verify(key, digest, std::span(signature_).first(32), std::span(signature_).subspan(32));
}

verdict::Verdict Verifier::Pending::verify_against(std::span<const std::uint8_t> material,
                                                   const cert::TrustAnchors& anchors, std::uint64_t now,
                                                   ReplayCache& cache, const std::optional<Arrival>& arrival) const {
    using F = verdict::Freshness;
    const std::uint64_t window = window_;
    const std::uint64_t iat = claims_.iat;
    // The distance works both ways: with window 60 and now 1000, iat may run from 940 to 1060.
    if (distance(iat, now) > window) return fails(Failure::of(F{F::IatStale, iat, now}));
    if (date) {
        if (distance(*date, now) > window) return fails(Failure::of(F{F::DateStale, *date, now}));
        // Both can be near now and still far apart: at now 1000, iat 950 and Date 1050 each pass
        // alone but differ by 100.
        if (distance(*date, iat) > window) return fails(Failure::of(F{F::IatFarFromDate, iat, *date}));
    }
    auto validated = cert::validate(material, anchors, now);
    if (!validated) return fails(validated.error());
    if (!signed_by(validated->key)) return fails(Failure::of(Failure::BadSignature));
    // Stays empty when the certificate has no TNAuthList, which then ends as NoAuthority.
    std::optional<tnauthlist::Authority> authority;
    if (validated->tnauthlist) authority = validated->tnauthlist->covers(claims_.orig, accept_codes_);
    if (!authority) return fails(Failure::of(Failure::NoAuthority));
    // Must stay last: admit records the token, so recording it before the other checks would let a
    // refused token block a later good one.
    if (!cache.admit(Seen{claims_.orig, claims_.dest.numbers, claims_.dest.uris, signature_, iat, arrival}, window, now))
        return fails(Failure::of(F{F::Replayed, iat, 0}));
    verdict::Verified out{claims_.orig, claims_.dest, url_, *authority, iat, claims_.attest, std::nullopt};
    if (claims_.attest) out.origid = claims_.origid;
    return out;
}

}  // namespace kelvor::verify
