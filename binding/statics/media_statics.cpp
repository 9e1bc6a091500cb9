// The statics of one call's media, the engine's audio devices and local conferences.
#include "binding/statics/media_statics.hpp"

#include <string>
#include <vector>

#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {
namespace {

// The shape handle and an out-count, a count returned as a signed word.
std::ptrdiff_t countOf(std::uint32_t (*function)(std::uint64_t, std::size_t*), std::uint64_t handle) {
    // Starts at zero so the engine writes into a defined word. If the engine refuses, `call`
    // throws before the return, so this zero is not mistaken for a real count.
    std::size_t count = 0;
    call(function, handle, &count);
    // Signed because the functions that take an index use the same signed type, so a caller can
    // loop and compare without mixing signed and unsigned numbers.
    return static_cast<std::ptrdiff_t>(count);
}

// The shape handle, index and out-record.
template <class Record>
Record recordAt(std::uint32_t (*function)(std::uint64_t, std::size_t, Record*), std::uint64_t handle,
                std::ptrdiff_t index) {
    // `Record` is deduced from the engine function's last parameter, so a caller names only the
    // function. The record carries its own size before the engine sees it, which is why it is not
    // simply declared empty.
    auto record = sized<Record>();
    // The index is not range-checked here. A negative one wraps in the cast: on a 64-bit build -1
    // becomes 18446744073709551615, and it is the engine that has to refuse it.
    call(function, handle, static_cast<std::size_t>(index), &record);
    return record;
}

// The shape handle, time and the caller's packet.
kelvor_media_packet_t& pollInto(std::uint32_t (*function)(std::uint64_t, std::uint64_t, kelvor_media_packet_t*),
                                MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet) {
    // The packet goes in exactly as the caller prepared it. Nothing here resets its size or its
    // buffers, because a fresh record would lose the pointers to the caller's memory.
    call(function, media, nowMs, &packet);
    return packet;
}

// The shape handle and an out-flag.
std::uint32_t flagOf(std::uint32_t (*function)(std::uint64_t, std::uint32_t*), MediaHandle media) {
    // The flag is an answer and not the status of the call: a refusal throws, so a returned 0
    // means the engine accepted the call and left or wrote 0.
    std::uint32_t flag = 0;
    call(function, media, &flag);
    return flag;
}

// What a static answers whose C function the engine library does not offer yet, without
// reaching the engine: the refusal the interface gives for a feature it lacks.
}  // namespace

// ---- one call's media

kelvor_media_info_t mediaInfo(MediaHandle media) {
    auto record = sized<kelvor_media_info_t>();
    call(kelvor_media_info, media, &record);
    return record;
}

// No clock is read in these statics. The caller passes `nowMs`, and it reaches the engine
// unchanged, so the calls on one media should all take their time from the same clock.
kelvor_stream_stats_t mediaStatistics(MediaHandle media, std::uint64_t nowMs) {
    auto record = sized<kelvor_stream_stats_t>();
    call(kelvor_media_statistics, media, nowMs, &record);
    return record;
}

// The length handed over counts samples and not bytes: a span of 160 samples passes 160, though it
// covers 320 bytes. The frame length is not checked before the engine sees it.
kelvor_media_packet_t& mediaCapture(MediaHandle media, std::uint64_t nowMs, std::span<const std::int16_t> samples,
                                    kelvor_media_packet_t& packet) {
    call(kelvor_media_capture, media, nowMs, samples.data(), samples.size(), &packet);
    return packet;
}

// Two out-values come back from one engine call, so they are gathered in a struct, and only once
// the call has succeeded.
Playback mediaPlayback(MediaHandle media, std::span<std::int16_t> samples) {
    std::size_t written = 0;
    std::uint32_t source = 0;
    // `samples.size()` is the room offered, again in samples. How much of it was used is told by
    // `written`, so the caller should not take the whole span as filled.
    call(kelvor_media_playback, media, samples.data(), samples.size(), &written, &source);
    // The cast is required here: brace initialisation does not allow the narrowing from
    // `std::size_t` to a signed type.
    return Playback{static_cast<std::ptrdiff_t>(written), source};
}

