/*
 * Turns a WAV file into mono samples held in memory and plays them through an audio output that
 * pulls them by callback. Loading and playing are separate: the file, its length and the position
 * survive a pause, while each start, resume or seek during playback builds a new output and render
 * record. The callback shares only that record with the rest of the player; a ticker reads its
 * atomics and turns them into position and end-of-play signals. Changes in the set of live calls
 * lead to a pause.
 */
#include "calls/recordingplayer.hpp"

#include "settings/log.hpp"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Recordings are read whole; a file beyond this is refused rather than exhausting memory
// (over six hours of 48 kHz stereo).
constexpr qint64 largestRecording = qint64(4) * 1024 * 1024 * 1024;

// Each byte goes through an unsigned type first, since a plain char may be signed and a byte from
// 0x80 up would smear ones over the higher bits. Bytes 44 AC 00 00 (hex) give 44100.
std::uint32_t le32(const char* p) {
    return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
           std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[3])) << 24;
}
std::uint16_t le16(const char* p) { return std::uint16_t(std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8); }

}  // namespace

// Walks the chunks after the 12-byte header until the audio data, skipping unknown ones. The
// format record has to come before the data, because the frame size depends on it.
std::expected<RecordingAudio, QString> readRecording(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected(file.errorString());
    if (file.size() > largestRecording) return std::unexpected(QStringLiteral("the recording is too large to play"));
    char head[12];
    if (file.read(head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::unexpected(QStringLiteral("not a WAV file"));
    std::optional<std::uint16_t> channels;
    double rate = 0;
    for (;;) {
        char chunk[8];
        if (file.read(chunk, 8) != 8) return std::unexpected(QStringLiteral("the WAV file has no audio data"));
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) return std::unexpected(QStringLiteral("the WAV format record is malformed"));
            // Chunks are padded to an even length: a size of 17 reads 18 bytes, so the next header
            // is read from its true start.
            const QByteArray fmt = file.read(size + (size & 1));
            if (fmt.size() < 16) return std::unexpected(QStringLiteral("the WAV format record is cut short"));
            const std::uint16_t format = le16(fmt.constData());
            channels = le16(fmt.constData() + 2);
            rate = le32(fmt.constData() + 4);
            const std::uint16_t bits = le16(fmt.constData() + 14);
            // Later divisions rely on this check: the channel count divides the byte count, and
            // the rate divides the sample count.
            if (format != 1 || bits != 16 || (*channels != 1 && *channels != 2) || rate < 1000 || rate > 384000)
                return std::unexpected(QStringLiteral("only 16-bit PCM WAV recordings can be played"));
            continue;
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!channels) return std::unexpected(QStringLiteral("the WAV file has no format record"));
            // A recorder that stopped early may leave the size unwritten: read what is there.
            const qint64 available = file.size() - file.pos();
            const qint64 bytes = std::min<qint64>(size == 0 || size == 0xFFFFFFFFu ? available : size, available);
            // An incomplete last frame is dropped: 10 bytes of stereo make 2 frames of 4 bytes.
            const qint64 frames = bytes / (2 * *channels);
            RecordingAudio audio;
            audio.rate = rate;
            audio.samples.resize(static_cast<std::size_t>(frames));
            const QByteArray data = file.read(frames * 2 * *channels);
            const char* p = data.constData();
            for (qint64 i = 0; i < frames; ++i) {
                if (*channels == 1) {
                    audio.samples[std::size_t(i)] = static_cast<std::int16_t>(le16(p + i * 2));
                } else {
                    const int l = static_cast<std::int16_t>(le16(p + i * 4));
                    const int r = static_cast<std::int16_t>(le16(p + i * 4 + 2));
                    // The sum is taken as int because it can exceed 16 bits: 30000 and 20000 add
                    // up to 50000 and average to 25000.
                    audio.samples[std::size_t(i)] = static_cast<std::int16_t>((l + r) / 2);
                }
            }
            return audio;
        }
        if (!file.skip(qint64(size) + (size & 1))) return std::unexpected(QStringLiteral("the WAV file is cut short"));
    }
}

RecordingPlayer::RecordingPlayer(std::shared_ptr<KelvorScheduler> scheduler, QObject* parent)
    : QObject(parent), scheduler_(std::move(scheduler)) {}

RecordingPlayer::~RecordingPlayer() {
    // Cleared before anything is torn down, so a tick that still arrives does nothing.
    alive_->store(false);
    teardown();
}

RecordingPlayer& RecordingPlayer::shared() {
    static RecordingPlayer* player = new RecordingPlayer();
    return *player;
}

