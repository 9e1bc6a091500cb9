/*
 * Judges the SDES crypto lines an offer carries, draws and writes this end's own, and turns a
 * settled line into the keying handed to the SRTP layer. One private gate, holdable, decides
 * whether a line can be honoured at all; acceptable adds the suite list to it and peer_line_holds
 * adds a tag, while context repeats the same checks on a policy given to it directly. For an
 * incoming offer, refusal and reoffer_keys both choose through acceptable with the catalogue's
 * list, so they settle on the same line. Nothing is remembered between calls: keys travel through
 * arguments and results.
 */
#include "kelvor/keying/keying.hpp"

#include <algorithm>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::keying {
namespace {

using sdp::text::ascii_iequals;

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// A line that derives session keys at a rate, or gives up encryption or authentication, is turned
// down as a whole. Because of this, context can leave the three protection flags of its result at
// true.
bool refuses_protection(const CryptoPolicy& p) {
    const auto& s = p.session_params;
    return s.kdr.has_value() || s.unencrypted_srtp || s.unencrypted_srtcp || s.unauthenticated_srtp;
}

// The value must be writable in the stated number of octets: with length 1, 255 >> 8 is 0 and
// fits, while 256 >> 8 is 1 and does not. Length 16 is answered before the shift, since shifting a
// 128-bit value by 128 is undefined. A key without an MKI fits.
bool mki_fits(const sdp::plan::Inline& key) {
    if (!key.mki) return true;
    const auto& mki = *key.mki;
    if (mki.length < 1 || mki.length > 16) return false;
    return mki.length == 16 || (mki.value >> (8 * mki.length)) == 0;
}

// The checks every line this end can be held to passes, suite list aside.
std::optional<CryptoPolicy> holdable(const Attribute& a) {
    if (a.name != "crypto" || !a.value) return std::nullopt;
    auto line = Crypto::parse(*a.value);
    if (!line || !understood(line->session_params)) return std::nullopt;
    auto policy = line->policy();
    // Exactly one inline key is required, and the size test comes first so that front() is reached
    // only when there is one.
    if (!policy || policy->inlines.size() != 1 || !mki_fits(policy->inlines.front()) || refuses_protection(*policy)) {
        return std::nullopt;
    }
    return policy;
}

}  // namespace

// An optional that holds false or an empty list still counts as set, because only its presence is
// tested.
bool AccountSrtp::sets_nothing() const {
    return !suites && !recording_in_clear && !sdes_tls_only && !webrtc && !policy;
}

// Works on its own copy, so the stack's catalogue stays as it was. Only the four optionals are
// carried over; recording_in_clear has to be read from the account itself.
CodecCatalog AccountSrtp::applied_to(CodecCatalog catalogue) const {
    if (suites) catalogue.srtp_suites = suites;
    if (sdes_tls_only) catalogue.sdes_tls_only = *sdes_tls_only;
    if (webrtc) catalogue.webrtc = *webrtc;
    if (policy) catalogue.srtp = *policy;
    return catalogue;
}

std::vector<Crypto> offer_lines(std::span<const SuiteKey> keys) {
    std::vector<Crypto> out;
    out.reserve(keys.size());
    std::uint32_t tag = 1;
    for (const auto& [suite, key] : keys) out.push_back(CryptoPolicy(tag++, suite, key).to_crypto());
    return out;
}

// Passing here means a parameter is recognised, not that it is accepted: UNENCRYPTED_SRTP and KDR=
// pass, and refuses_protection then rejects the policy that sets them. An empty parameter fails
// the list, and an empty list passes.
bool understood(std::span<const std::string> session_params) {
    for (const std::string& p : session_params) {
        std::string_view v = p;
        if (v.empty()) return false;
        // RFC 4568 lets a receiver ignore an unknown parameter marked with a leading '-', so its
        // name is not looked at.
        if (v.front() == '-') continue;
        if (ascii_iequals(v, "UNAUTHENTICATED_SRTP") || ascii_iequals(v, "UNENCRYPTED_SRTCP") ||
            ascii_iequals(v, "UNENCRYPTED_SRTP")) {
            continue;
        }
        if (starts_with_ignoring_case(v, "KDR=") || starts_with_ignoring_case(v, "WSH=")) continue;
        return false;
    }
    return true;
}

