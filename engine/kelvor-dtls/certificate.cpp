#include "kelvor-dtls/certificate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/crypto/digest_stream.hpp"
#include "kelvor-dtls/record.hpp"
#include "kelvor-dtls/source.hpp"

namespace kelvor::dtls {

namespace {

constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 7> kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 8> kEcdsaWithSha256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::array<std::uint8_t, 3> kCommonNameOid = {0x55, 0x04, 0x03};

bool same(View a, View b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace der {

Status write(Bytes& out, std::uint8_t tag, View content) {
    const std::uint64_t n = content.size();
    if (n > 0xFFFFFFFFull) return fail(DtlsError::TooLong);
    out.push_back(tag);
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int bytes = 0;
        for (std::uint64_t v = n; v != 0; v >>= 8) ++bytes;
        out.push_back(static_cast<std::uint8_t>(0x80 + bytes));
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return {};
}

Status constructed(Bytes& out, std::uint8_t tag, const std::function<Status(Bytes&)>& inner) {
    Bytes content;
    if (auto s = inner(content); !s) return s;
    return write(out, tag, content);
}

Status bit_string(Bytes& out, View bytes) {
    Bytes content;
    content.reserve(bytes.size() + 1);
    content.push_back(0);
    content.insert(content.end(), bytes.begin(), bytes.end());
    return write(out, 0x03, content);
}

Status unsigned_integer(Bytes& out, View be) {
    std::size_t i = 0;
    while (i < be.size() && be[i] == 0) ++i;
    Bytes content;
    if (i == be.size() || (be[i] & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), be.begin() + static_cast<std::ptrdiff_t>(i), be.end());
    return write(out, 0x02, content);
}

Result<Element> Der::next() {
    if (rest_.empty()) return fail(DtlsError::Truncated);
    const std::uint8_t tag = rest_[0];
    if ((tag & 0x1F) == 0x1F) return fail(DtlsError::BadValue);
    if (rest_.size() < 2) return fail(DtlsError::Truncated);
    std::size_t pos = 2;
    std::uint64_t len = rest_[1];
    if (len == 0x80) return fail(DtlsError::BadValue);
    if (len > 0x80) {
        const std::size_t n = len - 0x80;
        if (n > 4) return fail(DtlsError::TooLong);
        if (rest_.size() < 2 + n) return fail(DtlsError::Truncated);
        if (rest_[2] == 0) return fail(DtlsError::BadValue);
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | rest_[2 + i];
        if (len < 128) return fail(DtlsError::BadValue);
        pos += n;
    }
    if (rest_.size() - pos < len) return fail(DtlsError::Truncated);
    Element e{tag, rest_.subspan(pos, len), rest_.first(pos + len)};
    rest_ = rest_.subspan(pos + len);
    return e;
}

Result<Element> Der::expect(std::uint8_t tag) {
    auto e = next();
    if (!e) return e;
    if (e->tag != tag) return fail(DtlsError::BadValue);
    return e;
}

Result<std::optional<Element>> Der::optional(std::uint8_t tag) {
    if (rest_.empty() || rest_[0] != tag) return std::optional<Element>{};
    auto e = next();
    if (!e) return fail(e.error());
    return std::optional<Element>(*e);
}

}  // namespace der

namespace time {

Status write(Bytes& out, std::uint64_t t) {
    const std::uint64_t days = t / 86400, rem = t % 86400;
    // Days to a proleptic Gregorian date (civil_from_days).
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t y = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    if (y > 9999) return fail(DtlsError::TimeOutOfRange);
    char text[32];
    const unsigned hh = static_cast<unsigned>(rem / 3600), mm = static_cast<unsigned>(rem / 60 % 60),
                   ss = static_cast<unsigned>(rem % 60);
    int n;
    std::uint8_t tag;
    if (y <= 2049) {
        n = std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y % 100),
                          static_cast<unsigned>(m), static_cast<unsigned>(d), hh, mm, ss);
        tag = 23;
    } else {
        n = std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y),
                          static_cast<unsigned>(m), static_cast<unsigned>(d), hh, mm, ss);
        tag = 24;
    }
    return der::write(out, tag, View(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n)));
}

}  // namespace time