// Two kinds of result are kept apart: what happened to the datagram is returned as a number, while
// a call the engine refuses throws.
std::uint32_t mediaReceive(MediaHandle media, std::span<const std::uint8_t> data, std::string_view from,
                           std::uint64_t nowMs) {
    // The source is lent as it stands: the engine reads it during the call only, so the
    // receive path copies nothing.
    std::uint32_t arrival = 0;
    // Each text or byte view travels as a pointer and a length, so neither needs a terminating
    // NUL. Keep every pair together when the argument list changes.
    call(kelvor_media_receive, media, lent(data), data.size(), lent(from), from.size(), nowMs, &arrival);
    return arrival;
}

// Takes the same arguments as `mediaReceive`, but its answer is a separate `accepted` word, which
// must not be read as an arrival value.
std::uint32_t mediaReceiveText(MediaHandle media, std::span<const std::uint8_t> data, std::string_view from,
                               std::uint64_t nowMs) {
    std::uint32_t accepted = 0;
    call(kelvor_media_receive_text, media, lent(data), data.size(), lent(from), from.size(), nowMs, &accepted);
    return accepted;
}

// This and the next two polls differ only in the engine function they name, so a change to how a
// packet is handed over belongs in `pollInto`.
kelvor_media_packet_t& mediaPollTransmit(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet) {
    return pollInto(kelvor_media_poll_transmit, media, nowMs, packet);
}

kelvor_media_packet_t& mediaPollRtcp(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet) {
    return pollInto(kelvor_media_poll_rtcp, media, nowMs, packet);
}

kelvor_media_packet_t& mediaPollText(MediaHandle media, std::uint64_t nowMs, kelvor_media_packet_t& packet) {
    return pollInto(kelvor_media_poll_text, media, nowMs, packet);
}

// Does not go through `pollInto`: the engine function takes no time and has a second out-value.
// The packet is filled through the reference, which leaves the return value free for the flag.
std::uint32_t mediaPollRecording(MediaHandle media, kelvor_media_packet_t& packet) {
    std::uint32_t farEnd = 0;
    call(kelvor_media_poll_recording, media, &packet, &farEnd);
    return farEnd;
}

// Both calls are served by one engine call at one time, with `mic` only read and `local` written.
// Pass two distinct packets, since the engine gets a pointer to each. One status covers both, so
// an error thrown here does not by itself say which handle it concerns.
void mediaMix(MediaHandle mediaA, MediaHandle mediaB, std::uint64_t nowMs, std::span<const std::int16_t> mic,
              std::span<std::int16_t> local, kelvor_media_packet_t& packetA, kelvor_media_packet_t& packetB) {
    call(kelvor_media_mix, mediaA, mediaB, nowMs, mic.data(), mic.size(), local.data(), local.size(), &packetA,
         &packetB);
}

// The length counts bytes and not characters: in UTF-8 an accented é counts as 2.
void mediaSendText(MediaHandle media, std::string_view text) {
    call(kelvor_media_send_text, media, lent(text), text.size());
}

void mediaSetAppRate(MediaHandle media, std::uint32_t hz) { call(kelvor_media_set_app_rate, media, hz); }

void mediaRecordStart(MediaHandle media, std::string_view path) {
    call(kelvor_media_record_start, media, lent(path), path.size());
}

// The caller's own options record is passed by address, with no copy and no field filled in, so it
// has to be complete before this call.
void mediaRecordStartWith(MediaHandle media, std::string_view path, const kelvor_recording_options_t& options) {
    call(kelvor_media_record_start_with, media, lent(path), path.size(), &options);
}

void mediaRecordStop(MediaHandle media) { call(kelvor_media_record_stop, media); }

// The engine writes straight into the two fields of a local state. If it refuses, the exception
// discards that local, so no half-filled state reaches the caller.
RecordState mediaRecordState(MediaHandle media) {
    RecordState state;
    call(kelvor_media_record_state, media, &state.recording, &state.recordedMs);
    return state;
}

