/*
 * Records each request in public fields that a test reads, and takes its answers from fields the
 * test sets beforehand. Calls and network recovery complete at once, inside the request, while a
 * close or stop only parks its callback until the test runs it.
 */
#pragma once
// A call control that records what the shell asks of it; closes and stops wait until the
// test finishes them.
#include "shell/shellcalls.hpp"

#include <QStringList>

#include <vector>

class FakeCalls : public ShellCalls {
public:
    // The number is recorded even when failCalls makes the call fail; on success 201 gets the id
    // "call-201".
    void makeCall(const QString& number, std::function<void(std::expected<QString, QString>)> done) override {
        dialled << number;
        if (failCalls) done(std::unexpected(QStringLiteral("not registered")));
        else done(QStringLiteral("call-") + number);
    }
    bool answerFirstRinging() override {
        ++answers;
        return ringing;
    }
    void hangupAll() override { ++hangups; }
    void blindTransfer(const QString& number) override { transfers << number; }
    std::optional<bool> firstConnectedMuted() override { return connectedMuted; }
    void toggleMute() override {
        ++muteToggles;
        // With no connected call the optional stays empty and only the counter moves.
        if (connectedMuted) connectedMuted = !*connectedMuted;
    }
    void closeEngine(double timeout, std::function<void()> done) override {
        closeTimeouts.push_back(timeout);
        // A second close replaces a callback still parked, though both timeouts are kept.
        pendingClose = std::move(done);
    }
    void emergencyStop(double timeout, std::function<void()> done) override {
        stopTimeouts.push_back(timeout);
        pendingStop = std::move(done);
    }
    void shutdown() override { ++shutdowns; }
    void pauseForNetworkLoss() override { ++pauses; }
    void handleNetworkRecovery(std::function<void()> done) override {
        ++recoveries;
        done();
    }

    bool failCalls = false;
    bool ringing = false;
    std::optional<bool> connectedMuted;
    QStringList dialled, transfers;
    int answers = 0, hangups = 0, muteToggles = 0, shutdowns = 0, pauses = 0, recoveries = 0;
    std::vector<double> closeTimeouts, stopTimeouts;
    std::function<void()> pendingClose, pendingStop;
};
