#pragma once
// The one object through which the application reaches the telephone. SIPManager is
// abstract: it publishes the state of calls, registrations and lamps, declares the engine
// operations and keeps the ended-call record and recording bookkeeping itself; the engine
// classes (KelvorManager) implement the operations. Everything here belongs to the main
// thread.
#include "settings/models/blfentry.hpp"
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"
#include "settings/models/sipaccount.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

class SettingsManager;
class CommandHookManager;
class RingtoneManager;
enum class CallHookEvent;

// The error every failing operation of the call-control interface gives.
struct SIPError {
    enum class Kind { registrationFailed, callFailed, transferFailed, recordingFailed, notInitialized, noActiveCall };
    Kind kind = Kind::notInitialized;
    QString payload;  // the detail of the first four kinds

    static SIPError registrationFailed(const QString& why) { return {Kind::registrationFailed, why}; }
    static SIPError callFailed(const QString& why) { return {Kind::callFailed, why}; }
    static SIPError transferFailed(const QString& why) { return {Kind::transferFailed, why}; }
    static SIPError recordingFailed(const QString& why) { return {Kind::recordingFailed, why}; }
    static SIPError notInitialized() { return {Kind::notInitialized, {}}; }
    static SIPError noActiveCall() { return {Kind::noActiveCall, {}}; }

    // The user-facing text.
    QString errorDescription() const;
    bool operator==(const SIPError&) const = default;
};

// An operation that may fail: the result or the SIPError.
template <class T = void>
using SIPResult = std::expected<T, SIPError>;

// One audio device as the application sees it; two are equal when all four fields are.
struct AudioDevice {
    int id = 0;
    QString name;
    int inputChannels = 0;
    int outputChannels = 0;
    bool operator==(const AudioDevice&) const = default;
};

// The engine of this launch. SIPEngine itself (settings/models/enums.hpp) is an enumeration,
// so its two type-level operations are these free functions.
//
// sipEngineStored: "settings.json" of the application folder, read directly (the settings
// store does not exist yet when the engine is chosen): uiSettings.voiceEngine mapped by raw
// value; kelvor for a missing or unreadable file, anything not a JSON object, a missing
// member, a value of another type or any other text. Never fails, logs nothing.
SIPEngine sipEngineStored();
// sipEngineRunning: the engine that runs in this launch, decided once, at first use, and kept:
// sipEngineStored when this application has that engine (SIPManager::isEngineBuiltIn), else
// kelvor, with a log line. SIPManager::shared is made from it; whatever tells which engine
// runs asks it.
SIPEngine sipEngineRunning();

// Whether two phone numbers are the same: their ASCII digits equal and not empty, or both
// with at least 9 digits and the same last 9. Never the same when either has no digit.
bool isSamePhoneNumber(const QString& a, const QString& b);
// Whether a name given for a caller says nothing but the caller's number: no letter in it
// and the same number by isSamePhoneNumber ("+1 (202) 555-0100" for 2025550100). A name
// with a letter is a name ("Linphonec 1001" for 1001, "Desk 101" for 101).
bool nameIsOnlyTheNumber(const QString& name, const QString& number);

// Peer text (display names, addresses, reason phrases) made safe for one log line: control,
// format and line-separator characters become visible escapes (\n, \r, \t, \xNN, \uNNNN),
// and a backslash is doubled so an escape cannot be forged.
QString escapedForLog(const QString& peerText);

// The QML forms of the published values (keys are the fields' names; enumerations are
// their raw value texts, UUIDs without braces, times as QDateTime, absent values absent).
QVariantMap toVariantMap(const ActiveCall& call);
QVariantMap toVariantMap(const AccountStatus& status);
QVariantMap toVariantMap(const AudioDevice& device);
QVariantMap toVariantMap(const CallRecording& recording);