// The order of the offer decides, not that of the suite list: if both of two lines qualify, the
// one written first wins even when its suite stands last in the list. No list admits any suite,
// whereas an empty list admits none.
std::optional<CryptoPolicy> acceptable(std::span<const Attribute> attributes,
                                       std::optional<std::span<const CryptoSuite>> suites) {
    for (const auto& a : attributes) {
        auto policy = holdable(a);
        if (!policy) continue;
        if (suites && std::find(suites->begin(), suites->end(), policy->suite) == suites->end()) continue;
        return policy;
    }
    return std::nullopt;
}

// The accepted tag is repeated so the offerer can tell which of its lines was chosen. The line is
// built from tag, suite and key alone, so the offer's MKI, lifetime and session parameters are not
// passed on. Both the key part and the total must match the suite, or a wrong split with the right
// sum would get through.
std::optional<Crypto> answer_line(const CryptoPolicy& accepted, const KeySalt& key) {
    if (key.key_length() != accepted.suite.key_length() ||
        key.bytes().size() != accepted.suite.key_length() + accepted.suite.salt_length()) {
        return std::nullopt;
    }
    return CryptoPolicy(accepted.tag, accepted.suite, key).to_crypto();
}

bool wrote_crypto(std::span<const Attribute> attributes) {
    return std::any_of(attributes.begin(), attributes.end(), [](const Attribute& a) { return a.name == "crypto"; });
}

// The whole line is checked again, not just its tag, so a line that keeps its tag but gains a
// second inline key no longer holds.
bool peer_line_holds(std::span<const Attribute> attributes, std::uint32_t tag) {
    for (const auto& a : attributes) {
        auto policy = holdable(a);
        if (policy && policy->tag == tag) return true;
    }
    return false;
}

// Compares whole parts between slashes: "UDP/TLS/RTP/SAVPF" is cut down to "SAVPF" and matches,
// while "RTP/AVP" runs out of slashes and returns false.
bool is_secure(std::string_view profile) {
    for (;;) {
        const auto slash = profile.find('/');
        const std::string_view part = profile.substr(0, slash);
        if (ascii_iequals(part, "SAVP") || ascii_iequals(part, "SAVPF")) return true;
        if (slash == std::string_view::npos) return false;
        profile.remove_prefix(slash + 1);
    }
}

std::expected<SdesContext, MediaError> context(const CryptoPolicy& policy) {
    if (policy.inlines.size() != 1 || refuses_protection(policy) || !mki_fits(policy.inlines.front())) {
        return std::unexpected(MediaError::of(MediaError::Kind::UnusableKeying));
    }
    const auto& key = policy.inlines.front();
    SdesContext out;
    if (key.mki) out.mki.emplace(key.mki->value, key.mki->length);
    out.lifetime = key.lifetime;
    out.suite = policy.suite;
    const auto bytes = key.key_salt.bytes();
    // The stored octets are key then salt: 30 octets under a suite with a 16-octet key split into
    // 16 and 14. The min keeps first and subspan within bounds when fewer octets are held, leaving
    // the salt empty.
    const std::size_t split = std::min(policy.suite.key_length(), bytes.size());
    out.master = KeySalt(bytes.first(split), bytes.subspan(split));
    return out;
}

KeySalt draw_key_for(CryptoSuite suite, KeySource& source) { return sdp::plan::fresh_key_salt(suite, source); }

