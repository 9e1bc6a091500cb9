#pragma once
// What the CRM systems answer about a caller, as the state hub keeps it: one answer per
// integration, keyed by a text naming the integration.
#include "state/callrecords.hpp"

#include <QList>
#include <QMap>
#include <QString>

#include <expected>
#include <optional>

// One opportunity that carries the caller's number.
struct CRMLeadMatch {
    qint64 id = 0;
    QString opportunity;
    std::optional<QString> contactName;
    std::optional<QString> companyName;
    std::optional<QString> stage;
    std::optional<QString> agent;
    std::optional<QString> deadline;
    std::optional<QString> phoneLabel;
    std::optional<QString> url;
    bool operator==(const CRMLeadMatch&) const = default;
};

// One integration's answer for a caller.
struct IntegrationData {
    QString source;
    std::optional<QString> customerName;
    std::optional<QString> companyName;
    std::optional<QString> email;
    std::optional<QString> notes;
    std::optional<QString> agent;
    QMap<QString, QString> customFields;
    QList<DisplayField> displayFields;
    std::optional<QString> url;
    QList<CRMLeadMatch> leads;
    bool operator==(const IntegrationData&) const = default;
};

// The answers for one number: integration name -> its answer. Empty when none answered.
using CRMAnswers = QMap<QString, IntegrationData>;

// How one look-up ended: the answers found (empty when every integration asked found nothing),
// or, when nothing was found and a look-up failed (a refusal, a server error, no answer in
// time, no integration connected), why, in words of our own fit for the log.
using CRMLookupOutcome = std::expected<CRMAnswers, QString>;

// The end of a failed look-up's reason when every integration that failed did answer, in a
// form that could not be read: the CRM was reached, its answer is what failed.
inline constexpr char kCRMAnswersUnreadable[] = " (the answers could not be read)";
