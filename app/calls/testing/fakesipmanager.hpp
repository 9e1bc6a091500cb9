#pragma once
// A call-control object for tests of the layers above call control (view-models, the
// application state): it records every engine operation it is asked for, in order, and
// answers with what the test set. Published state is set through SIPManager's own public
// setters (setActiveCalls, setIncomingCall, setAccountStatus, setCurrentError ...), so the
// test sees exactly the signals the views would.
//
//   FakeSIPManager sip;
//   sip.setIsInitialized(true);
//   sip.nextMakeCall = SIPError::callFailed("busy");
//   viewModel.dial("201");
//   EXPECT_EQ(sip.calls, (QStringList{"makeCall 201"}));
#include "calls/sipmanager.hpp"

#include <QStringList>

#include <deque>

class FakeSIPManager : public SIPManager {
public:
    explicit FakeSIPManager(QObject* parent = nullptr) : SIPManager(parent) {}

    // One line per operation: its name, then its main argument when it has one
    // ("makeCall 201", "answerCall c1", "answerCall" for none, "setAudioDevices 2 5").
    QStringList calls;
    // Full arguments of the operations that take records.
    QList<SIPAccount> registered;
    QList<SIPAccount> unregistered;
    QList<QList<BLFEntry>> blfSubscriptions;
    QList<QStringList> codecPriorities;
    struct MakeCallRequest {
        QString to;
        std::optional<SIPAccount> account;
        CallSupervisionMode supervision = CallSupervisionMode::none;
        std::optional<QString> supervisionTarget;
    };
    QList<MakeCallRequest> makeCallRequests;

    // What the operations answer. An error set here is given once (then cleared); without
    // one the operation succeeds. makeCall's success builds an outgoing dialing call with
    // the id "fake-<n>" and appends it to activeCalls and makes it currentCall.
    std::optional<SIPError> nextError;  // for any operation that can fail, once
    std::optional<SIPError> nextMakeCall;
    QStringList codecs;                 // availableCodecs
    bool blfPaused = false;             // isBLFPaused
    // Asynchronous operations complete at once unless this is false; then their
    // completions wait here until the test calls finishPending().
    bool completeAsyncAtOnce = true;
    std::deque<std::function<void()>> pending;

    void finishPending() {
        while (!pending.empty()) {
            auto done = std::move(pending.front());
            pending.pop_front();
            if (done) done();
        }
    }