namespace certificate {

Status name(Bytes& out, std::string_view cn) {
    return der::constructed(out, 0x30, [&](Bytes& set) {
        return der::constructed(set, 0x31, [&](Bytes& seq) {
            return der::constructed(seq, 0x30, [&](Bytes& atv) {
                if (auto s = der::write(atv, 0x06, kCommonNameOid); !s) return s;
                return der::write(atv, 0x0C, crypto::as_bytes(cn));
            });
        });
    });
}

Status signature_algorithm(Bytes& out) {
    return der::constructed(out, 0x30, [](Bytes& b) { return der::write(b, 0x06, kEcdsaWithSha256); });
}

}  // namespace certificate

std::string_view hash_name(HashFunction h) {
    switch (h) {
        case HashFunction::Sha1: return "sha-1";
        case HashFunction::Sha256: return "sha-256";
        case HashFunction::Sha384: return "sha-384";
        case HashFunction::Sha512: return "sha-512";
    }
    return "";
}

std::size_t digest_length(HashFunction h) {
    switch (h) {
        case HashFunction::Sha1: return 20;
        case HashFunction::Sha256: return 32;
        case HashFunction::Sha384: return 48;
        case HashFunction::Sha512: return 64;
    }
    return 0;
}

Bytes digest(HashFunction h, View bytes) {
    switch (h) {
        case HashFunction::Sha1: {
            auto d = crypto::sha1(bytes);
            return Bytes(d.begin(), d.end());
        }
        case HashFunction::Sha256: {
            auto d = crypto::sha256(bytes);
            return Bytes(d.begin(), d.end());
        }
        case HashFunction::Sha384: {
            auto d = crypto::sha384(bytes);
            return Bytes(d.begin(), d.end());
        }
        case HashFunction::Sha512: {
            auto d = crypto::sha512(bytes);
            return Bytes(d.begin(), d.end());
        }
    }
    return {};
}

Result<Fingerprint> Fingerprint::parse(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(DtlsError::BadValue);
    const std::string_view name = text.substr(0, space);
    std::optional<HashFunction> hash;
    for (auto h : {HashFunction::Sha1, HashFunction::Sha256, HashFunction::Sha384, HashFunction::Sha512})
        if (equal_nocase(name, hash_name(h))) hash = h;
    if (!hash) return fail(DtlsError::UnsupportedHash);
    std::string_view rest = text.substr(space + 1);
    Fingerprint f{*hash, {}};
    // Each piece is two hex digits; pieces are separated by single colons.
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (piece.size() != 2) return fail(DtlsError::BadValue);
        const int hi = hex_value(piece[0]), lo = hex_value(piece[1]);
        if (hi < 0 || lo < 0) return fail(DtlsError::BadValue);
        if (f.digest.size() >= 64) return fail(DtlsError::BadLength);
        f.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    if (f.digest.size() != digest_length(*hash)) return fail(DtlsError::BadLength);
    return f;
}

bool Fingerprint::matches(View certificate_der) const { return ct::equal(dtls::digest(hash, certificate_der), digest); }

std::string Fingerprint::to_string() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s(hash_name(hash));
    s += ' ';
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0) s += ':';
        s += kHex[digest[i] >> 4];
        s += kHex[digest[i] & 15];
    }
    return s;
}

