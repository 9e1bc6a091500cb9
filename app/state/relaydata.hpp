#pragma once
// The agent relay's call data turned into the exchange's CallInfo of the caller's number and
// of the pop-ups of the live calls it belongs to. A frame from the relay is read only within
// fixed bounds (size, nesting) and its texts are kept plain; the end of a call drops the
// number's entries and notes a call that another phone answered.
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"
#include "settings/models/sipaccount.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class AnsweredElsewhere;
class CRMCoordinator;
class NumberCaches;
class SIPManager;

// What the AMI client cached from a call's channel variables.
struct AMICachedPBXData {
    std::optional<QString> did;
    std::optional<QString> routeLabel;
    std::optional<QString> ivrContext;
};

class RelayData {
public:
    // Largest relay frame read, and the deepest nesting of lists and objects in it.
    static constexpr qsizetype kMaxFrameBytes = 64 * 1024;
    static constexpr int kMaxDepth = 8;

    struct Seams {
        std::function<PBXConnectionMode()> mode;
        std::function<QList<SIPAccount>()> accounts;
        std::function<SIPManager*()> calls;
        // The AMI client's cache for a unique id (nothing known when absent).
        std::function<AMICachedPBXData(const QString& uniqueId)> amiCachedPBXData;
        std::function<bool()> isLogging;
        std::function<QDateTime()> now;
    };
    RelayData(NumberCaches& caches, AnsweredElsewhere& answered, CRMCoordinator& crm, Seams seams);

    // One text frame of the agent relay: a JSON object with a text "type"; the call messages
    // ("incoming_call", "call_update", "call_end") carry their call data under "data", and
    // "call_answered_elsewhere" its fields at the top. Anything else, or a frame beyond the
    // bounds, is dropped. Gives whether the frame was handled.
    bool handleFrame(const QByteArray& frame);

    // The call data of an incoming-call or update message (isEnd false) or of an end message.
    void handleWSCallData(const QJsonObject& data, bool isEnd);

    // Whether a JSON text nests lists and objects deeper than `maxDepth` (strings are
    // skipped, so brackets inside them do not count).
    static bool nestsDeeperThan(const QByteArray& text, int maxDepth);

private:
    void line(const QString& text) const;
    void handleEnd(const QJsonObject& data, const QString& key, const QString& uniqueId);
    void handleUpdate(const QJsonObject& data, const QString& key, const QString& uniqueId);

    NumberCaches& caches_;
    AnsweredElsewhere& answered_;
    CRMCoordinator& crm_;
    Seams seams_;
};
