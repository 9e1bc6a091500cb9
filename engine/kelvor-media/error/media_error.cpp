/*
 * Turns a refusal's kind and its value slots into text. The factories fill a MediaError through
 * one helper, and name, message and debug look the kind up in a constant table whose row holds the
 * case name, the sentence template and the field layout. Both printed forms send their fields
 * through the same routine, so the row's layout decides which slot a field reads. The table is
 * indexed by the enum's numeric value, so rows and kinds have to stay in the same order.
 */
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-base/text.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace kelvor::error {
namespace {

// How one field prints: t text, n number, d duration (whole milliseconds), k a key.
struct Field {
    // An empty name marks an unused entry and ends the list, so used fields come first.
    std::string_view name;
    char type;
};

// Fields stand in debug order, which may differ from the order in the sentence: UnknownPayload
// lists payload first, while its sentence opens with the encoding.
struct Row {
    std::string_view name;
    // The sentence, "{field}" standing for the field's value.
    std::string_view sentence;
    std::array<Field, 2> fields{};
};

using K = MediaError::Kind;

// Row i belongs to the Kind whose value is i, so a kind added or moved in the enum needs its row
// added or moved to the same place. An extra row fails to compile, but a missing one does not:
// std::array fills the tail with empty rows, and the kinds after the gap print their neighbour's
// sentence.
constexpr std::array<Row, MediaError::kind_count> rows{{
    {"UnsupportedCodec",
     "this build has no codec called {name}; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000",
     {{{"name", 't'}}}},
    {"NoCodecs", "a codec order with nothing in it"},
    {"BadFrameLength", "no codec here cuts a frame at {millis} ms", {{{"millis", 'n'}}}},
    {"UnknownPayload", "the answer settled on {encoding}, payload type {payload}, which this build cannot decode",
     {{{"payload", 'n'}, {"encoding", 't'}}}},
    {"NoPayloadType", "every dynamic payload type has already named another codec on this call"},
    {"Description", "session description: {error}", {{{"error", 't'}}}},
    {"NoCommonCodec", "the two descriptions have no codec in common"},
    {"StreamRefused", "the stream was refused, so the call carries no audio"},
    {"NoDescription", "no session description has been agreed"},
    {"NoSuchCall", "no such call"},
    {"NoDtlsSrtp", "the keys were to come from a DTLS handshake, which this build has no"},
    {"DtlsIdentity", "no key and certificate could be made for DTLS-SRTP"},
    {"DtlsRole", "the two a=setup values do not say which end starts the handshake"},
    {"DtlsFingerprint", "the peer's a=fingerprint could not be read"},
    {"DtlsHandshake", "the DTLS handshake produced no keys"},
    {"DtlsClosed", "the far end closed the DTLS connection before it was keyed"},
    {"DtlsProfile", "the handshake agreed an SRTP profile this build cannot open"},
    {"DtlsNeedsRtcpMux", "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not"},
    {"DtlsFingerprintChanged", "the far end named a different certificate part-way through the call"},
    {"KeyingChanged", "the far end asked to change how the call is encrypted part-way through"},
    {"DtlsRoleChanged", "the far end asked to swap the DTLS client and server part-way through the call"},
    {"Ice", "ice: {error}", {{{"error", 't'}}}},
    {"IceRequired", "this call requires ICE and the far end described none it could use"},
    {"IceNeedsRtcpMux", "ICE here needs RTP and RTCP on one port, and the answer did not"},
    {"IcePathLost", "consent to send on the path ICE selected has been withdrawn"},
    {"NoIce", "this call runs no ICE agent to restart"},
    {"MovesWithIce", "this call runs ICE, which moves by a restart and not a new address"},
    {"NotTrickling", "this call does not trickle ICE candidates, or has stopped"},
    {"SrtpRequired", "this call requires SRTP and the far end described none"},
    {"KeysWouldTravelInClear",
     "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only"},
    {"NoSrtpSuite", "a list of SRTP suites must name each suite once, and at least one"},
    {"UnusableKeying", "the crypto line asks for terms this build will not be held to"},
    {"Codec", "codec: {error}", {{{"error", 't'}}}},
    {"PacketTooLong", "the packet needs {need} octets and there are {got}", {{{"need", 'n'}, {"got", 'n'}}}},
    {"RenderDelayTooLong", "a render-to-capture delay of {asked} ms; this build keeps {most} ms of history",
     {{{"asked", 'd'}, {"most", 'd'}}}},
    {"DigitTooShort", "a digit of {asked} ms; equipment recognises {least} ms and up",
     {{{"asked", 'd'}, {"least", 'd'}}}},
    {"DigitTooLong", "a digit of {asked} ms; no key is held for more than {most} ms",
     {{{"asked", 'd'}, {"most", 'd'}}}},
    {"TooManyDigits", "too many digits are already waiting to be sent"},
    {"UnknownDigit", "no keypad has {key}", {{{"key", 'k'}}}},
    {"Recording", "recording: {error}", {{{"error", 't'}}}},
    {"NotRecording", "nothing is being recorded on this call"},
    {"AlreadyRecording", "this call is already being recorded"},
    {"RecordingRate", "a recording in this format cannot be written at {hertz} Hz", {{{"hertz", 'n'}}}},
    {"ApplicationRate", "an application rate of {hertz} Hz; it is 8000, 16000, 24000 or 48000", {{{"hertz", 'n'}}}},
    {"RecordingBitrate", "an Ogg Opus recording cannot be written at {bits_per_second} bit/s",
     {{{"bits_per_second", 'n'}}}},
    {"ConsentTone", "consent tone: {reason}", {{{"reason", 't'}}}},
    {"Signalling", "user agent: {error}", {{{"error", 't'}}}},
    {"SameCall", "a call cannot be joined to itself"},
    {"AlreadyJoined", "this call is already joined to another"},
    {"NotJoined", "this call is not currently joined to another"},
    {"JoinIncompatible",
     "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they cannot "
     "be mixed without resampling"},
    {"ConferenceFull", "the conference holds {capacity} members and has no place left", {{{"capacity", 'n'}}}},
    {"ConferenceIncompatible",
     "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is {hertz} Hz with frames of "
     "{frame_samples} samples",
     {{{"hertz", 'n'}, {"frame_samples", 'n'}}}},
    {"InConference", "this call is already in a conference or joined into a pair, which drives it"},
    {"NotInConference", "that member is not in the conference"},
    {"ConferenceStereo", "a conference is recorded as one mix, in one channel, not in stereo"},
    {"LocalFrame", "this end's frame in a conference is {expected} samples, and {given} were given",
     {{{"expected", 'n'}, {"given", 'n'}}}},
    {"NoText", "the call negotiated no real-time text stream"},
    {"TextBufferFull", "the text does not fit: there is room for {room} more characters unsent", {{{"room", 'n'}}}},
}};

// The index is not checked, so `kind` must be one of the declared enumerators.
const Row& row_of(K kind) { return rows[static_cast<std::size_t>(kind)]; }

// The largest 64-bit value has 20 digits, so 24 characters always suffice and the error code of
// to_chars needs no test. It writes no terminator, hence the append by end pointer.
void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}


// A character literal: apostrophes, with the usual escapes; control characters,
// surrogates and values outside Unicode as \u{hex}.
void append_quoted_key(std::string& out, char32_t c) {
    out.push_back('\'');
    switch (c) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they have to be
            // escaped before the append_utf8 branch.
            if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                bool started = false;
                // Goes through all eight hex digits from the top, since a char32_t can hold values
                // beyond Unicode, and skips leading zeros: 0x1F prints as 1f and 0xD800 as d800.
                for (int shift = 28; shift >= 0; shift -= 4) {
                    const unsigned d = (c >> shift) & 0xF;
                    if (d != 0 || started || shift == 0) {
                        out.push_back(hex[d]);
                        started = true;
                    }
                }
                out.push_back('}');
            } else {
                append_utf8(out, c);
            }
    }
    out.push_back('\'');
}