namespace x509 {

Result<Certificate::Identity> Certificate::self_signed(Source& source, std::uint64_t now) {
    auto key = EcdsaKey::generate(source);
    if (!key) return fail(key.error());
    std::array<std::uint8_t, 16> serial{};
    source.fill(serial);
    serial[0] &= 0x7F;
    if (std::all_of(serial.begin(), serial.end(), [](std::uint8_t b) { return b == 0; })) serial[15] = 1;
    constexpr std::uint64_t kThirtyDays = 2592000;
    const std::uint64_t not_before = now < kThirtyDays ? 0 : now - kThirtyDays;
    const std::uint64_t not_after = now > UINT64_MAX - kThirtyDays ? UINT64_MAX : now + kThirtyDays;

    Bytes tbs;
    auto built = der::constructed(tbs, 0x30, [&](Bytes& b) -> Status {
        static constexpr std::array<std::uint8_t, 5> kVersion3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
        b.insert(b.end(), kVersion3.begin(), kVersion3.end());
        if (auto s = der::unsigned_integer(b, serial); !s) return s;
        if (auto s = certificate::signature_algorithm(b); !s) return s;
        if (auto s = certificate::name(b, certificate::kCommonName); !s) return s;
        if (auto s = der::constructed(b, 0x30,
                                      [&](Bytes& v) -> Status {
                                          if (auto s2 = time::write(v, not_before); !s2) return s2;
                                          return time::write(v, not_after);
                                      });
            !s)
            return s;
        if (auto s = certificate::name(b, certificate::kCommonName); !s) return s;
        return der::constructed(b, 0x30, [&](Bytes& spki) -> Status {
            if (auto s = der::constructed(spki, 0x30,
                                          [](Bytes& alg) -> Status {
                                              if (auto s2 = der::write(alg, 0x06, kEcPublicKey); !s2) return s2;
                                              return der::write(alg, 0x06, kPrime256v1);
                                          });
                !s)
                return s;
            return der::bit_string(spki, key->public_key());
        });
    });
    if (!built) return fail(built.error());
    auto sig = key->sign(tbs);
    if (!sig) return fail(sig.error());
    Certificate cert;
    auto done = der::constructed(cert.der, 0x30, [&](Bytes& b) -> Status {
        b.insert(b.end(), tbs.begin(), tbs.end());
        if (auto s = certificate::signature_algorithm(b); !s) return s;
        return der::bit_string(b, *sig);
    });
    if (!done) return fail(done.error());
    return Identity{std::move(*key), std::move(cert)};
}

Fingerprint Certificate::fingerprint() const { return Fingerprint{HashFunction::Sha256, digest(HashFunction::Sha256, der)}; }

}  // namespace x509

namespace {

Result<View> bit_string_bytes(const der::Element& e) {
    if (e.content.empty()) return fail(DtlsError::BadLength);
    if (e.content[0] != 0) return fail(DtlsError::BadValue);
    return e.content.subspan(1);
}

#define TRY_GET(var, expr)                         \
    auto var = (expr);                             \
    if (!var) return fail(var.error())

}  // namespace

Result<SubjectPublicKeyInfo> SubjectPublicKeyInfo::from_certificate(View der_bytes) {
    der::Der top(der_bytes);
    TRY_GET(cert, top.expect(0x30));
    if (!top.empty()) return fail(DtlsError::TrailingBytes);
    der::Der c(cert->content);
    TRY_GET(tbs, c.expect(0x30));
    TRY_GET(sig_alg, c.expect(0x30));
    TRY_GET(sig_value, c.expect(0x03));
    if (auto b = bit_string_bytes(*sig_value); !b) return fail(b.error());
    if (!c.empty()) return fail(DtlsError::TrailingBytes);

    der::Der t(tbs->content);
    int version = 0;
    TRY_GET(ver, t.optional(0xA0));
    if (*ver) {
        der::Der v((*ver)->content);
        TRY_GET(num, v.expect(0x02));
        if (num->content.size() != 1 || num->content[0] > 2) return fail(DtlsError::BadValue);
        if (!v.empty()) return fail(DtlsError::TrailingBytes);
        version = num->content[0];
    }
    TRY_GET(serial, t.expect(0x02));
    if (serial->content.empty()) return fail(DtlsError::BadLength);
    for (int i = 0; i < 4; ++i) {
        TRY_GET(skip, t.expect(0x30));
    }
    TRY_GET(spki, t.expect(0x30));
    for (std::uint8_t tag : {std::uint8_t{0x81}, std::uint8_t{0x82}}) {
        TRY_GET(uid, t.optional(tag));
        if (*uid && version == 0) return fail(DtlsError::BadValue);
    }
    TRY_GET(exts, t.optional(0xA3));
    if (*exts && version != 2) return fail(DtlsError::BadValue);
    if (!t.empty()) return fail(DtlsError::TrailingBytes);

    der::Der s(spki->content);
    TRY_GET(alg, s.expect(0x30));
    TRY_GET(key, s.expect(0x03));
    if (!s.empty()) return fail(DtlsError::TrailingBytes);
    der::Der a(alg->content);
    TRY_GET(oid, a.expect(0x06));
    SubjectPublicKeyInfo info;
    info.algorithm = oid->content;
    if (!a.empty()) {
        TRY_GET(params, a.next());
        info.parameters = *params;
        if (!a.empty()) return fail(DtlsError::TrailingBytes);
    }
    TRY_GET(key_bytes, bit_string_bytes(*key));
    info.public_key = *key_bytes;
    return info;
}

