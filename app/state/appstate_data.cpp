/*
 * Builds the hub's application data and joins it to the call control. The constructor connects the
 * caches, the CRM look-up, the relay and AMI handlers and the custom events through small
 * functions that read the clock, the call control and the look-ups at the moment of use, so those
 * can be set or replaced after the hub is made. setCallControl then closes the loop: changes in
 * the calls come in as signals and leave as custom HTTP events, while the call control gets
 * functions for asking the hub back. Much of the rest passes a call straight on to the part that
 * owns the data.
 */
#include "state/appstate.hpp"

#include "calls/audiodevices.hpp"
#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstatedata.hpp"
#include "state/audiodevicememory.hpp"
#include "state/logfilemanager.hpp"

namespace {
bool capturing() { return LogFileManager::shared().isLogging(); }
}  // namespace

// Runs while the hub is still being constructed, so the hub is only captured here and used later.
// The caches must be declared before the CRM, relay and AMI parts in the class, because members
// are built in declaration order and those parts are handed the caches.
AppStateData::AppStateData(AppState& hub)
    : caches({[this] { return now(); }, capturing,
              [this] { return sip ? sip->activeCalls() : QList<ActiveCall>{}; }}),
      answered({[this] { return now(); },
                [&hub](const QString& linkedId, const QString& by) {
                    return hub.settingsManager().markAnsweredElsewhere(linkedId, by);
                }}),
      crm(caches,
          CRMCoordinator::PartialLookupCaller(
              [this](const QString& number, CRMCoordinator::Partial partial, std::function<void(CRMLookupOutcome)> done) {
                  // The look-up with partial answers wins when both are set. The plain one has no
                  // way to report part of an answer, so `partial` is dropped there and only the
                  // final outcome arrives. With neither set, done still runs, with empty answers,
                  // so that a waiting look-up comes to an end.
                  if (partialLookup) partialLookup(number, std::move(partial), std::move(done));
                  else if (lookup) lookup(number, std::move(done));
                  else done(CRMAnswers{});  // no CRM integration registry in this launch
              })),
      relay(caches, answered, crm,
            {[&hub] { return hub.settingsManager().pbxConnectionMode(); },
             [&hub] { return hub.settingsManager().accounts(); }, [this] { return sip.data(); },
             [this](const QString& uniqueId) { return amiCache ? amiCache(uniqueId) : AMICachedPBXData{}; }, capturing,
             [this] { return now(); }}),
      ami(caches, crm,
          {[&hub] { return hub.settingsManager().pbxConnectionMode(); }, [this] { return sip.data(); }, capturing}),
      customEvents({[&hub] { return hub.settingsManager().integrations(); },
                    [&hub] { return hub.settingsManager().accounts(); },
                    [this](const QUuid& id) { return customApi ? customApi(id) : AppState::CustomApiSender{}; }}) {
    caches.onPopupChanged = [&hub](const QString& callId) { emit hub.activeCallPopupChanged(callId); };
}

// May be called again with another call control, or with null to detach. The old signal
// connections are cut first, so that one change does not run the announcer twice, and the
// announced ids are forgotten because they belong to the previous call control's calls.
void AppState::setCallControl(SIPManager* sip) {
    QObject::disconnect(data_->callsWatch);
    QObject::disconnect(data_->incomingWatch);
    data_->sip = sip;
    data_->announcedStart.clear();
    data_->announcedAnswer.clear();
    if (!sip) return;
    // The start of each call for the custom HTTP integrations: ringing or placed once, then
    // answered once when it connects. The call control raises the events of the end itself.
    const auto announce = [this] {
        SIPManager* s = data_->sip;
        // The pointer is a QPointer, which turns null by itself when the call control is
        // destroyed.
        if (!s) return;
        QList<ActiveCall> calls = s->activeCalls();
        // The ringing call is added to the active ones so that its start is announced too. If it
        // is in both lists, the second pass finds its id already in the sets and raises nothing
        // more.
        if (auto incoming = s->incomingCall()) calls.push_back(*incoming);
        QSet<QString> listed;
        for (const ActiveCall& call : calls) {
            listed.insert(call.id);
            // The id is listed before this check, so a finished call that is still shown keeps its
            // announced state. One first seen already ended or failed gets no start event.
            if (call.state == CallState::ended || call.state == CallState::error) continue;
            if (!data_->announcedStart.contains(call.id)) {
                // The id goes into the set before the event is pushed, so a nested run of this
                // function would not raise the same event again.
                data_->announcedStart.insert(call.id);
                pushCustomApiEvent(call.direction == CallDirection::incoming ? QStringLiteral("call_ringing")
                                                                             : QStringLiteral("call_outgoing"),
                                   call);
            }
            // Not an alternative to the start event above: an outgoing call first seen when
            // already connected raises "call_outgoing" and then "call_answered" in the same pass.
            if (call.state == CallState::connected && !data_->announcedAnswer.contains(call.id)) {
                data_->announcedAnswer.insert(call.id);
                pushCustomApiEvent(QStringLiteral("call_answered"), call);
            }
        }
        // Ids of calls that have left both lists are dropped here, which keeps the sets from
        // growing with the number of calls made.
        data_->announcedStart.intersect(listed);
        data_->announcedAnswer.intersect(listed);
    };
    // Both signals run the same function, since a call can show up or change through either. It is
    // not run at once: calls already present are announced at the next change.
    data_->callsWatch = connect(sip, &SIPManager::activeCallsChanged, this, announce);
    data_->incomingWatch = connect(sip, &SIPManager::incomingCallChanged, this, announce);
    // A reference, so the assignments below change the call control's own record. The functions
    // capture the hub, which is never destroyed and so outlives them.
    SIPManager::Neighbours& n = sip->neighbours();
    n.settings = settingsManager_;
    n.answeredBy = [this](const std::optional<QString>& linkedId) { return answeredBy(linkedId); };
    n.crmDisplayName = [this](const QString& phone) { return crmDisplayName(phone); };
    n.pushCustomApiEvent = [this](const QString& event, const ActiveCall& call, std::optional<int> seconds) {
        pushCustomApiEvent(event, call, seconds);
    };
    n.releaseCallCaches = [this](const QString& callId, const QString& phone) { releaseCallCaches(callId, phone); };
    n.consumeAnsweredElsewhere = [this](const QString& phone) { return consumeAnsweredElsewhere(phone); };
    // What is stored for this very call comes before what is stored for its number, which may stem
    // from another call with the same party.
    n.cachedCallInfo = [this](const QString& callId, const QString& phone) {
        if (auto popup = activeCallPopup(callId)) return popup;
        return getCachedCallInfo(phone);
    };
}