// The output's callback. It always fills the whole buffer: with 100 samples left and 256 asked
// for, it copies 100, zeroes 156, raises `finished` and returns true; a further call gives pure
// silence and returns false. It touches nothing of the player but the render record.
bool RecordingPlayer::fill(void* context, std::int16_t* samples, std::uint32_t frames) {
    auto* render = static_cast<Render*>(context);
    const std::uint64_t next = render->next.load(std::memory_order_relaxed);
    const std::uint64_t left = next < render->frames ? render->frames - next : 0;
    const std::uint64_t n = std::min<std::uint64_t>(left, frames);
    if (n > 0) std::memcpy(samples, render->samples + next, n * sizeof(std::int16_t));
    if (n < frames) std::memset(samples + n, 0, (frames - n) * sizeof(std::int16_t));
    render->next.store(next + n, std::memory_order_relaxed);
    if (next + n >= render->frames) render->finished.store(true, std::memory_order_release);
    return n > 0;
}

void RecordingPlayer::setPlaying(bool value) {
    if (isPlaying_ == value) return;
    isPlaying_ = value;
    emit isPlayingChanged();
}

void RecordingPlayer::setPosition(double value) {
    if (position_ == value) return;
    position_ = value;
    emit positionChanged();
}

void RecordingPlayer::play(const QUrl& location) {
    // Comes before the path checks, so asking for a missing file also ends and unloads the current
    // playback.
    stop();
    const QString path = location.toLocalFile();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        missing(location);
        return;
    }
    url_ = location;
    emit urlChanged();
    auto read = readRecording(path);
    if (!read) {
        fail(read.error());
        return;
    }
    file_ = std::move(*read);
    duration_ = static_cast<double>(file_->samples.size()) / file_->rate;
    emit durationChanged();
    setPosition(0);
    if (error_) {
        error_.reset();
        emit errorChanged();
    }
    startAt(0);
}

// Starts output from a given second of the loaded file, dropping any running output first. play(),
// resume() and seek() all come through here.
void RecordingPlayer::startAt(double seconds) {
    if (!file_) return;
    teardown();
    QString name;
    if (manager_) name = manager_->selectedOutputDevice();
    // Looked up at every start, so a newly chosen device takes effect with the next play, resume
    // or seek during playback.
    const auto device = outputDeviceId(name);
    if (!device)
        tvplog::line(QStringLiteral("[RecordingPlayer] Call output device '") + escapedForLog(name) +
                     QStringLiteral("' not found — using the system output"));
    const std::uint64_t total = file_->samples.size();
    // Second 2.5 at 8000 Hz is frame 20000; negative times become 0 before the unsigned cast, and
    // times past the end stop at the total.
    const std::uint64_t start =
        std::min<std::uint64_t>(total, static_cast<std::uint64_t>(std::max(0.0, seconds) * file_->rate));
    if (total - start == 0) {
        setPosition(duration_);
        return;
    }
    render_ = std::make_unique<Render>();
    // Borrowed from `file_`, not copied: the loaded samples must stay untouched until teardown()
    // has dropped the output.
    render_->samples = file_->samples.data();
    render_->frames = total;
    render_->next.store(start);
    auto started = AudioOutput::start(device, file_->rate, &RecordingPlayer::fill, render_.get());
    if (!started) {
        render_.reset();
        fail(started.error());
        return;
    }
    output_ = std::move(*started);
    setPosition(static_cast<double>(start) / file_->rate);
    setPlaying(true);
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // The weak token keeps a late tick from reaching a destroyed player through `this`.
    ticker_ = scheduler_->every(tickInterval, [this, alive] {
        if (auto token = alive.lock(); token && token->load()) tick();
    });
}

void RecordingPlayer::tick() {
    if (!isPlaying_ || !render_) return;
    // The acquire pairs with the callback's release. The callback only raises the flag; the output
    // is dropped here, at the next tick.
    if (render_->finished.load(std::memory_order_acquire)) {
        // The whole file was heard: it stays loaded and plays from the start next time.
        teardown();
        setPlaying(false);
        setPosition(0);
        return;
    }
    setPosition(currentPosition());
}

// While playing, the position is the number of frames handed to the output; with no render record
// the stored position stands.
double RecordingPlayer::currentPosition() const {
    if (!file_ || !render_) return position_;
    return std::min(duration_, static_cast<double>(render_->next.load(std::memory_order_relaxed)) / file_->rate);
}

