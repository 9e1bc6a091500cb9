#include "kelvor-media/codec/codec.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace kelvor::codec {
namespace {

struct Row {
    std::string_view display;
    std::string_view encoding;
    std::uint32_t clock;
    std::uint32_t rate;
    int static_pt;  // -1: dynamic
};

constexpr std::array<Row, 7> rows{{
    {"PCMU", "PCMU", 8000, 8000, 0},
    {"PCMA", "PCMA", 8000, 8000, 8},
    {"G722", "G722", 8000, 16000, 9},
    {"G729", "G729", 8000, 8000, 18},
    {"opus", "opus", 48000, 48000, -1},
    {"L16/8000", "L16", 8000, 8000, -1},
    {"L16/16000", "L16", 16000, 16000, -1},
}};

const Row& row(Codec codec) { return rows[static_cast<std::size_t>(codec)]; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether every codec of the list can cut frames of this length into one
// payload of at most 1275 bytes (the largest an RTP packet here carries).
bool frame_length_fits(const std::vector<Codec>& codecs, std::uint32_t millis) {
    if (millis == 0) return false;
    const std::uint64_t ms = millis;
    for (Codec c : codecs) {
        std::uint64_t bytes = 0;
        switch (c) {
            case Codec::Opus:
                if (ms != 5 && ms != 10 && ms != 20 && ms != 40 && ms != 60) return false;
                continue;
            case Codec::G729:
                if (ms % 10 != 0) return false;
                bytes = 10 * (ms / 10);
                break;
            case Codec::Pcmu:
            case Codec::Pcma:
            case Codec::G722:
                bytes = 8 * ms;
                break;
            case Codec::L16Narrowband:
                bytes = 16 * ms;
                break;
            case Codec::L16Wideband:
                bytes = 32 * ms;
                break;
        }
        if (bytes > 1275) return false;
    }
    return true;
}

}  // namespace

std::string_view display_name(Codec codec) { return row(codec).display; }
std::string_view encoding_name(Codec codec) { return row(codec).encoding; }
std::uint32_t clock_rate(Codec codec) { return row(codec).clock; }
std::uint32_t sample_rate(Codec codec) { return row(codec).rate; }

std::optional<std::uint8_t> static_payload_type(Codec codec) {
    const int pt = row(codec).static_pt;
    if (pt < 0) return std::nullopt;
    return static_cast<std::uint8_t>(pt);
}

std::expected<CodecCatalog, error::MediaError> CodecCatalog::with_codecs(
    const CodecCatalog& catalogue, std::span<const std::string_view> names) {
    if (names.empty()) return std::unexpected(error::MediaError::no_codecs());
    // Matched in the order the refusal sentence lists the codecs.
    static constexpr std::array<Codec, 7> known{Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma,
                                                Codec::G729, Codec::L16Wideband,
                                                Codec::L16Narrowband};
    std::vector<Codec> list;
    list.reserve(names.size());
    for (std::string_view name : names) {
        const auto hit = std::find_if(known.begin(), known.end(), [&](Codec c) {
            return equal_ignoring_case(name, display_name(c));
        });
        if (hit == known.end() || std::find(list.begin(), list.end(), *hit) != list.end())
            return std::unexpected(error::MediaError::unsupported_codec(std::string(name)));
        list.push_back(*hit);
    }
    if (!frame_length_fits(list, catalogue.frame_ms))
        return std::unexpected(error::MediaError::bad_frame_length(catalogue.frame_ms));
    CodecCatalog result = catalogue;
    result.codecs = std::move(list);
    return result;
}

std::expected<CodecCatalog, error::MediaError> CodecCatalog::with_frame_length(
    const CodecCatalog& catalogue, std::uint32_t millis) {
    if (!frame_length_fits(catalogue.codecs, millis))
        return std::unexpected(error::MediaError::bad_frame_length(millis));
    CodecCatalog result = catalogue;
    result.frame_ms = millis;
    return result;
}

std::optional<std::uint8_t> CodecCatalog::payload_type(Codec codec) const {
    unsigned next_dynamic = 96;
    for (Codec c : codecs) {
        const auto fixed = static_payload_type(c);
        if (c == codec) {
            if (fixed) return fixed;
            if (next_dynamic > 255) return std::nullopt;
            return static_cast<std::uint8_t>(next_dynamic);
        }
        if (!fixed) ++next_dynamic;
    }
    return std::nullopt;
}

std::expected<CodecCatalog, error::MediaError> CodecCatalog::with_srtp_suites(
    const CodecCatalog& catalogue, std::span<const CryptoSuite> suites) {
    if (suites.empty()) return std::unexpected(error::MediaError::of(error::MediaError::Kind::NoSrtpSuite));
    for (std::size_t i = 0; i < suites.size(); ++i) {
        for (std::size_t j = i + 1; j < suites.size(); ++j) {
            if (suites[i] == suites[j])
                return std::unexpected(error::MediaError::of(error::MediaError::Kind::NoSrtpSuite));
        }
    }
    CodecCatalog result = catalogue;
    result.srtp_suites.emplace(suites.begin(), suites.end());
    return result;
}

std::vector<CryptoSuite> CodecCatalog::srtp_suites_in_force() const {
    if (srtp_suites) return *srtp_suites;
    return {CryptoSuite::AeadAes256Gcm, CryptoSuite::AesCm128HmacSha1_80};
}

std::string_view debug_name(SrtpPolicy policy) {
    static constexpr std::array<std::string_view, 7> names{"NotOffered",  "Offered",      "BestEffort", "Required",
                                                           "DtlsOffered", "DtlsRequired", "DtlsOrSdes"};
    return names[static_cast<std::size_t>(policy)];
}

bool is_strict(SrtpPolicy policy) {
    return policy == SrtpPolicy::Required || policy == SrtpPolicy::DtlsRequired || policy == SrtpPolicy::DtlsOrSdes;
}

bool CodecCatalog::offers(Codec codec) const {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

}  // namespace kelvor::codec
