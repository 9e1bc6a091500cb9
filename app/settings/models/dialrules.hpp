#pragma once
// Dial rules rewrite a dialled number before the call is placed; blocked numbers are
// patterns of callers whose calls are refused. Both read strictly.
#include "settings/models/enums.hpp"

#include <QJsonObject>
#include <QMetaType>
#include <QUuid>

#include <optional>

struct DialRule {
    QUuid id = QUuid::createUuid();
    QString name;
    bool enabled = true;
    qint64 priority = 0;
    DialRuleCondition condition = DialRuleCondition::startsWith;
    QString pattern;
    DialRuleAction action = DialRuleAction::remove;
    QString replacement;

    // The rewritten number, or none when the rule does not apply to it.
    std::optional<QString> apply(const QString& number) const;

    static std::optional<DialRule> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const DialRule&) const = default;
};

size_t qHash(const DialRule& rule, size_t seed = 0);

struct BlockedNumber {
    QUuid id = QUuid::createUuid();
    QString pattern;
    BlockedNumberMatchType matchType = BlockedNumberMatchType::exact;
    bool enabled = true;
    QString note;

    // Whether a caller's number matches, as screening compares it (disabled entries, empty
    // patterns and invalid regular expressions never match).
    bool matches(const QString& callerNumber) const;

    static std::optional<BlockedNumber> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const BlockedNumber&) const = default;
};

size_t qHash(const BlockedNumber& entry, size_t seed = 0);

Q_DECLARE_METATYPE(DialRule)
Q_DECLARE_METATYPE(BlockedNumber)
