#pragma once
// The recording seat of one call's media session: at most one recorder, fed
// every frame sent and played, and stopped for good by the first failure.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "kelvor/engine/share.hpp"
#include "kelvor/recording/recorder.hpp"

namespace kelvor::record {

class CallRecording {
public:
    // Refused with "this call is already being recorded" while one runs.
    std::expected<void, MediaError> start(std::unique_ptr<RecordingSink> sink, const RecordingOptions& options,
                                          std::uint32_t source_rate, std::uint32_t serial);
    // Closes the file and gives the duration recorded; "nothing is being
    // recorded on this call" when none runs.
    std::expected<Duration, MediaError> stop();

    // Offers one frame; a failure releases the recorder (closing the file) and
    // gives the one `RecordingStopped` event to raise.
    std::optional<MediaEvent::RecordingStopped> offer(Side side, std::span<const std::int16_t> frame);
    // The call's codec changed its rate.
    std::optional<MediaEvent::RecordingStopped> set_source_rate(std::uint32_t source_rate);

    bool active() const { return recorder_.has_value(); }
    std::optional<Duration> recorded() const;

private:
    std::optional<MediaEvent::RecordingStopped> fail(MediaError error);
    std::optional<Recorder> recorder_;
};

}  // namespace kelvor::record
