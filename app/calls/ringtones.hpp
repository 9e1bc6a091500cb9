#pragma once
// Ringing for incoming calls: one of a few named sounds looped at the user's volume through
// our audio hardware layer, or only a request for the user's attention, or nothing; a named
// sound that is missing beeps every 2 s instead. The choice and the volume are kept in the
// user defaults.
#include "calls/audiooutput.hpp"
#include "clock/scheduler.hpp"
#include "settings/models/enums.hpp"

#include <QObject>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

enum class RingtoneType { system, classic, digital, soft, alert, vibrate, none };
template <>
struct EnumTable<RingtoneType> {
    static constexpr std::array cases = {
        std::pair{RingtoneType::system, "System Default"}, std::pair{RingtoneType::classic, "Classic Ring"},
        std::pair{RingtoneType::digital, "Digital"},       std::pair{RingtoneType::soft, "Soft"},
        std::pair{RingtoneType::alert, "Alert"},           std::pair{RingtoneType::vibrate, "Vibrate Only"},
        std::pair{RingtoneType::none, "None"}};
};

struct RingtoneSettings {
    RingtoneType ringtone = RingtoneType::system;
    float volume = 0.8f;
    QByteArray toJson() const;
    // None when a key is missing, of another type, or the ringtone is none of the names.
    static std::optional<RingtoneSettings> fromJson(const QByteArray& json);
};

// The sound name a ringtone plays ("Funk" for the system default ...); empty for vibrate and none.
QString ringtoneSoundName(RingtoneType type);

// One named sound: mono 16-bit samples at `rate`.
struct NamedSound {
    double rate = 16000;
    std::vector<std::int16_t> samples;
};
// The sounds this system has under the ringtones' names; none for another name.
std::optional<NamedSound> builtInSound(const QString& name);

class RingtoneManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
public:
    static const QString settingsKey;
    static constexpr std::chrono::seconds beepInterval{2};

    explicit RingtoneManager(std::shared_ptr<KelvorScheduler> scheduler = KelvorScheduler::system(),
                             QObject* parent = nullptr);
    ~RingtoneManager() override;
    static RingtoneManager& shared();

    bool isPlaying() const { return isPlaying_; }
    RingtoneType selectedRingtone() const { return selected_; }
    void setSelectedRingtone(RingtoneType type) { selected_ = type; }
    float volume() const { return volume_; }
    void setVolume(float value) { volume_ = std::clamp(value, 0.0f, 1.0f); }

    void playRingtone();
    void stopRingtone();
    void previewRingtone(RingtoneType type);
    void saveSettings();
    void loadSettings();

    // Seams the application (or a test) sets: the sounds by name, the device name to ring
    // on (empty: the system output), the system beep, and the window system's attention
    // request (critical: until answered) and its cancelling.
    std::function<std::optional<NamedSound>(const QString& name)> findSound = &builtInSound;
    std::function<QString()> outputName;
    std::function<void()> beep;
    std::function<int(bool critical)> requestAttention;
    std::function<void(int id)> cancelAttention;

    // The device the looping sound plays on, none while none plays.
    std::optional<int> device() const { return output_ ? output_->device() : std::nullopt; }

signals:
    void isPlayingChanged();

private:
    struct Loop {
        std::vector<std::int16_t> samples;
        bool looping = true;
        std::atomic<std::size_t> next{0};
    };
    static bool fill(void* context, std::int16_t* samples, std::uint32_t frames);
    std::unique_ptr<AudioOutput> startSound(const NamedSound& sound, bool looping, std::unique_ptr<Loop>& loop);
    void beepLoop();
    void setPlaying(bool value);

    std::shared_ptr<KelvorScheduler> scheduler_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    bool isPlaying_ = false;
    RingtoneType selected_ = RingtoneType::system;
    float volume_ = 0.8f;
    int attentionRequestId_ = 0;
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<AudioOutput> output_;
    std::unique_ptr<Loop> previewLoop_;
    std::unique_ptr<AudioOutput> preview_;
    KelvorScheduler::TaskPtr beepTask_;
};
