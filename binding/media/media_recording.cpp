// Recording one call's media to a file through the engine's media handle.
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/statics/media_statics.hpp"

namespace Kelvor {

void Media::record(std::string_view path, KelvorRecordingFormat format, KelvorRecordingLayout layout,
                   std::uint32_t sampleRate, std::uint32_t bitrate, std::uint32_t checkpointMs) {
    // The enums travel as their plain numbers, so their values must stay in step with the ones the
    // engine expects.
    auto options = sized<kelvor_recording_options_t>();
    options.format = static_cast<std::uint32_t>(format);
    options.layout = static_cast<std::uint32_t>(layout);
    options.sample_rate = sampleRate;
    options.bitrate = bitrate;
    options.checkpoint_ms = checkpointMs;
    retryingBusy([&] { mediaRecordStartWith(handle_, path, options); });
}

void Media::stopRecording() {
    retryingBusy([&] { mediaRecordStop(handle_); });
}

// A state query that ends in a KelvorError is answered with a default Recording, so a caller
// cannot tell it from that default state. Exceptions of other types still reach the caller.
Media::Recording Media::recording() const {
    try {
        const RecordState state = retryingBusy([&] { return mediaRecordState(handle_); });
        return Recording{state.recording != 0, state.recordedMs};
    } catch (const KelvorError&) {
        return Recording{};
    }
}

}  // namespace Kelvor
