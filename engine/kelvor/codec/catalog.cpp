/*
 * Translates between the payload lists of SDP and the engine's codecs, in both directions. A
 * catalogue becomes the capabilities to offer; a far end's section is read format by format, from
 * number to rtpmap entry to codec, and formats that fail a step are skipped. The same reading
 * explains why each of our codecs was or was not chosen. Payloads holds the lasting state: what
 * each dynamic number first meant. The text helpers find payloads by encoding name and work out
 * the redundancy level.
 */
#include "kelvor/codec/catalog.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::codec {
namespace {

using sdp::text::ascii_iequals;

// The description's own white space: values come from a parsed (valid UTF-8) description.
std::string_view trim(std::string_view s) { return sdp::text::trim_unicode(s); }

// The largest 64-bit value has 20 digits, so the buffer is big enough and the conversion cannot
// fail.
std::string number(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

// The table follows the order of the Codec enum, and the index is not checked: a new codec needs
// its name here at the same position.
std::string_view debug_name(Codec codec) {
    static constexpr std::array<std::string_view, 7> names{"Pcmu", "Pcma",          "G722",       "G729",
                                                           "Opus", "L16Narrowband", "L16Wideband"};
    return names[static_cast<std::size_t>(codec)];
}

std::expected<CodecCatalog, error::MediaError> with_order(std::span<const std::string_view> names) {
    return CodecCatalog::with_codecs(CodecCatalog{}, names);
}

// Payload types have 7 bits, so a number above 127 or a format that is no number gives none, and
// callers skip it.
std::optional<std::uint8_t> format_number(std::string_view format) {
    auto n = sdp::text::parse_decimal(format, 127);
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

std::optional<Codec> codec_of(const sdp::RtpMap& map) {
    const std::string_view name = map.encoding;
    if (ascii_iequals(name, "opus")) return Codec::Opus;
    if (ascii_iequals(name, "G722")) return Codec::G722;
    if (ascii_iequals(name, "PCMU")) return Codec::Pcmu;
    if (ascii_iequals(name, "PCMA")) return Codec::Pcma;
    if (ascii_iequals(name, "G729")) return Codec::G729;
    if (ascii_iequals(name, "L16")) {
        // A missing channel count means one channel. L16/16000 and L16/16000/1 are both wideband,
        // while L16/16000/2 and L16/44100 match no codec.
        if (map.parameters && trim(*map.parameters) != "1") return std::nullopt;
        if (map.clock_rate == 16000) return Codec::L16Wideband;
        if (map.clock_rate == 8000) return Codec::L16Narrowband;
    }
    return std::nullopt;
}

sdp::plan::NegotiatedCodec rtpmap(Codec codec, std::uint8_t payload_type) {
    sdp::plan::NegotiatedCodec out;
    out.rtpmap.payload_type = payload_type;
    out.rtpmap.encoding = std::string(encoding_name(codec));
    out.rtpmap.clock_rate = clock_rate(codec);
    // RFC 7587 fixes the channel count of Opus at 2 in the rtpmap, even for mono audio.
    if (codec == Codec::Opus) out.rtpmap.parameters = "2";
    return out;
}

// The section's own rtpmap wins over the static table, which lets a bare "0" without an rtpmap
// line still be read as PCMU.
std::optional<sdp::RtpMap> entry_for(const sdp::MediaDescription& section, std::uint8_t payload_type) {
    if (auto own = section.rtpmap(payload_type)) return own;
    return sdp::plan::static_rtpmap(payload_type);
}

// Keeps the order of the section, and a codec listed under two numbers appears twice.
std::vector<Codec> named_in(const sdp::MediaDescription& section) {
    std::vector<Codec> out;
    for (const auto& f : section.formats) {
        auto pt = format_number(f);
        if (!pt) continue;
        auto map = entry_for(section, *pt);
        if (!map) continue;
        if (auto c = codec_of(*map)) out.push_back(*c);
    }
    return out;
}

// Codecs with a fixed number use it and take nothing from the dynamic range; the others count up
// from 96, so three of them get 96, 97 and 98.
sdp::MediaCapabilities capabilities(const CodecCatalog& catalogue) {
    sdp::MediaCapabilities caps;
    unsigned next_dynamic = 96;
    for (Codec c : catalogue.codecs) {
        std::uint8_t pt;
        if (auto fixed = static_payload_type(c)) {
            pt = *fixed;
        } else {
            // The range ends at 127. Further codecs without a fixed number are left out, but the
            // loop goes on because later ones may have one.
            if (next_dynamic > 127) continue;
            pt = static_cast<std::uint8_t>(next_dynamic++);
        }
        auto entry = rtpmap(c, pt);
        if (c == Codec::G729) entry.fmtp = catalogue.g729_annex_b ? "annexb=yes" : "annexb=no";
        if (c == Codec::Opus) entry.fmtp = "useinbandfec=1";
        caps.codecs.push_back(std::move(entry));
    }
    caps.dtmf = catalogue.offer_dtmf;
    // WebRTC and any ICE mode switch this on even when the catalogue does not ask for it.
    caps.rtcp_mux = catalogue.offer_rtcp_mux || catalogue.webrtc || catalogue.ice != IceMode::Off;
    caps.voip_metrics_xr = catalogue.voip_metrics;
    return caps;
}

// Annex B counts as allowed unless a parameter says no. "x=1; AnnexB = no" gives false, since
// names and values are trimmed and compared without case; "annexb=yes" or no fmtp at all gives
// true.
bool annex_b_allowed(std::optional<std::string_view> fmtp) {
    if (!fmtp) return true;
    std::string_view rest = *fmtp;
    for (;;) {
        const auto semi = rest.find(';');
        const std::string_view piece = rest.substr(0, semi);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && ascii_iequals(trim(piece.substr(0, eq)), "annexb") &&
            ascii_iequals(trim(piece.substr(eq + 1)), "no")) {
            return false;
        }
        if (semi == std::string_view::npos) return true;
        rest.remove_prefix(semi + 1);
    }
}

// The result has one entry per codec, in the order given. The chosen codec is tested first, so it
// is reported as Chosen even if the far end's section does not name it.
std::vector<Candidate> candidates(std::span<const Codec> codecs, const sdp::MediaDescription& far_end, Codec chosen) {
    const auto named = named_in(far_end);
    std::vector<Candidate> out;
    out.reserve(codecs.size());
    for (Codec c : codecs) {
        if (c == chosen) {
            out.push_back({c, Candidate::Outcome::Chosen, std::nullopt});
        } else if (std::find(named.begin(), named.end(), c) != named.end()) {
            out.push_back({c, Candidate::Outcome::Outranked, chosen});
        } else {
            out.push_back({c, Candidate::Outcome::NotNamed, std::nullopt});
        }
    }
    return out;
}

// Brings equal mappings to one form: the name in lower case and a channel count of 1 dropped, so
// "L16/8000/1" and "l16/8000" give the same meaning.
Meaning Meaning::of(const sdp::RtpMap& map) {
    Meaning m;
    m.encoding = map.encoding;
    for (char& ch : m.encoding) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    m.clock_rate = map.clock_rate;
    if (map.parameters && *map.parameters != "1") m.channels = map.parameters;
    return m;
}

// Reads the first audio section whose port is not 0, and from it just the dynamic numbers with an
// rtpmap.
void Payloads::note(std::span<const sdp::MediaDescription> sections) {
    auto audio = std::find_if(sections.begin(), sections.end(),
                              [](const sdp::MediaDescription& m) { return m.media == "audio" && m.port != 0; });
    if (audio == sections.end()) return;
    for (const auto& f : audio->formats) {
        auto pt = format_number(f);
        if (!pt || *pt < 96) continue;
        auto map = audio->rtpmap(*pt);
        if (!map) continue;
        // The first meaning stays: if 101 was telephone-event, a later description that maps 101
        // to something else does not change it.
        meanings_.try_emplace(*pt, Meaning::of(*map));
    }
}

const Meaning* Payloads::meaning(std::uint8_t payload_type) const {
    auto it = meanings_.find(payload_type);
    return it == meanings_.end() ? nullptr : &it->second;
}

namespace text {

// Needs an rtpmap in the section itself; the static table is not consulted here.
std::optional<std::uint8_t> payload_named(const sdp::MediaDescription& section, std::string_view encoding) {
    for (const auto& f : section.formats) {
        auto pt = format_number(f);
        if (!pt) continue;
        auto map = section.rtpmap(*pt);
        if (map && ascii_iequals(map->encoding, encoding)) return pt;
    }
    return std::nullopt;
}

// With t140 on 98, "98/98/98" gives two redundant levels and "98" gives zero, while "98/99" gives
// none because another format is mixed in.
std::optional<std::pair<std::uint8_t, std::uint32_t>> red_over(const sdp::MediaDescription& section,
                                                               std::uint8_t t140) {
    auto red = payload_named(section, "red");
    if (!red) return std::nullopt;
    auto params = section.fmtp(*red);
    if (!params) return std::nullopt;
    // Only the t140 number, repeated and separated by "/": one level per repeat
    // beyond the primary.
    std::string_view rest = trim(*params);
    const std::string wanted = number(t140);
    std::uint32_t levels = 0;
    for (;;) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) != wanted) return std::nullopt;
        ++levels;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // At least one piece matched to get here, so the subtraction cannot wrap.
    return std::pair{*red, levels - 1};
}

}  // namespace text
}  // namespace kelvor::codec
