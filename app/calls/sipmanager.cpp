/*
 * Chooses the call-control engine of the launch, creates the one SIPManager for it and holds the
 * state that object publishes. The engine name stored in the settings file is checked against the
 * installed factories and fixed at first use; shared then builds the instance from the matching
 * factory. Engine code writes state through setters that store the value before they emit its
 * signal, so a slot reads the new value, and the variant readers turn the same state into maps and
 * lists for QML. Factories have to be installed before anything asks which engine runs, because
 * the choice is not made again.
 */
#include "calls/sipmanager.hpp"

#include "settings/log.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/store/files.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

// ---------------------------------------------------------------- errors and small values

QString SIPError::errorDescription() const {
    switch (kind) {
    case Kind::registrationFailed: return QStringLiteral("Registration failed: ") + payload;
    case Kind::callFailed: return QStringLiteral("Call failed: ") + payload;
    case Kind::transferFailed: return QStringLiteral("Transfer failed: ") + payload;
    case Kind::recordingFailed: return QStringLiteral("Recording failed: ") + payload;
    case Kind::notInitialized: return QStringLiteral("SIP not initialized");
    case Kind::noActiveCall: return QStringLiteral("No active call");
    }
    return {};
}

namespace {

// The settings file is read whole before anything else runs; a file larger than the
// settings store would ever write is not the store's and chooses the default engine.
constexpr qint64 kMaxEngineChoiceFileSize = 4 * 1024 * 1024;

// Compares with '0' to '9' because QChar::isDigit would also accept the digits of other scripts.
QString digitsOf(const QString& text) {
    QString out;
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out.append(c);
    return out;
}

}  // namespace

SIPEngine sipEngineStored() {
    const auto read = appfiles::readFile(appfiles::applicationFolder() + QStringLiteral("/settings.json"),
                                         kMaxEngineChoiceFileSize);
    if (!read.ok()) return SIPEngine::kelvor;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return SIPEngine::kelvor;
    const QJsonValue ui = doc.object().value(QStringLiteral("uiSettings"));
    if (!ui.isObject()) return SIPEngine::kelvor;
    const QJsonValue engine = ui.toObject().value(QStringLiteral("voiceEngine"));
    if (!engine.isString()) return SIPEngine::kelvor;
    return fromRawValue<SIPEngine>(engine.toString()).value_or(SIPEngine::kelvor);
}

SIPEngine sipEngineRunning() {
    // The launch's one answer: the instance of the launch is made from it, and every page,
    // report and policy that asks which engine runs gets it. A stored engine this application
    // does not have is not the one that runs.
    static const SIPEngine running = [] {
        // Runs once, at the first call. A factory installed after that does not change the answer,
        // even if it is for the stored engine and shared has not been called yet.
        const SIPEngine stored = sipEngineStored();
        if (SIPManager::isEngineBuiltIn(stored)) return stored;
        tvplog::line(QStringLiteral("[SIPManager] The ") + rawValue(stored) +
                     QStringLiteral(" engine is not built in this application — running the kelvor engine"));
        return SIPEngine::kelvor;
    }();
    return running;
}

bool isSamePhoneNumber(const QString& a, const QString& b) {
    const QString da = digitsOf(a);
    const QString db = digitsOf(b);
    if (da.isEmpty() || db.isEmpty()) return false;
    if (da == db) return true;
    // Nine digits let a number with a country code match the same number without it: 12025550100
    // and 2025550100 both end in 025550100. Shorter numbers must match in full, so extensions 101
    // and 1101 stay different.
    return da.size() >= 9 && db.size() >= 9 && da.right(9) == db.right(9);
}

bool nameIsOnlyTheNumber(const QString& name, const QString& number) {
    // An empty name passes this test but has no digit, so isSamePhoneNumber then answers false.
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); })) return false;
    return isSamePhoneNumber(name, number);
}

QString escapedForLog(const QString& peerText) { return tvplog::escaped(peerText); }

namespace {

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

// Leaves the key out when the optional is empty, so QML reads undefined for it instead of a
// made-up default.
template <class T>
void putIf(QVariantMap& map, const char* key, const std::optional<T>& value) {
    if (value) map.insert(QLatin1String(key), QVariant::fromValue(*value));
}

}  // namespace

