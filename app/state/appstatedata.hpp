#pragma once
// The application data the hub composes (private to the hub's own sources): each part owns
// its state; the hub hands them the clock, the settings and the call control.
#include "state/amidata.hpp"
#include "state/answeredelsewhere.hpp"
#include "state/crmcoordinator.hpp"
#include "state/customapievents.hpp"
#include "state/numbercaches.hpp"
#include "state/relaydata.hpp"

#include <QPointer>
#include <QSet>

class AppState;
class QNetworkAccessManager;

class AppStateData {
public:
    explicit AppStateData(AppState& hub);

    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    QPointer<SIPManager> sip;
    AppState::LookupCaller lookup;
    AppState::PartialLookupCaller partialLookup;
    std::function<AMICachedPBXData(const QString&)> amiCache;
    std::function<AppState::CustomApiSender(const QUuid&)> customApi;

    NumberCaches caches;
    AnsweredElsewhere answered;
    CRMCoordinator crm;
    RelayData relay;
    AMIData ami;
    CustomApiEvents customEvents;

    // Calls whose start events ("call_ringing" or "call_outgoing", then "call_answered") were
    // raised; only ids of listed calls are kept.
    QSet<QString> announcedStart;
    QSet<QString> announcedAnswer;
    QMetaObject::Connection callsWatch;
    QMetaObject::Connection incomingWatch;
};