// The value of the named field of `e`, as the sentence prints it.
void append_field(std::string& out, const MediaError& e, const Row& row, std::string_view name, bool debug) {
    // Counts the numeric fields passed so far, which tells `first` from `second`. Text and key
    // fields don't count. For PacketTooLong, `need` is met at 0 and reads `first`; `got` is met at
    // 1 and reads `second`.
    std::size_t numeric = 0;
    for (const Field& f : row.fields) {
        if (f.name.empty()) break;
        const bool is_number = f.type == 'n' || f.type == 'd';
        if (f.name == name) {
            // Picked before the type is known; the text and key cases ignore it.
            const std::uint64_t v = numeric == 0 ? e.first : e.second;
            switch (f.type) {
                case 't':
                    if (debug) out.push_back('"');
                    out += e.text;
                    if (debug) out.push_back('"');
                    return;
                case 'n': append_number(out, v); return;
                case 'd':
                    // Nanoseconds to milliseconds, rounded down: 39,999,999 prints as 39. Only the
                    // debug form adds the unit, because the sentences already carry "ms" after the
                    // placeholder.
                    append_number(out, v / 1'000'000);
                    if (debug) out += "ms";
                    return;
                case 'k': append_quoted_key(out, e.key); return;
            }
        }
        // Counted after the comparison, so a field sees only the numbers listed before it. A name
        // that matches no field falls out of the loop and appends nothing.
        if (is_number) ++numeric;
    }
}

