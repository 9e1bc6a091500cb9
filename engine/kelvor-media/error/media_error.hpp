#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvor::ua {
struct UaError;
}

namespace kelvor::error {

// The user agent's own refusal behind a `Signalling` media refusal. It rides along so
// whoever reports the refusal can classify it as the user agent would; two refusals
// are equal by kind and text alone.
struct SignallingCause {
    std::shared_ptr<const ua::UaError> error;
    friend bool operator==(const SignallingCause&, const SignallingCause&) { return true; }
};

// The one refusal value of every media operation. Each kind has one fixed sentence;
// the sentences and the debug names come from a single table (media_error.cpp).
// A kind that wraps another layer's error (session description, ICE, codec, user
// agent, recording I/O, consent tone) keeps that error's own text in `text`.
struct MediaError {
    enum class Kind : std::uint8_t {
        UnsupportedCodec = 0,
        NoCodecs,
        BadFrameLength,
        UnknownPayload,
        NoPayloadType,
        Description,
        NoCommonCodec,
        StreamRefused,
        NoDescription,
        NoSuchCall,
        NoDtlsSrtp,
        DtlsIdentity,
        DtlsRole,
        DtlsFingerprint,
        DtlsHandshake,
        DtlsClosed,
        DtlsProfile,
        DtlsNeedsRtcpMux,
        DtlsFingerprintChanged,
        KeyingChanged,
        DtlsRoleChanged,
        Ice,
        IceRequired,
        IceNeedsRtcpMux,
        IcePathLost,
        NoIce,
        MovesWithIce,
        NotTrickling,
        SrtpRequired,
        KeysWouldTravelInClear,
        NoSrtpSuite,
        UnusableKeying,
        Codec,
        PacketTooLong,
        RenderDelayTooLong,
        DigitTooShort,
        DigitTooLong,
        TooManyDigits,
        UnknownDigit,
        Recording,
        NotRecording,
        AlreadyRecording,
        RecordingRate,
        ApplicationRate,
        RecordingBitrate,
        ConsentTone,
        Signalling,
        SameCall,
        AlreadyJoined,
        NotJoined,
        JoinIncompatible,
        ConferenceFull,
        ConferenceIncompatible,
        InConference,
        NotInConference,
        ConferenceStereo,
        LocalFrame,
        NoText,
        TextBufferFull,
    };
    static constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::TextBufferFull) + 1;

    Kind kind = Kind::NoSuchCall;
    // The text field: a codec name, an encoding, or the wrapped error's sentence.
    std::string text;
    // The numeric fields in the order the kind lists them. Durations are whole
    // nanoseconds and print as whole milliseconds.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    // UnknownDigit: the key.
    char32_t key = 0;
    // Signalling: the user agent's refusal, when the media engine had it.
    SignallingCause cause;

    // A kind without fields.
    static MediaError of(Kind kind);

    static MediaError unsupported_codec(std::string name);
    static MediaError no_codecs();
    static MediaError bad_frame_length(std::uint32_t millis);
    static MediaError unknown_payload(std::uint8_t payload, std::string encoding);
    static MediaError description(std::string sdp_error_text);
    static MediaError ice(std::string ice_error_text);
    static MediaError codec(std::string codec_error_text);
    static MediaError packet_too_long(std::uint64_t need, std::uint64_t got);
    static MediaError render_delay_too_long(std::uint64_t asked_nanos, std::uint64_t most_nanos);
    static MediaError digit_too_short(std::uint64_t asked_nanos, std::uint64_t least_nanos);
    static MediaError digit_too_long(std::uint64_t asked_nanos, std::uint64_t most_nanos);
    static MediaError unknown_digit(char32_t key);
    static MediaError recording(std::string io_failure_text);
    static MediaError recording_rate(std::uint32_t hertz);
    static MediaError application_rate(std::uint32_t hertz);
    static MediaError recording_bitrate(std::uint32_t bits_per_second);
    static MediaError consent_tone(std::string reason);
    static MediaError signalling(std::string ua_error_text, SignallingCause cause = {});
    static MediaError conference_full(std::uint64_t capacity);
    static MediaError conference_incompatible(std::uint32_t hertz, std::uint64_t frame_samples);
    static MediaError local_frame(std::uint64_t expected, std::uint64_t given);
    static MediaError text_buffer_full(std::uint64_t room);

    // The case name, as the debug form begins.
    std::string_view name() const;
    std::string message() const;
    // The case name followed by its fields, for logs and test failures.
    std::string debug() const;

    friend bool operator==(const MediaError&, const MediaError&) = default;
};

}  // namespace kelvor::error
