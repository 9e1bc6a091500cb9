#include "kelvor-stir/cert.hpp"

#include <algorithm>
#include <string_view>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/ec.hpp"
#include "kelvor-stir/der.hpp"
#include "kelvor-stir/stir.hpp"

namespace kelvor::cert {
namespace {

using verdict::ChainFault;
using verdict::ChainProblem;
using verdict::Failure;
using verdict::InfoProblem;

constexpr std::uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::uint8_t kOidTnAuthList[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x1A};
constexpr std::uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};

bool oid_is(const Der& oid, std::span<const std::uint8_t> want) {
    return std::equal(oid.begin(), oid.end(), want.begin(), want.end());
}
Der copy_of(der::View v) { return Der(v.begin(), v.end()); }

std::optional<AlgorithmId> algorithm_of(der::View content) {
    auto oid = der::expect(content, der::kOid);
    if (!oid) return std::nullopt;
    AlgorithmId out{copy_of(oid->first), std::nullopt};
    if (!oid->second.empty()) {
        auto params = der::read(oid->second);
        if (!params || !params->rest.empty()) return std::nullopt;
        out.parameters = copy_of(params->whole);
    }
    return out;
}

std::optional<int> two_digits(der::View t, std::size_t at) {
    if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return std::nullopt;
    return (t[at] - '0') * 10 + (t[at + 1] - '0');
}

// UTCTime (YYMMDDHHMMSSZ, 1950 to 2049) or GeneralizedTime (YYYYMMDDHHMMSSZ).
std::optional<std::int64_t> time_of(const der::Element& e) {
    const der::View t = e.content;
    std::size_t at = 0;
    int year = 0;
    if (e.tag == der::kUtcTime && t.size() == 13) {
        auto yy = two_digits(t, 0);
        if (!yy) return std::nullopt;
        year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
        at = 2;
    } else if (e.tag == der::kGeneralizedTime && t.size() == 15) {
        auto hi = two_digits(t, 0), lo = two_digits(t, 2);
        if (!hi || !lo) return std::nullopt;
        year = *hi * 100 + *lo;
        at = 4;
    } else {
        return std::nullopt;
    }
    auto month = two_digits(t, at), day = two_digits(t, at + 2), hour = two_digits(t, at + 4),
         minute = two_digits(t, at + 6), second = two_digits(t, at + 8);
    if (!month || !day || !hour || !minute || !second || t.back() != 'Z') return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const std::int64_t seconds = *hour * 3600 + *minute * 60 + *second;
    if (auto days = stir::days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)))
        return static_cast<std::int64_t>(*days) * 86400 + seconds;
    return -1;  // before 1970: earlier than any `now`
}

std::optional<std::pair<std::vector<std::uint8_t>, std::uint8_t>> bit_string(der::View content) {
    if (content.empty() || content[0] > 7) return std::nullopt;
    if (content.size() == 1 && content[0] != 0) return std::nullopt;
    return std::pair{Der(content.begin() + 1, content.end()), content[0]};
}

struct BasicConstraints {
    bool ca = false;
    std::optional<std::uint64_t> path_len;
};

std::optional<BasicConstraints> basic_constraints(const Der& value) {
    auto seq = der::only(value, der::kSequence);
    if (!seq) return std::nullopt;
    BasicConstraints out;
    der::View rest = *seq;
    if (auto e = der::read(rest); e && e->tag == der::kBoolean) {
        if (e->content.size() != 1 || (e->content[0] != 0 && e->content[0] != 0xFF)) return std::nullopt;
        out.ca = e->content[0] == 0xFF;
        rest = e->rest;
    }
    if (!rest.empty()) {
        auto n = der::expect(rest, der::kInteger);
        if (!n || !n->second.empty()) return std::nullopt;
        out.path_len = der::unsigned_value(n->first);
        if (!out.path_len) return std::nullopt;
    }
    return out;
}

