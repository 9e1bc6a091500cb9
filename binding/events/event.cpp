/*
 * Answers three questions about decoded event data by reading members only, so none of these
 * methods changes the event.
 */
#include "binding/events/event.hpp"

#include <cstring>

std::optional<std::string> CallEventData::callerName() const {
    // An empty asserted name counts as absent, so the From name still gets its turn.
    if (assertedDisplay && !assertedDisplay->empty()) return assertedDisplay;
    if (fromDisplay && !fromDisplay->empty()) return fromDisplay;
    return std::nullopt;
}

std::uint64_t StreamStatistics::size() const {
    std::uint64_t s = 0;
    // Copies the first eight bytes, which avoids reading the byte array through an integer
    // pointer.
    std::memcpy(&s, bytes.data(), sizeof s);
    return s;
}

int KelvorEvent::payloadCount() const {
    int n = 0;
    auto count = [&](const auto&... payloads) { ((n += payloads.has_value() ? 1 : 0), ...); };
    // A new payload field must join this list or it goes uncounted.
    count(callData, mediaData, registrationData, announceData, natData, relayData, referralData, transferData,
          turnStreamData, audioData, stunServerData, verificationData, progressData, transportFailedData,
          transportWantedData, conferenceData, textData, presenceData, localConferenceData, subscriptionData,
          recoveryData, resolveData, locateData, messageData, challengeData, tokenData, networkTestData);
    return n;
}