    SIPResult<> initialize() override {
        record(QStringLiteral("initialize"));
        if (auto e = takeError()) return std::unexpected(*e);
        setIsInitialized(true);
        return {};
    }
    void shutdown() override {
        record(QStringLiteral("shutdown"));
        setIsInitialized(false);
    }
    void closeEngine(double unregisterTimeout, std::function<void()> finished) override {
        record(QStringLiteral("closeEngine"), QString::number(unregisterTimeout));
        complete(std::move(finished));
    }
    void emergencyStop(double timeout, std::function<void()> finished) override {
        record(QStringLiteral("emergencyStop"), QString::number(timeout));
        complete(std::move(finished));
    }
    void setSipTrace(bool on) override { record(QStringLiteral("setSipTrace"), flag(on)); }
    SIPResult<> registerAccount(const SIPAccount& account) override {
        record(QStringLiteral("registerAccount"), account.username);
        registered.push_back(account);
        return result();
    }
    void unregisterAccount(const SIPAccount& account) override {
        record(QStringLiteral("unregisterAccount"), account.username);
        unregistered.push_back(account);
    }
    // The defaults repeat the interface's, so tests may call the fake directly.
    SIPResult<ActiveCall> makeCall(const QString& to, const std::optional<SIPAccount>& account = std::nullopt,
                                   CallSupervisionMode supervision = CallSupervisionMode::none,
                                   const std::optional<QString>& supervisionTarget = std::nullopt) override {
        record(QStringLiteral("makeCall"), to);
        makeCallRequests.push_back({to, account, supervision, supervisionTarget});
        if (nextMakeCall) {
            const SIPError e = *nextMakeCall;
            nextMakeCall.reset();
            return std::unexpected(e);
        }
        if (auto e = takeError()) return std::unexpected(*e);
        ActiveCall call;
        call.id = QStringLiteral("fake-%1").arg(++made_);
        call.remoteAddress = to;
        call.state = CallState::dialing;
        call.direction = CallDirection::outgoing;
        call.startTime = QDateTime::currentDateTimeUtc();
        if (account) call.accountId = account->id;
        call.supervisionMode = supervision;
        call.supervisionTarget = supervisionTarget;
        auto list = activeCalls();
        list.push_back(call);
        setActiveCalls(list);
        setCurrentCall(call);
        return call;
    }
    SIPResult<> answerCall(const std::optional<ActiveCall>& call = std::nullopt) override {
        return callOp(QStringLiteral("answerCall"), call);
    }
    SIPResult<> declineCall(const std::optional<ActiveCall>& call = std::nullopt) override {
        return callOp(QStringLiteral("declineCall"), call);
    }
    SIPResult<> hangup(const std::optional<ActiveCall>& call = std::nullopt) override { return callOp(QStringLiteral("hangup"), call); }
    SIPResult<> hangupAll() override {
        record(QStringLiteral("hangupAll"));
        return result();
    }
    SIPResult<> hold(const std::optional<ActiveCall>& call = std::nullopt) override { return callOp(QStringLiteral("hold"), call); }
    SIPResult<> resume(const std::optional<ActiveCall>& call = std::nullopt) override { return callOp(QStringLiteral("resume"), call); }
    void toggleMute() override {
        record(QStringLiteral("toggleMute"));
        setIsMuted(!isMuted());
    }
    SIPResult<> sendDTMF(const QString& digits) override {
        record(QStringLiteral("sendDTMF"), digits);
        return result();
    }
    SIPResult<> blindTransfer(const QString& to, const std::optional<ActiveCall>& call = std::nullopt) override {
        record(QStringLiteral("blindTransfer"), to + (call ? QStringLiteral(" ") + call->id : QString()));
        return result();
    }
    SIPResult<> attendedTransfer(const ActiveCall& to, const std::optional<ActiveCall>& from = std::nullopt) override {
        record(QStringLiteral("attendedTransfer"), to.id + (from ? QStringLiteral(" ") + from->id : QString()));
        return result();
    }
    SIPResult<> startRecording(const QString& callId) override {
        record(QStringLiteral("startRecording"), callId);
        return result();
    }
    SIPResult<> stopRecording(const QString& callId) override {
        record(QStringLiteral("stopRecording"), callId);
        return result();
    }
    void subscribeBLF(const QList<BLFEntry>& entries) override {
        record(QStringLiteral("subscribeBLF"), QString::number(entries.size()));
        blfSubscriptions.push_back(entries);
    }
    void refreshBLF() override { record(QStringLiteral("refreshBLF")); }
    bool isBLFPaused() const override { return blfPaused; }
    void pauseForNetworkLoss() override { record(QStringLiteral("pauseForNetworkLoss")); }
    void handleNetworkRecovery(std::function<void()> finished = {}) override {
        record(QStringLiteral("handleNetworkRecovery"));
        complete(std::move(finished));
    }
    void refreshAudioDevices() override { record(QStringLiteral("refreshAudioDevices")); }
    void setAudioDevices(int input, int output) override {
        record(QStringLiteral("setAudioDevices"), QString::number(input) + QLatin1Char(' ') + QString::number(output));
    }
    void setInputVolume(int percent) override { record(QStringLiteral("setInputVolume"), QString::number(percent)); }
    void setOutputVolume(int percent) override { record(QStringLiteral("setOutputVolume"), QString::number(percent)); }
    void setEchoCancellation(bool on) override { record(QStringLiteral("setEchoCancellation"), flag(on)); }
    QStringList availableCodecs() const override { return codecs; }
    void applyCodecPriorities(const QStringList& list) override {
        record(QStringLiteral("applyCodecPriorities"), list.join(QLatin1Char(',')));
        codecPriorities.push_back(list);
    }

private:
    static QString flag(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }
    void record(const QString& name, const QString& argument = {}) {
        calls.push_back(argument.isEmpty() ? name : name + QLatin1Char(' ') + argument);
    }
    std::optional<SIPError> takeError() {
        auto e = nextError;
        nextError.reset();
        return e;
    }
    SIPResult<> result() {
        if (auto e = takeError()) return std::unexpected(*e);
        return {};
    }
    SIPResult<> callOp(const QString& name, const std::optional<ActiveCall>& call) {
        record(name, call ? call->id : QString());
        return result();
    }
    void complete(std::function<void()> finished) {
        if (completeAsyncAtOnce) {
            if (finished) finished();
        } else {
            pending.push_back(std::move(finished));
        }
    }

    int made_ = 0;
};