// The numbers are positional: `first` and `second` must be passed in the order in which the row
// lists its numeric fields. Slots a kind doesn't use keep their defaults, so the defaulted
// comparison isn't disturbed by them.
MediaError with(K kind, std::string text = {}, std::uint64_t first = 0, std::uint64_t second = 0) {
    MediaError e;
    e.kind = kind;
    e.text = std::move(text);
    e.first = first;
    e.second = second;
    return e;
}

}  // namespace

// Meant for kinds whose row has no fields; one that has them would print zeros or empty text in
// their place.
MediaError MediaError::of(Kind kind) { return with(kind); }
MediaError MediaError::unsupported_codec(std::string name) { return with(K::UnsupportedCodec, std::move(name)); }
MediaError MediaError::no_codecs() { return with(K::NoCodecs); }
MediaError MediaError::bad_frame_length(std::uint32_t millis) { return with(K::BadFrameLength, {}, millis); }
// The encoding goes to the text slot and the payload type to `first`, whichever order the sentence
// names them in.
MediaError MediaError::unknown_payload(std::uint8_t payload, std::string encoding) {
    return with(K::UnknownPayload, std::move(encoding), payload);
}
MediaError MediaError::description(std::string t) { return with(K::Description, std::move(t)); }
MediaError MediaError::ice(std::string t) { return with(K::Ice, std::move(t)); }
MediaError MediaError::codec(std::string t) { return with(K::Codec, std::move(t)); }
MediaError MediaError::packet_too_long(std::uint64_t need, std::uint64_t got) {
    return with(K::PacketTooLong, {}, need, got);
}
// Both values are nanoseconds, as the row's 'd' type divides them by a million when printing: 500
// ms is passed as 500,000,000.
MediaError MediaError::render_delay_too_long(std::uint64_t asked, std::uint64_t most) {
    return with(K::RenderDelayTooLong, {}, asked, most);
}
// Nanoseconds here too; a plain millisecond count such as 40 would print as 0.
MediaError MediaError::digit_too_short(std::uint64_t asked, std::uint64_t least) {
    return with(K::DigitTooShort, {}, asked, least);
}
MediaError MediaError::digit_too_long(std::uint64_t asked, std::uint64_t most) {
    return with(K::DigitTooLong, {}, asked, most);
}
// The key has a slot of its own instead of `first`, so that it prints as a quoted character and
// not as a number.
MediaError MediaError::unknown_digit(char32_t key) {
    MediaError e = with(K::UnknownDigit);
    e.key = key;
    return e;
}
MediaError MediaError::recording(std::string t) { return with(K::Recording, std::move(t)); }
MediaError MediaError::recording_rate(std::uint32_t hz) { return with(K::RecordingRate, {}, hz); }
MediaError MediaError::application_rate(std::uint32_t hz) { return with(K::ApplicationRate, {}, hz); }
MediaError MediaError::recording_bitrate(std::uint32_t bps) { return with(K::RecordingBitrate, {}, bps); }
MediaError MediaError::consent_tone(std::string reason) { return with(K::ConsentTone, std::move(reason)); }
// The cause is carried for callers only: no field in the row reads it, so neither message() nor
// debug() shows it.
MediaError MediaError::signalling(std::string t, SignallingCause cause) {
    MediaError e = with(K::Signalling, std::move(t));
    e.cause = std::move(cause);
    return e;
}
MediaError MediaError::conference_full(std::uint64_t capacity) { return with(K::ConferenceFull, {}, capacity); }
MediaError MediaError::conference_incompatible(std::uint32_t hz, std::uint64_t frame_samples) {
    return with(K::ConferenceIncompatible, {}, hz, frame_samples);
}
MediaError MediaError::local_frame(std::uint64_t expected, std::uint64_t given) {
    return with(K::LocalFrame, {}, expected, given);
}
MediaError MediaError::text_buffer_full(std::uint64_t room) { return with(K::TextBufferFull, {}, room); }

