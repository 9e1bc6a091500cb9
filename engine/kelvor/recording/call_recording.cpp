/*
 * Keeps at most one recorder for a call, and its presence is the whole state: start fills it,
 * while stop or a failed write empties it. Failures while running come back as a RecordingStopped
 * event, after which further frames are ignored.
 */
#include "kelvor/recording/call_recording.hpp"

namespace kelvor::record {

std::expected<void, MediaError> CallRecording::start(std::unique_ptr<RecordingSink> sink,
                                                     const RecordingOptions& options, std::uint32_t source_rate,
                                                     std::uint32_t serial) {
    // A refused second start leaves the running recording alone; the new sink is destroyed with
    // the parameter.
    if (recorder_) return std::unexpected(MediaError::of(MediaError::Kind::AlreadyRecording));
    auto r = Recorder::start(std::move(sink), options, source_rate, serial);
    if (!r) return std::unexpected(r.error());
    recorder_.emplace(std::move(*r));
    return {};
}

std::expected<Duration, MediaError> CallRecording::stop() {
    if (!recorder_) return std::unexpected(MediaError::of(MediaError::Kind::NotRecording));
    auto closed = recorder_->close();
    // Read after close but before reset destroys the recorder. The reset happens even if closing
    // failed, so a new start is possible.
    const Duration written = recorder_->duration();
    recorder_.reset();
    if (!closed) return std::unexpected(closed.error());
    return written;
}

// Needs a live recorder, which both callers check first.
std::optional<MediaEvent::RecordingStopped> CallRecording::fail(MediaError error) {
    const Duration written = recorder_->duration();
    recorder_.reset();  // closes the file; its own error is not wanted
    return MediaEvent::RecordingStopped{std::move(error), written};
}

std::optional<MediaEvent::RecordingStopped> CallRecording::offer(Side side, std::span<const std::int16_t> frame) {
    if (!recorder_) return std::nullopt;
    if (auto r = recorder_->offer(side, frame); !r) return fail(r.error());
    return std::nullopt;
}

// Without a recorder the rate is not remembered; start takes its own.
std::optional<MediaEvent::RecordingStopped> CallRecording::set_source_rate(std::uint32_t source_rate) {
    if (!recorder_) return std::nullopt;
    if (auto r = recorder_->set_source_rate(source_rate); !r) return fail(r.error());
    return std::nullopt;
}

std::optional<Duration> CallRecording::recorded() const {
    if (!recorder_) return std::nullopt;
    return recorder_->duration();
}

}  // namespace kelvor::record
