/*
 * Puts an UpdateManager behind the UpdateSource interface. Each read and each request goes
 * straight to the manager when called, so no state is kept here that could differ from the
 * manager's. Two getters do more than forward: one rebuilds the notes list in the interface's own
 * type, the other turns a flag round.
 */
#include "settings-window/updatemanagersource.hpp"

#include "maintenance/updatemanager.hpp"

UpdateManagerSource::UpdateManagerSource(UpdateManager& manager, QObject* parent) : UpdateSource(parent), manager_(manager) {
    // Signal joined to signal: one stateChanged gives one changed, with no word on which value
    // moved, so views have to reread what they show. Qt ends the connection when either object is
    // destroyed.
    connect(&manager_, &UpdateManager::stateChanged, this, &UpdateSource::changed);
}

UpdateChannel UpdateManagerSource::channel() const { return manager_.channel(); }
bool UpdateManagerSource::autoUpdate() const { return manager_.autoUpdate(); }
bool UpdateManagerSource::isChecking() const { return manager_.isChecking(); }
bool UpdateManagerSource::updateAvailable() const { return manager_.updateAvailable(); }
std::optional<QString> UpdateManagerSource::latestVersion() const { return manager_.latestVersion(); }
QString UpdateManagerSource::updateAction() const { return manager_.updateAction(); }
std::optional<QString> UpdateManagerSource::releaseNotes() const { return manager_.releaseNotes(); }
QList<UpdateSource::ReleaseNote> UpdateManagerSource::releaseNotesByVersion() const {
    QList<ReleaseNote> out;
    // Copied entry by entry into the interface's type, so views need not know the manager's. Order
    // is kept, and an empty list stays empty.
    for (const ReleaseNoteEntry& e : manager_.releaseNotesByVersion()) out.push_back({e.version, e.notes});
    return out;
}
bool UpdateManagerSource::isCritical() const { return manager_.isCritical(); }
std::optional<QString> UpdateManagerSource::fileSize() const { return manager_.fileSize(); }
bool UpdateManagerSource::isDownloading() const { return manager_.isDownloading(); }
double UpdateManagerSource::downloadProgress() const { return manager_.downloadProgress(); }
bool UpdateManagerSource::isApplying() const { return manager_.isApplying(); }
std::optional<QString> UpdateManagerSource::downloadError() const { return manager_.downloadError(); }
bool UpdateManagerSource::waitingForCallEnd() const { return manager_.waitingForCallEnd(); }
std::optional<QDateTime> UpdateManagerSource::lastCheckedAt() const { return manager_.lastCheckedAt(); }
bool UpdateManagerSource::showUpdateDialog() const { return manager_.showUpdateDialog(); }
// Inverted: the manager says whether self-update is disabled, the interface whether checks happen,
// so true there is false here.
bool UpdateManagerSource::checksForUpdates() const { return !manager_.selfUpdateDisabled(); }
std::optional<QString> UpdateManagerSource::checkError() const { return manager_.checkError(); }

void UpdateManagerSource::setChannel(UpdateChannel channel, bool byPolicy) { manager_.setChannel(channel, byPolicy); }
void UpdateManagerSource::setAutoUpdate(bool on, bool byPolicy) { manager_.setAutoUpdate(on, byPolicy); }
void UpdateManagerSource::checkForUpdates(bool forceShowDialog) { manager_.checkForUpdates(forceShowDialog); }
// Nothing is tested on this path; UpdateDialogModel::updateNow() makes its checks before it calls.
void UpdateManagerSource::downloadAndApply() { manager_.downloadAndApply(); }
void UpdateManagerSource::dismissDialog() { manager_.dismissDialog(); }

#include "moc_updatemanagersource.cpp"