// The count and the record lookups are separate engine calls with nothing held between them, so a
// count taken earlier does not guarantee that an index is still good later.
std::ptrdiff_t mediaEncryptionCount(MediaHandle media) { return countOf(kelvor_media_encryption_count, media); }

kelvor_stream_encryption_t mediaEncryptionAt(MediaHandle media, std::ptrdiff_t index) {
    return recordAt(kelvor_media_encryption_at, media, index);
}

std::ptrdiff_t mediaPathCandidateCount(MediaHandle media) { return countOf(kelvor_media_path_candidate_count, media); }

// Does not use `recordAt`, which builds a fresh record: that would drop the address buffers and
// capacities the caller has set in `outCandidate`.
kelvor_path_candidate_t& mediaPathCandidateAt(MediaHandle media, std::ptrdiff_t index,
                                              kelvor_path_candidate_t& outCandidate) {
    call(kelvor_media_path_candidate_at, media, static_cast<std::size_t>(index), &outCandidate);
    return outCandidate;
}

std::ptrdiff_t mediaCodecCandidateCount(MediaHandle media) {
    return countOf(kelvor_media_codec_candidate_count, media);
}

kelvor_codec_candidate_t mediaCodecCandidateAt(MediaHandle media, std::ptrdiff_t index) {
    return recordAt(kelvor_media_codec_candidate_at, media, index);
}

// Only the two pointers are passed on, and nothing here owns what `userData` points at. The caller
// must keep it alive for as long as the engine may still call back.
void mediaAttachProcessor(MediaHandle media, KelvorProcessorCallback callback, void* userData) {
    call(kelvor_media_attach_processor, media, callback, userData);
}

std::uint32_t mediaDetachProcessor(MediaHandle media) { return flagOf(kelvor_media_detach_processor, media); }

std::uint32_t mediaResetProcessor(MediaHandle media) { return flagOf(kelvor_media_reset_processor, media); }

// `dialling` stays a raw word, while `waiting` is turned into a signed count like the other
// counts.
Dialling mediaDialling(MediaHandle media) {
    std::uint32_t dialling = 0;
    std::size_t waiting = 0;
    call(kelvor_media_dialling, media, &dialling, &waiting);
    return Dialling{dialling, static_cast<std::ptrdiff_t>(waiting)};
}

void mediaStopDialling(MediaHandle media) { call(kelvor_media_stop_dialling, media); }

// A handle is a plain number and no state is kept beside it, so these statics cannot notice one
// that is used after its release. Keeping track of that is up to the caller.
void mediaRelease(MediaHandle media) { call(kelvor_media_release, media); }

// The two addresses have the same type, so swapping them still compiles. The media address comes
// first, then the public one.
void callMediaReaddress(std::uint64_t stack, std::uint64_t callHandle, std::string_view mediaAddress,
                        std::string_view publicAddress, std::uint64_t nowMs) {
    call(kelvor_call_media_readdress, stack, callHandle, lent(mediaAddress), mediaAddress.size(), lent(publicAddress),
         publicAddress.size(), nowMs);
}

// ---- the engine's own audio devices

namespace {

// The shape stack, a selector and an out-value.
std::uint32_t valueOf(std::uint32_t (*function)(std::uint64_t, std::uint32_t, std::uint32_t*), std::uint64_t stack,
                      std::uint32_t selector) {
    // Serves every getter that picks its value by one number. The selector is passed on unchecked,
    // and a refused one surfaces as the error thrown by `call`.
    std::uint32_t value = 0;
    call(function, stack, selector, &value);
    return value;
}

std::uint32_t callValueOf(std::uint32_t (*function)(std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t*),
                          std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction) {
    // Like `valueOf`, with the call handle in second place. Both handles are 64-bit numbers, so
    // the compiler does not catch them in the wrong order.
    std::uint32_t value = 0;
    call(function, stack, callHandle, direction, &value);
    return value;
}

std::ptrdiff_t stackCount(std::uint32_t (*function)(std::uint64_t, std::size_t*), std::uint64_t stack) {
    std::size_t count = 0;
    call(function, stack, &count);
    return static_cast<std::ptrdiff_t>(count);
}

}  // namespace

