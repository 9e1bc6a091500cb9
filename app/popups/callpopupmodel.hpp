#pragma once
// The view-model of one call pop-up: which call it belongs to, what its caller block, header
// and control area show, and the actions of its buttons, keypad and transfer panel. Every
// action acts on the pop-up's own call, never on whichever call happens to be current, so a
// keypad or transfer in a held call's pop-up never reaches the other party.
//
// The model keeps cached copies of the caller, state and supervision of its call, refreshed
// while call control still holds the call, so the pop-up goes on showing the caller after
// the call is gone. Time comes in through `now` and the two ticks (checkCall, every 1.5 s;
// tick, every 1 s), which the window's timers drive once start() runs.
#include "calls/levelwatches.hpp"
#include "popups/callrecordings.hpp"
#include "popups/popupdata.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class RecordingPlayer;
class SIPManager;
class SettingsManager;

class CallPopupModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the pop-up window controller")

    // Header and caller block
    Q_PROPERTY(QString callId READ callId CONSTANT)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString phoneNumber READ phoneNumber NOTIFY changed)
    Q_PROPERTY(QString initial READ initial NOTIFY changed)
    Q_PROPERTY(bool showName READ showName NOTIFY changed)
    Q_PROPERTY(QString farEndName READ farEndName NOTIFY changed)
    Q_PROPERTY(bool showNumber READ showNumber NOTIFY changed)
    Q_PROPERTY(bool nameIsJustTheNumber READ nameIsJustTheNumber NOTIFY changed)
    Q_PROPERTY(QString redirectedFrom READ redirectedFrom NOTIFY changed)
    Q_PROPERTY(QString directionText READ directionText NOTIFY changed)
    Q_PROPERTY(QString stateText READ stateText NOTIFY clockChanged)
    Q_PROPERTY(QColor stateColor READ stateColor NOTIFY changed)
    Q_PROPERTY(bool pulsing READ pulsing NOTIFY changed)
    Q_PROPERTY(bool supervisionShown READ supervisionShown NOTIFY changed)
    Q_PROPERTY(QString supervisionLabel READ supervisionLabel NOTIFY changed)
    Q_PROPERTY(QString supervisionIcon READ supervisionIcon NOTIFY changed)
    Q_PROPERTY(QColor supervisionColor READ supervisionColor NOTIFY changed)
    Q_PROPERTY(bool copiedPhone READ copiedPhone NOTIFY changed)
    // Control area: "ringing" (Reject, Answer), "dialing" (Hang up), "inCall", "ended" or "".
    Q_PROPERTY(QString controls READ controls NOTIFY changed)
    Q_PROPERTY(QString callError READ callError NOTIFY changed)
    // In-call layout
    Q_PROPERTY(double speakerLevel READ speakerLevel NOTIFY meteringChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY meteringChanged)
    Q_PROPERTY(bool mosShown READ mosShown NOTIFY meteringChanged)
    Q_PROPERTY(QString mosText READ mosText NOTIFY meteringChanged)
    Q_PROPERTY(QColor mosColor READ mosColor NOTIFY meteringChanged)
    // Whether the view shows the meters now; call control reads the levels only while a
    // pop-up shows them.
    Q_PROPERTY(bool metersShown READ metersShown WRITE setMetersShown NOTIFY metersShownChanged)
    Q_PROPERTY(bool showVolume READ showVolume NOTIFY changed)
    Q_PROPERTY(double outputVolume READ outputVolume NOTIFY changed)
    Q_PROPERTY(double inputVolume READ inputVolume NOTIFY changed)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY changed)
    Q_PROPERTY(bool isHeld READ isHeld NOTIFY changed)
    Q_PROPERTY(bool showDTMF READ showDTMF NOTIFY changed)
    Q_PROPERTY(bool showTransfer READ showTransfer NOTIFY changed)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
    Q_PROPERTY(QString recordingError READ recordingError NOTIFY changed)
    Q_PROPERTY(bool padShown READ padShown NOTIFY changed)
    // Transfer panel
    Q_PROPERTY(bool transferShown READ transferShown NOTIFY changed)
    Q_PROPERTY(QString transferTarget READ transferTarget WRITE setTransferTarget NOTIFY changed)
    Q_PROPERTY(QString transferError READ transferError NOTIFY changed)
    // What a transfer by keypad code did: the digits went into the call, and nothing tells
    // whether the exchange acted on them.
    Q_PROPERTY(QString transferNote READ transferNote NOTIFY changed)
    Q_PROPERTY(bool consulting READ consulting NOTIFY changed)
    // How this call's transfer by SIP stands, in words: under way, done, or failed with the
    // far end's status; "" while none was asked for. Its kind: "pending", "done" or "failed".
    Q_PROPERTY(QString transferOutcome READ transferOutcome NOTIFY changed)
    Q_PROPERTY(QString transferOutcomeKind READ transferOutcomeKind NOTIFY changed)
    // Which part this pop-up's call plays in an attended transfer: the call on hold that is
    // being handed over, or the consultation placed for it; "" otherwise.
    Q_PROPERTY(QString transferRole READ transferRole NOTIFY changed)
    // The End button's tooltip: whom it hangs up on.
    Q_PROPERTY(QString endHelp READ endHelp NOTIFY changed)
    Q_PROPERTY(bool cancelCodeShown READ cancelCodeShown NOTIFY changed)
    Q_PROPERTY(QString cancelTooltip READ cancelTooltip NOTIFY changed)
    Q_PROPERTY(QString blindHelp READ blindHelp NOTIFY changed)
    Q_PROPERTY(QString attendedHelp READ attendedHelp NOTIFY changed)
    // Ended bar
    Q_PROPERTY(QString durationText READ durationText NOTIFY clockChanged)
    Q_PROPERTY(bool countdownShown READ countdownShown NOTIFY clockChanged)
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY clockChanged)
    // Exchange details, CRM answers, recordings and the history summary
    Q_PROPERTY(bool isFromHistory READ isFromHistory CONSTANT)
    Q_PROPERTY(bool hasPBXInfo READ hasPBXInfo NOTIFY changed)
    Q_PROPERTY(QVariantList pbxLines READ pbxLines NOTIFY changed)
    Q_PROPERTY(bool isLoadingCRM READ isLoadingCRM NOTIFY changed)
    Q_PROPERTY(QVariantList crmSections READ crmSections NOTIFY changed)
    // "loading", "results", "add" (the empty note and the Add to CRM link), "failed" (the
    // look-up failed: the note says so, without the link) or "" (nothing).
    Q_PROPERTY(QString crmMode READ crmMode NOTIFY changed)
    Q_PROPERTY(QString crmEmptyNote READ crmEmptyNote NOTIFY changed)
    Q_PROPERTY(QString addToCRMLink READ addToCRMLink NOTIFY changed)
    Q_PROPERTY(QVariantList recordingFiles READ recordingFilesVariant NOTIFY changed)
    Q_PROPERTY(QVariantMap historySummary READ historySummary NOTIFY changed)
    Q_PROPERTY(CallRecordingsModel* recordings READ recordings CONSTANT)