// The view points at a string literal in the table, so it stays valid after the error itself is
// gone.
std::string_view MediaError::name() const { return row_of(kind).name; }

// Copies the sentence piece by piece: the text before a brace as it is, then the value of the
// field named inside the braces. With `first` at 44100, "at {hertz} Hz" becomes "at 44100 Hz".
// Values go straight to the output and are not scanned again, so a brace inside a wrapped error's
// text is printed as it stands.
std::string MediaError::message() const {
    const Row& row = row_of(kind);
    std::string out;
    // The 16 extra characters are only an estimate for printed numbers; a longer result just makes
    // the string grow.
    out.reserve(row.sentence.size() + text.size() + 16);
    std::string_view s = row.sentence;
    while (!s.empty()) {
        const auto open = s.find('{');
        if (open == std::string_view::npos) {
            out += s;
            break;
        }
        // Relies on each opening brace in the table having a closing one. Without it, `close`
        // would be npos, close + 1 would wrap to 0 and the loop would stop advancing.
        const auto close = s.find('}', open);
        out += s.substr(0, open);
        append_field(out, *this, row, s.substr(open + 1, close - open - 1), false);
        s.remove_prefix(close + 1);
    }
    return out;
}

// Lists the fields in row order, whatever the sentence does. PacketTooLong with 120 and 80 gives
// "PacketTooLong { need: 120, got: 80 }", and a 20 ms duration prints as "20ms".
std::string MediaError::debug() const {
    const Row& row = row_of(kind);
    std::string out(row.name);
    // A kind without fields is its bare name, with no empty braces.
    if (row.fields[0].name.empty()) return out;
    out += " { ";
    // Both tests are needed: a row with one field ends at an empty name, while a row with two has
    // no such end mark and stops at the array's size.
    for (std::size_t i = 0; i < row.fields.size() && !row.fields[i].name.empty(); ++i) {
        if (i > 0) out += ", ";
        out += row.fields[i].name;
        out += ": ";
        append_field(out, *this, row, row.fields[i].name, true);
    }
    out += " }";
    return out;
}

}  // namespace kelvor::error
