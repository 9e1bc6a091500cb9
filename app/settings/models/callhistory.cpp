#include "settings/models/callhistory.hpp"

#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"

std::optional<CallHistoryEntry> CallHistoryEntry::fromJson(const QJsonValue& v, QString* error, QStringList* unreadable) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    const QJsonObject o = v.toObject();
    json::Strict strict(o);
    CallHistoryEntry e;
    e.id = strict.uuid("id");
    if (!strict.ok()) {
        json::setError(error, strict.error());
        return std::nullopt;
    }
    const json::Lenient r(o);
    // Names from the file are cut where they come in: a name of megabytes is no one's, and
    // every row, tooltip and look-up would carry it.
    e.remoteAddress = networktext::plain(r.string("remoteAddress", {}));
    e.displayName = networktext::name(r.string("displayName", {}));
    e.direction = r.enumValue("direction", CallDirection::outgoing);
    const auto ts = r.optNumber("timestamp");
    e.timestamp = ts ? json::fromReferenceSeconds(*ts) : QDateTime::currentDateTimeUtc();
    e.duration = r.number("duration", 0);
    e.wasAnswered = r.boolean("wasAnswered", true);
    e.answeredElsewhere = r.boolean("answeredElsewhere", false);
    // The PBX's labels and the failure text are shown again (the row's tooltip, a call's
    // popup): plain text, as they were when the PBX gave them.
    const auto label = [&r](const char* key) -> std::optional<QString> {
        auto v = r.optString(key);
        if (v) v = networktext::plain(*v);
        return v;
    };
    e.didNumber = label("didNumber");
    e.didDescription = label("didDescription");
    e.inboundRouteLabel = label("inboundRouteLabel");
    e.ivrSelection = label("ivrSelection");
    e.ivrName = label("ivrName");
    e.ivrContext = label("ivrContext");
    if (o.contains(QLatin1String("ivrSteps"))) {
        if (auto steps = json::decodeList<IvrStep>(o.value(QLatin1String("ivrSteps")))) e.ivrSteps = *steps;
        else if (!o.value(QLatin1String("ivrSteps")).isNull()) r.markUnreadable("ivrSteps");
    }
    e.queueName = label("queueName");
    e.queueDescription = label("queueDescription");
    e.waitTime = r.optInteger("waitTime");
    e.totalWaitTime = r.optInteger("totalWaitTime");
    e.recordingPaths = r.stringList("recordingPaths", {});
    e.linkedId = r.optString("linkedId");
    if (auto by = r.optString("answeredBy")) e.answeredBy = networktext::name(*by);
    e.failureReason = label("failureReason");
    e.wasRejected = r.boolean("wasRejected", false);
    if (unreadable) *unreadable = r.unreadable();
    return e;
}

QJsonObject CallHistoryEntry::toJson() const {
    QJsonObject o{
        {"id", json::uuidText(id)},
        {"remoteAddress", remoteAddress},
        {"displayName", displayName},
        {"direction", rawValue(direction)},
        {"timestamp", json::referenceSeconds(timestamp)},
        {"duration", duration},
        {"wasAnswered", wasAnswered},
        {"answeredElsewhere", answeredElsewhere},
        {"recordingPaths", QJsonArray::fromStringList(recordingPaths)},
    };
    const auto put = [&](const char* key, const std::optional<QString>& value) {
        if (value) o.insert(QLatin1String(key), *value);
    };
    put("didNumber", didNumber);
    put("didDescription", didDescription);
    put("inboundRouteLabel", inboundRouteLabel);
    put("ivrSelection", ivrSelection);
    put("ivrName", ivrName);
    put("ivrContext", ivrContext);
    if (ivrSteps) o.insert("ivrSteps", json::encodeList(*ivrSteps));
    put("queueName", queueName);
    put("queueDescription", queueDescription);
    if (waitTime) o.insert("waitTime", *waitTime);
    if (totalWaitTime) o.insert("totalWaitTime", *totalWaitTime);
    put("linkedId", linkedId);
    put("answeredBy", answeredBy);
    put("failureReason", failureReason);
    if (wasRejected) o.insert("wasRejected", true);
    return o;
}
