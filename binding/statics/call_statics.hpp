#pragma once
// Typed static calls on one call: placing and taking, in-call changes, transfers, digits,
// recording to a server and the reads of a call's texts. Each is one C call through the
// C-call layer and never retries; the call object wraps the same C functions in the busy
// retry. The engine library does not offer the transfer, ICE-restart, digit-detection,
// progress, consent-tone and join/leave functions yet: their statics throw notSupported
// without reaching it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"
#include "binding/c/text.hpp"

// Records of functions the engine library does not offer yet.
struct kelvor_progress_config_t;
struct kelvor_consent_tone_t;
struct kelvor_record_config_t;

namespace Kelvor {

using CallHandle = std::uint64_t;
using SdpBytes = std::span<const std::uint8_t>;

// ---- placing and taking calls
// The description is copied; its `headers` fields are set from `configHeaders`, whatever
// the caller's record held in them. Its texts must stay valid until the static returns.
CallHandle callPlace(std::uint64_t stack, std::uint64_t account, const kelvor_call_config_t& config,
                     std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs);
CallHandle callConsult(std::uint64_t stack, CallHandle call, const kelvor_call_config_t& config,
                       std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs);
CallHandle callAcceptTransfer(std::uint64_t stack, CallHandle call, const kelvor_call_config_t& config,
                              std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs);
void callAcceptTransferPlaced(std::uint64_t stack, CallHandle call, CallHandle placed, std::uint64_t nowMs);
void callRejectTransfer(std::uint64_t stack, CallHandle call, std::uint32_t code, std::uint64_t nowMs);
void callRing(std::uint64_t stack, CallHandle call, SdpBytes sdp, std::uint64_t nowMs);
void callRingMedia(std::uint64_t stack, CallHandle call, const kelvor_call_config_t& config,
                   std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs);
void callAnswer(std::uint64_t stack, CallHandle call, SdpBytes sdp, std::uint64_t nowMs);
void callAnswerWith(std::uint64_t stack, CallHandle call, const kelvor_call_config_t& config,
                    std::span<const KelvorHeader> configHeaders, std::uint64_t nowMs);
void callAnswerMedia(std::uint64_t stack, CallHandle call, std::string_view mediaAddress, std::uint64_t nowMs);
void callReject(std::uint64_t stack, CallHandle call, std::uint32_t code, std::uint64_t nowMs);
void callRedirect(std::uint64_t stack, CallHandle call, std::uint32_t statusCode, std::string_view targets,
                  std::string_view reason, std::uint64_t nowMs);
void callSetHeaders(std::uint64_t stack, CallHandle call, std::span<const KelvorHeader> headers);

// ---- during and at the end of a call
void callHangup(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
// A cause of 0 is none; an empty text is lent with length 0.
void callHangupFor(std::uint64_t stack, CallHandle call, std::uint32_t sipCause, std::uint32_t q850Cause,
                   std::string_view text, std::uint64_t nowMs);
void callHold(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
void callResume(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
// Held by this end, held by the far end.
std::pair<std::uint32_t, std::uint32_t> callHoldState(std::uint64_t stack, CallHandle call);
std::uint32_t callState(std::uint64_t stack, CallHandle call);
std::uint64_t callMedia(std::uint64_t stack, CallHandle call);
void callRestartIce(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
void callChangeCodecs(std::uint64_t stack, CallHandle call, std::string_view codecs, std::uint64_t nowMs);
void callAcceptSession(std::uint64_t stack, CallHandle call, SdpBytes sdp, std::uint64_t nowMs);
void callRejectSession(std::uint64_t stack, CallHandle call, std::uint32_t code, std::uint64_t nowMs);
void callTransfer(std::uint64_t stack, CallHandle call, std::string_view target, std::uint64_t nowMs);
void callTransferTo(std::uint64_t stack, CallHandle call, CallHandle other, std::uint64_t nowMs);
void callSendDtmf(std::uint64_t stack, CallHandle call, std::string_view digits, std::uint32_t via,
                  std::uint32_t durationMs, std::uint64_t nowMs);
void callDtmfDetection(std::uint64_t stack, CallHandle call, std::uint32_t mode);
void callDetectProgress(std::uint64_t stack, CallHandle call, const kelvor_progress_config_t& config);
void callConsentTone(std::uint64_t stack, CallHandle call, const kelvor_consent_tone_t& tone);
void callSetFocus(std::uint64_t stack, CallHandle call, std::uint32_t focus);
// The length the engine reports for the conference URI.
std::size_t callConferenceUri(std::uint64_t stack, CallHandle call, std::span<char> buffer);
std::uint64_t callSubscribeConference(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
void callJoin(std::uint64_t stack, CallHandle callA, CallHandle callB);
void callLeave(std::uint64_t stack, CallHandle call);
std::uint64_t callRecordTo(std::uint64_t stack, CallHandle call, const kelvor_record_config_t& config,
                           std::uint64_t nowMs);
void callStopRecordingTo(std::uint64_t stack, CallHandle call, std::uint64_t nowMs);
std::size_t callRecordJson(std::uint64_t stack, CallHandle call, std::span<char> buffer);
void callStirCertificate(std::uint64_t stack, CallHandle call, std::span<const std::uint8_t> chain,
                         std::uint64_t nowMs);
std::size_t callIdentityText(std::uint64_t stack, CallHandle call, std::ptrdiff_t index, std::uint32_t which,
                             std::span<char> buffer);

// The adapter's retry around a static on a call it holds no call object for: again every
// 1 ms while the engine answers busy (and nothing else), for at most 0.5 s; then the last
// refusal is thrown. Never on the main thread. A static wakes no stack: one that queues a
// message is made inside KelvorStack::waking, or it waits for the loop's next deadline.
template <class Attempt>
void retryingStackBusy(Attempt&& attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        try {
            attempt();
            return;
        } catch (const KelvorError& error) {
            if (error.status() != KelvorStatus::busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace Kelvor
