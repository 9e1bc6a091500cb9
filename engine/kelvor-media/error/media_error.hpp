#pragma once
#include <cstdint>
#include <string>

namespace kelvor::error {

// The media engine's refusal value. Only the cases the codec vocabulary can
// produce live here so far; the kinds keep the engine's numbering so the rest
// can be appended without renumbering.
struct MediaError {
    enum class Kind : std::uint8_t {
        UnsupportedCodec = 0,
        NoCodecs = 1,
        BadFrameLength = 2,
    };

    Kind kind;
    std::string name;        // UnsupportedCodec: the name exactly as written
    std::uint32_t millis{};  // BadFrameLength

    static MediaError unsupported_codec(std::string name);
    static MediaError no_codecs();
    static MediaError bad_frame_length(std::uint32_t millis);

    std::string message() const;
    // The case name followed by its fields, for logs and test failures.
    std::string debug() const;

    friend bool operator==(const MediaError&, const MediaError&) = default;
};

}  // namespace kelvor::error