// keyUsage bits: digitalSignature is bit 0, keyCertSign bit 5.
std::optional<std::uint16_t> key_usage(const Der& value) {
    auto content = der::only(value, der::kBitString);
    if (!content) return std::nullopt;
    auto bits = bit_string(*content);
    if (!bits) return std::nullopt;
    std::uint16_t out = 0;
    for (std::size_t i = 0; i < bits->first.size() && i < 2; ++i) {
        for (int b = 0; b < 8; ++b) {
            if (bits->first[i] & (0x80 >> b)) out |= static_cast<std::uint16_t>(1u << (i * 8 + static_cast<std::size_t>(b)));
        }
    }
    return out;
}
constexpr std::uint16_t kDigitalSignature = 1u << 0;
constexpr std::uint16_t kKeyCertSign = 1u << 5;

bool ascii_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (ascii_space(static_cast<std::uint8_t>(s.front())) || s.front() == '\v')) s.remove_prefix(1);
    while (!s.empty() && (ascii_space(static_cast<std::uint8_t>(s.back())) || s.back() == '\v')) s.remove_suffix(1);
    return s;
}

bool utf8_text(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (n == 9 || (n == 1 && c < 0xC2)) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

std::string AnchorError::text() const {
    switch (kind) {
        case UnreadableAnchor: return "unreadable trust anchor";
        case AnchorTooLarge: return "trust anchor too large";
        case NoAnchor: return "no trust anchor";
        case AnchorKeyNotP256: return "trust anchor key is not P-256";
    }
    return "unreadable trust anchor";
}

std::expected<std::vector<Der>, InfoProblem> split(std::span<const std::uint8_t> material, std::size_t byte_limit,
                                                   std::size_t count_limit) {
    const auto fail = [](InfoProblem::Kind k) { return std::unexpected(InfoProblem{k}); };
    if (material.size() > byte_limit) return fail(InfoProblem::TooLarge);
    std::size_t start = 0;
    while (start < material.size() && ascii_space(material[start])) ++start;
    material = material.subspan(start);
    std::vector<Der> out;
    if (!material.empty() && material[0] == 0x30) {
        for (der::View rest = material; !rest.empty();) {
            auto e = der::read(rest);
            if (!e || e->tag != der::kSequence) return fail(InfoProblem::Unreadable);
            if (out.size() == count_limit) return fail(InfoProblem::TooManyCertificates);
            out.push_back(copy_of(e->whole));
            rest = e->rest;
        }
        return out;
    }
    if (!utf8_text(material)) return fail(InfoProblem::Unreadable);
    const std::string_view text(reinterpret_cast<const char*>(material.data()), material.size());
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(trimmed(text.substr(at, end - at)));
        at = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view begin = lines[i];
        if (!begin.starts_with("-----BEGIN ")) continue;
        std::string body;
        std::size_t j = i + 1;
        for (;; ++j) {
            if (j == lines.size()) return fail(InfoProblem::Unreadable);
            if (lines[j].starts_with("-----END ")) break;
            for (char c : lines[j]) {
                if (!ascii_space(static_cast<std::uint8_t>(c))) body += c;
            }
            if (body.size() > kMaxPemBody) return fail(InfoProblem::TooLarge);
        }
        const std::string_view end = lines[j];
        if (begin.size() != end.size() + 2 || begin.substr(11) != end.substr(9)) return fail(InfoProblem::Unreadable);
        i = j;
        if (begin.substr(11) != "CERTIFICATE-----") continue;
        if (out.size() == count_limit) return fail(InfoProblem::TooManyCertificates);
        auto decoded = base64::decode_standard(body);
        if (!decoded) return fail(InfoProblem::Unreadable);
        out.emplace_back(decoded->data(), decoded->data() + decoded->size());
    }
    if (out.empty()) return fail(InfoProblem::NoCertificate);
    return out;
}

