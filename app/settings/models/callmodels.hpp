#pragma once
// The plain values through which call control tells the application what happens on
// the telephone: live calls, registration status, recordings and lamp states.
#include "settings/models/enums.hpp"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

// One step of a caller's path through the PBX's IVR.
struct IvrStep {
    QString context;
    std::optional<QString> name;
    QString selection;

    static std::optional<IvrStep> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const IvrStep&) const = default;

    // The relay's IVR path (a list of objects with "ivr_context", "ivr_name" and
    // "ivr_selection"; an undefined value is an absent one): the steps that name a context
    // or a selection, in order; none, never an empty list, when there is no such step or
    // the value is not a list of objects.
    static std::optional<QList<IvrStep>> parse(const QJsonValue& value);
};

// The PBX's and the CRM systems' data about one call, held whole by a live call.
struct CallInfo {
    QString id;
    QString callerNumber;
    QString callerName;
    CallDirection direction = CallDirection::incoming;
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
    std::optional<QDateTime> waitTimeReceivedAt;
    std::optional<QString> channel;
    std::optional<QString> uniqueId;
    std::optional<QString> linkedId;
    // By source label; the record of each source belongs to the CRM services.
    QMap<QString, QVariantMap> integrationData;
};

// One live call. Two values are the same call when their ids match, whatever else changed.
struct ActiveCall {
    QString id;
    QString remoteAddress;
    QString displayName;
    CallState state = CallState::idle;
    CallDirection direction = CallDirection::outgoing;
    std::optional<QDateTime> startTime;
    std::optional<QDateTime> connectTime;
    bool isHeld = false;
    bool isMuted = false;
    std::optional<CallInfo> callInfo;
    std::optional<QUuid> accountId;
    std::optional<QString> paiUri;
    std::optional<QString> paiName;
    std::optional<QString> diversionUri;
    CallSupervisionMode supervisionMode = CallSupervisionMode::none;
    std::optional<QString> supervisionTarget;
    // Why an outgoing call ended before it was answered, as the user reads it ("486 Busy
    // Here", "no response — INVITE timed out"); none for a call that was answered, that this
    // end gave up, and for incoming calls.
    std::optional<QString> failureText;
    // This call's transfer by a SIP REFER, once asked for: 0 until the far end gives its
    // final status (a failure of the REFER itself, or the final status of the transferred
    // call that it reports), then that status.
    std::optional<std::uint32_t> transferStatus;
    // When call control took the call for ended: the end of its talk time.
    std::optional<QDateTime> endTime;
    // An object the engine adapter that built the call may attach; nothing else reads it.
    std::shared_ptr<void> internalRef;

    bool operator==(const ActiveCall& other) const { return id == other.id; }
};

inline size_t qHash(const ActiveCall& call, size_t seed = 0) { return qHash(call.id, seed); }

struct AccountStatus {
    QUuid accountId;
    RegistrationState state = RegistrationState::none;
    std::optional<QString> error;
    std::optional<QString> registeredAddress;
};

struct CallRecording {
    QUrl url;
    bool isFinished = false;
    bool operator==(const CallRecording&) const = default;
};

Q_DECLARE_METATYPE(ActiveCall)
Q_DECLARE_METATYPE(AccountStatus)
Q_DECLARE_METATYPE(CallRecording)
