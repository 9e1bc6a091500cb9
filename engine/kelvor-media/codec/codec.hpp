#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-media/error/media_error.hpp"

namespace kelvor::codec {

// The codecs the engine can run, in their fixed order.
enum class Codec : std::uint8_t {
    Pcmu = 0,
    Pcma = 1,
    G722 = 2,
    G729 = 3,
    Opus = 4,
    L16Narrowband = 5,
    L16Wideband = 6,
};

inline constexpr std::uint8_t comfort_noise_payload_type = 13;

// "PCMU", "PCMA", "G722", "G729", "opus", "L16/8000", "L16/16000".
std::string_view display_name(Codec codec);
// The a=rtpmap encoding name: as the display name, but "L16" for both L16 forms.
std::string_view encoding_name(Codec codec);
// RTP clock: G.722 runs at 16 kHz but keeps the 8 kHz clock of RFC 3551.
std::uint32_t clock_rate(Codec codec);
std::uint32_t sample_rate(Codec codec);
// RFC 3551 table 4, or none for the codecs that take a dynamic number.
std::optional<std::uint8_t> static_payload_type(Codec codec);

// A call's SRTP policy, in its stored order (the C interface numbers it otherwise).
enum class SrtpPolicy : std::uint8_t {
    NotOffered = 0,
    Offered = 1,
    BestEffort = 2,
    Required = 3,
    DtlsOffered = 4,
    DtlsRequired = 5,
    DtlsOrSdes = 6,
};
std::string_view debug_name(SrtpPolicy policy);
// Required, DtlsRequired and DtlsOrSdes.
bool is_strict(SrtpPolicy policy);

enum class IceMode : std::uint8_t { Off = 0, Offered = 1, Required = 2, Lite = 3 };
enum class TrickleMode : std::uint8_t { Off = 0, Half = 1, Full = 2 };

using sdp::plan::CryptoSuite;

// The ordered codecs a call offers and accepts, with its frame length and media
// flags. A plain value: each account and call holds its own copy.
struct CodecCatalog {
    std::vector<Codec> codecs{Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma};
    std::uint32_t frame_ms = 20;
    bool offer_dtmf = true;
    bool offer_rtcp_mux = false;
    bool sdes_tls_only = false;
    bool g729_annex_b = true;
    bool feedback = false;
    bool voip_metrics = true;
    bool webrtc = false;
    TrickleMode ice_trickle = TrickleMode::Off;
    IceMode ice = IceMode::Off;
    SrtpPolicy srtp = SrtpPolicy::NotOffered;
    // Most preferred first; absent means the build's order.
    std::optional<std::vector<CryptoSuite>> srtp_suites;

    // The default catalogue: opus, G722, PCMU, PCMA with 20 ms frames.
    CodecCatalog() = default;

    // Replaces the codec list by names (compared without ASCII case), keeping
    // every other field; the kept frame length must suit the new list.
    static std::expected<CodecCatalog, error::MediaError> with_codecs(
        const CodecCatalog& catalogue, std::span<const std::string_view> names);
    static std::expected<CodecCatalog, error::MediaError> with_frame_length(
        const CodecCatalog& catalogue, std::uint32_t millis);

    // An empty list, or one naming a suite twice, is refused with NoSrtpSuite.
    static std::expected<CodecCatalog, error::MediaError> with_srtp_suites(
        const CodecCatalog& catalogue, std::span<const CryptoSuite> suites);
    // The catalogue's list, else AEAD_AES_256_GCM then AES_CM_128_HMAC_SHA1_80.
    std::vector<CryptoSuite> srtp_suites_in_force() const;

    // The payload type the catalogue gives a codec: its static type, or the
    // next dynamic type from 96 in catalogue order. None when not offered.
    std::optional<std::uint8_t> payload_type(Codec codec) const;

    bool offers(Codec codec) const;
};

}  // namespace kelvor::codec
