#pragma once
// Certificate chains for the verification tests, made with OpenSSL: a CA, an
// intermediate and a leaf carrying a TNAuthList, each piece adjustable so a test
// can break exactly one thing.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::stir_test {

using Der = std::vector<std::uint8_t>;

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    static Key p256() { return {std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free)}; }
    static Key rsa() {
        return {std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free)};
    }
    // The 32-byte private scalar of a P-256 key.
    std::vector<std::uint8_t> scalar() const {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey.get(), "priv", &d);
        std::vector<std::uint8_t> out(32);
        BN_bn2binpad(d, out.data(), 32);
        BN_clear_free(d);
        return out;
    }
    std::string pem_private() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
};

// One extension: an OpenSSL configuration value for a known name, or raw DER for an OID.
struct Ext {
    std::string name;   // "basicConstraints", "keyUsage", "certificatePolicies"; or a dotted OID
    std::string value;  // configuration text for a named extension
    Der der;            // the value for a dotted OID
    bool critical = false;
};

struct CertShape {
    std::string cn;
    std::int64_t not_before = 1'600'000'000;
    std::int64_t not_after = 2'000'000'000;
    std::vector<Ext> extensions = {};
    bool sha384 = false;
};

inline Der der_of(X509* x) {
    Der out(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

struct Cert {
    std::shared_ptr<X509> x509;
    Key key;
    Der der() const { return der_of(x509.get()); }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x509.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
};

// Issued by `issuer` (self-signed when none).
inline Cert make_cert(const CertShape& shape, const Key& key, const Cert* issuer = nullptr) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(shape.not_before));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(shape.not_after));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(shape.cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : X509_get_subject_name(x));
    X509_set_pubkey(x, key.pkey.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x, x, nullptr, nullptr, 0);
    for (const auto& e : shape.extensions) {
        X509_EXTENSION* ext = nullptr;
        if (!e.der.empty()) {
            ASN1_OBJECT* oid = OBJ_txt2obj(e.name.c_str(), 1);
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, e.der.data(), static_cast<int>(e.der.size()));
            ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, os);
            ASN1_OCTET_STRING_free(os);
            ASN1_OBJECT_free(oid);
        } else {
            const std::string value = (e.critical ? "critical," : "") + e.value;
            ext = X509V3_EXT_conf(nullptr, &ctx, e.name.c_str(), value.c_str());
        }
        if (ext) X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    const Key& signer = issuer ? issuer->key : key;
    X509_sign(x, signer.pkey.get(), shape.sha384 ? EVP_sha384() : EVP_sha256());
    return Cert{std::shared_ptr<X509>(x, X509_free), key};
}

// TNAuthList DER: entries given as (tag, content DER).
inline Der der_element(std::uint8_t tag, const Der& content) {
    Der out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
inline Der ia5_of(const std::string& s) { return der_element(0x16, Der(s.begin(), s.end())); }
inline Der cat(std::initializer_list<Der> parts) {
    Der out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Der tn_one(const std::string& n) { return der_element(0xA2, ia5_of(n)); }
inline Der tn_spc(const std::string& c) { return der_element(0xA0, ia5_of(c)); }
inline Der tn_range(const std::string& start, std::uint64_t count) {
    Der n;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(count >> shift);
        if (n.empty() && b == 0 && shift > 0) continue;
        n.push_back(b);
    }
    if (n[0] & 0x80) n.insert(n.begin(), 0);
    return der_element(0xA1, der_element(0x30, cat({ia5_of(start), der_element(0x02, n)})));
}
inline Der tn_list(std::initializer_list<Der> entries) { return der_element(0x30, cat(entries)); }

inline const char* kTnAuthListOid = "1.3.6.1.5.5.7.1.26";

// A CA, an intermediate and a leaf; `tweak` edits the three shapes before they are made.
struct Chain {
    Key ca_key = Key::p256(), mid_key = Key::p256(), leaf_key = Key::p256();
    CertShape ca{"Test STI Root", 1'600'000'000, 2'000'000'000,
                {{"basicConstraints", "CA:TRUE", {}, true}, {"keyUsage", "keyCertSign,cRLSign", {}, true}}};
    CertShape mid{"Test STI Intermediate", 1'600'000'000, 2'000'000'000,
                 {{"basicConstraints", "CA:TRUE,pathlen:0", {}, true}, {"keyUsage", "keyCertSign,cRLSign", {}, true}}};
    CertShape leaf{"Test SHAKEN", 1'600'000'000, 2'000'000'000,
                  {{"keyUsage", "digitalSignature", {}, true},
                   {kTnAuthListOid, "", tn_list({tn_range("12025550100", 100)}), false}}};
    Cert ca_cert, mid_cert, leaf_cert;

    void make() {
        ca_cert = make_cert(ca, ca_key);
        mid_cert = make_cert(mid, mid_key, &ca_cert);
        leaf_cert = make_cert(leaf, leaf_key, &mid_cert);
    }
    // Leaf first, then the intermediate, in PEM.
    std::string material() const { return leaf_cert.pem() + mid_cert.pem(); }
};

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kelvor::stir_test
