/*
 * Keeps one JSON entry on disk, so that a repeated attempt for the same extension sends the
 * request id it sent before. A reused entry is returned without a write, so its age counts from
 * the first attempt and not from the latest. An attempt for another extension overwrites it.
 */
#include "provisioning/pendingcode.hpp"

#include "settings/models/json.hpp"
#include "settings/store/files.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace PendingProvisionCode {
namespace {
constexpr qint64 kMaxFileSize = 16 * 1024;

QString freshCodeRequestId() { return QUuid::createUuid().toString(QUuid::Id128).toLower(); }
}  // namespace

QString path() { return appfiles::applicationFolder() + QStringLiteral("/pending_provision_code.json"); }

QString requestId(const QString& extension, const QDateTime& now) {
    const auto read = appfiles::readFile(path(), kMaxFileSize);
    if (read.ok()) {
        const QJsonObject entry = QJsonDocument::fromJson(read.bytes).object();
        const QJsonValue ext = entry.value(QLatin1String("extension"));
        const QJsonValue id = entry.value(QLatin1String("request_id"));
        const QJsonValue created = entry.value(QLatin1String("created_at"));
        if (ext.isString() && id.isString() && created.isDouble() && ext.toString() == extension &&
            !id.toString().isEmpty()) {
            // An entry made at second 1000 is reused at 2499 (1499 elapsed) and replaced at 2500.
            const double elapsed = json::referenceSeconds(now) - created.toDouble();
            if (elapsed < kReuseSeconds) return id.toString();
        }
    }
    const QString fresh = freshCodeRequestId();
    // If the folder cannot be made private nothing is written, and the fresh id is still returned.
    if (appfiles::ensurePrivateFolder(appfiles::applicationFolder())) {
        const QJsonObject entry{{"extension", extension}, {"request_id", fresh}, {"created_at", json::referenceSeconds(now)}};
        appfiles::writeAtomically(path(), QJsonDocument(entry).toJson(QJsonDocument::Compact));
    }
    return fresh;
}

void remove() { appfiles::removeFile(path()); }

}  // namespace PendingProvisionCode