class SIPManager : public QObject {
    Q_OBJECT
    // Published state, in the interface's order. The C++ accessors give the typed values;
    // the properties give QML-friendly forms of the same values.
    Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY isInitializedChanged)
    Q_PROPERTY(QString overallRegistrationState READ overallRegistrationState NOTIFY overallRegistrationStateChanged)
    Q_PROPERTY(QVariantList activeCalls READ activeCallsVariant NOTIFY activeCallsChanged)
    Q_PROPERTY(QVariant currentCall READ currentCallVariant NOTIFY currentCallChanged)
    Q_PROPERTY(QVariant incomingCall READ incomingCallVariant NOTIFY incomingCallChanged)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY isMutedChanged)
    Q_PROPERTY(bool rejectNewCalls READ rejectNewCalls WRITE setRejectNewCalls NOTIFY rejectNewCallsChanged)
    Q_PROPERTY(QString currentError READ currentErrorText NOTIFY currentErrorChanged)
    Q_PROPERTY(QVariantList audioDevices READ audioDevicesVariant NOTIFY audioDevicesChanged)
    Q_PROPERTY(QVariantList inputDevices READ inputDevicesVariant NOTIFY audioDevicesChanged)
    Q_PROPERTY(QVariantList outputDevices READ outputDevicesVariant NOTIFY audioDevicesChanged)
    Q_PROPERTY(QString selectedInputDevice READ selectedInputDevice NOTIFY selectedInputDeviceChanged)
    Q_PROPERTY(QString selectedOutputDevice READ selectedOutputDevice NOTIFY selectedOutputDeviceChanged)
    Q_PROPERTY(double callDuration READ callDuration NOTIFY callDurationChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(double speakerLevel READ speakerLevel NOTIFY speakerLevelChanged)
    Q_PROPERTY(double mosScore READ mosScore NOTIFY mosScoreChanged)
    Q_PROPERTY(QVariantMap accountStatuses READ accountStatusesVariant NOTIFY accountStatusesChanged)
    Q_PROPERTY(QVariantMap blfStatuses READ blfStatusesVariant NOTIFY blfStatusesChanged)
    Q_PROPERTY(DTMFMethod dtmfMethod READ dtmfMethod WRITE setDtmfMethod NOTIFY dtmfMethodChanged)
    Q_PROPERTY(QVariantMap callRecordings READ callRecordingsVariant NOTIFY callRecordingsChanged)
    Q_PROPERTY(bool mediaFrozenDetected READ mediaFrozenDetected NOTIFY mediaFrozenDetectedChanged)

public:
    // How sendDTMF sends digits; raw values "RFC 2833" and "SIP INFO" (rawValue/fromRawValue).
    enum class DTMFMethod { rfc2833, sipInfo };
    Q_ENUM(DTMFMethod)

    ~SIPManager() override;

    // ---- the instance of the launch
    using Factory = std::function<std::unique_ptr<SIPManager>()>;
    // Installs the class built for an engine. The application's start installs the engine
    // classes it links (a registrar object in a static library would be dropped by the
    // linker); tests install their own. Only the instance not yet created is affected.
    static void setFactory(SIPEngine engine, Factory factory);
    // Whether this application has the engine: Kelvor always, another once its class is installed.
    static bool isEngineBuiltIn(SIPEngine engine);
    // Created on first use from the factory of sipEngineRunning() (which is kelvor when the
    // stored engine is not built in). Kept for the whole launch and never destroyed. Aborts
    // when no factory can build it.
    static SIPManager& shared();

    // ---- published state (readers)
    bool isInitialized() const { return isInitialized_; }
    QString overallRegistrationState() const { return overallRegistrationState_; }
    QList<ActiveCall> activeCalls() const { return activeCalls_; }
    std::optional<ActiveCall> currentCall() const { return currentCall_; }
    std::optional<ActiveCall> incomingCall() const { return incomingCall_; }
    bool isMuted() const { return isMuted_; }
    bool rejectNewCalls() const { return rejectNewCalls_; }
    std::optional<QString> currentError() const { return currentError_; }
    QList<AudioDevice> audioDevices() const { return audioDevices_; }
    QString selectedInputDevice() const { return selectedInputDevice_; }
    QString selectedOutputDevice() const { return selectedOutputDevice_; }
    double callDuration() const { return callDuration_; }
    double micLevel() const { return micLevel_; }
    double speakerLevel() const { return speakerLevel_; }
    double mosScore() const { return mosScore_; }
    QHash<QUuid, AccountStatus> accountStatuses() const { return accountStatuses_; }
    QHash<QString, BLFStatus> blfStatuses() const { return blfStatuses_; }
    DTMFMethod dtmfMethod() const { return dtmfMethod_; }
    QHash<QString, QList<CallRecording>> callRecordings() const { return callRecordings_; }
    bool mediaFrozenDetected() const { return mediaFrozenDetected_; }

    // ---- published state (writers): the engine classes write all of it; besides them the
    // update service writes rejectNewCalls, the error banner clears currentError and the
    // audio page writes dtmfMethod. Each announces the change on the property's signal:
    // the plain values only when they differ, calls, lists and maps at every write (a call
    // compares equal by id alone, so a state change would otherwise go unannounced).
    void setIsInitialized(bool value);
    void setOverallRegistrationState(const QString& value);
    void setActiveCalls(const QList<ActiveCall>& value);
    void setCurrentCall(const std::optional<ActiveCall>& value);
    void setIncomingCall(const std::optional<ActiveCall>& value);
    void setIsMuted(bool value);
    void setRejectNewCalls(bool value);
    void setCurrentError(const std::optional<QString>& value);
    void setAudioDeviceList(const QList<AudioDevice>& value);  // (setAudioDevices is operation 29)
    void setSelectedInputDevice(const QString& value);
    void setSelectedOutputDevice(const QString& value);
    void setCallDuration(double value);
    void setMicLevel(double value);
    void setSpeakerLevel(double value);
    void setMosScore(double value);
    void setAccountStatuses(const QHash<QUuid, AccountStatus>& value);
    void setAccountStatus(const QUuid& accountId, const std::optional<AccountStatus>& status);  // none removes
    void setBlfStatuses(const QHash<QString, BLFStatus>& value);
    void setBlfStatus(const QString& extension, BLFStatus status);
    void setDtmfMethod(DTMFMethod value);
    void setCallRecordings(const QHash<QString, QList<CallRecording>>& value);
    void setCallRecordingList(const QString& callId, const QList<CallRecording>& recordings);
    void setMediaFrozenDetected(bool value);

    // ---- callbacks (absent unless set; the application sets none and observes properties)
    std::function<void(const ActiveCall&)> onIncomingCall;
    std::function<void(const ActiveCall&)> onCallStateChange;
    std::function<void(const QString& extension, BLFStatus status)> onBLFStateChanged;

    // ---- engine operations, in the interface's order. Failing ones give SIPError.
    virtual SIPResult<> initialize() = 0;                                              // 1
    virtual void shutdown() = 0;                                                       // 2
    // 3: asynchronous; `finished` runs on the main thread once the engine is closed. The
    // base (an engine without it) finishes at once.
    virtual void closeEngine(double unregisterTimeout, std::function<void()> finished);
    // 4: the base calls `finished` at once.
    virtual void emergencyStop(double timeout, std::function<void()> finished);
    virtual void setSipTrace(bool on) = 0;                                             // 5
    virtual SIPResult<> registerAccount(const SIPAccount& account) = 0;                // 6
    virtual void unregisterAccount(const SIPAccount& account) = 0;                     // 7
    virtual SIPResult<ActiveCall> makeCall(const QString& to,                          // 8
                                           const std::optional<SIPAccount>& account = std::nullopt,
                                           CallSupervisionMode supervision = CallSupervisionMode::none,
                                           const std::optional<QString>& supervisionTarget = std::nullopt) = 0;
    virtual SIPResult<> answerCall(const std::optional<ActiveCall>& call = std::nullopt) = 0;   // 9
    virtual SIPResult<> declineCall(const std::optional<ActiveCall>& call = std::nullopt) = 0;  // 10
    virtual SIPResult<> hangup(const std::optional<ActiveCall>& call = std::nullopt) = 0;       // 11
    virtual SIPResult<> hangupAll() = 0;                                                        // 12
    virtual SIPResult<> hold(const std::optional<ActiveCall>& call = std::nullopt) = 0;         // 13
    virtual SIPResult<> resume(const std::optional<ActiveCall>& call = std::nullopt) = 0;       // 14
    virtual void toggleMute() = 0;                                                              // 15
    virtual SIPResult<> sendDTMF(const QString& digits) = 0;                                    // 16
    virtual SIPResult<> blindTransfer(const QString& to,                                        // 17
                                      const std::optional<ActiveCall>& call = std::nullopt) = 0;
    virtual SIPResult<> attendedTransfer(const ActiveCall& to,                                  // 18
                                         const std::optional<ActiveCall>& from = std::nullopt) = 0;
    virtual SIPResult<> startRecording(const QString& callId) = 0;                              // 19
    virtual SIPResult<> stopRecording(const QString& callId) = 0;                               // 20
    virtual void subscribeBLF(const QList<BLFEntry>& entries) = 0;                              // 21
    virtual void refreshBLF() = 0;                                                              // 22
    virtual bool isBLFPaused() const = 0;                                                       // 23
    virtual void pauseForNetworkLoss() = 0;                                                     // 24
    // 25: asynchronous; `finished` (may be empty) runs on the main thread when recovery ends.
    virtual void handleNetworkRecovery(std::function<void()> finished = {}) = 0;
    virtual void refreshAudioDevices() = 0;                                                     // 26
    // 27, 28: audioDevices with inputChannels (outputChannels) above 0, in the same order.
    // Both engines list them so; an engine may override.
    virtual QList<AudioDevice> inputDevices() const;
    virtual QList<AudioDevice> outputDevices() const;
    virtual void setAudioDevices(int input, int output) = 0;                                    // 29
    virtual void setInputVolume(int percent) = 0;                                               // 30
    virtual void setOutputVolume(int percent) = 0;                                              // 31
    // 32: only the pjproject engine switches echo cancellation; the base leaves it alone.
    virtual void setEchoCancellation(bool on);
    // Whether call audio runs through an echo canceller; none unless the engine says so.
    virtual bool echoCancellationRuns() const { return false; }
    virtual QStringList availableCodecs() const = 0;                                            // 33
    virtual void applyCodecPriorities(const QStringList& codecs) = 0;                           // 34

    // ---- implemented here, for both engines (ended-call record and recordings)
    // 35: the history record of an ended call, its event and usage counts; see Neighbours.
    void finalizeEndedCall(const ActiveCall& call, const QString& ourCallId, double duration, bool wasConnected,
                           bool wasRejected, const std::optional<CallInfo>& pbxInfo, bool answeredElsewhere);
    bool isRecording(const QString& callId) const;             // 36: an unfinished recording exists
    QList<QUrl> savedRecordings(const QString& callId) const;  // 37: finished recordings, in order
    void markRecordingsFinished(const QString& callId);        // 38

    // The modal warning titled "Cannot place call" with `message` and one "OK" button;
    // returns once it is dismissed. The shell installs what shows it (`setNoAudioAlert`);
    // without one the message is only logged. Main thread.
    using NoAudioAlert = std::function<void(const QString& title, const QString& message)>;
    static void presentNoAudioAlert(const QString& message);
    // Returns the presenter it replaces.
    static NoAudioAlert setNoAudioAlert(NoAudioAlert presenter);

    // The recordings folder: user default "tvp_recordings_directory" when not empty, else
    // Documents/TalvanePhone/Recordings. Not created here.
    static QUrl recordingsDirectory();
    // date "-" party "-" direction ".wav", the date in local time as yyyyMMdd-HHmmss.
    static QString recordingFilename(const ActiveCall& call, const QDateTime& at);

    // What finalizeEndedCall reaches beyond call control. The application state sets these
    // when it starts; an absent one is skipped (no name, no event, no count).
    struct Neighbours {
        SettingsManager* settings = nullptr;  // the history is added there
        std::function<std::optional<QString>(const std::optional<QString>& linkedId)> answeredBy;
        std::function<std::optional<QString>(const QString& phone)> crmDisplayName;
        std::function<void(const QString& event, const ActiveCall& call, std::optional<int> seconds)>
            pushCustomApiEvent;
        std::function<void(const QString& callId, const QString& phone)> releaseCallCaches;
        // The day's usage: talk seconds to add (0 for none) and missed calls to add (0 or 1);
        // the receiver marks the day active and persists.
        std::function<void(int talkSeconds, int missedCalls)> countUsage;
        // The day's usage, from the engine adapters: a call placed, a call offered, and the
        // quality of a call as it ends (MOS, average jitter in ms, loss in percent).
        std::function<void()> countCallPlaced;
        std::function<void()> countCallOffered;
        std::function<void(double mos, double jitterAvgMs, double lossPct)> countCallQuality;
        // The current time, for a history entry of a call without a start time.
        std::function<QDateTime()> now;
        // What the exchange's relay told about a call that ends here: whether it marked the
        // number answered elsewhere (the mark is used once), and the call's exchange data.
        std::function<bool(const QString& phone)> consumeAnsweredElsewhere;
        std::function<std::optional<CallInfo>(const QString& callId, const QString& phone)> cachedCallInfo;
    };
    Neighbours& neighbours() { return neighbours_; }

signals:
    void isInitializedChanged();
    void overallRegistrationStateChanged();
    void activeCallsChanged();
    void currentCallChanged();
    void incomingCallChanged();
    void isMutedChanged();
    void rejectNewCallsChanged();
    void currentErrorChanged();
    void audioDevicesChanged();
    void selectedInputDeviceChanged();
    void selectedOutputDeviceChanged();
    void callDurationChanged();
    void micLevelChanged();
    void speakerLevelChanged();
    void mosScoreChanged();
    void accountStatusesChanged();
    void blfStatusesChanged();
    void dtmfMethodChanged();
    void callRecordingsChanged();
    void mediaFrozenDetectedChanged();

protected:
    explicit SIPManager(QObject* parent = nullptr);

    // ---- shared by the engine classes (sipmanager_engines.cpp)
    // The store the engine class reads accounts, dial rules, DND and blocked numbers from,
    // and the hooks their accounts; none until the launch (or a test) gives one.
    SettingsManager* settings = nullptr;

    // The hooks call events run on, and the ringer incoming calls ring on: the launch's
    // unless one was chosen first (none turns them off).
    void setCommandHooks(CommandHookManager* hooks);
    void setRingtones(RingtoneManager* ringer);
    // Raises a call event's hook with the accounts of the settings store.
    void runCommandHook(CallHookEvent event, const ActiveCall& call, int duration);
    // Starts ringing (the ringer follows the chosen output device) or stops it.
    void ring(bool on);

    // A call to place: the number `to` dials after the dial rules, or why none (not
    // initialised, paused for network recovery, nothing to dial). Logs each step.
    SIPResult<QString> dialledForCall(const QString& to, bool pausedForNetwork) const;
    // The account a call goes out on: the one given, else the default account when
    // `registered`, else the first registered account of the settings store.
    SIPResult<SIPAccount> accountForCall(const std::optional<SIPAccount>& account,
                                         const std::function<bool(const SIPAccount&)>& registered) const;
    // Refuses a call when the (just refreshed) devices have no microphone or no speaker:
    // the error is published and shown before the call reaches the engine.
    SIPResult<> requireCallAudio();
    // The published record of a call placed to `dialled` (`to` as written names it).
    static ActiveCall outgoingCallRecord(const QString& callId, const QString& to, const QString& dialled,
                                         const QDateTime& startTime, const QUuid& account,
                                         CallSupervisionMode supervision, const std::optional<QString>& supervisionTarget);
    // Publishes a placed call as the current one and raises its hook.
    void announceOutgoingCall(const ActiveCall& call);

    // An arriving call, as the engine reported it, in one log line (`account` is the
    // engine's own account reference).
    static void logRawIncoming(const QString& account, const QString& uri, const QString& name, const QString& pai,
                               const QString& paiName, const QString& diversion);
    // Who calls: the number of the From address and its cleaned display name, both taken
    // from P-Asserted-Identity where it gives them.
    struct Caller {
        QString number;
        QString name;
    };
    static Caller incomingCaller(const QString& uri, const QString& name, const QString& pai, const QString& paiName);
    // The caller's number alone, as incomingCaller settles it, without its log lines.
    static QString callerNumber(const QString& uri, const QString& pai);
    // Whether the call is refused with 486 before it rings: DND on its (configured)
    // account, or a blocked number. Logs the reason.
    bool refusesIncoming(const QString& number, const QUuid& account) const;
    // The published record of an arriving call; a name that says nothing shows the number.
    static ActiveCall incomingCallRecord(const QString& callId, const Caller& caller, const QDateTime& startTime,
                                         const std::optional<QUuid>& account, const QString& pai, const QString& paiName,
                                         const QString& diversion);
    // Publishes an arriving call (list, incoming call, callbacks), rings and raises its hook.
    void announceIncomingCall(const ActiveCall& call);

private:
    QVariantList activeCallsVariant() const;
    QVariant currentCallVariant() const;
    QVariant incomingCallVariant() const;
    QString currentErrorText() const { return currentError_.value_or(QString()); }
    QVariantList audioDevicesVariant() const;
    QVariantList inputDevicesVariant() const;
    QVariantList outputDevicesVariant() const;
    QVariantMap accountStatusesVariant() const;
    QVariantMap blfStatusesVariant() const;
    QVariantMap callRecordingsVariant() const;

    Neighbours neighbours_;

    CommandHookManager* commandHooks_ = nullptr;
    bool commandHooksChosen_ = false;
    RingtoneManager* ringtones_ = nullptr;
    bool ringtonesChosen_ = false;

    bool isInitialized_ = false;
    QString overallRegistrationState_ = QStringLiteral("Unregistered");
    QList<ActiveCall> activeCalls_;
    std::optional<ActiveCall> currentCall_;
    std::optional<ActiveCall> incomingCall_;
    bool isMuted_ = false;
    bool rejectNewCalls_ = false;
    std::optional<QString> currentError_;
    QList<AudioDevice> audioDevices_;
    QString selectedInputDevice_;
    QString selectedOutputDevice_;
    double callDuration_ = 0;
    double micLevel_ = 0;
    double speakerLevel_ = 0;
    double mosScore_ = 0;
    QHash<QUuid, AccountStatus> accountStatuses_;
    QHash<QString, BLFStatus> blfStatuses_;
    DTMFMethod dtmfMethod_ = DTMFMethod::rfc2833;
    QHash<QString, QList<CallRecording>> callRecordings_;
    bool mediaFrozenDetected_ = false;
};

template <>
struct EnumTable<SIPManager::DTMFMethod> {
    static constexpr std::array cases = {std::pair{SIPManager::DTMFMethod::rfc2833, "RFC 2833"},
                                         std::pair{SIPManager::DTMFMethod::sipInfo, "SIP INFO"}};
};
inline size_t qHash(SIPManager::DTMFMethod value, size_t seed = 0) { return qHash(rawValue(value), seed); }

Q_DECLARE_METATYPE(AudioDevice)
Q_DECLARE_METATYPE(SIPError)