QVariantMap toVariantMap(const ActiveCall& call) {
    QVariantMap m{
        {QStringLiteral("id"), call.id},
        {QStringLiteral("remoteAddress"), call.remoteAddress},
        {QStringLiteral("displayName"), call.displayName},
        {QStringLiteral("state"), rawValue(call.state)},
        {QStringLiteral("direction"), rawValue(call.direction)},
        {QStringLiteral("isHeld"), call.isHeld},
        {QStringLiteral("isMuted"), call.isMuted},
    };
    putIf(m, "startTime", call.startTime);
    putIf(m, "connectTime", call.connectTime);
    // Written by hand because putIf would store the QUuid itself, while the map holds ids as text
    // without braces, the same form as the keys of accountStatusesVariant.
    if (call.accountId) m.insert(QStringLiteral("accountId"), uuidText(*call.accountId));
    putIf(m, "paiUri", call.paiUri);
    putIf(m, "paiName", call.paiName);
    putIf(m, "diversionUri", call.diversionUri);
    putIf(m, "supervisionTarget", call.supervisionTarget);
    return m;
}

QVariantMap toVariantMap(const AccountStatus& status) {
    QVariantMap m{
        {QStringLiteral("accountId"), uuidText(status.accountId)},
        {QStringLiteral("state"), rawValue(status.state)},
    };
    putIf(m, "error", status.error);
    putIf(m, "registeredAddress", status.registeredAddress);
    return m;
}

QVariantMap toVariantMap(const AudioDevice& device) {
    return {
        {QStringLiteral("id"), device.id},
        {QStringLiteral("name"), device.name},
        {QStringLiteral("inputChannels"), device.inputChannels},
        {QStringLiteral("outputChannels"), device.outputChannels},
    };
}

QVariantMap toVariantMap(const CallRecording& recording) {
    return {
        {QStringLiteral("url"), recording.url},
        {QStringLiteral("isFinished"), recording.isFinished},
    };
}

// ---------------------------------------------------------------- the instance of the launch

namespace {

// The map is read and written only with the lock held.
struct Factories {
    std::mutex lock;
    std::map<SIPEngine, SIPManager::Factory> byEngine;
};

Factories& factories() {
    // A function-local static is built at the first call, so setFactory works even when it is
    // called while other static objects are still being initialised.
    static Factories f;
    return f;
}

SIPManager* createShared() {
    SIPManager::Factory factory;
    // Asked before the lock: the answer looks the engines up itself.
    const SIPEngine engine = sipEngineRunning();
    {
        auto& f = factories();
        std::lock_guard guard(f.lock);
        if (auto it = f.byEngine.find(engine); it != f.byEngine.end()) factory = it->second;
    }
    // The factory was copied under the lock and is called outside it. std::mutex is not recursive,
    // so a factory that called isEngineBuiltIn or setFactory would otherwise deadlock.
    std::unique_ptr<SIPManager> made = factory ? factory() : nullptr;
    if (!made) {
        tvplog::line(QStringLiteral("[SIPManager] No call-control engine can be created"));
        // Aborts the process, so the code below never sees a null pointer and shared can return a
        // reference.
        qFatal("[SIPManager] No call-control engine can be created");
    }
    // Kept for the whole launch: never destroyed, so no observer outlives it.
    return made.release();
}

}  // namespace

bool SIPManager::isEngineBuiltIn(SIPEngine engine) {
    // True even before a kelvor factory is installed, which lets sipEngineRunning fall back to it
    // without a check. A missing factory then shows only in createShared, which aborts.
    if (engine == SIPEngine::kelvor) return true;
    auto& f = factories();
    std::lock_guard guard(f.lock);
    const auto it = f.byEngine.find(engine);
    // An entry with an empty function counts as not built in.
    return it != f.byEngine.end() && static_cast<bool>(it->second);
}

void SIPManager::setFactory(SIPEngine engine, Factory factory) {
    auto& f = factories();
    std::lock_guard guard(f.lock);
    // A second call for the same engine replaces the first, and an empty factory is stored as it
    // is.
    f.byEngine[engine] = std::move(factory);
}

SIPManager& SIPManager::shared() {
    // The static is initialised once, even when several threads arrive together. An engine's
    // factory or constructor must not call shared, since entering this initialisation again from
    // within is undefined behaviour.
    static SIPManager* const instance = createShared();
    return *instance;
}

SIPManager::SIPManager(QObject* parent) : QObject(parent) {}

SIPManager::~SIPManager() = default;

// ---------------------------------------------------------------- published state

using AccountStatusMap = QHash<QUuid, AccountStatus>;
using BlfStatusMap = QHash<QString, BLFStatus>;
using RecordingMap = QHash<QString, QList<CallRecording>>;

