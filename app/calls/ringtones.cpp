/*
 * Turns the chosen ringtone into sound, an attention request or nothing, and keeps the choice in
 * the user settings. A ringtone maps to a sound name, findSound gives its samples, and startSound
 * scales them into a Loop that the audio output drains through fill. The ring and the preview each
 * have their own Loop and output, and an output has to be released before its Loop because it
 * holds only a raw pointer to it. When the sound is missing, beepLoop takes over and schedules
 * itself again until stopRingtone clears isPlaying_.
 */
#include "calls/ringtones.hpp"

#include "settings/log.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cmath>
#include <cstring>
#include <numbers>

const QString RingtoneManager::settingsKey = QStringLiteral("ringtone_settings");

QByteArray RingtoneSettings::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("ringtone"), rawValue(ringtone));
    o.insert(QStringLiteral("volume"), static_cast<double>(volume));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<RingtoneSettings> RingtoneSettings::fromJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue ringtone = doc.object().value(QStringLiteral("ringtone"));
    const QJsonValue volume = doc.object().value(QStringLiteral("volume"));
    if (!ringtone.isString() || !volume.isDouble()) return std::nullopt;
    const auto type = fromRawValue<RingtoneType>(ringtone.toString());
    if (!type) return std::nullopt;
    // The volume is not checked for range here; loadSettings passes it through setVolume, which
    // clamps it to 0..1.
    return RingtoneSettings{*type, static_cast<float>(volume.toDouble())};
}

QString ringtoneSoundName(RingtoneType type) {
    switch (type) {
    case RingtoneType::system: return QStringLiteral("Funk");
    case RingtoneType::classic: return QStringLiteral("Ping");
    case RingtoneType::digital: return QStringLiteral("Pop");
    case RingtoneType::soft: return QStringLiteral("Tink");
    case RingtoneType::alert: return QStringLiteral("Basso");
    case RingtoneType::vibrate:
    case RingtoneType::none: return {};
    }
    return {};
}

std::optional<NamedSound> builtInSound(const QString& name) {
    // Each sound is a few decaying tones and a pause, made here so ringing needs no files.
    struct Note {
        double hertz;
        double seconds;
    };
    std::vector<Note> notes;
    if (name == u"Funk") notes = {{523.25, 0.18}, {659.25, 0.18}, {783.99, 0.3}, {0, 1.2}};
    else if (name == u"Ping") notes = {{1318.5, 0.4}, {0, 0.2}, {1318.5, 0.4}, {0, 1.0}};
    else if (name == u"Pop") notes = {{880, 0.06}, {0, 0.08}, {880, 0.06}, {0, 0.08}, {880, 0.06}, {0, 1.2}};
    else if (name == u"Tink") notes = {{2093, 0.12}, {0, 0.3}, {2637, 0.12}, {0, 1.4}};
    else if (name == u"Basso") notes = {{196, 0.5}, {0, 0.2}, {174.6, 0.5}, {0, 1.0}};
    else return std::nullopt;
    NamedSound sound;
    for (const Note& note : notes) {
        // A note of 0.5 s at the default rate of 16000 gives 8000 samples.
        const auto count = static_cast<std::size_t>(note.seconds * sound.rate);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / sound.rate;
            // Dividing by the note's own length makes each note fade alike, from 1 to about 0.05
            // (e to the power -3) at its end, however long it is. The peak of 12000 stays well
            // inside the 16-bit range, so the cast below cannot overflow.
            const double decay = std::exp(-3.0 * t / note.seconds);
            const double v = note.hertz > 0 ? std::sin(2 * std::numbers::pi * note.hertz * t) * decay * 12000.0 : 0.0;
            sound.samples.push_back(static_cast<std::int16_t>(v));
        }
    }
    return sound;
}

RingtoneManager::RingtoneManager(std::shared_ptr<KelvorScheduler> scheduler, QObject* parent)
    : QObject(parent), scheduler_(std::move(scheduler)) {
    loadSettings();
}

RingtoneManager::~RingtoneManager() {
    // Cleared first, so a beep callback that still runs returns before it touches this object. The
    // outputs are then released while their Loops still exist.
    alive_->store(false);
    if (beepTask_) beepTask_->cancel();
    output_.reset();
    preview_.reset();
}

RingtoneManager& RingtoneManager::shared() {
    // Allocated and never deleted, so the destructor does not run at exit.
    static RingtoneManager* manager = new RingtoneManager();
    return *manager;
}

void RingtoneManager::setPlaying(bool value) {
    if (isPlaying_ == value) return;
    isPlaying_ = value;
    emit isPlayingChanged();
}

