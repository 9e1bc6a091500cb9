#pragma once
// One mono 16-bit playback stream on an output device of our audio hardware layer (ALSA,
// or the virtual device table on machines without a sound card). The call-control helpers
// that sound something themselves (ringing, recording playback, the headset wake-up) use it.
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

struct AudioOutputUnit;

class AudioOutput {
public:
    // Fills `frames` samples; runs on the layer's I/O thread, so it must not allocate, lock
    // or block. Returns false when it wrote only silence.
    using Fill = bool (*)(void* context, std::int16_t* samples, std::uint32_t frames);

    // A started stream on `device` (none: the system's default output) at `rate` Hz; the
    // layer's failure as text otherwise. `context` must outlive the stream.
    static std::expected<std::unique_ptr<AudioOutput>, QString> start(std::optional<int> device, double rate, Fill fill,
                                                                      void* context);
    // Stops the stream; its callback has left when this returns.
    ~AudioOutput();

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // The device the stream plays on.
    std::optional<int> device() const { return device_; }

    // What the layer's render callback is handed.
    struct Callback {
        Fill fill = nullptr;
        void* context = nullptr;
    };

private:
    AudioOutput() = default;
    void* unit_ = nullptr;
    bool initialized_ = false;
    bool started_ = false;
    std::optional<int> device_;
    std::unique_ptr<Callback> callback_;
};

// The id of the output device with exactly this name, none when no present device with
// output channels has it.
std::optional<int> outputDeviceId(const QString& name);
