#pragma once
// One row of the call history ("history.json").
#include "settings/models/callmodels.hpp"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QStringList>
#include <QUuid>

#include <optional>

struct CallHistoryEntry {
    QUuid id = QUuid::createUuid();
    QString remoteAddress;
    QString displayName;
    CallDirection direction = CallDirection::outgoing;
    QDateTime timestamp = QDateTime::currentDateTimeUtc();
    double duration = 0;
    bool wasAnswered = true;
    bool answeredElsewhere = false;
    std::optional<QString> didNumber;
    std::optional<QString> didDescription;
    std::optional<QString> inboundRouteLabel;
    std::optional<QString> ivrSelection;
    std::optional<QString> ivrName;
    std::optional<QString> ivrContext;
    std::optional<QList<IvrStep>> ivrSteps;
    std::optional<QString> queueName;
    std::optional<QString> queueDescription;
    std::optional<int> waitTime;
    std::optional<int> totalWaitTime;
    QStringList recordingPaths;
    std::optional<QString> linkedId;
    std::optional<QString> answeredBy;
    // Why an outgoing call failed ("486 Busy Here"), and whether the user declined an
    // incoming one; written only when set.
    std::optional<QString> failureReason;
    bool wasRejected = false;

    // Only "id" is required; every other key falls back alone.
    // A value there that does not read takes its default, and its key goes to *unreadable.
    static std::optional<CallHistoryEntry> fromJson(const QJsonValue& v, QString* error = nullptr,
                                                    QStringList* unreadable = nullptr);
    QJsonObject toJson() const;
    bool operator==(const CallHistoryEntry&) const = default;
};

Q_DECLARE_METATYPE(CallHistoryEntry)