// Copies the next samples and returns whether it wrote at least one from the sound. With 5
// samples, next at 3 and 4 frames wanted, a looping sound gives samples 3, 4, 0 and 1 and leaves
// next at 2.
bool RingtoneManager::fill(void* context, std::int16_t* samples, std::uint32_t frames) {
    auto* loop = static_cast<Loop*>(context);
    const std::size_t size = loop->samples.size();
    std::size_t next = loop->next.load(std::memory_order_relaxed);
    bool sounded = false;
    for (std::uint32_t i = 0; i < frames; ++i) {
        if (next >= size) {
            // A finished one-shot sound fills the rest of the buffer with silence. The test for
            // size 0 keeps an empty looping sound from reading index 0.
            if (!loop->looping || size == 0) {
                std::memset(samples + i, 0, (frames - i) * sizeof(std::int16_t));
                break;
            }
            next = 0;
        }
        samples[i] = loop->samples[next++];
        sounded = true;
    }
    loop->next.store(next, std::memory_order_relaxed);
    return sounded;
}

std::unique_ptr<AudioOutput> RingtoneManager::startSound(const NamedSound& sound, bool looping,
                                                         std::unique_ptr<Loop>& loop) {
    // The volume is applied once here, so the audio thread only copies.
    auto made = std::make_unique<Loop>();
    made->looping = looping;
    made->samples.reserve(sound.samples.size());
    for (const auto s : sound.samples) made->samples.push_back(static_cast<std::int16_t>(std::lround(s * volume_)));
    const QString name = outputName ? outputName() : QString();
    auto started = AudioOutput::start(outputDeviceId(name), sound.rate, &RingtoneManager::fill, made.get());
    if (!started) {
        tvplog::line(QStringLiteral("[Ringtone] Cannot play on the output: ") + started.error());
        return nullptr;
    }
    // The caller's Loop is replaced only once the output has started. The old Loop is freed here,
    // so the caller must have released the output that was reading it.
    loop = std::move(made);
    return std::move(*started);
}

void RingtoneManager::playRingtone() {
    if (isPlaying_) return;
    if (selected_ == RingtoneType::none) return;
    // Needed although isPlaying_ is false: a vibrate ring leaves that flag unset, and this cancels
    // its attention request before another is made.
    stopRingtone();
    if (selected_ == RingtoneType::vibrate) {
        attentionRequestId_ = requestAttention ? requestAttention(true) : 0;
        return;
    }
    const QString name = ringtoneSoundName(selected_);
    const auto sound = findSound ? findSound(name) : std::nullopt;
    if (!sound) {
        tvplog::line(QStringLiteral(" [Ringtone] Sound '") + name + QStringLiteral("' not found, using system beep"));
        // Must come before beepLoop, which returns at once while isPlaying_ is false.
        setPlaying(true);
        beepLoop();
        return;
    }
    output_ = startSound(*sound, true, loop_);
    if (!output_) return;  // the output refused; logged
    setPlaying(true);
    tvplog::line(QStringLiteral("[Ringtone] Playing: ") + name);
}

void RingtoneManager::beepLoop() {
    if (!isPlaying_) return;
    if (beep) {
        beep();
    } else if (const auto tone = builtInSound(QStringLiteral("Pop"))) {
        preview_.reset();
        preview_ = startSound(*tone, false, previewLoop_);
    }
    // The task can outlive the manager, so the callback tests this token before it uses the
    // captured this pointer.
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    beepTask_ = scheduler_->after(beepInterval, [this, alive] {
        if (auto token = alive.lock(); !token || !token->load()) return;
        beepLoop();
    });
}

void RingtoneManager::stopRingtone() {
    setPlaying(false);
    if (beepTask_) beepTask_->cancel();
    beepTask_.reset();
    output_.reset();
    loop_.reset();
    // Id 0 stands for no request, which makes a repeated stop harmless to the window system.
    if (attentionRequestId_ != 0 && cancelAttention) cancelAttention(attentionRequestId_);
    attentionRequestId_ = 0;
    tvplog::line(QStringLiteral("[Ringtone] Stopped"));
}

void RingtoneManager::previewRingtone(RingtoneType type) {
    stopRingtone();
    preview_.reset();
    previewLoop_.reset();
    if (type == RingtoneType::none) return;
    if (type == RingtoneType::vibrate) {
        // The id is dropped, so stopRingtone does not cancel a preview's request.
        if (requestAttention) requestAttention(false);
        return;
    }
    const auto sound = findSound ? findSound(ringtoneSoundName(type)) : std::nullopt;
    if (!sound) {
        if (beep) beep();
        return;
    }
    preview_ = startSound(*sound, false, previewLoop_);
}

// The setters for ringtone and volume change memory only; the choice lasts beyond this run once
// this is called.
void RingtoneManager::saveSettings() {
    QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    defaults.setValue(settingsKey, RingtoneSettings{selected_, volume_}.toJson());
}

void RingtoneManager::loadSettings() {
    const QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    const QVariant stored = defaults.value(settingsKey);
    // With no stored value, or one that fromJson refuses, the current ringtone and volume stay as
    // they are.
    if (!stored.isValid()) return;
    if (const auto read = RingtoneSettings::fromJson(stored.toByteArray())) {
        selected_ = read->ringtone;
        setVolume(read->volume);
    }
}

#include "moc_ringtones.cpp"