Result<CertifiedKey> SubjectPublicKeyInfo::certified_key() const {
    if (same(algorithm, kRsaEncryption)) {
        TRY_GET(k, rsa_key());
        return CertifiedKey{std::move(*k)};
    }
    TRY_GET(k, p256_key());
    return CertifiedKey{*k};
}

namespace {
Result<View> der_unsigned(const der::Element& e) {
    if (e.content.empty()) return fail(DtlsError::BadLength);
    if (e.content[0] & 0x80) return fail(DtlsError::BadValue);
    if (e.content[0] != 0) return e.content;
    // A leading zero only in front of a byte with its top bit set.
    if (e.content.size() == 1 || (e.content[1] & 0x80) == 0) return fail(DtlsError::BadValue);
    return e.content.subspan(1);
}
}  // namespace

Result<RsaPeerKey> SubjectPublicKeyInfo::rsa_key() const {
    if (!parameters || parameters->tag != 0x05 || !parameters->content.empty()) return fail(DtlsError::BadValue);
    der::Der k(public_key);
    TRY_GET(seq, k.expect(0x30));
    if (!k.empty()) return fail(DtlsError::TrailingBytes);
    der::Der parts(seq->content);
    TRY_GET(n, parts.expect(0x02));
    TRY_GET(e, parts.expect(0x02));
    if (!parts.empty()) return fail(DtlsError::TrailingBytes);
    TRY_GET(nv, der_unsigned(*n));
    TRY_GET(ev, der_unsigned(*e));
    return RsaPeerKey::from_parts(*nv, *ev);
}

Result<PeerKey> SubjectPublicKeyInfo::p256_key() const {
    if (!same(algorithm, kEcPublicKey)) return fail(DtlsError::BadValue);
    if (!parameters || parameters->tag != 0x06) return fail(DtlsError::BadValue);
    if (!same(parameters->content, kPrime256v1)) return fail(DtlsError::BadValue);
    return PeerKey::from_uncompressed(public_key);
}

Result<Setup> parse_setup(std::string_view text) {
    if (equal_nocase(text, "active")) return Setup::Active;
    if (equal_nocase(text, "passive")) return Setup::Passive;
    if (equal_nocase(text, "actpass")) return Setup::ActPass;
    if (equal_nocase(text, "holdconn")) return Setup::HoldConn;
    return fail(DtlsError::BadValue);
}

namespace setup {

Result<Role> dtls_role(bool wrote_offer, std::optional<Setup> offer, std::optional<Setup> answer) {
    const Setup o = offer.value_or(Setup::Active);
    const Setup a = answer.value_or(Setup::Passive);
    bool answerer_is_client;
    switch (a) {
        case Setup::ActPass: return fail(DtlsError::BadValue);
        case Setup::HoldConn: return Role::NoConnection;
        case Setup::Active:
            if (o != Setup::Passive && o != Setup::ActPass) return fail(DtlsError::BadValue);
            answerer_is_client = true;
            break;
        case Setup::Passive:
        default:
            if (o != Setup::Active && o != Setup::ActPass) return fail(DtlsError::BadValue);
            answerer_is_client = false;
            break;
    }
    const bool client = wrote_offer ? !answerer_is_client : answerer_is_client;
    return client ? Role::Client : Role::Server;
}

}  // namespace setup

}  // namespace kelvor::dtls
