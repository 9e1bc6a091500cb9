// Every media error's sentence and debug form come from one table.
#include <gtest/gtest.h>

#include "kelvor-media/error/media_error.hpp"

namespace kelvor::error {
namespace {

using K = MediaError::Kind;

// Runs a table of errors built with real arguments and compares the exact sentence of each, and
// the debug form where one is given.
TEST(MediaErrorTexts, EveryKindHasItsSentence) {
    struct Case {
        MediaError error;
        const char* text;
        // Null where only the sentence is of interest; the loop then skips the debug comparison.
        const char* debug;
    };
    const Case cases[] = {
        {MediaError::unsupported_codec("Speex"),
         "this build has no codec called Speex; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000",
         "UnsupportedCodec { name: \"Speex\" }"},
        {MediaError::bad_frame_length(25), "no codec here cuts a frame at 25 ms", "BadFrameLength { millis: 25 }"},
        {MediaError::unknown_payload(96, "speex"),
         "the answer settled on speex, payload type 96, which this build cannot decode",
         "UnknownPayload { payload: 96, encoding: \"speex\" }"},
        {MediaError::description("line 3 is not a description line"),
         "session description: line 3 is not a description line", nullptr},
        {MediaError::ice("no such stream"), "ice: no such stream", nullptr},
        {MediaError::codec("bad packet"), "codec: bad packet", nullptr},
        {MediaError::signalling("no such account"), "user agent: no such account", nullptr},
        {MediaError::recording("permission denied"), "recording: permission denied", nullptr},
        {MediaError::consent_tone("the tone is empty"), "consent tone: the tone is empty", nullptr},
        {MediaError::packet_too_long(1500, 1200), "the packet needs 1500 octets and there are 1200",
         "PacketTooLong { need: 1500, got: 1200 }"},
        {MediaError::render_delay_too_long(1'500'000'000, 1'000'000'000),
         "a render-to-capture delay of 1500 ms; this build keeps 1000 ms of history",
         "RenderDelayTooLong { asked: 1500ms, most: 1000ms }"},
        {MediaError::digit_too_short(39'999'999, 40'000'000), "a digit of 39 ms; equipment recognises 40 ms and up",
         nullptr},
        {MediaError::digit_too_long(9'000'000'000, 8'000'000'000), "a digit of 9000 ms; no key is held for more than 8000 ms",
         nullptr},
        {MediaError::unknown_digit(U'x'), "no keypad has 'x'", "UnknownDigit { key: 'x' }"},
        {MediaError::unknown_digit(U'\''), "no keypad has '\\''", nullptr},
        {MediaError::unknown_digit(U'\n'), "no keypad has '\\n'", nullptr},
        {MediaError::unknown_digit(0x1B), "no keypad has '\\u{1b}'", nullptr},
        {MediaError::unknown_digit(U'é'), "no keypad has 'é'", nullptr},
        {MediaError::recording_rate(44100), "a recording in this format cannot be written at 44100 Hz", nullptr},
        {MediaError::application_rate(11025), "an application rate of 11025 Hz; it is 8000, 16000, 24000 or 48000",
         nullptr},
        {MediaError::recording_bitrate(1), "an Ogg Opus recording cannot be written at 1 bit/s", nullptr},
        {MediaError::conference_full(8), "the conference holds 8 members and has no place left", nullptr},
        {MediaError::conference_incompatible(44100, 441),
         "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 441 "
         "samples",
         "ConferenceIncompatible { hertz: 44100, frame_samples: 441 }"},
        {MediaError::local_frame(160, 80), "this end's frame in a conference is 160 samples, and 80 were given", nullptr},
        {MediaError::text_buffer_full(3), "the text does not fit: there is room for 3 more characters unsent", nullptr},
        {MediaError::of(K::NoSuchCall), "no such call", "NoSuchCall"},
        {MediaError::of(K::KeysWouldTravelInClear),
         "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only",
         "KeysWouldTravelInClear"},
        {MediaError::of(K::DtlsRole), "the two a=setup values do not say which end starts the handshake", nullptr},
        {MediaError::of(K::UnusableKeying), "the crypto line asks for terms this build will not be held to", nullptr},
        {MediaError::of(K::TextBufferFull), "the text does not fit: there is room for 0 more characters unsent",
         nullptr},
    };
    // The cases are independent and use EXPECT, so one wrong sentence does not hide the ones after
    // it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        if (c.debug) {
            EXPECT_EQ(c.error.debug(), c.debug);
        }
    }
}

TEST(MediaErrorTexts, NamesFollowTheKindsAndNoSentenceIsEmptyOrUnfilled) {
    // Listed in the order of the enum, because the loop below turns each index into a kind. A kind
    // inserted among the first ten shifts every name after it and fails here.
    const char* names[] = {"UnsupportedCodec", "NoCodecs", "BadFrameLength", "UnknownPayload", "NoPayloadType",
                           "Description", "NoCommonCodec", "StreamRefused", "NoDescription", "NoSuchCall"};
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(MediaError::of(K(i)).name(), names[i]);
    // A name from further down the enum, checked by its kind and not by position, so it also
    // catches names that slip out of step after the first ten.
    EXPECT_EQ(MediaError::of(K::TextBufferFull).name(), "TextBufferFull");
    // Goes through every number below `kind_count`, so a newly added kind is covered without
    // touching this test, as long as the kinds are numbered from 0 without gaps.
    for (std::size_t i = 0; i < MediaError::kind_count; ++i) {
        const auto text = MediaError::of(K(i)).message();
        EXPECT_FALSE(text.empty()) << i;
        // A brace left in a sentence would be a placeholder that nothing filled, even though these
        // errors carry no arguments. Only the sentence is searched, since the debug form has
        // braces of its own, as in "BadFrameLength { millis: 25 }".
        EXPECT_EQ(text.find('{'), std::string::npos) << text;
        // Holds for both debug shapes, the bare name and the name followed by its fields.
        EXPECT_TRUE(MediaError::of(K(i)).debug().starts_with(MediaError::of(K(i)).name()));
    }
}

}  // namespace
}  // namespace kelvor::error
