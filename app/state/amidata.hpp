#pragma once
// The AMI client's information about the call it follows, turned into the exchange's
// CallInfo of the caller's number and of the pop-ups of the live calls from that number.
// Each information replaces the number's entry whole; a call matches by its number only.
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"

#include <QString>

#include <functional>
#include <optional>

class CRMCoordinator;
class NumberCaches;
class SIPManager;

// What the AMI client learned about a call.
struct AMICallInfo {
    QString uniqueId;
    QString channel;
    std::optional<QString> callerIdNum;
    std::optional<QString> callerIdName;
    CallDirection direction = CallDirection::incoming;
    std::optional<QString> didNumber;
    std::optional<QString> didDescription;
    std::optional<QString> inboundRouteLabel;
    std::optional<QString> ivrPath;
    std::optional<QString> ivrName;
    std::optional<QString> queueName;
    std::optional<QString> queueDescription;
    std::optional<int> queuePosition;
    std::optional<int> queueWaitTime;
    std::optional<QString> bridgeId;
    std::optional<QString> pbxAppType;
};

class AMIData {
public:
    struct Seams {
        std::function<PBXConnectionMode()> mode;
        std::function<SIPManager*()> calls;
        std::function<bool()> isLogging;
    };
    AMIData(NumberCaches& caches, CRMCoordinator& crm, Seams seams);

    // Stores the information under the caller's number and on the pop-up of every live call
    // (listed or ringing) from that number. Information without a caller number belongs to
    // no number and is dropped: it would otherwise name a caller on calls it is not about.
    void handleAMICallInfo(const AMICallInfo& info);

private:
    void line(const QString& text) const;

    NumberCaches& caches_;
    CRMCoordinator& crm_;
    Seams seams_;
};