// The refresh itself yields a count, so no second call to `audioDeviceCount` is needed to obtain
// one.
std::ptrdiff_t audioRefresh(std::uint64_t stack) { return stackCount(kelvor_audio_refresh, stack); }
std::ptrdiff_t audioDeviceCount(std::uint64_t stack) { return stackCount(kelvor_audio_device_count, stack); }
void audioDeviceAt(std::uint64_t stack, std::ptrdiff_t index, kelvor_audio_device_t& device, std::span<char> name,
                   std::size_t& nameLength) {
    // Both outputs are reset before the call, so values left over from an earlier device cannot be
    // taken for this one when the call throws.
    device = sized<kelvor_audio_device_t>();
    nameLength = 0;
    // The results are references and not a return value because they must survive the exception.
    // With a `name` of 8 chars and a device name of 11, `nameLength` becomes 12 and the call
    // throws; the caller can then retry with room for 12.
    call(kelvor_audio_device_at, stack, static_cast<std::size_t>(index), &device, name.data(), name.size(),
         &nameLength);
}
kelvor_audio_info_t audioInfo(std::uint64_t stack) {
    auto info = sized<kelvor_audio_info_t>();
    call(kelvor_audio_info, stack, &info);
    return info;
}
void audioSelect(std::uint64_t stack, std::uint32_t role, std::uint32_t device) {
    call(kelvor_audio_select, stack, role, device);
}
// What is selected and what is running are reported separately, so a caller must not assume that
// they are equal.
RawAudioSelection audioSelection(std::uint64_t stack, std::uint32_t role) {
    RawAudioSelection out;
    call(kelvor_audio_selection, stack, role, &out.selected, &out.running);
    return out;
}
// The gain is handed on as the whole number it is, with no scaling or clamping on the way;
// `audioGain` reads it back just as raw.
void audioSetGain(std::uint64_t stack, std::uint32_t direction, std::uint32_t gain) {
    call(kelvor_audio_set_gain, stack, direction, gain);
}
std::uint32_t audioGain(std::uint64_t stack, std::uint32_t direction) {
    return valueOf(kelvor_audio_gain, stack, direction);
}
void audioSetMuted(std::uint64_t stack, std::uint32_t direction, std::uint32_t muted) {
    call(kelvor_audio_set_muted, stack, direction, muted);
}
std::uint32_t audioMuted(std::uint64_t stack, std::uint32_t direction) {
    return valueOf(kelvor_audio_muted, stack, direction);
}
std::uint32_t audioLevel(std::uint64_t stack, std::uint32_t direction) {
    return valueOf(kelvor_audio_level, stack, direction);
}
void audioSetSystemEchoCancellation(std::uint64_t stack, std::uint32_t on) {
    call(kelvor_audio_set_system_echo_cancellation, stack, on);
}
// The per-call forms need the stack as well as the call, in that order; the forms without a call
// handle act on the stack's device audio.
void audioCallSetGain(std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction, std::uint32_t gain) {
    call(kelvor_audio_call_set_gain, stack, callHandle, direction, gain);
}
std::uint32_t audioCallGain(std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction) {
    return callValueOf(kelvor_audio_call_gain, stack, callHandle, direction);
}
void audioCallSetMuted(std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction, std::uint32_t muted) {
    call(kelvor_audio_call_set_muted, stack, callHandle, direction, muted);
}
std::uint32_t audioCallMuted(std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction) {
    return callValueOf(kelvor_audio_call_muted, stack, callHandle, direction);
}
std::uint32_t audioCallLevel(std::uint64_t stack, std::uint64_t callHandle, std::uint32_t direction) {
    return callValueOf(kelvor_audio_call_level, stack, callHandle, direction);
}
void audioActivate(std::uint64_t stack) { call(kelvor_audio_activate, stack); }
void audioDeactivate(std::uint64_t stack) { call(kelvor_audio_deactivate, stack); }
// The span carries no rate, so the rate has to travel beside it: the same samples last half as
// long when the rate given is doubled.
void audioRing(std::uint64_t stack, std::span<const std::int16_t> samples, std::uint32_t sampleRateHz,
               std::uint32_t looped) {
    call(kelvor_audio_ring, stack, samples.data(), samples.size(), sampleRateHz, looped);
}
void audioStopRinging(std::uint64_t stack) { call(kelvor_audio_stop_ringing, stack); }

