// A signed answer of the portal as the update check reads it: whatever JSON arrives is given
// a canonical text or refused, that text is JSON again, and the checks of a signed answer
// (signature fields, platform, version, issue time) take it without fault. So that the
// checks past the signature are reached, the harness can sign the answer itself with a key
// of its own, which is then the only key the table holds; an answer it signed never fails
// on its signature.
//
// Input: byte 0, bit 0: the harness signs the answer (sig_kid, sig_alg and sig are set);
// the rest is the answer's JSON text.
#include "maintenance/fuzz/harnesskey.hpp"
#include "maintenance/portalsignature.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// A canonical text is JSON again.
void checkCanonical(const QJsonValue& value) {
    const std::optional<QString> text = PortalSignature::canonical(value);
    if (!text) return;
    QJsonParseError error;
    (void)QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) std::abort();
}

}  // namespace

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

    if (signs && !portalfuzz::signAnswer(answer)) return 0;
    const QDateTime now(QDate(2026, 12, 17), QTime(3, 0), Qt::UTC);
    const std::optional<QString> refused =
        PortalSignature::refusal(answer, QStringLiteral("linux"), QStringLiteral("2.4.0"), now);
    if (signs && refused &&
        (*refused == QStringLiteral("signature does not verify") || *refused == QStringLiteral("sig is not base64")))
        std::abort();
    return 0;
}
