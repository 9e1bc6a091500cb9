#pragma once
// Builds real X.509 certificates with OpenSSL for the tests: a P-256 key made
// once per run, the names and extensions each case asks for, self-signed.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::test {

// What a test certificate carries; set with chained calls.
struct CertOptions {
    std::string cn = "Test Certificate";
    std::string sans;         // OpenSSL form, e.g. "DNS:a.example,URI:sip:a.example"; empty: none
    std::string constraints;  // e.g. "permitted;DNS:.example.com"; empty: none
    std::string from = "20240101000000Z";
    std::string until = "20340101000000Z";
    bool v1 = false;  // no extensions at all

    CertOptions& common_name(std::string v) { cn = std::move(v); return *this; }
    CertOptions& san(std::string v) { sans = std::move(v); return *this; }
    CertOptions& name_constraints(std::string v) { constraints = std::move(v); return *this; }
    CertOptions& not_before(std::string v) { from = std::move(v); return *this; }
    CertOptions& not_after(std::string v) { until = std::move(v); return *this; }
    CertOptions& version1(bool v) { v1 = v; return *this; }
};

inline EVP_PKEY* test_key() {
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return key;
}

// The DER of a certificate built to `options`; empty when OpenSSL refused a part
// of it (the calling test then fails on the empty bytes).
inline std::vector<std::uint8_t> make_certificate(const CertOptions& options) {
    static long serial = 1;
    std::vector<std::uint8_t> der;
    X509* x = X509_new();
    if (x == nullptr) return der;
    bool ok = X509_set_version(x, options.v1 ? X509_VERSION_1 : X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1 &&
              ASN1_TIME_set_string_X509(X509_getm_notBefore(x), options.from.c_str()) == 1 &&
              ASN1_TIME_set_string_X509(X509_getm_notAfter(x), options.until.c_str()) == 1;
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(options.cn.c_str()), -1, -1,
                                          0) == 1;
    ok = ok && X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, test_key()) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const auto add = [&](int nid, const std::string& value) {
        if (!ok || value.empty()) return;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
        X509_EXTENSION_free(ext);
    };
    if (!options.v1) {
        add(NID_basic_constraints, options.constraints.empty() ? "CA:FALSE" : "critical,CA:TRUE");
        add(NID_subject_alt_name, options.sans);
        add(NID_name_constraints, options.constraints);
    }
    ok = ok && X509_sign(x, test_key(), EVP_sha256()) > 0;
    if (ok) {
        const int len = i2d_X509(x, nullptr);
        if (len > 0) {
            der.resize(static_cast<std::size_t>(len));
            unsigned char* p = der.data();
            i2d_X509(x, &p);
        }
    }
    X509_free(x);
    return der;
}

inline std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 32> out{};
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

// One DER element built by hand: tag, definite length, value.
inline std::vector<std::uint8_t> tlv(std::uint8_t tag, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out{tag};
    const std::size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kelvor::test