public:
    CallPopupModel(QString callId, SIPManager* sip, SettingsManager* settings, QObject* parent = nullptr);
    // A history panel's content: `callId` is the entry's id as upper-case UUID text.
    static CallPopupModel* forHistory(const CallHistoryEntry& entry, SIPManager* sip, SettingsManager* settings,
                                      QObject* parent = nullptr);
    ~CallPopupModel() override;

    // What the window controller hands in: close this pop-up; fit the window to a height;
    // stop the attention request of this call (the end of a call cancels it once).
    std::function<void()> onDismiss;
    std::function<void(double)> onHeightChange;
    std::function<void()> onCancelAttention;
    // The consultation call of this pop-up's attended transfer was placed (its id and this
    // call's caller as shown), or is over (an empty id): the window controller tells that
    // call's pop-up.
    std::function<void(const QString& consultationId, const QString& source)> onConsultationChanged;
    // The clock of the duration display; the system clock unless a test sets one.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    // Caches the live call, then (unless `periodic` is false: the caller drives checkCall
    // and tick itself) runs the two periodic timers (1.5 s call check, 1 s tick).
    void start(bool periodic = true);

    // ---- derived values
    QString callId() const { return callId_; }
    std::optional<ActiveCall> call() const;
    QString displayName() const;
    QString phoneNumber() const;
    QString initial() const;
    bool nameIsJustTheNumber() const;
    bool showName() const { return !nameIsJustTheNumber(); }
    // The name the far end gave itself, when a contact's name is shown in its place and the
    // two differ: shown beside the number. Empty otherwise.
    QString farEndName() const;
    bool showNumber() const;
    QString redirectedFrom() const;
    CallState currentState() const;
    CallDirection currentDirection() const;
    QString directionText() const;
    QString stateText() const;
    // Why the call shown failed, when it did ("404 Not Found"); from the live call, the
    // ended call's cached copy, or the history entry.
    std::optional<QString> failureText() const;
    // An incoming call that ended unanswered here (not declined, not taken elsewhere).
    bool wasMissed() const;
    QColor stateColor() const;
    bool pulsing() const { return currentState() == CallState::incoming; }
    CallSupervisionMode supervisionMode() const;
    bool supervisionShown() const { return supervisionMode() != CallSupervisionMode::none; }
    QString supervisionLabel() const;
    QString supervisionIcon() const;
    QColor supervisionColor() const;
    bool copiedPhone() const { return copiedPhone_; }
    QString controls() const;
    QString callError() const { return callError_; }
    double speakerLevel() const;
    double micLevel() const;
    double mosScore() const;
    bool mosShown() const { return mosScore() > 0; }
    QString mosText() const;
    QColor mosColor() const;
    bool metersShown() const { return levelWatch_ != nullptr; }
    void setMetersShown(bool shown);
    bool showVolume() const { return showVolume_; }
    double outputVolume() const;
    double inputVolume() const;
    bool isMuted() const;
    bool isHeld() const { return currentState() == CallState::held; }
    bool showDTMF() const { return showDTMF_; }
    bool showTransfer() const { return showTransfer_; }
    bool isRecording() const;
    QString recordingError() const { return recordingError_; }
    bool padShown() const { return showDTMF_ && talking(); }
    bool transferShown() const { return showTransfer_ && talking(); }
    QString transferTarget() const { return transferTarget_; }
    QString transferError() const { return transferError_; }
    QString transferNote() const { return transferNote_; }
    bool consulting() const { return consultationCall_.has_value(); }
    QString transferOutcome() const;
    QString transferOutcomeKind() const;
    QString transferRole() const;
    QString endHelp() const;
    // This pop-up's call is the consultation of an attended transfer of `source`'s call
    // (named as its pop-up shows it), or no longer is one ("").
    void setConsultationFor(const QString& source);
    // Whether an attended transfer by keypad code was keyed into this call and not cancelled.
    bool attendedCodeSent() const { return attendedCodeSent_; }
    bool cancelCodeShown() const;
    QString cancelTooltip() const;
    QString blindHelp() const { return transferHelp(true); }
    QString attendedHelp() const { return transferHelp(false); }
    Q_INVOKABLE QString transferHelp(bool blind) const;
    QString durationText() const { return formatDuration(callDuration_); }
    bool countdownShown() const { return autoCloseTimerActive_ && autoCloseCountdown_ > 0; }
    QString countdownText() const;
    bool callHasEnded() const { return callHasEnded_; }
    int autoCloseCountdown() const { return autoCloseCountdown_; }
    bool autoCloseTimerActive() const { return autoCloseTimerActive_; }
    // The bar colour of a level meter: red above 0.9, yellow above 0.6, else the meter's own.
    Q_INVOKABLE QColor levelColor(double level, const QColor& own) const;
    // A meter's symbol is lit above 0.05.
    Q_INVOKABLE bool levelLit(double level) const { return level > 0.05; }
    // The steps a meter's bar shows (one a pixel of its 40): levels are read in these steps,
    // and a move within one redraws nothing.
    static constexpr int kMeterSteps = 40;

    static QString formatDuration(double seconds);

    // ---- the exchange's data, contacts and CRM (read through the data source, if any)
    void setDataSource(PopupDataSource* source);
    // The player the recordings block plays through (the application's shared one).
    void setRecordingPlayer(RecordingPlayer* player);
    CallRecordingsModel* recordings() const { return recordings_; }
    // Opens a CRM or contact link: only an http or https address ever reaches `openExternal`.
    Q_INVOKABLE void openLink(const QString& address);
    std::function<void(const QUrl&)> openExternal;
    bool isFromHistory() const { return isFromHistory_; }
    std::optional<CallHistoryEntry> historyEntry() const;
    std::optional<CallInfo> callInfo() const;
    std::optional<CallInfo> cachedCallInfo() const { return cachedCallInfo_; }
    std::optional<QString> contactName() const { return contactName_; }
    bool hasPBXInfo() const;
    QVariantList pbxLines() const;
    bool isLoadingCRM() const { return isLoadingCRM_; }
    std::optional<CRMData> crmData() const;
    // Why this number's last CRM look-up failed.
    std::optional<QString> crmFailure() const;
    QVariantList crmSections() const;
    QString crmMode() const;
    QString crmEmptyNote() const;
    QString addToCRMLink() const;
    QList<QUrl> recordingFiles() const;
    QVariantList recordingFilesVariant() const;
    QVariantMap historySummary() const;
    double callDuration() const { return callDuration_; }

    // ---- actions
    Q_INVOKABLE void answerCall();
    Q_INVOKABLE void rejectCall();
    Q_INVOKABLE void hangupCall();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleHold();
    Q_INVOKABLE void toggleDTMF();
    Q_INVOKABLE void toggleTransfer();
    Q_INVOKABLE void toggleVolume();
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void setOutputVolume(double value);
    Q_INVOKABLE void setInputVolume(double value);
    // One key of the keypad: its text goes to this pop-up's call as one DTMF digit, when
    // that call is the one the engine sends tones into. Failures are dropped.
    Q_INVOKABLE void pressKey(const QString& key);
    // A key typed while this pop-up's window has the focus: true when it was taken as a
    // tone (then the window must not see it).
    bool keyTyped(const QString& text);
    Q_INVOKABLE void copyNumber();
    Q_INVOKABLE void closeClicked();
    Q_INVOKABLE void keepClicked();
    void setTransferTarget(const QString& target);
    Q_INVOKABLE void performBlindTransfer();
    Q_INVOKABLE void performAttendedTransfer();
    Q_INVOKABLE void completeAttendedTransfer();
    Q_INVOKABLE void cancelAttendedTransfer();
    Q_INVOKABLE void closeTransferPanel();
    // The view's content height changed.
    Q_INVOKABLE void reportHeight(double height);

    // ---- the periodic work (the timers call these)
    void checkCall();
    void tick();

