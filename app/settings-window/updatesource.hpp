#pragma once
// What the General page's Updates box and the update dialog read of the update service and
// the four things they ask of it. The service publishes its state through these getters and
// says `changed` after any of them moved; the views redraw from the getters alone.
#include "settings/models/enums.hpp"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class UpdateSource : public QObject {
    Q_OBJECT
public:
    // The notes of one version, in the order the service keeps them.
    struct ReleaseNote {
        QString version;
        QString notes;
        bool operator==(const ReleaseNote&) const = default;
    };

    using QObject::QObject;
    ~UpdateSource() override = default;

    virtual UpdateChannel channel() const = 0;
    virtual bool autoUpdate() const = 0;
    virtual bool isChecking() const = 0;
    virtual bool updateAvailable() const = 0;
    virtual std::optional<QString> latestVersion() const = 0;
    // "upgrade" or "downgrade".
    virtual QString updateAction() const = 0;
    virtual std::optional<QString> releaseNotes() const = 0;
    virtual QList<ReleaseNote> releaseNotesByVersion() const = 0;
    virtual bool isCritical() const = 0;
    // The download size, already written for people ("48.2 MB").
    virtual std::optional<QString> fileSize() const = 0;
    virtual bool isDownloading() const = 0;
    virtual double downloadProgress() const = 0;  // 0 to 1
    virtual bool isApplying() const = 0;
    virtual std::optional<QString> downloadError() const = 0;
    virtual bool waitingForCallEnd() const = 0;
    virtual std::optional<QDateTime> lastCheckedAt() const = 0;
    virtual bool showUpdateDialog() const = 0;
    // Whether this build checks for updates at all: only an installed build does (a build
    // tree has nothing to update and checks nothing).
    virtual bool checksForUpdates() const = 0;
    // Why the last check brought no answer to go by, in words for the user; none once a
    // check got one.
    virtual std::optional<QString> checkError() const = 0;

    // The user's choices; byPolicy is false from these views.
    virtual void setChannel(UpdateChannel channel, bool byPolicy) = 0;
    virtual void setAutoUpdate(bool on, bool byPolicy) = 0;
    // Both return at once; the outcome arrives as published state.
    virtual void checkForUpdates(bool forceShowDialog) = 0;
    virtual void downloadAndApply() = 0;
    // "Remind me tomorrow".
    virtual void dismissDialog() = 0;

signals:
    void changed();
};