// ---- local conferences

std::uint64_t localConferenceCreate(std::uint64_t stack, const kelvor_local_conference_config_t& config) {
    // The stack is named only here. Every later conference call goes by the returned handle alone,
    // so the caller has to keep it until `localConferenceDestroy`.
    std::uint64_t conference = 0;
    call(kelvor_local_conference_create, stack, &config, &conference);
    return conference;
}
void localConferenceAdd(std::uint64_t conference, std::uint64_t callHandle) {
    call(kelvor_local_conference_add, conference, callHandle);
}
void localConferenceRemove(std::uint64_t conference, std::uint64_t callHandle) {
    call(kelvor_local_conference_remove, conference, callHandle);
}
void localConferenceSetMuted(std::uint64_t conference, std::uint64_t member, std::uint32_t direction,
                             std::uint32_t muted) {
    call(kelvor_local_conference_set_muted, conference, member, direction, muted);
}
void localConferenceSetGain(std::uint64_t conference, std::uint64_t member, std::uint32_t direction,
                            std::uint32_t gain) {
    call(kelvor_local_conference_set_gain, conference, member, direction, gain);
}
kelvor_local_conference_info_t localConferenceInfo(std::uint64_t conference) {
    auto info = sized<kelvor_local_conference_info_t>();
    call(kelvor_local_conference_info, conference, &info);
    return info;
}
// `recordAt` fits here too, because a conference handle has the same 64-bit type as a media
// handle.
kelvor_local_conference_member_t localConferenceMemberAt(std::uint64_t conference, std::ptrdiff_t index) {
    return recordAt(kelvor_local_conference_member_at, conference, index);
}
// The answer is a bare number and not a sized record, so `recordAt` does not apply; the index is
// cast in the same unchecked way.
std::uint64_t localConferenceTalkerAt(std::uint64_t conference, std::ptrdiff_t index) {
    std::uint64_t member = 0;
    call(kelvor_local_conference_talker_at, conference, static_cast<std::size_t>(index), &member);
    return member;
}
std::ptrdiff_t localConferenceTick(std::uint64_t conference, std::uint64_t nowMs, std::span<const std::int16_t> mic,
                                   std::span<std::int16_t> speaker) {
    // Each span passes its own length in samples, so `mic` and `speaker` may differ in size. The
    // frame length the engine reports is returned separately from both.
    std::size_t frameSamples = 0;
    call(kelvor_local_conference_tick, conference, nowMs, mic.data(), mic.size(), speaker.data(), speaker.size(),
         &frameSamples);
    return static_cast<std::ptrdiff_t>(frameSamples);
}
// The packet alone does not tell the caller which call to send it on, so the handle is fetched in
// the same engine call and returned beside it.
std::uint64_t localConferencePollTransmit(std::uint64_t conference, kelvor_media_packet_t& packet) {
    std::uint64_t callHandle = 0;
    call(kelvor_local_conference_poll_transmit, conference, &callHandle, &packet);
    return callHandle;
}
void localConferenceRecordStart(std::uint64_t conference, std::string_view path,
                                const kelvor_recording_options_t& options) {
    call(kelvor_local_conference_record_start, conference, lent(path), path.size(), &options);
}
void localConferenceRecordStop(std::uint64_t conference) { call(kelvor_local_conference_record_stop, conference); }
void localConferenceDestroy(std::uint64_t conference) { call(kelvor_local_conference_destroy, conference); }

}  // namespace Kelvor
