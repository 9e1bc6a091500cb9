/*
 * Turns the state of one UpdateSource into the texts, flags and notes list the dialog binds to,
 * and passes its two button presses back. Getters ask the source again on each call, and its
 * changed signal is forwarded as this object's own, which tells bindings to reread. Without a
 * source the texts about the update are empty, progress is 0 and both actions do nothing.
 */
#include "settings-window/updatedialogmodel.hpp"

#include <QVariantMap>

#include <cmath>

UpdateDialogModel::UpdateDialogModel(QObject* parent) : QObject(parent) {}

void UpdateDialogModel::setSource(UpdateSource* source) {
    if (source == source_) return;
    // Drop the old link first, or a source that was replaced would go on triggering redraws here.
    disconnect(connection_);
    source_ = source;
    if (source_) connection_ = connect(source_, &UpdateSource::changed, this, &UpdateDialogModel::changed);
    emit changed();
}

QString UpdateDialogModel::versionLine() const {
    const auto v = source_ ? source_->latestVersion() : std::nullopt;
    return v ? QStringLiteral("New version: ") + *v : QString();
}

QVariantList UpdateDialogModel::notes() const {
    QVariantList out;
    if (!source_) return out;
    const auto entries = source_->releaseNotesByVersion();
    // A lone entry gets an empty heading; with two or more, each reads like "Version 2.1".
    const bool headings = entries.size() > 1;
    for (const auto& e : entries)
        out.push_back(QVariantMap{{QStringLiteral("version"), e.version},
                                  {QStringLiteral("heading"), headings ? QStringLiteral("Version ") + e.version : QString()},
                                  {QStringLiteral("notes"), e.notes.isEmpty() ? QStringLiteral("No notes for this version.") : e.notes},
                                  {QStringLiteral("empty"), e.notes.isEmpty()}});
    return out;
}

int UpdateDialogModel::notesMaxHeight() const {
    // Same threshold as the headings in notes(): two entries or more get the taller area.
    return source_ && source_->releaseNotesByVersion().size() > 1 ? 320 : 200;
}

QString UpdateDialogModel::sizeLine() const {
    const auto size = source_ ? source_->fileSize() : std::nullopt;
    return size ? QStringLiteral("Size: ") + *size : QString();
}

QString UpdateDialogModel::progressKind() const {
    // Applying is tested before downloading, so it wins if both are set; mainButtonText() keeps
    // the same order.
    if (source_ && source_->isApplying()) return QStringLiteral("applying");
    if (source_ && source_->isDownloading()) return QStringLiteral("downloading");
    return QStringLiteral("none");
}

QString UpdateDialogModel::percentLine() const {
    // Truncated, not rounded: 0.999 gives 99.9 and shows "99% downloaded".
    return QString::number(static_cast<qint64>(std::trunc(downloadProgress() * 100))) + QStringLiteral("% downloaded");
}

QString UpdateDialogModel::errorText() const { return source_ ? source_->downloadError().value_or(QString()) : QString(); }

bool UpdateDialogModel::showRemind() const {
    return source_ && !source_->isCritical() && !source_->isDownloading() && !source_->isApplying();
}

bool UpdateDialogModel::showWaiting() const { return source_ && source_->isCritical() && source_->waitingForCallEnd(); }

QString UpdateDialogModel::mainButtonText() const {
    if (source_ && source_->isApplying()) return QStringLiteral("Applying update...");
    if (source_ && source_->isDownloading()) return QStringLiteral("Downloading...");
    return QStringLiteral("Update now");
}

bool UpdateDialogModel::mainButtonEnabled() const {
    return source_ && !source_->isDownloading() && !source_->isApplying();
}

void UpdateDialogModel::remindTomorrow() {
    // showRemind() is true only with a source set, so the pointer needs no test of its own.
    if (showRemind()) source_->dismissDialog();
}

void UpdateDialogModel::updateNow() {
    // mainButtonEnabled() ignores the wait for a call to end, so it is tested here: during that
    // wait a press starts nothing.
    if (mainButtonEnabled() && !showWaiting()) source_->downloadAndApply();
}

#include "moc_updatedialogmodel.cpp"