std::optional<MediaError> refusal(const CodecCatalog& catalogue, std::span<const MediaDescription> offered) {
    // Any live secure section satisfies a strict policy, and port 0 marks a rejected section that
    // does not count. An offer without sections is therefore refused here, while the best-effort
    // path below lets it through.
    if (catalogue.webrtc || codec::is_strict(catalogue.srtp)) {
        const bool secure = std::any_of(offered.begin(), offered.end(), [](const MediaDescription& m) {
            return m.port != 0 && is_secure(m.protocol);
        });
        if (!secure) return MediaError::of(MediaError::Kind::SrtpRequired);
        return std::nullopt;
    }
    if (catalogue.srtp != SrtpPolicy::BestEffort || offered.empty()) return std::nullopt;
    const MediaDescription& first = offered.front();
    // Only the first section is judged. A plain offer with no crypto line is an ordinary
    // unencrypted call and passes; the refusal is for keys that were offered but cannot be used.
    if (first.port == 0 || is_secure(first.protocol) || !wrote_crypto(first.attributes)) return std::nullopt;
    std::optional<std::span<const CryptoSuite>> list;
    if (catalogue.srtp_suites) list = std::span<const CryptoSuite>(*catalogue.srtp_suites);
    if (acceptable(first.attributes, list)) return std::nullopt;
    return MediaError::of(MediaError::Kind::UnusableKeying);
}

std::vector<SuiteKey> draw_offer_keys(const CodecCatalog& catalogue, KeySource& source) {
    std::vector<SuiteKey> out;
    for (CryptoSuite suite : catalogue.srtp_suites_in_force()) {
        out.emplace_back(suite, draw_key_for(suite, source));
    }
    return out;
}

std::optional<SuiteKey> reoffer_keys(const CodecCatalog& catalogue, std::span<const MediaDescription> offered,
                                     std::optional<SuiteKey> previous, KeySource& source) {
    if (!catalogue.webrtc && catalogue.srtp == SrtpPolicy::NotOffered) {
        const bool secure_offer = std::any_of(offered.begin(), offered.end(), [](const MediaDescription& m) {
            return m.port != 0 && is_secure(m.protocol);
        });
        // Dropping `previous` wipes it.
        if (!secure_offer) return std::nullopt;
    }
    // This suite stands when the offer is empty or its first section has no acceptable line, so a
    // key is still returned.
    CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;
    if (!offered.empty()) {
        std::optional<std::span<const CryptoSuite>> list;
        if (catalogue.srtp_suites) list = std::span<const CryptoSuite>(*catalogue.srtp_suites);
        if (auto line = acceptable(offered.front().attributes, list)) suite = line->suite;
    }
    // Keeping the old key while the suite is unchanged means a re-offer does not force the media
    // to be rekeyed.
    if (previous && previous->first == suite) return previous;
    return SuiteKey{suite, sdp::plan::fresh_key_salt(suite, source)};
}

bool fresh_key_line(std::span<MediaDescription> sections, CryptoSuite suite, std::uint32_t tag, KeySource& source) {
    auto audio = std::find_if(sections.begin(), sections.end(),
                              [](const MediaDescription& m) { return m.media == "audio" && m.port != 0; });
    // Returning before the key is drawn leaves the sections and the key source untouched.
    if (audio == sections.end()) return false;
    Attribute line = CryptoPolicy(tag, suite, sdp::plan::fresh_key_salt(suite, source)).to_crypto().attribute();
    auto& attrs = audio->attributes;
    auto first = std::find_if(attrs.begin(), attrs.end(), [](const Attribute& a) { return a.name == "crypto"; });
    // No crypto line stands before the first one, so its offset outlasts the erase: in ptime,
    // crypto, crypto, sendrecv it is 1, and the new line lands between ptime and sendrecv.
    const auto at = first - attrs.begin();
    std::erase_if(attrs, [](const Attribute& a) { return a.name == "crypto"; });
    if (first == attrs.end() && at == static_cast<std::ptrdiff_t>(attrs.size())) {
        attrs.push_back(std::move(line));
    } else {
        attrs.insert(attrs.begin() + std::min<std::ptrdiff_t>(at, static_cast<std::ptrdiff_t>(attrs.size())),
                     std::move(line));
    }
    return true;
}

// Looser than wrote_crypto and holdable, which want the exact name: "Crypto" counts here although
// it could never be accepted.
bool carries_keys(std::span<const MediaDescription> sections) {
    return std::any_of(sections.begin(), sections.end(), [](const MediaDescription& m) {
        return m.port != 0 && std::any_of(m.attributes.begin(), m.attributes.end(),
                                          [](const Attribute& a) { return ascii_iequals(a.name, "crypto"); });
    });
}

}  // namespace kelvor::keying