// Generates a setter that stays silent when the value is unchanged, so the type needs a usable
// operator==. Map types are passed through the aliases above because the preprocessor would split
// QHash<QUuid, AccountStatus> at its comma into two arguments.
#define TVP_SET_PLAIN(Setter, member, Type, signal) \
    void SIPManager::Setter(Type value) {             \
        if (member == value) return;                  \
        member = value;                               \
        emit signal();                                \
    }
// Generates a setter without the comparison, for values where equality could hide a change: a call
// going from ringing to connected keeps its id and so compares equal to its former self.
#define TVP_SET_ALWAYS(Setter, member, Type, signal) \
    void SIPManager::Setter(Type value) {              \
        member = value;                                \
        emit signal();                                 \
    }

TVP_SET_PLAIN(setIsInitialized, isInitialized_, bool, isInitializedChanged)
TVP_SET_PLAIN(setOverallRegistrationState, overallRegistrationState_, const QString&, overallRegistrationStateChanged)
TVP_SET_ALWAYS(setActiveCalls, activeCalls_, const QList<ActiveCall>&, activeCallsChanged)
TVP_SET_ALWAYS(setCurrentCall, currentCall_, const std::optional<ActiveCall>&, currentCallChanged)
TVP_SET_ALWAYS(setIncomingCall, incomingCall_, const std::optional<ActiveCall>&, incomingCallChanged)
TVP_SET_PLAIN(setIsMuted, isMuted_, bool, isMutedChanged)
TVP_SET_PLAIN(setRejectNewCalls, rejectNewCalls_, bool, rejectNewCallsChanged)
// Every error is shown anew, also when its text repeats.
TVP_SET_ALWAYS(setCurrentError, currentError_, const std::optional<QString>&, currentErrorChanged)
TVP_SET_PLAIN(setAudioDeviceList, audioDevices_, const QList<AudioDevice>&, audioDevicesChanged)
TVP_SET_PLAIN(setSelectedInputDevice, selectedInputDevice_, const QString&, selectedInputDeviceChanged)
TVP_SET_PLAIN(setSelectedOutputDevice, selectedOutputDevice_, const QString&, selectedOutputDeviceChanged)
TVP_SET_PLAIN(setCallDuration, callDuration_, double, callDurationChanged)
TVP_SET_PLAIN(setMicLevel, micLevel_, double, micLevelChanged)
TVP_SET_PLAIN(setSpeakerLevel, speakerLevel_, double, speakerLevelChanged)
TVP_SET_PLAIN(setMosScore, mosScore_, double, mosScoreChanged)
TVP_SET_ALWAYS(setAccountStatuses, accountStatuses_, const AccountStatusMap&, accountStatusesChanged)
TVP_SET_PLAIN(setBlfStatuses, blfStatuses_, const BlfStatusMap&, blfStatusesChanged)
TVP_SET_PLAIN(setDtmfMethod, dtmfMethod_, DTMFMethod, dtmfMethodChanged)
TVP_SET_PLAIN(setCallRecordings, callRecordings_, const RecordingMap&, callRecordingsChanged)
TVP_SET_PLAIN(setMediaFrozenDetected, mediaFrozenDetected_, bool, mediaFrozenDetectedChanged)

#undef TVP_SET_PLAIN
#undef TVP_SET_ALWAYS

void SIPManager::setAccountStatus(const QUuid& accountId, const std::optional<AccountStatus>& status) {
    // Storing a status always emits, even when it repeats the old one. Removing emits only if the
    // account had a status, so clearing an unknown account goes unnoticed.
    if (status)
        accountStatuses_.insert(accountId, *status);
    else if (!accountStatuses_.remove(accountId))
        return;
    emit accountStatusesChanged();
}

void SIPManager::setBlfStatus(const QString& extension, BLFStatus status) {
    // A lamp seen for the first time is stored and announced whatever its status; afterwards a
    // repeat of the same status emits nothing.
    if (auto it = blfStatuses_.constFind(extension); it != blfStatuses_.constEnd() && *it == status) return;
    blfStatuses_.insert(extension, status);
    emit blfStatusesChanged();
}

void SIPManager::setCallRecordingList(const QString& callId, const QList<CallRecording>& recordings) {
    // A call id that is not in the map yet is added and announced even with an empty list, because
    // only an existing equal list returns early.
    if (auto it = callRecordings_.constFind(callId); it != callRecordings_.constEnd() && *it == recordings) return;
    callRecordings_.insert(callId, recordings);
    emit callRecordingsChanged();
}

