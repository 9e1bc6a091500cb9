/*
 * Answers the getters from the fields of `state` and turns requests into lines of text; of the
 * requests, the two setters alone may change the state as well. A test fills `state`, calls
 * publish() so that views read it again, acts on the view and compares `requests` with what it
 * expects.
 */
#pragma once
// An update service for the views' tests: its state is set field by field, `publish` says it
// changed, and every request is recorded in order.
#include "settings-window/updatesource.hpp"

#include <QStringList>

class FakeUpdateSource : public UpdateSource {
    Q_OBJECT
public:
    using UpdateSource::UpdateSource;

    // The starting values describe an idle service: stable channel, automatic updates on, nothing
    // found, no error.
    struct State {
        UpdateChannel channel = UpdateChannel::stable;
        bool autoUpdate = true;
        bool isChecking = false;
        bool updateAvailable = false;
        std::optional<QString> latestVersion;
        QString updateAction = QStringLiteral("upgrade");
        std::optional<QString> releaseNotes;
        QList<ReleaseNote> releaseNotesByVersion;
        bool isCritical = false;
        std::optional<QString> fileSize;
        bool isDownloading = false;
        double downloadProgress = 0;
        bool isApplying = false;
        std::optional<QString> downloadError;
        bool waitingForCallEnd = false;
        std::optional<QDateTime> lastCheckedAt;
        bool showUpdateDialog = false;
        bool checksForUpdates = true;
        std::optional<QString> checkError;
    } state;
    // One line for each call, e.g. "setAutoUpdate off user". Nothing here clears the list, so a
    // test that looks at one step alone has to clear it first.
    QStringList requests;

    // Writing to `state` emits nothing, so several fields can be set and then shown together with
    // one call.
    void publish() { emit changed(); }

    UpdateChannel channel() const override { return state.channel; }
    bool autoUpdate() const override { return state.autoUpdate; }
    bool isChecking() const override { return state.isChecking; }
    bool updateAvailable() const override { return state.updateAvailable; }
    std::optional<QString> latestVersion() const override { return state.latestVersion; }
    QString updateAction() const override { return state.updateAction; }
    std::optional<QString> releaseNotes() const override { return state.releaseNotes; }
    QList<ReleaseNote> releaseNotesByVersion() const override { return state.releaseNotesByVersion; }
    bool isCritical() const override { return state.isCritical; }
    std::optional<QString> fileSize() const override { return state.fileSize; }
    bool isDownloading() const override { return state.isDownloading; }
    double downloadProgress() const override { return state.downloadProgress; }
    bool isApplying() const override { return state.isApplying; }
    std::optional<QString> downloadError() const override { return state.downloadError; }
    bool waitingForCallEnd() const override { return state.waitingForCallEnd; }
    std::optional<QDateTime> lastCheckedAt() const override { return state.lastCheckedAt; }
    bool showUpdateDialog() const override { return state.showUpdateDialog; }
    bool checksForUpdates() const override { return state.checksForUpdates; }
    std::optional<QString> checkError() const override { return state.checkError; }

    // Like the service: a change by the user is published (the check it starts is not run here).
    void setChannel(UpdateChannel c, bool byPolicy) override {
        // Recorded before the lock is looked at, so a refused request can be seen too.
        requests << QStringLiteral("setChannel %1 %2").arg(rawValue(c), byPolicy ? "policy" : "user");
        // Holds for policy calls as well: `byPolicy` goes into the record and decides nothing
        // here.
        if (locked) return;
        state.channel = c;
        publish();
    }
    void setAutoUpdate(bool on, bool byPolicy) override {
        requests << QStringLiteral("setAutoUpdate %1 %2").arg(on ? "on" : "off", byPolicy ? "policy" : "user");
        // As in setChannel(): the value stays and `changed` is not sent, so a view has to cope
        // with a request that has no echo.
        if (locked) return;
        state.autoUpdate = on;
        publish();
    }
    // `isChecking` and the results stay as they are; the test sets them to play a check through.
    void checkForUpdates(bool force) override { requests << QStringLiteral("checkForUpdates %1").arg(force ? "forced" : "quiet"); }
    void downloadAndApply() override { requests << QStringLiteral("downloadAndApply"); }
    // `showUpdateDialog` stays as it is until the test clears it and publishes.
    void dismissDialog() override { requests << QStringLiteral("dismissDialog"); }

    bool locked = false;  // the administrator holds channel and automatic updates
};