std::expected<Parsed, InfoProblem> Parsed::create(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxCertificate) return std::unexpected(InfoProblem{InfoProblem::TooLarge});
    const auto bad = std::unexpected(InfoProblem{InfoProblem::Unreadable});
    auto outer = der::only(bytes, der::kSequence);
    if (!outer) return bad;
    auto tbs = der::read(*outer);
    if (!tbs || tbs->tag != der::kSequence) return bad;
    auto sig_alg = der::expect(tbs->rest, der::kSequence);
    if (!sig_alg) return bad;
    auto sig = der::only(sig_alg->second, der::kBitString);
    if (!sig) return bad;
    Parsed p;
    p.tbs = copy_of(tbs->whole);
    auto outer_alg = algorithm_of(sig_alg->first);
    auto sig_bits = bit_string(*sig);
    if (!outer_alg || !sig_bits) return bad;
    p.signature_algorithm = std::move(*outer_alg);
    p.signature = std::move(sig_bits->first);
    p.signature_unused_bits = sig_bits->second;

    der::View rest = tbs->content;
    auto next = der::read(rest);
    if (next && next->tag == 0xA0) {  // explicit version
        auto version = der::only(next->content, der::kInteger);
        auto v = version ? der::unsigned_value(*version) : std::nullopt;
        if (!v || *v > 2) return bad;
        rest = next->rest;
    }
    auto serial = der::expect(rest, der::kInteger);
    if (!serial || serial->first.empty()) return bad;
    auto alg = der::expect(serial->second, der::kSequence);
    if (!alg) return bad;
    auto tbs_alg = algorithm_of(alg->first);
    if (!tbs_alg) return bad;
    p.tbs_algorithm = std::move(*tbs_alg);
    auto issuer = der::read(alg->second);
    if (!issuer || issuer->tag != der::kSequence) return bad;
    p.issuer = copy_of(issuer->whole);
    auto validity = der::expect(issuer->rest, der::kSequence);
    if (!validity) return bad;
    auto nb = der::read(validity->first);
    if (!nb) return bad;
    auto na = der::read(nb->rest);
    if (!na || !na->rest.empty()) return bad;
    auto from = time_of(*nb), until = time_of(*na);
    if (!from || !until) return bad;
    p.not_before = *from;
    p.not_after = *until;
    auto subject = der::read(validity->second);
    if (!subject || subject->tag != der::kSequence) return bad;
    p.subject = copy_of(subject->whole);
    auto spki = der::expect(subject->rest, der::kSequence);
    if (!spki) return bad;
    auto key_alg = der::expect(spki->first, der::kSequence);
    if (!key_alg) return bad;
    auto key_algorithm = algorithm_of(key_alg->first);
    auto key_bits_content = der::only(key_alg->second, der::kBitString);
    if (!key_algorithm || !key_bits_content) return bad;
    auto key_bits = bit_string(*key_bits_content);
    if (!key_bits) return bad;
    p.key_algorithm = std::move(*key_algorithm);
    p.key = std::move(key_bits->first);
    p.key_unused_bits = key_bits->second;
    rest = spki->second;
    while (!rest.empty()) {
        auto e = der::read(rest);
        if (!e) return bad;
        rest = e->rest;
        if (e->tag == 0x81 || e->tag == 0x82 || e->tag == 0xA1 || e->tag == 0xA2) continue;  // unique identifiers
        if (e->tag != 0xA3 || !rest.empty()) return bad;
        auto list = der::only(e->content, der::kSequence);
        if (!list || list->empty()) return bad;
        for (der::View items = *list; !items.empty();) {
            auto ext = der::expect(items, der::kSequence);
            if (!ext) return bad;
            items = ext->second;
            auto oid = der::expect(ext->first, der::kOid);
            if (!oid) return bad;
            Extension x{copy_of(oid->first), false, {}};
            der::View after = oid->second;
            if (auto flag = der::read(after); flag && flag->tag == der::kBoolean) {
                if (flag->content.size() != 1 || (flag->content[0] != 0 && flag->content[0] != 0xFF)) return bad;
                x.critical = flag->content[0] == 0xFF;
                after = flag->rest;
            }
            auto value = der::only(after, der::kOctetString);
            if (!value) return bad;
            x.value = copy_of(*value);
            p.extensions.push_back(std::move(x));
        }
    }
    return p;
}