QVariantList SIPManager::activeCallsVariant() const {
    QVariantList out;
    for (const auto& call : activeCalls_) out.push_back(toVariantMap(call));
    return out;
}

QVariant SIPManager::currentCallVariant() const {
    // Without a call this gives an invalid QVariant, which QML sees as undefined, so a binding can
    // test the property itself for presence.
    return currentCall_ ? QVariant(toVariantMap(*currentCall_)) : QVariant();
}

QVariant SIPManager::incomingCallVariant() const {
    return incomingCall_ ? QVariant(toVariantMap(*incomingCall_)) : QVariant();
}

namespace {
QVariantList devicesVariant(const QList<AudioDevice>& devices) {
    QVariantList out;
    for (const auto& d : devices) out.push_back(toVariantMap(d));
    return out;
}
}  // namespace

QVariantList SIPManager::audioDevicesVariant() const { return devicesVariant(audioDevices_); }
QVariantList SIPManager::inputDevicesVariant() const { return devicesVariant(inputDevices()); }
QVariantList SIPManager::outputDevicesVariant() const { return devicesVariant(outputDevices()); }

QVariantMap SIPManager::accountStatusesVariant() const {
    QVariantMap out;
    // The UUID becomes text because QVariantMap takes only string keys; a lookup from QML has to
    // use the form without braces.
    for (auto it = accountStatuses_.cbegin(); it != accountStatuses_.cend(); ++it)
        out.insert(uuidText(it.key()), toVariantMap(it.value()));
    return out;
}

QVariantMap SIPManager::blfStatusesVariant() const {
    QVariantMap out;
    for (auto it = blfStatuses_.cbegin(); it != blfStatuses_.cend(); ++it) out.insert(it.key(), rawValue(it.value()));
    return out;
}

QVariantMap SIPManager::callRecordingsVariant() const {
    QVariantMap out;
    for (auto it = callRecordings_.cbegin(); it != callRecordings_.cend(); ++it) {
        QVariantList list;
        for (const auto& r : it.value()) list.push_back(toVariantMap(r));
        out.insert(it.key(), list);
    }
    return out;
}

// ---------------------------------------------------------------- base versions of engine operations

void SIPManager::closeEngine(double, std::function<void()> finished) {
    // Runs the callback before returning, so a caller must have its own state ready before it
    // calls. An empty function is skipped, since calling one would throw std::bad_function_call.
    if (finished) finished();
}

void SIPManager::emergencyStop(double, std::function<void()> finished) {
    // Finishes within the call as well and ignores the timeout, because the base has nothing to
    // stop.
    if (finished) finished();
}

// Filters the published list at each call, so the result follows setAudioDeviceList without a copy
// to keep in step. A headset with 1 input and 2 output channels appears both here and in
// outputDevices.
QList<AudioDevice> SIPManager::inputDevices() const {
    QList<AudioDevice> out;
    for (const auto& d : audioDevices_)
        if (d.inputChannels > 0) out.push_back(d);
    return out;
}

QList<AudioDevice> SIPManager::outputDevices() const {
    QList<AudioDevice> out;
    for (const auto& d : audioDevices_)
        if (d.outputChannels > 0) out.push_back(d);
    return out;
}

void SIPManager::setEchoCancellation(bool) {}

namespace {
SIPManager::NoAudioAlert& noAudioAlertPresenter() {
    // Shared by the whole process rather than held by an instance, so an alert can be shown
    // without creating the SIPManager.
    static SIPManager::NoAudioAlert presenter;
    return presenter;
}
}  // namespace

void SIPManager::presentNoAudioAlert(const QString& message) {
    // Works on a copy, so the stored presenter can be replaced through setNoAudioAlert while this
    // one is still showing its dialog. Without a presenter, line breaks in the message become
    // spaces to keep it on one log line.
    const NoAudioAlert presenter = noAudioAlertPresenter();
    if (presenter) {
        presenter(QStringLiteral("Cannot place call"), message);
    } else {
        // The message names the refusal itself ("Cannot place call: no usable ...").
        tvplog::line(QStringLiteral("[SIPManager] ") + QString(message).replace(u'\n', u' '));
    }
}

SIPManager::NoAudioAlert SIPManager::setNoAudioAlert(NoAudioAlert presenter) {
    // Handing back the former presenter lets a caller put it back later. Passing an empty one
    // returns presentNoAudioAlert to logging.
    return std::exchange(noAudioAlertPresenter(), std::move(presenter));
}

#include "moc_sipmanager.cpp"
