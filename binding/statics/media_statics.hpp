#pragma once
// Typed static calls on one call's media, the engine's own audio devices and local
// conferences. Each is one C call through the C-call layer: the interface check, the call,
// the out-values on success and a thrown KelvorError otherwise. None retries, sleeps or
// takes a lock of the binding, so the frame-rate ones may run on an audio or I/O thread;
// they write into the caller's buffers and allocate only for an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "binding/c/c_interface.hpp"

namespace Kelvor {

using MediaHandle = std::uint64_t;

// ---- one call's media
kelvor_media_info_t mediaInfo(MediaHandle media);
kelvor_stream_stats_t mediaStatistics(MediaHandle media, std::uint64_t nowMs);
// The caller's packet, filled: it sets `size` and points it at its own buffers.
kelvor_media_packet_t& mediaCapture(MediaHandle media, std::uint64_t nowMs, std::span<const std::int16_t> samples,
                                    kelvor_media_packet_t& packet);
struct Playback {
    std::ptrdiff_t written = 0;  // samples written into the caller's array
    std::uint32_t source = 0;    // KelvorPlayback raw
};
Playback mediaPlayback(MediaHandle media, std::span<std::int16_t> samples);
// What became of the datagram: KelvorArrival raw.
std::uint32_t mediaReceive(MediaHandle media, std::span<const std::uint8_t> data, std::string_view from,
                           std::uint64_t nowMs);
std::uint32_t mediaReceiveText(MediaHandle media, std::span<const std::uint8_t> data, std::string_view from,
                               std::uint64_t nowMs);
kelvor_media_packet_t& mediaPollTransmit(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet);
kelvor_media_packet_t& mediaPollRtcp(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet);
kelvor_media_packet_t& mediaPollText(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet);
// 1 when the packet carries the far end's audio, 0 for this end's.
std::uint32_t mediaPollRecording(MediaHandle media, kelvor_media_packet_t& packet);
void mediaMix(MediaHandle mediaA, MediaHandle mediaB, std::uint64_t nowMs, std::span<const std::int16_t> mic,
              std::span<std::int16_t> local, kelvor_media_packet_t& packetA, kelvor_media_packet_t& packetB);
void mediaSendText(MediaHandle media, std::string_view text);
void mediaSetAppRate(MediaHandle media, std::uint32_t hz);
void mediaRecordStart(MediaHandle media, std::string_view path);
void mediaRecordStartWith(MediaHandle media, std::string_view path, const kelvor_recording_options_t& options);
void mediaRecordStop(MediaHandle media);
struct RecordState {
    std::uint32_t recording = 0;
    std::uint64_t recordedMs = 0;
};
RecordState mediaRecordState(MediaHandle media);
std::ptrdiff_t mediaEncryptionCount(MediaHandle media);
kelvor_stream_encryption_t mediaEncryptionAt(MediaHandle media, std::ptrdiff_t index);
std::ptrdiff_t mediaPathCandidateCount(MediaHandle media);
// The caller's record, filled: it sets `size` and the capacities of its address buffers.
kelvor_path_candidate_t& mediaPathCandidateAt(MediaHandle media, std::ptrdiff_t index,
                                              kelvor_path_candidate_t& outCandidate);
std::ptrdiff_t mediaCodecCandidateCount(MediaHandle media);
kelvor_codec_candidate_t mediaCodecCandidateAt(MediaHandle media, std::ptrdiff_t index);
void mediaAttachProcessor(MediaHandle media, KelvorProcessorCallback callback, void* userData);
std::uint32_t mediaDetachProcessor(MediaHandle media);
std::uint32_t mediaResetProcessor(MediaHandle media);
struct Dialling {
    std::uint32_t dialling = 0;
    std::ptrdiff_t waiting = 0;
};
Dialling mediaDialling(MediaHandle media);
void mediaStopDialling(MediaHandle media);
void mediaRelease(MediaHandle media);
// An empty `publicAddress` is lent with length 0. A busy refusal is thrown, not retried.
void callMediaReaddress(std::uint64_t stack, std::uint64_t call, std::string_view mediaAddress,
                        std::string_view publicAddress, std::uint64_t nowMs);

// ---- the engine's own audio devices (device-audio stacks)
std::ptrdiff_t audioRefresh(std::uint64_t stack);
std::ptrdiff_t audioDeviceCount(std::uint64_t stack);
// Fills `device` (its size set here), `name` and `nameLength`: the name's length with its
// NUL, written also when the engine refuses a `name` too small (bufferTooSmall).
void audioDeviceAt(std::uint64_t stack, std::ptrdiff_t index, kelvor_audio_device_t& device, std::span<char> name,
                   std::size_t& nameLength);
kelvor_audio_info_t audioInfo(std::uint64_t stack);
void audioSelect(std::uint64_t stack, std::uint32_t role, std::uint32_t device);
struct RawAudioSelection {
    std::uint32_t selected = 0;
    std::uint32_t running = 0;
};
RawAudioSelection audioSelection(std::uint64_t stack, std::uint32_t role);
void audioSetGain(std::uint64_t stack, std::uint32_t direction, std::uint32_t gain);
std::uint32_t audioGain(std::uint64_t stack, std::uint32_t direction);
void audioSetMuted(std::uint64_t stack, std::uint32_t direction, std::uint32_t muted);
std::uint32_t audioMuted(std::uint64_t stack, std::uint32_t direction);
std::uint32_t audioLevel(std::uint64_t stack, std::uint32_t direction);
void audioSetSystemEchoCancellation(std::uint64_t stack, std::uint32_t on);
void audioCallSetGain(std::uint64_t stack, std::uint64_t call, std::uint32_t direction, std::uint32_t gain);
std::uint32_t audioCallGain(std::uint64_t stack, std::uint64_t call, std::uint32_t direction);
void audioCallSetMuted(std::uint64_t stack, std::uint64_t call, std::uint32_t direction, std::uint32_t muted);
std::uint32_t audioCallMuted(std::uint64_t stack, std::uint64_t call, std::uint32_t direction);
std::uint32_t audioCallLevel(std::uint64_t stack, std::uint64_t call, std::uint32_t direction);
void audioActivate(std::uint64_t stack);
void audioDeactivate(std::uint64_t stack);
void audioRing(std::uint64_t stack, std::span<const std::int16_t> samples, std::uint32_t sampleRateHz,
               std::uint32_t looped);
void audioStopRinging(std::uint64_t stack);

// ---- local conferences
std::uint64_t localConferenceCreate(std::uint64_t stack, const kelvor_local_conference_config_t& config);
void localConferenceAdd(std::uint64_t conference, std::uint64_t call);
void localConferenceRemove(std::uint64_t conference, std::uint64_t call);
void localConferenceSetMuted(std::uint64_t conference, std::uint64_t member, std::uint32_t direction,
                             std::uint32_t muted);
void localConferenceSetGain(std::uint64_t conference, std::uint64_t member, std::uint32_t direction,
                            std::uint32_t gain);
kelvor_local_conference_info_t localConferenceInfo(std::uint64_t conference);
kelvor_local_conference_member_t localConferenceMemberAt(std::uint64_t conference, std::ptrdiff_t index);
std::uint64_t localConferenceTalkerAt(std::uint64_t conference, std::ptrdiff_t index);
std::ptrdiff_t localConferenceTick(std::uint64_t conference, std::uint64_t nowMs, std::span<const std::int16_t> mic,
                                   std::span<std::int16_t> speaker);
// The handle of the call the packet is for.
std::uint64_t localConferencePollTransmit(std::uint64_t conference, kelvor_media_packet_t& packet);
void localConferenceRecordStart(std::uint64_t conference, std::string_view path,
                                const kelvor_recording_options_t& options);
void localConferenceRecordStop(std::uint64_t conference);
void localConferenceDestroy(std::uint64_t conference);

}  // namespace Kelvor