std::optional<PublicKey> Parsed::public_key() const {
    if (!oid_is(key_algorithm.oid, kOidEcPublicKey) || !key_algorithm.parameters) return std::nullopt;
    auto curve = der::only(*key_algorithm.parameters, der::kOid);
    if (!curve || !std::equal(curve->begin(), curve->end(), std::begin(kOidPrime256v1), std::end(kOidPrime256v1)))
        return std::nullopt;
    if (key_unused_bits != 0) return std::nullopt;
    return crypto::p256::decode_point(key);
}

std::expected<void, ChainProblem> Parsed::signed_by(const PublicKey& issuer_key, unsigned depth) const {
    if (!(signature_algorithm == tbs_algorithm) || !oid_is(signature_algorithm.oid, kOidEcdsaSha256) ||
        signature_algorithm.parameters)
        return std::unexpected(ChainProblem{ChainFault::UnsupportedAlgorithm, depth});
    const auto invalid = std::unexpected(ChainProblem{ChainFault::SignatureInvalid, depth});
    if (signature_unused_bits != 0) return invalid;
    auto seq = der::only(signature, der::kSequence);
    if (!seq) return invalid;
    auto r = der::expect(*seq, der::kInteger);
    if (!r) return invalid;
    auto s = der::only(r->second, der::kInteger);
    if (!s || r->first.empty() || s->empty() || (r->first[0] & 0x80) || ((*s)[0] & 0x80)) return invalid;
    const auto digest = crypto::sha256(tbs);
    if (!crypto::p256::verify(issuer_key, digest, r->first, *s)) return invalid;
    return {};
}

std::expected<std::size_t, AnchorError> TrustAnchors::add(std::span<const std::uint8_t> material) {
    auto certificates = split(material, SIZE_MAX, SIZE_MAX);
    if (!certificates) {
        switch (certificates.error().kind) {
            case InfoProblem::NoCertificate: return std::unexpected(AnchorError{AnchorError::NoAnchor});
            case InfoProblem::TooLarge: return std::unexpected(AnchorError{AnchorError::AnchorTooLarge});
            default: return std::unexpected(AnchorError{AnchorError::UnreadableAnchor});
        }
    }
    std::vector<Anchor> added;
    for (const auto& der : *certificates) {
        auto parsed = Parsed::create(der);
        if (!parsed) {
            return std::unexpected(AnchorError{parsed.error().kind == InfoProblem::TooLarge ? AnchorError::AnchorTooLarge
                                                                                            : AnchorError::UnreadableAnchor});
        }
        auto key = parsed->public_key();
        if (!key) return std::unexpected(AnchorError{AnchorError::AnchorKeyNotP256});
        added.push_back(Anchor{std::move(parsed->subject), *key});
    }
    anchors_.insert(anchors_.end(), added.begin(), added.end());
    return added.size();
}

