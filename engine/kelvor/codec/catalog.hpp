#pragma once
// The catalogue seen through session descriptions: which codec an rtpmap names, the
// negotiable codecs an offer carries, how each catalogue codec fared, and the
// meanings a call's dynamic payload numbers have had.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-media/codec/codec.hpp"

namespace kelvor::codec {

// "Pcmu", "Pcma", "G722", "G729", "Opus", "L16Narrowband", "L16Wideband".
std::string_view debug_name(Codec codec);
// `CodecCatalog::with_codecs` applied to the default catalogue.
std::expected<CodecCatalog, error::MediaError> with_order(std::span<const std::string_view> names);

// A format read as an RTP payload type: one optional "+", then decimal digits. The
// RTP header holds seven bits, so a number above 127 is no payload type at all.
std::optional<std::uint8_t> format_number(std::string_view format);

// The codec an rtpmap entry names, whatever clock it states for the fixed-clock codecs.
std::optional<Codec> codec_of(const sdp::RtpMap& map);
// The entry of the codec table for that payload type, without format parameters.
sdp::plan::NegotiatedCodec rtpmap(Codec codec, std::uint8_t payload_type);
// The codecs a section names, in its format order (repeats kept).
std::vector<Codec> named_in(const sdp::MediaDescription& section);
// The section's own rtpmap for a payload type, else the static one.
std::optional<sdp::RtpMap> entry_for(const sdp::MediaDescription& section, std::uint8_t payload_type);

// The catalogue as negotiable codecs: static types for PCMU, PCMA, G722 and G729,
// 96 upward for the rest in catalogue order. No SRTP: the offer writer adds keying.
sdp::MediaCapabilities capabilities(const CodecCatalog& catalogue);

// G.729 Annex B is allowed unless a parameter says annexb=no (RFC 4856).
bool annex_b_allowed(std::optional<std::string_view> fmtp);

struct Candidate {
    enum class Outcome : std::uint8_t { Chosen, Outranked, NotNamed };
    Codec codec;
    Outcome outcome;
    // Outranked: the codec that beat it.
    std::optional<Codec> by;
    bool operator==(const Candidate&) const = default;
};
std::vector<Candidate> candidates(std::span<const Codec> codecs, const sdp::MediaDescription& far_end, Codec chosen);

// What a dynamic payload number stood for.
struct Meaning {
    std::string encoding;  // lower case
    std::uint32_t clock_rate = 0;
    std::optional<std::string> channels;  // "1" is stored as absent

    static Meaning of(const sdp::RtpMap& map);
    bool operator==(const Meaning&) const = default;
};

// A call's registry of payload meanings. A number keeps its first meaning for the
// rest of the call; only 96..127 are ever recorded, so it holds at most 32 entries.
class Payloads {
public:
    void note(std::span<const sdp::MediaDescription> sections);
    const Meaning* meaning(std::uint8_t payload_type) const;
    std::size_t size() const { return meanings_.size(); }

private:
    std::map<std::uint8_t, Meaning> meanings_;
};

namespace text {
// The first format with its own rtpmap naming the encoding (ASCII case ignored).
std::optional<std::uint8_t> payload_named(const sdp::MediaDescription& section, std::string_view encoding);
// The section's red payload and its redundancy depth, when every level is `t140`.
std::optional<std::pair<std::uint8_t, std::uint32_t>> red_over(const sdp::MediaDescription& section, std::uint8_t t140);
}  // namespace text

}  // namespace kelvor::codec
