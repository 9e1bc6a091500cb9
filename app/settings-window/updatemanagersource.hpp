/*
 * Declares the UpdateSource that is backed by an UpdateManager. Views hold it through the base
 * class and so depend on the interface alone, while the overrides pass their calls on to the
 * manager.
 */
#pragma once
// The update manager as the General page and the update dialog read it.
#include "settings-window/updatesource.hpp"

// A forward declaration is enough because only a reference is used here; the source file includes
// the full type.
class UpdateManager;

class UpdateManagerSource : public UpdateSource {
    Q_OBJECT
public:
    explicit UpdateManagerSource(UpdateManager& manager, QObject* parent = nullptr);

    UpdateChannel channel() const override;
    bool autoUpdate() const override;
    bool isChecking() const override;
    bool updateAvailable() const override;
    std::optional<QString> latestVersion() const override;
    QString updateAction() const override;
    std::optional<QString> releaseNotes() const override;
    QList<ReleaseNote> releaseNotesByVersion() const override;
    bool isCritical() const override;
    std::optional<QString> fileSize() const override;
    bool isDownloading() const override;
    double downloadProgress() const override;
    bool isApplying() const override;
    std::optional<QString> downloadError() const override;
    bool waitingForCallEnd() const override;
    std::optional<QDateTime> lastCheckedAt() const override;
    bool showUpdateDialog() const override;
    bool checksForUpdates() const override;
    std::optional<QString> checkError() const override;

    void setChannel(UpdateChannel channel, bool byPolicy) override;
    void setAutoUpdate(bool on, bool byPolicy) override;
    void checkForUpdates(bool forceShowDialog) override;
    void downloadAndApply() override;
    void dismissDialog() override;

private:
    // Held by reference and not owned: the manager must outlive every call made through this
    // object, and it cannot be swapped for another later.
    UpdateManager& manager_;
};
