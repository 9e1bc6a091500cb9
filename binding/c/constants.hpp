/*
 * Fixes the numbers that the binding passes to the engine or compares with what comes back, as
 * inline constants that including files share. Some families are single bits meant to be combined
 * with |, others are plain numbers of which one is passed at a time. InviteLimit follows outside
 * the namespace and bundles two of the limits into ready-made pairs.
 */
#pragma once
// The numbers both sides of the engine's C interface agree on: the interface version,
// transport and feature bits, buffer sizes, fixed handles and verdicts, privacy bits and
// the incoming INVITE rate limit.
#include <cstddef>
#include <cstdint>

namespace Kelvor {

// ccall.cpp hands major and minor to kelvor_abi_check on first use; the patch number takes no part
// in that check.
inline constexpr std::uint32_t abiVersionMajor = 1;
inline constexpr std::uint32_t abiVersionMinor = 12;
inline constexpr std::uint32_t abiVersionPatch = 0;

inline constexpr std::uint32_t transportMain = 0;
// The bit of a KelvorTransport case numbered n is 1 << (n - 1): tls is case 3 and bit 4, wss is
// case 5 and bit 16. Passing the case number as a mask would go wrong, since 3 reads as udp plus
// tcp.
inline constexpr std::uint32_t transportBitUdp = 1;
inline constexpr std::uint32_t transportBitTcp = 2;
inline constexpr std::uint32_t transportBitTls = 4;
inline constexpr std::uint32_t transportBitWs = 8;
inline constexpr std::uint32_t transportBitWss = 16;

// One bit per feature, from bit 0 to bit 25, so a set fits in 32 bits: dtmf with recording is 0x1
// | 0x4 = 0x5.
inline constexpr std::uint32_t featureDtmf = 0x1;
inline constexpr std::uint32_t featureRtcpMux = 0x2;
inline constexpr std::uint32_t featureRecording = 0x4;
inline constexpr std::uint32_t featureMediaStallWatchdog = 0x8;
inline constexpr std::uint32_t featureSrtp = 0x10;
inline constexpr std::uint32_t featureSubscriptions = 0x20;
inline constexpr std::uint32_t featureOpus = 0x40;
inline constexpr std::uint32_t featureDtlsSrtp = 0x80;
inline constexpr std::uint32_t featureIce = 0x100;
inline constexpr std::uint32_t featureStun = 0x200;
inline constexpr std::uint32_t featureTurnStream = 0x400;
inline constexpr std::uint32_t featureAudioDevice = 0x800;
inline constexpr std::uint32_t featureCallerIdentity = 0x1000;
inline constexpr std::uint32_t featureCallReaddress = 0x2000;
inline constexpr std::uint32_t featureLogging = 0x4000;
inline constexpr std::uint32_t featureLimits = 0x8000;
inline constexpr std::uint32_t featureStir = 0x10000;
inline constexpr std::uint32_t featureSrtpPolicy = 0x20000;
inline constexpr std::uint32_t featureInBandSignals = 0x40000;
inline constexpr std::uint32_t featureRecordingFormats = 0x80000;
inline constexpr std::uint32_t featureSiprec = 0x100000;
inline constexpr std::uint32_t featureConference = 0x200000;
inline constexpr std::uint32_t featureRealtimeText = 0x400000;
inline constexpr std::uint32_t featureRtcpFeedback = 0x800000;
inline constexpr std::uint32_t featureLocalConference = 0x1000000;
inline constexpr std::uint32_t featureNetwork = 0x2000000;

// These sizes are signed, so a comparison with a std::size_t needs a cast.
inline constexpr std::ptrdiff_t addressBytes = 64;
inline constexpr std::ptrdiff_t mediaPacketBytes = 1500;
inline constexpr std::ptrdiff_t mediaRtcpBytes = 8192;
inline constexpr std::ptrdiff_t messageBytes = 65535;
inline constexpr std::ptrdiff_t transportDetailBytes = 1024;
inline constexpr std::ptrdiff_t stateTextMax = 16384;

inline constexpr std::uint64_t handleNone = 0;
inline constexpr std::uint32_t screenAccept = 200;
inline constexpr std::uint32_t hookOutgoing = 1;
inline constexpr std::uint32_t hookIncoming = 2;
// The verdicts count from 0 and reuse the numbers of the two directions above: 1 is hookOutgoing
// as well as hookReplace.
inline constexpr std::uint32_t hookKeep = 0;
inline constexpr std::uint32_t hookReplace = 1;
inline constexpr std::uint32_t hookDrop = 2;

inline constexpr std::uint32_t privacyHeader = 1;
inline constexpr std::uint32_t privacySession = 2;
inline constexpr std::uint32_t privacyUser = 4;
inline constexpr std::uint32_t privacyId = 8;
inline constexpr std::uint32_t privacyCritical = 16;
// A bit of its own rather than 0, so it differs from a mask with nothing set.
inline constexpr std::uint32_t privacyNone = 32;

inline constexpr std::uint32_t inviteLimitBurst = 10;
inline constexpr std::uint64_t inviteLimitEveryMs = 2000;
inline constexpr std::uint32_t inviteLimitVoiceAgentBurst = 128;
inline constexpr std::uint64_t inviteLimitVoiceAgentEveryMs = 50;

}  // namespace Kelvor

// How many incoming INVITEs may arrive at once, and how often one more is allowed.
struct InviteLimit {
    // The standard pair allows 10 at once and one more every 2000 ms; voiceAgent allows 128 and
    // one more every 50 ms, or 20 a second.
    std::uint32_t burst;
    std::uint64_t everyMs;

    friend constexpr bool operator==(const InviteLimit&, const InviteLimit&) = default;

    // Declared here and defined below, because InviteLimit is still incomplete inside its own
    // body.
    static const InviteLimit standard;
    static const InviteLimit voiceAgent;
};
inline constexpr InviteLimit InviteLimit::standard{Kelvor::inviteLimitBurst, Kelvor::inviteLimitEveryMs};
inline constexpr InviteLimit InviteLimit::voiceAgent{Kelvor::inviteLimitVoiceAgentBurst,
                                                     Kelvor::inviteLimitVoiceAgentEveryMs};
