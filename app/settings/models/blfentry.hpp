#pragma once
// One busy-lamp key: a colleague's extension the phone watches.
#include <QJsonObject>
#include <QMetaType>
#include <QUuid>

#include <optional>

struct BLFEntry {
    QUuid id = QUuid::createUuid();
    QString extension_;
    QString displayName;
    std::optional<QUuid> accountId;

    // Strict: a missing "id", "extension_" or "displayName" fails the record.
    static std::optional<BLFEntry> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const BLFEntry&) const = default;
};

size_t qHash(const BLFEntry& entry, size_t seed = 0);

Q_DECLARE_METATYPE(BLFEntry)
