#pragma once
// The portal harnesses' own key: an RSA-2048 key made once per process, the key table the
// portal's readers are linked with in its place (that key alone, for answers and packages
// alike), and signing with it as the portal signs. The key table is defined here, so a harness
// includes this from its one source file, and its target brings no other table (the update
// service's harness sets TALVANE_TEST_PORTAL_KEYS).
#include "maintenance/portalsignature.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace portalfuzz {

inline constexpr char kKeyId[] = "fuzz-portal-key";

inline EVP_PKEY* signingKey() {
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        CHECK(k != nullptr);
        return k;
    }();
    return key;
}

inline QByteArray publicPem() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    CHECK(bio && PEM_write_bio_PUBKEY(bio.get(), signingKey()) == 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

// RS256 over `message`.
inline QByteArray sign(const QByteArray& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.constData());
    CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signingKey()) == 1 &&
          EVP_DigestSign(ctx.get(), nullptr, &n, bytes, std::size_t(message.size())) == 1);
    QByteArray out(qsizetype(n), '\0');
    CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes, std::size_t(message.size())) == 1);
    out.resize(qsizetype(n));
    return out;
}

// Signs `answer` with the harness's key: names the key, drops any signature it carried and
// sets sig_alg and sig over its canonical text. An answer with no canonical text is left
// naming the key, unsigned, and gives false.
inline bool signAnswer(QJsonObject& answer) {
    answer.insert(QStringLiteral("sig_kid"), QString::fromLatin1(kKeyId));
    answer.remove(QStringLiteral("sig"));
    answer.remove(QStringLiteral("sig_alg"));
    const std::optional<QString> canonical = PortalSignature::canonical(answer);
    if (!canonical) return false;
    answer.insert(QStringLiteral("sig"), QString::fromLatin1(sign(canonical->toUtf8()).toBase64()));
    answer.insert(QStringLiteral("sig_alg"), QStringLiteral("RS256"));
    return true;
}

}  // namespace portalfuzz

namespace PortalSignature {

const QMap<QString, QByteArray>& manifestKeysPEM() {
    static const QMap<QString, QByteArray> keys{{QString::fromLatin1(portalfuzz::kKeyId), portalfuzz::publicPem()}};
    return keys;
}

const QByteArray& packageKeyPEM() {
    static const QByteArray key = portalfuzz::publicPem();
    return key;
}

}  // namespace PortalSignature
