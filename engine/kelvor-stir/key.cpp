#include "kelvor-stir/key.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kelvor-core/crypto/base64.hpp"
#include "kelvor-stir/der.hpp"

namespace kelvor::key {
namespace {

// 1.2.840.10045.2.1 and 1.2.840.10045.3.1.7, as OID contents.
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kPrime256v1Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool same_bytes(der::View a, std::span<const std::uint8_t> b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Unicode white space at a line's ends, as far as PEM text can carry it in UTF-8.
std::string_view trim_line(std::string_view s) {
    auto space_at_start = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        const auto c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
        if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE2\x80\xA8") || t.starts_with("\xE2\x80\xA9") ||
            t.starts_with("\xE2\x80\xAF") || t.starts_with("\xE2\x81\x9F") || t.starts_with("\xE3\x80\x80"))
            return 3;
        if (t.size() >= 3 && t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
            static_cast<unsigned char>(t[2]) <= 0x8A)
            return 3;
        return 0;
    };
    auto space_at_end = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        const auto c = static_cast<unsigned char>(t.back());
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        if (t.ends_with("\xC2\x85") || t.ends_with("\xC2\xA0")) return 2;
        if (t.ends_with("\xE1\x9A\x80") || t.ends_with("\xE2\x80\xA8") || t.ends_with("\xE2\x80\xA9") ||
            t.ends_with("\xE2\x80\xAF") || t.ends_with("\xE2\x81\x9F") || t.ends_with("\xE3\x80\x80"))
            return 3;
        if (t.size() >= 3 && t[t.size() - 3] == '\xE2' && t[t.size() - 2] == '\x80' &&
            static_cast<unsigned char>(t.back()) >= 0x80 && static_cast<unsigned char>(t.back()) <= 0x8A)
            return 3;
        return 0;
    };
    for (std::size_t n; (n = space_at_start(s)) != 0;) s.remove_prefix(n);
    for (std::size_t n; (n = space_at_end(s)) != 0;) s.remove_suffix(n);
    return s;
}

}  // namespace

std::optional<Scalar> ec_private_key(std::span<const std::uint8_t> rest) {
    auto scalar = der::expect(rest, der::kOctetString);
    if (!scalar || scalar->first.size() != 32) return std::nullopt;
    if (auto next = der::read(scalar->second); next && next->tag == 0xA0) {
        auto oid = der::only(next->content, der::kOid);
        if (!oid || !same_bytes(*oid, kPrime256v1Oid)) return std::nullopt;
    }
    return Scalar(scalar->first);
}

std::optional<Scalar> from_der(std::span<const std::uint8_t> bytes) {
    auto outer = der::only(bytes, der::kSequence);
    if (!outer) return std::nullopt;
    auto version = der::expect(*outer, der::kInteger);
    if (!version) return std::nullopt;
    auto v = der::unsigned_value(version->first);
    if (!v) return std::nullopt;
    const der::View rest = version->second;
    if (*v == 1) {
        if (auto next = der::read(rest); next && next->tag == der::kOctetString) return ec_private_key(rest);
    }
    if (*v != 0 && *v != 1) return std::nullopt;
    // PKCS#8: AlgorithmIdentifier { id-ecPublicKey, prime256v1 }, then the SEC1 key in an OCTET STRING.
    auto algorithm = der::expect(rest, der::kSequence);
    if (!algorithm) return std::nullopt;
    auto alg_oid = der::expect(algorithm->first, der::kOid);
    if (!alg_oid || !same_bytes(alg_oid->first, kEcPublicKeyOid)) return std::nullopt;
    auto curve = der::only(alg_oid->second, der::kOid);
    if (!curve || !same_bytes(*curve, kPrime256v1Oid)) return std::nullopt;
    auto wrapped = der::expect(algorithm->second, der::kOctetString);
    if (!wrapped) return std::nullopt;
    auto inner = der::only(wrapped->first, der::kSequence);
    if (!inner) return std::nullopt;
    auto inner_version = der::expect(*inner, der::kInteger);
    if (!inner_version || der::unsigned_value(inner_version->first) != std::optional<std::uint64_t>(1))
        return std::nullopt;
    return ec_private_key(inner_version->second);
}

std::optional<Scalar> pem(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(trim_line(text.substr(start, end - start)));
        start = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view begin = lines[i];
        if (begin.size() < 16 || !begin.starts_with("-----BEGIN ") || !begin.ends_with("-----")) continue;
        const std::string_view label = begin.substr(11, begin.size() - 16);
        crypto::SecureBuffer body;
        std::size_t j = i + 1;
        for (;; ++j) {
            if (j == lines.size()) return std::nullopt;
            const std::string_view line = lines[j];
            if (line.size() >= 14 && line.starts_with("-----END ") && line.ends_with("-----")) break;
            for (char c : line) {
                if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') body.push_back(static_cast<std::uint8_t>(c));
            }
        }
        const std::string_view end_line = lines[j];
        if (end_line.substr(9, end_line.size() - 14) != label) return std::nullopt;
        i = j;
        if (label != "PRIVATE KEY" && label != "EC PRIVATE KEY") continue;
        auto decoded = base64::decode_standard(body.view());
        if (!decoded) return std::nullopt;
        return from_der(decoded->bytes());
    }
    return std::nullopt;
}

}  // namespace kelvor::key