std::expected<std::vector<const Parsed*>, Failure> build_path(const std::vector<Parsed>& material,
                                                              const TrustAnchors& anchors) {
    std::vector<const Parsed*> path{&material.front()};
    std::optional<ChainProblem> first_fault;
    const auto note = [&](ChainProblem p) {
        if (!first_fault) first_fault = p;
    };
    for (;;) {
        const Parsed& current = *path.back();
        const auto d = static_cast<unsigned>(path.size() - 1);
        for (const auto& anchor : anchors.anchors()) {
            if (anchor.subject != current.issuer) continue;
            auto signed_ok = current.signed_by(anchor.key, d);
            if (signed_ok) return path;
            note(signed_ok.error());
        }
        const Parsed* next = nullptr;
        for (const auto& candidate : material) {
            if (std::find(path.begin(), path.end(), &candidate) != path.end()) continue;
            if (candidate.subject != current.issuer) continue;
            auto key = candidate.public_key();
            if (!key) {
                note(ChainProblem{ChainFault::UnsupportedAlgorithm, d + 1});
                continue;
            }
            auto signed_ok = current.signed_by(*key, d);
            if (signed_ok) {
                next = &candidate;
                break;
            }
            note(signed_ok.error());
        }
        if (next == nullptr) {
            if (first_fault) return std::unexpected(Failure::of(*first_fault));
            return std::unexpected(Failure::of(Failure::NoTrustAnchor));
        }
        path.push_back(next);
    }
}

std::expected<Validated, Failure> validate(std::span<const std::uint8_t> material, const TrustAnchors& anchors,
                                           std::uint64_t now) {
    auto certificates = split(material, kMaxMaterial, kMaxCertificates);
    if (!certificates) return std::unexpected(Failure::of(certificates.error().kind));
    std::vector<Parsed> parsed;
    parsed.reserve(certificates->size());
    for (const auto& der : *certificates) {
        auto p = Parsed::create(der);
        if (!p) return std::unexpected(Failure::of(p.error().kind));
        parsed.push_back(std::move(*p));
    }
    auto path = build_path(parsed, anchors);
    if (!path) return std::unexpected(path.error());

    Validated out;
    const auto now_signed = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
    for (std::size_t i = 0; i < path->size(); ++i) {
        const Parsed& c = *(*path)[i];
        const auto depth = static_cast<unsigned>(i);
        const auto chain = [depth](ChainFault f) { return std::unexpected(Failure::of(ChainProblem{f, depth})); };
        if (now_signed < c.not_before) return std::unexpected(Failure::not_yet_valid(depth));
        if (now_signed > c.not_after) return std::unexpected(Failure::expired(depth));
        std::optional<BasicConstraints> constraints;
        std::optional<std::uint16_t> usage;
        std::optional<tnauthlist::TnAuthList> tns;
        std::vector<const Der*> seen;
        for (const auto& x : c.extensions) {
            if (std::any_of(seen.begin(), seen.end(), [&](const Der* o) { return *o == x.oid; }))
                return chain(ChainFault::DuplicateExtension);
            seen.push_back(&x.oid);
            if (oid_is(x.oid, kOidTnAuthList)) {
                tns = tnauthlist::TnAuthList::from_der(x.value);
                if (!tns) return chain(ChainFault::UnreadableExtension);
            } else if (oid_is(x.oid, kOidBasicConstraints)) {
                constraints = basic_constraints(x.value);
                if (!constraints) return chain(ChainFault::UnreadableExtension);
            } else if (oid_is(x.oid, kOidKeyUsage)) {
                usage = key_usage(x.value);
                if (!usage) return chain(ChainFault::UnreadableExtension);
            } else if (x.critical) {
                return chain(ChainFault::UnknownCriticalExtension);
            }
        }
        if (depth == 0) {
            if (usage && !(*usage & kDigitalSignature)) return chain(ChainFault::KeyUsageForbids);
            auto key = c.public_key();
            if (!key) return chain(ChainFault::UnsupportedAlgorithm);
            out.key = *key;
            out.tnauthlist = std::move(tns);
        } else {
            if (!constraints || !constraints->ca) return chain(ChainFault::IssuerNotCa);
            if (usage && !(*usage & kKeyCertSign)) return chain(ChainFault::KeyUsageForbids);
            if (constraints->path_len && *constraints->path_len < depth - 1) return chain(ChainFault::PathTooLong);
        }
    }
    return out;
}

}  // namespace kelvor::cert
