#include "kelvor-media/error/media_error.hpp"

#include <utility>

namespace kelvor::error {

MediaError MediaError::unsupported_codec(std::string name) {
    return MediaError{Kind::UnsupportedCodec, std::move(name), 0};
}

MediaError MediaError::no_codecs() { return MediaError{Kind::NoCodecs, {}, 0}; }

MediaError MediaError::bad_frame_length(std::uint32_t millis) {
    return MediaError{Kind::BadFrameLength, {}, millis};
}

std::string MediaError::message() const {
    switch (kind) {
        case Kind::UnsupportedCodec:
            // The list is always every codec this build has, whatever a catalogue holds.
            return "this build has no codec called " + name +
                   "; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000";
        case Kind::NoCodecs:
            return "a codec order with nothing in it";
        case Kind::BadFrameLength:
            return "no codec here cuts a frame at " + std::to_string(millis) + " ms";
    }
    return {};
}

std::string MediaError::debug() const {
    switch (kind) {
        case Kind::UnsupportedCodec:
            return "UnsupportedCodec { name: \"" + name + "\" }";
        case Kind::NoCodecs:
            return "NoCodecs";
        case Kind::BadFrameLength:
            return "BadFrameLength { millis: " + std::to_string(millis) + " }";
    }
    return {};
}

}  // namespace kelvor::error
