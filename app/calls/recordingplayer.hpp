#pragma once
// Plays call recordings back inside the application, on the output device the calls use,
// with play/pause per file, seeking and a position the views show. It pauses by itself
// whenever a call comes in, is placed or ends.
#include "calls/audiooutput.hpp"
#include "calls/sipmanager.hpp"
#include "clock/scheduler.hpp"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

// A recording's samples as one mono 16-bit channel.
struct RecordingAudio {
    double rate = 0;
    std::vector<std::int16_t> samples;
};
// Reads a 16-bit PCM WAV file (mono or stereo, stereo mixed down); the reason otherwise.
std::expected<RecordingAudio, QString> readRecording(const QString& path);

class RecordingPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url NOTIFY urlChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
public:
    static constexpr std::chrono::milliseconds tickInterval{200};

    explicit RecordingPlayer(std::shared_ptr<KelvorScheduler> scheduler = KelvorScheduler::system(),
                             QObject* parent = nullptr);
    ~RecordingPlayer() override;
    // The player of this launch, created on first use.
    static RecordingPlayer& shared();

    QUrl url() const { return url_.value_or(QUrl()); }
    bool isPlaying() const { return isPlaying_; }
    double position() const { return position_; }
    double duration() const { return duration_; }
    std::optional<QString> error() const { return error_; }
    // The device the playback runs on, none while nothing plays.
    std::optional<int> device() const { return output_ ? output_->device() : std::nullopt; }

    Q_INVOKABLE void play(const QUrl& location);
    Q_INVOKABLE void toggle(const QUrl& location);
    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void seek(double seconds);
    Q_INVOKABLE bool isCurrent(const QUrl& location) const;
    // Plays on `manager`'s output device and pauses on its call changes (replacing an
    // earlier watch).
    void observeCalls(SIPManager* manager);

    // Tells the user a recording is gone; the application sets it. Without it the notice
    // is a log line.
    std::function<void(const QUrl&)> reportMissing;

signals:
    void urlChanged();
    void isPlayingChanged();
    void positionChanged();
    void durationChanged();
    void errorChanged();

private:
    // Shared with the render callback, which only reads `samples` and moves `next`.
    struct Render {
        const std::int16_t* samples = nullptr;
        std::uint64_t frames = 0;
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> finished{false};
    };
    static bool fill(void* context, std::int16_t* samples, std::uint32_t frames);

    void startAt(double seconds);
    void teardown();
    void tick();
    void fail(const QString& why);
    void missing(const QUrl& location);
    double currentPosition() const;
    void callsChanged();
    static QSet<QString> liveCalls(const SIPManager& manager);
    void setPlaying(bool value);
    void setPosition(double value);

    std::shared_ptr<KelvorScheduler> scheduler_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::optional<QUrl> url_;
    bool isPlaying_ = false;
    double position_ = 0;
    double duration_ = 0;
    std::optional<QString> error_;
    std::optional<RecordingAudio> file_;
    std::unique_ptr<Render> render_;
    std::unique_ptr<AudioOutput> output_;
    KelvorScheduler::TaskPtr ticker_;
    QPointer<SIPManager> manager_;
    QList<QMetaObject::Connection> watch_;
    std::optional<QSet<QString>> lastCalls_;
    QString errorText() const { return error_.value_or(QString()); }
};