void AppState::setClock(std::function<QDateTime()> now) {
    // An empty function is ignored, so the clock can be called without a check. The parts ask
    // through data_->now, and a new clock therefore takes effect for them at once.
    if (now) data_->now = std::move(now);
}
void AppState::setCRMLookup(LookupCaller lookup) {
    data_->lookup = std::move(lookup);
    // The constructor's choice prefers the partial look-up, so one left in place would keep this
    // plain one from being reached.
    data_->partialLookup = nullptr;
}
// The plain look-up is kept: giving an empty function here later makes it the one in use again.
void AppState::setCRMLookupWithPartials(PartialLookupCaller lookup) { data_->partialLookup = std::move(lookup); }
void AppState::setAMICache(std::function<AMICachedPBXData(const QString&)> cache) { data_->amiCache = std::move(cache); }
void AppState::setCustomApiIntegrations(std::function<CustomApiSender(const QUuid&)> active) {
    data_->customApi = std::move(active);
}

void AppState::applySavedAudioDevices() {
    if (!data_->sip) return;
    QStringList virtualNames;
    // When the system's devices cannot be read, the list stays empty and no device is ruled out as
    // virtual.
    if (const auto system = readSystemAudioDevices()) virtualNames = virtualAudioDeviceNames(*system);
    audiodevicememory::applySavedAudioDevices(*data_->sip, settingsManager_->audioSettings(), virtualNames);
}

QString AppState::normalizePhoneKey(const QString& raw) { return NumberCaches::normalizePhoneKey(raw); }
std::optional<CallInfo> AppState::getCachedCallInfo(const QString& phone) const { return data_->caches.getCachedCallInfo(phone); }
std::optional<CRMAnswers> AppState::getCachedCRMData(const QString& phone) const { return data_->caches.getCachedCRMData(phone); }
std::optional<CallInfo> AppState::activeCallPopup(const QString& callId) const { return data_->caches.activeCallPopup(callId); }
void AppState::releaseCallCaches(const QString& callId, const QString& phone) { data_->caches.releaseCallCaches(callId, phone); }

bool AppState::consumeAnsweredElsewhere(const QString& phone) { return data_->answered.consumeAnsweredElsewhere(phone); }
void AppState::handleCallAnsweredElsewhere(const QJsonObject& fields) { data_->answered.handleCallAnsweredElsewhere(fields); }
std::optional<QString> AppState::answeredBy(const std::optional<QString>& linkedId) const {
    return data_->answered.answeredBy(linkedId);
}

void AppState::ensureCRMLookup(const QString& phone) { data_->crm.ensureCRMLookup(phone); }
void AppState::ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done, std::function<void()> each) {
    data_->crm.ensureCRMLookupAwaiting(phone, std::move(done), std::move(each));
}
std::optional<QString> AppState::crmDisplayName(const QString& phone) const { return data_->crm.crmDisplayName(phone); }
bool AppState::isCRMLookupRunning(const QString& phone) const { return data_->crm.isLookingUp(phone); }
std::optional<QString> AppState::crmLookupFailure(const QString& phone) const { return data_->crm.lookupFailure(phone); }

bool AppState::handleRelayFrame(const QByteArray& frame) { return data_->relay.handleFrame(frame); }
void AppState::handleWSCallData(const QJsonObject& data, bool isEnd) { data_->relay.handleWSCallData(data, isEnd); }
void AppState::handleAMICallInfo(const AMICallInfo& info) { data_->ami.handleAMICallInfo(info); }

// Both the start events raised above and those the call control sends through its neighbours pass
// here, so they are completed in the same way.
void AppState::pushCustomApiEvent(const QString& event, const ActiveCall& call, std::optional<int> seconds) {
    // A call that carries no exchange data of its own takes what its pop-up shows, or else
    // what the exchange said about its number.
    if (!call.callInfo) {
        std::optional<CallInfo> known = activeCallPopup(call.id);
        if (!known) known = getCachedCallInfo(call.remoteAddress);
        if (known) {
            // The call is a const reference, so the data is added to a copy made for this event,
            // and the caller's record stays as it was.
            ActiveCall withInfo = call;
            withInfo.callInfo = std::move(known);
            data_->customEvents.pushCustomApiEvent(event, withInfo, seconds);
            return;
        }
    }
    // Reached when the call has its own exchange data, which is not overwritten, or when nothing
    // is known; the event is then sent without it.
    data_->customEvents.pushCustomApiEvent(event, call, seconds);
}
QVariantMap AppState::buildCustomApiEventExtras(const ActiveCall& call, const QList<SIPAccount>& accounts) {
    return CustomApiEvents::buildCustomApiEventExtras(call, accounts);
}