signals:
    // Anything may have changed; the two narrower signals below follow it too.
    void changed();
    // Only the clock moved: the state line's duration, the duration and the countdown.
    void clockChanged();
    // Only the meters moved: the sound levels and the quality score, by as much as they show
    // (a meter's step, the score's tenth or its colour).
    void meteringChanged();
    void metersShownChanged();

private:
    bool talking() const {
        const CallState s = currentState();
        return s == CallState::connected || s == CallState::held;
    }
    void cacheCallData(const ActiveCall& call);
    void updateCachedCallInfo();
    void lookupContact();
    void lookupCRMData();
    void crmWaitOver();
    void callStateSeen();
    void meteringSeen();
    void markEnded();
    void startAutoCloseTimer();
    void refreshDuration();
    void dismiss();
    void closeTransfer();
    void keyedTransferCode(const QString& digits);
    std::optional<std::uint32_t> transferStatus() const;
    void endConsultation();
    bool ownCallIsCurrent() const;
    // Keys code + target into this pop-up's call; false, with transferError set, when a
    // character is not a tone or a digit fails (the rest is not sent).
    bool keyDigits(const QString& digits);
    std::optional<QString> usableName(const QString& name, const QString& number) const;
    const SettingsManager* settings() const { return settings_; }

    QString callId_;
    SIPManager* sip_;
    SettingsManager* settings_;
    QTimer callCheckTimer_;
    QTimer tickTimer_;
    QTimer copiedTimer_;
    std::optional<CallState> lastSeenState_;
    bool hadCall_ = false;

    double callDuration_ = 0;
    bool showDTMF_ = false;
    bool showTransfer_ = false;
    bool showVolume_ = false;
    QString transferTarget_;
    std::optional<ActiveCall> consultationCall_;
    std::optional<ActiveCall> transferSourceCall_;
    // Whom the last transfer by SIP went to, as the user named it or as the consultation's
    // pop-up names its far end; and how it last stood on the call (kept once the call is gone).
    QString transferredTo_;
    std::optional<std::uint32_t> cachedTransferStatus_;
    QString consultationFor_;
    bool attendedCodeSent_ = false;
    QString transferError_;
    QString transferNote_;
    QString recordingError_;
    QString callError_;
    QString cachedDisplayName_;
    std::optional<QString> cachedFailureText_;
    // The call was answered (here), as call control last published it.
    bool everConnected_ = false;
    QString cachedFarEndName_;
    QString cachedPhoneNumber_;
    // Before the first look at the call the pop-up reads as outgoing: the first look (at
    // start) replaces it with the call's own direction.
    CallDirection cachedDirection_ = CallDirection::outgoing;
    CallState cachedCallState_ = CallState::idle;
    CallSupervisionMode cachedSupervision_ = CallSupervisionMode::none;
    std::optional<QString> cachedSupervisionTarget_;
    bool callHasEnded_ = false;
    int autoCloseCountdown_ = 0;
    bool autoCloseTimerActive_ = false;
    bool copiedPhone_ = false;
    double lastHeight_ = -1;
    // What the meters and the quality badge last showed, in their own steps.
    struct ShownMetering {
        int speaker = 0;
        int mic = 0;
        int mosTenths = 0;
        bool operator==(const ShownMetering&) const = default;
    };
    ShownMetering shownMetering() const;
    ShownMetering shownMetering_;
    std::unique_ptr<LevelWatches::Watch> levelWatch_;

    // Exchange data, contacts and CRM look-ups
    bool isFromHistory_ = false;
    QPointer<PopupDataSource> data_;
    std::optional<QString> contactName_;
    std::optional<CallInfo> cachedCallInfo_;
    bool isLoadingCRM_ = false;
    QTimer crmWait_;
    bool started_ = false;
    CallRecordingsModel* recordings_ = nullptr;
};
