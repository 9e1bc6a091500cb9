// A signed answer of the portal as the update check reads it: whatever JSON arrives is given
// a canonical text or refused, that text is JSON again, and the checks of a signed answer
// (signature fields, platform, version, issue time) take it without fault. So that the
// checks past the signature are reached, the harness can sign the answer itself with a key
// of its own, which is then the only key the table holds; an answer it signed never fails
// on its signature.
//
// Input: byte 0, bit 0: the harness signs the answer (sig_kid, sig_alg and sig are set);
// the rest is the answer's JSON text.
#include "maintenance/portalsignature.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kKeyId[] = "fuzz-portal-key";

// The harness's own RSA-2048 key, made once per process.
EVP_PKEY* signingKey() {
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        if (k == nullptr) std::abort();
        return k;
    }();
    return key;
}

QByteArray publicPem() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), signingKey()) != 1) std::abort();
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

QByteArray sign(const QByteArray& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signingKey()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) != 1)
        std::abort();
    QByteArray out(static_cast<qsizetype>(n), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) != 1)
        std::abort();
    out.resize(static_cast<qsizetype>(n));
    return out;
}

// A canonical text is JSON again.
void checkCanonical(const QJsonValue& value) {
    const std::optional<QString> text = PortalSignature::canonical(value);
    if (!text) return;
    QJsonParseError error;
    (void)QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) std::abort();
}

}  // namespace

namespace PortalSignature {

const QMap<QString, QByteArray>& manifestKeysPEM() {
    static const QMap<QString, QByteArray> keys{{QString::fromLatin1(kKeyId), publicPem()}};
    return keys;
}

const QByteArray& packageKeyPEM() {
    static const QByteArray key = publicPem();
    return key;
}

}  // namespace PortalSignature

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool signs = data[0] & 1;
    const QByteArray text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    (void)PortalSignature::quoted(QString::fromUtf8(text));
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (doc.isArray()) checkCanonical(doc.array());
    if (!doc.isObject()) return 0;
    QJsonObject answer = doc.object();
    checkCanonical(answer);

    if (signs) {
        answer.insert(QStringLiteral("sig_kid"), QString::fromLatin1(kKeyId));
        answer.remove(QStringLiteral("sig"));
        answer.remove(QStringLiteral("sig_alg"));
        const std::optional<QString> signedText = PortalSignature::canonical(answer);
        if (!signedText) return 0;
        answer.insert(QStringLiteral("sig"), QString::fromLatin1(sign(signedText->toUtf8()).toBase64()));
        answer.insert(QStringLiteral("sig_alg"), QStringLiteral("RS256"));
    }
    const QDateTime now(QDate(2026, 12, 17), QTime(3, 0), Qt::UTC);
    const std::optional<QString> refused =
        PortalSignature::refusal(answer, QStringLiteral("linux"), QStringLiteral("2.4.0"), now);
    if (signs && refused &&
        (*refused == QStringLiteral("signature does not verify") || *refused == QStringLiteral("sig is not base64")))
        std::abort();
    return 0;
}
