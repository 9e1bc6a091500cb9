// The statics on one call.
#include "binding/statics/call_statics.hpp"

#include <string>

#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"

namespace Kelvor {
namespace {

// The shape of the statics that take a call description: a copy of it, the header list
// lent into its `headers` fields for the duration of the call.
template <class Invoke>
void withDescription(const kelvor_call_config_t& config, std::span<const KelvorHeader> headers, Invoke&& invoke) {
    // Everything that uses the lent header array runs inside this lambda. A caller that repeats a
    // static, as retryingStackBusy does, therefore gets a fresh array and a fresh copy on each
    // attempt.
    KelvorHeader::withUnsafeArray(headers, [&](std::span<const kelvor_header_t> lentHeaders) {
        // A shallow copy: only the two header fields change, and the other pointers in the record
        // still lead to the caller's memory.
        kelvor_call_config_t copy = config;
        copy.headers = lentHeaders.data();
        copy.headers_len = lentHeaders.size();
        // `copy` is a local of this lambda, so `invoke` may use its address during this call but
        // must not keep it. `invoke` returns nothing; a static with a result writes it to a
        // variable it captured by reference.
        invoke(copy);
    });
}

// The shape stack, call and time.
void atTime(std::uint32_t (*function)(std::uint64_t, std::uint64_t, std::uint64_t), std::uint64_t stack,
            CallHandle callHandle, std::uint64_t nowMs) {
    // The handle is named callHandle in this file because a parameter named `call`, as in the
    // header's declarations, would hide the `call` function that the body needs.
    call(function, stack, callHandle, nowMs);
}

// The shape stack, call, a number and time.
void numberAtTime(std::uint32_t (*function)(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t),
                  std::uint64_t stack, CallHandle callHandle, std::uint32_t number, std::uint64_t nowMs) {
    // The number's meaning belongs to the C function passed in; nothing here checks its range.
    call(function, stack, callHandle, number, nowMs);
}

// The shape stack, call, bytes and time.
void bytesAtTime(std::uint32_t (*function)(std::uint64_t, std::uint64_t, const std::uint8_t*, std::size_t,
                                           std::uint64_t),
                 std::uint64_t stack, CallHandle callHandle, std::span<const std::uint8_t> bytes, std::uint64_t nowMs) {
    // The bytes are neither parsed nor copied here, so this serves session descriptions and
    // certificate chains alike. An empty span goes over with length 0.
    call(function, stack, callHandle, lent(bytes), bytes.size(), nowMs);
}

// The shape stack, call and a buffer the engine writes a text into.
std::size_t textInto(std::uint32_t (*function)(std::uint64_t, std::uint64_t, char*, std::size_t, std::size_t*),
                     std::uint64_t stack, CallHandle callHandle, std::span<char> buffer) {
    // The engine's length is the only sign of where the text ends, as no terminator is added here.
    // With a 64-character buffer and a reported 20, the text is the first 20 characters. The
    // length is not compared with the buffer's size, so that is up to the caller.
    std::size_t length = 0;
    call(function, stack, callHandle, buffer.data(), buffer.size(), &length);
    return length;
}

}  // namespace

// ---- placing and taking calls

CallHandle callPlace(std::uint64_t stack, std::uint64_t account, const kelvor_call_config_t& config,
                     std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs) {
    // Declared outside the lambda because withDescription returns nothing; the lambda fills it
    // through its reference capture. If the engine refuses, the exception passes this function's
    // return, so the initial 0 is not handed out as a failure value.
    CallHandle out = 0;
    withDescription(config, configHeaders,
                    [&](const kelvor_call_config_t& c) { call(kelvor_call_place, stack, account, &c, &out, nowMs); });
    return out;
}

// Two calls are involved: callHandle names the existing one, and the returned handle is the one
// the engine writes for the new description.
CallHandle callConsult(std::uint64_t stack, CallHandle callHandle, const kelvor_call_config_t& config,
                       std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs) {
    CallHandle out = 0;
    withDescription(config, configHeaders, [&](const kelvor_call_config_t& c) {
        call(kelvor_call_consult, stack, callHandle, &c, &out, nowMs);
    });
    return out;
}

// Returns a handle of its own, separate from callHandle. When the call has been placed already,
// callAcceptTransferPlaced takes its handle instead of a description.
CallHandle callAcceptTransfer(std::uint64_t stack, CallHandle callHandle, const kelvor_call_config_t& config,
                              std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs) {
    CallHandle out = 0;
    withDescription(config, configHeaders, [&](const kelvor_call_config_t& c) {
        call(kelvor_call_accept_transfer, stack, callHandle, &c, &out, nowMs);
    });
    return out;
}

void callAcceptTransferPlaced(std::uint64_t stack, CallHandle callHandle, CallHandle placed, std::uint64_t nowMs) {
    // The call being transferred goes first, the placed one second. Both are plain 64-bit handles,
    // so the compiler accepts them swapped.
    call(kelvor_call_accept_transfer_placed, stack, callHandle, placed, nowMs);
}

void callRejectTransfer(std::uint64_t stack, CallHandle callHandle, std::uint32_t status, std::uint64_t nowMs) {
    numberAtTime(kelvor_call_reject_transfer, stack, callHandle, status, nowMs);
}

void callRing(std::uint64_t stack, CallHandle callHandle, SdpBytes sdp, std::uint64_t nowMs) {
    bytesAtTime(kelvor_call_ring, stack, callHandle, sdp, nowMs);
}

void callRingMedia(std::uint64_t stack, CallHandle callHandle, const kelvor_call_config_t& config,
                   std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs) {
    withDescription(config, configHeaders,
                    [&](const kelvor_call_config_t& c) { call(kelvor_call_ring_media, stack, callHandle, &c, nowMs); });
}

void callAnswer(std::uint64_t stack, CallHandle callHandle, SdpBytes sdp, std::uint64_t nowMs) {
    bytesAtTime(kelvor_call_answer, stack, callHandle, sdp, nowMs);
}

void callAnswerWith(std::uint64_t stack, CallHandle callHandle, const kelvor_call_config_t& config,
                    std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs) {
    withDescription(config, configHeaders, [&](const kelvor_call_config_t& c) {
        call(kelvor_call_answer_with, stack, callHandle, &c, nowMs);
    });
}

void callAnswerMedia(std::uint64_t stack, CallHandle callHandle, std::string_view mediaAddress, std::uint64_t nowMs) {
    // The address goes over as text, unparsed; a malformed one is not noticed on this side.
    call(kelvor_call_answer_media, stack, callHandle, lent(mediaAddress), mediaAddress.size(), nowMs);
}

void callReject(std::uint64_t stack, CallHandle callHandle, std::uint32_t code, std::uint64_t nowMs) {
    numberAtTime(kelvor_call_reject, stack, callHandle, code, nowMs);
}

void callRedirect(std::uint64_t stack, CallHandle callHandle, std::uint32_t statusCode, std::string_view targets,
                  std::string_view reason, std::uint64_t nowMs) {
    // Two texts stand side by side, targets first. `targets` is one text handed over whole, not
    // split into entries here.
    call(kelvor_call_redirect, stack, callHandle, statusCode, lent(targets), targets.size(), lent(reason),
         reason.size(), nowMs);
}

void callSetHeaders(std::uint64_t stack, CallHandle callHandle, std::span<const KelvorHeader> headers) {
    // There is no call description to copy here, so the lent array goes straight to the engine. It
    // must not be used after the lambda, which is why the call sits inside.
    KelvorHeader::withUnsafeArray(headers, [&](std::span<const kelvor_header_t> lentHeaders) {
        call(kelvor_call_set_headers, stack, callHandle, lentHeaders.data(), lentHeaders.size());
    });
}

// ---- during and at the end of a call

void callHangup(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    atTime(kelvor_call_hangup, stack, callHandle, nowMs);
}

void callHangupFor(std::uint64_t stack, CallHandle callHandle, std::uint32_t sipCause, std::uint32_t q850Cause,
                   std::string_view text, std::uint64_t nowMs) {
    // The SIP cause goes before the Q.850 cause. Both are 32-bit numbers, so 486 and 17 in the
    // wrong order would compile and be sent under the wrong scheme.
    call(kelvor_call_hangup_for, stack, callHandle, sipCause, q850Cause, lent(text), text.size(), nowMs);
}

void callHold(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    atTime(kelvor_call_hold, stack, callHandle, nowMs);
}

void callResume(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    atTime(kelvor_call_resume, stack, callHandle, nowMs);
}

std::pair<std::uint32_t, std::uint32_t> callHoldState(std::uint64_t stack, CallHandle callHandle) {
    std::uint32_t here = 0;
    std::uint32_t there = 0;
    call(kelvor_call_hold_state, stack, callHandle, &here, &there);
    // This end comes first: {1, 0} reads as held here and not by the far end.
    return {here, there};
}

std::uint32_t callState(std::uint64_t stack, CallHandle callHandle) {
    std::uint32_t state = 0;
    call(kelvor_call_state, stack, callHandle, &state);
    return state;
}

std::uint64_t callMedia(std::uint64_t stack, CallHandle callHandle) {
    std::uint64_t media = 0;
    // The handle travels through a local that starts at 0, and the caller gets it by value; it is
    // a 64-bit number with no ownership attached, so nothing is released when it goes out of
    // scope.
    call(kelvor_call_media, stack, callHandle, &media);
    return media;
}

void callRestartIce(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    call(kelvor_call_restart_ice, stack, callHandle, nowMs);
}

void callChangeCodecs(std::uint64_t stack, CallHandle callHandle, std::string_view codecs, std::uint64_t nowMs) {
    call(kelvor_call_change_codecs, stack, callHandle, lent(codecs), codecs.size(), nowMs);
}

void callAcceptSession(std::uint64_t stack, CallHandle callHandle, SdpBytes sdp, std::uint64_t nowMs) {
    bytesAtTime(kelvor_call_accept_session, stack, callHandle, sdp, nowMs);
}

void callRejectSession(std::uint64_t stack, CallHandle callHandle, std::uint32_t code, std::uint64_t nowMs) {
    numberAtTime(kelvor_call_reject_session, stack, callHandle, code, nowMs);
}

void callTransfer(std::uint64_t stack, CallHandle callHandle, std::string_view target, std::uint64_t nowMs) {
    call(kelvor_call_transfer, stack, callHandle, lent(target), target.size(), nowMs);
}

void callTransferTo(std::uint64_t stack, CallHandle callHandle, CallHandle other, std::uint64_t nowMs) {
    // One stack handle covers both calls, so `other` has to be a handle of the same stack as
    // callHandle.
    call(kelvor_call_transfer_to, stack, callHandle, other, nowMs);
}

void callSendDtmf(std::uint64_t stack, CallHandle callHandle, std::string_view digits, std::uint32_t via,
                  std::uint32_t durationMs, std::uint64_t nowMs) {
    // All digits go over in one call with a single duration. `via` and `durationMs` are both
    // 32-bit numbers, and their order is not checked by the compiler.
    call(kelvor_call_send_dtmf, stack, callHandle, lent(digits), digits.size(), via, durationMs, nowMs);
}

void callDtmfDetection(std::uint64_t stack, CallHandle callHandle, std::uint32_t mode) {
    call(kelvor_call_dtmf_detection, stack, callHandle, mode);
}

void callDetectProgress(std::uint64_t stack, CallHandle callHandle, const kelvor_progress_config_t& config) {
    // The header only forward-declares this record, which is enough to pass its address but not to
    // copy it. The engine function is thus given the caller's own record, as in callConsentTone
    // and callRecordTo.
    call(kelvor_call_detect_progress, stack, callHandle, &config);
}

void callConsentTone(std::uint64_t stack, CallHandle callHandle, const kelvor_consent_tone_t& tone) {
    call(kelvor_call_consent_tone, stack, callHandle, &tone);
}

void callSetFocus(std::uint64_t stack, CallHandle callHandle, std::uint32_t focus) {
    call(kelvor_call_set_focus, stack, callHandle, focus);
}

std::size_t callConferenceUri(std::uint64_t stack, CallHandle callHandle, std::span<char> buffer) {
    return textInto(kelvor_call_conference_uri, stack, callHandle, buffer);
}

std::uint64_t callSubscribeConference(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    std::uint64_t subscription = 0;
    // The out-parameter stands before the time, as in the other functions here that yield a
    // handle.
    call(kelvor_call_subscribe_conference, stack, callHandle, &subscription, nowMs);
    return subscription;
}

void callJoin(std::uint64_t stack, CallHandle callA, CallHandle callB) {
    // No time is taken, and both handles are looked up under the one stack given.
    call(kelvor_call_join, stack, callA, callB);
}

void callLeave(std::uint64_t stack, CallHandle callHandle) { call(kelvor_call_leave, stack, callHandle); }

std::uint64_t callRecordTo(std::uint64_t stack, CallHandle callHandle, const kelvor_record_config_t& config,
                           std::uint64_t nowMs) {
    std::uint64_t recording = 0;
    // The returned handle names the recording, but callStopRecordingTo takes the call's handle.
    // Both are 64-bit numbers, so passing the wrong one compiles.
    call(kelvor_call_record_to, stack, callHandle, &config, &recording, nowMs);
    return recording;
}

void callStopRecordingTo(std::uint64_t stack, CallHandle callHandle, std::uint64_t nowMs) {
    call(kelvor_call_stop_recording_to, stack, callHandle, nowMs);
}

std::size_t callRecordJson(std::uint64_t stack, CallHandle callHandle, std::span<char> buffer) {
    return textInto(kelvor_call_record_json, stack, callHandle, buffer);
}

void callStirCertificate(std::uint64_t stack, CallHandle callHandle, std::span<const std::uint8_t> chain,
                         std::uint64_t nowMs) {
    bytesAtTime(kelvor_call_stir_certificate, stack, callHandle, chain, nowMs);
}

std::size_t callIdentityText(std::uint64_t stack, CallHandle callHandle, std::ptrdiff_t index, std::uint32_t which,
                             std::span<char> buffer) {
    std::size_t length = 0;
    // textInto does not fit because of the two extra arguments, though the length is reported in
    // the same way. The cast makes the signed index unsigned without a check: 0 and 1 stay as they
    // are, while -1 becomes the largest std::size_t.
    call(kelvor_call_identity_text, stack, callHandle, static_cast<std::size_t>(index), which, buffer.data(),
         buffer.size(), &length);
    return length;
}

}  // namespace Kelvor
