/*
 * Turns a call's recording files and the application's RecordingPlayer into the rows, slider and
 * time text of one pop-up block. The player's signals, setPlayer() and setRecordings() end in
 * changed(), and the getters then work out their answers afresh. A slider drag runs
 * editingChanged(true), sliderMoved() for new values, then editingChanged(false); scrubbing_
 * overrides the player's position in between. Outside setPlayer() the player is reached through
 * player(), which yields null once that object is gone.
 */
#include "popups/callrecordings.hpp"

#include "calls/recordingplayer.hpp"
#include "popups/popupdata.hpp"
#include "popups/recordingfiles.hpp"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

CallRecordingsModel::CallRecordingsModel(RecordingPlayer* player, QObject* parent) : QObject(parent) { setPlayer(player); }

// Cuts the old player's connections first, or its signals would go on refreshing this block, and
// drops a drag in progress because the held value belonged to the old player. changed() goes out
// before the null check so that the view also redraws when the player is taken away.
void CallRecordingsModel::setPlayer(RecordingPlayer* player) {
    if (guard_) disconnect(guard_, nullptr, this, nullptr);
    player_ = player;
    guard_ = player;
    scrubbing_.reset();
    dragging_ = false;
    emit changed();
    if (!player_) return;
    const auto refresh = [this] { emit changed(); };
    connect(player_, &RecordingPlayer::urlChanged, this, refresh);
    connect(player_, &RecordingPlayer::isPlayingChanged, this, refresh);
    connect(player_, &RecordingPlayer::positionChanged, this, refresh);
    connect(player_, &RecordingPlayer::durationChanged, this, refresh);
    connect(player_, &RecordingPlayer::errorChanged, this, refresh);
}

void CallRecordingsModel::setRecordings(const QList<QUrl>& recordings, const QString& error) {
    recordings_ = recordings;
    error_ = error;
    emit changed();
}

QString CallRecordingsModel::clock(double seconds) { return popupdata::clock(seconds); }

bool CallRecordingsModel::playingOne() const {
    RecordingPlayer* p = player();
    if (!p || !p->isPlaying()) return false;
    return std::any_of(recordings_.cbegin(), recordings_.cend(), [p](const QUrl& u) { return p->isCurrent(u); });
}

// Existence is looked at each time the rows are read, so a file deleted since the call shows
// as gone the next time the block is drawn.
QVariantList CallRecordingsModel::rows() const {
    QVariantList out;
    const QString home = QDir::homePath();
    for (const QUrl& u : recordings_) {
        const QString path = u.toLocalFile();
        // toLocalFile() gives an empty path for a URL that is not a local file, and such a row
        // counts as gone.
        const bool exists = !path.isEmpty() && QFileInfo::exists(path);
        const bool current = player() && player()->isCurrent(u);
        QString folder = QStringLiteral("Moved or deleted");
        if (exists) {
            folder = QFileInfo(path).absolutePath();
            // The slash keeps a sibling out: with home /home/ann, /home/ann/calls becomes ~/calls,
            // while /home/anna stays as it is.
            if (folder == home || folder.startsWith(home + QLatin1Char('/'))) folder = QStringLiteral("~") + folder.mid(home.size());
        }
        out.push_back(QVariantMap{{QStringLiteral("url"), u},
                                  {QStringLiteral("name"), QFileInfo(path).fileName()},
                                  {QStringLiteral("folder"), folder},
                                  {QStringLiteral("path"), path},
                                  {QStringLiteral("exists"), exists},
                                  {QStringLiteral("current"), current && exists},
                                  {QStringLiteral("playing"), current && exists && player()->isPlaying()}});
    }
    return out;
}

double CallRecordingsModel::sliderValue() const {
    if (scrubbing_) return *scrubbing_;
    return player() ? player()->position() : 0;
}

// The floor of 0.1 keeps the slider's range from collapsing to zero while there is no player or no
// duration.
double CallRecordingsModel::sliderMax() const { return std::max(player() ? player()->duration() : 0.0, 0.1); }

QString CallRecordingsModel::timeText() const {
    return clock(sliderValue()) + QStringLiteral(" / ") + clock(player() ? player()->duration() : 0);
}

QString CallRecordingsModel::playerError() const { return player() ? player()->error().value_or(QString()) : QString(); }

void CallRecordingsModel::toggle(const QUrl& location) {
    if (player()) player()->toggle(location);
}

void CallRecordingsModel::reveal(const QUrl& location) { RecordingFiles::reveal({location}); }

void CallRecordingsModel::openFolder(const QUrl& location) { RecordingFiles::openFolder(location); }

void CallRecordingsModel::sliderMoved(double value) {
    if (dragging_) {
        scrubbing_ = value;
        emit changed();
        return;
    }
    if (player()) player()->seek(value);
}

void CallRecordingsModel::editingChanged(bool editing) {
    if (editing) {
        dragging_ = true;
        return;
    }
    dragging_ = false;
    if (scrubbing_) {
        // The value is copied before reset() empties the optional, and cleared before the seek so
        // that a refresh during it reads the player's position again. A press without a move
        // leaves scrubbing_ empty and seeks nowhere.
        const double to = *scrubbing_;
        scrubbing_.reset();
        if (player()) player()->seek(to);
    }
    emit changed();
}

#include "moc_callrecordings.cpp"