// The order matters: the callback reads the render record, so the output goes first. Calling this
// with nothing running is harmless.
void RecordingPlayer::teardown() {
    if (ticker_) ticker_->cancel();
    ticker_.reset();
    output_.reset();  // the callback has left once this returns
    render_.reset();
}

void RecordingPlayer::pause() {
    if (!isPlaying_) return;
    // Read before teardown(), which discards the frame counter.
    setPosition(currentPosition());
    teardown();
    setPlaying(false);
}

void RecordingPlayer::resume() {
    if (!url_ || !file_ || isPlaying_) return;
    // The samples are still in memory, but a recording deleted during the pause is treated as gone
    // and unloaded.
    if (!QFileInfo::exists(url_->toLocalFile())) {
        // A copy, because stop() clears `url_` before the location is reported.
        const QUrl location = *url_;
        stop();
        missing(location);
        return;
    }
    // A position moved to the very end while paused would leave nothing to play, so it starts
    // over.
    startAt(position_ >= duration_ ? 0 : position_);
}

void RecordingPlayer::toggle(const QUrl& location) {
    if (!url_ || !isCurrent(location)) {
        play(location);
        return;
    }
    if (isPlaying_)
        pause();
    else
        resume();
}

void RecordingPlayer::seek(double seconds) {
    if (!url_ || !file_) return;
    // NaN is replaced first, because clamp would pass it through unchanged.
    const double clamped = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, duration_);
    // A running output is rebuilt at the new place; when paused, only the position moves and
    // resume() picks it up.
    if (isPlaying_)
        startAt(clamped);
    else
        setPosition(clamped);
}

void RecordingPlayer::stop() {
    // Has to precede the release of `file_`, whose samples the callback may still be reading.
    teardown();
    setPlaying(false);
    file_.reset();
    if (url_) {
        url_.reset();
        emit urlChanged();
    }
    setPosition(0);
    if (duration_ != 0) {
        duration_ = 0;
        emit durationChanged();
    }
}

bool RecordingPlayer::isCurrent(const QUrl& location) const { return url_ && *url_ == location; }

void RecordingPlayer::fail(const QString& why) {
    tvplog::line(QStringLiteral("[RecordingPlayer] Cannot play ") + (url_ ? url_->toLocalFile() : QString()) +
                 QStringLiteral(": ") + why);
    teardown();
    setPlaying(false);
    error_ = QStringLiteral("Cannot play this recording: ") + why;
    emit errorChanged();
}

void RecordingPlayer::missing(const QUrl& location) {
    if (reportMissing) {
        reportMissing(location);
        return;
    }
    tvplog::line(QStringLiteral("[RecordingPlayer] The recording ") + location.toLocalFile() +
                 QStringLiteral(" is no longer on disk"));
}

// Noting the calls already live means that only later changes pause playback. A null manager just
// ends the earlier watch.
void RecordingPlayer::observeCalls(SIPManager* manager) {
    for (const auto& c : watch_) disconnect(c);
    watch_.clear();
    manager_ = manager;
    lastCalls_.reset();
    if (!manager) return;
    watch_ << connect(manager, &SIPManager::activeCallsChanged, this, &RecordingPlayer::callsChanged)
           << connect(manager, &SIPManager::incomingCallChanged, this, &RecordingPlayer::callsChanged);
    // The first value is only noted.
    lastCalls_ = liveCalls(*manager);
}

// The calls not yet ended: an ended call that call control lets go of a second later has
// already been counted when it ended, and a playback started since (from its pop-up) goes on.
QSet<QString> RecordingPlayer::liveCalls(const SIPManager& manager) {
    QSet<QString> ids;
    for (const auto& call : manager.activeCalls())
        if (call.state != CallState::ended) ids.insert(call.id);
    // A set of ids counts a call once even if it is listed both as active and as incoming.
    if (const auto incoming = manager.incomingCall(); incoming && incoming->state != CallState::ended) ids.insert(incoming->id);
    return ids;
}

void RecordingPlayer::callsChanged() {
    if (!manager_) return;
    const QSet<QString> ids = liveCalls(*manager_);
    // The signals may fire without a call being added or ended; an unchanged set is ignored.
    if (lastCalls_ && *lastCalls_ == ids) return;
    // Updated even when nothing plays, so an old change cannot pause a playback started later.
    lastCalls_ = ids;
    if (!isPlaying_) return;
    tvplog::line(QStringLiteral("[RecordingPlayer] A call came in or ended — stopping playback"));
    pause();
}

#include "moc_recordingplayer.cpp"
