#include "kelvor-core/sdp/parse.hpp"

#include <limits>
#include <utility>

#include "kelvor-core/sdp/text.hpp"

namespace kelvor::sdp {
namespace {

using Result = std::expected<SessionDescription, SdpError>;
using text::Fields;

constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Order ranks of the session-level lines; -1 for letters outside the table.
constexpr int session_rank(char c) noexcept {
    switch (c) {
        case 'v': return 0;
        case 'o': return 1;
        case 's': return 2;
        case 'i': return 3;
        case 'u': return 4;
        case 'e': return 5;
        case 'p': return 6;
        case 'c': return 7;
        case 'b': return 8;
        case 't':
        case 'r': return 9;
        case 'z': return 10;
        case 'k': return 11;
        case 'a': return 12;
        default: return -1;
    }
}

constexpr int media_rank(char c) noexcept {
    switch (c) {
        case 'i': return 1;
        case 'c': return 2;
        case 'b': return 3;
        case 'k': return 4;
        case 'a': return 5;
        default: return -1;
    }
}

constexpr bool is_session_only(char c) noexcept {
    switch (c) {
        case 'e':
        case 'o':
        case 'p':
        case 'r':
        case 's':
        case 't':
        case 'u':
        case 'v':
        case 'z': return true;
        default: return false;
    }
}

std::expected<Connection, SdpError> read_connection(std::string_view value, std::uint64_t line) {
    Fields f(value);
    auto nt = f.next();
    auto at = f.next();
    auto addr = f.next();
    if (!nt || !at || !addr) return std::unexpected(SdpError::Incomplete{line});
    return Connection::written(std::string(*nt), std::string(*at), std::string(*addr));
}

std::expected<Origin, SdpError> read_origin(std::string_view value, std::uint64_t line) {
    Fields f(value);
    std::string_view parts[6];
    for (auto& p : parts) {
        auto field = f.next();
        if (!field) return std::unexpected(SdpError::Incomplete{line});
        p = *field;
    }
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    auto id = text::parse_decimal(parts[1], max64);
    auto version = text::parse_decimal(parts[2], max64);
    if (!id || !version) return std::unexpected(SdpError::BadNumber{line});
    Origin o;
    o.username.assign(parts[0]);
    o.session_id = *id;
    o.session_version = *version;
    o.network_type.assign(parts[3]);
    o.address_type.assign(parts[4]);
    o.address.assign(parts[5]);
    return o;
}

std::expected<Timing, SdpError> read_timing(std::string_view value, std::uint64_t line) {
    Fields f(value);
    auto start = f.next();
    auto stop = f.next();
    if (!start || !stop) return std::unexpected(SdpError::Incomplete{line});
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    auto a = text::parse_decimal(*start, max64);
    auto b = text::parse_decimal(*stop, max64);
    if (!a || !b) return std::unexpected(SdpError::BadNumber{line});
    Timing t;
    t.start = *a;
    t.stop = *b;
    return t;
}

std::expected<MediaDescription, SdpError> read_media(std::string_view value, std::uint64_t line,
                                                     const SdpLimits& limits) {
    Fields f(value);
    auto media = f.next();
    if (!media) return std::unexpected(SdpError::Incomplete{line});
    auto port_field = f.next();
    if (!port_field) return std::unexpected(SdpError::Incomplete{line});
    MediaDescription m;
    std::string_view port_text = *port_field;
    auto slash = port_text.find('/');
    if (slash != std::string_view::npos) {
        auto count = text::parse_decimal(port_text.substr(slash + 1), 65535);
        if (!count) return std::unexpected(SdpError::BadNumber{line});
        m.port_count = static_cast<std::uint16_t>(*count);
        port_text = port_text.substr(0, slash);
    }
    auto port = text::parse_decimal(port_text, 65535);
    if (!port) return std::unexpected(SdpError::BadNumber{line});
    m.port = static_cast<std::uint16_t>(*port);
    auto protocol = f.next();
    if (!protocol) return std::unexpected(SdpError::Incomplete{line});
    m.media.assign(*media);
    m.protocol.assign(*protocol);
    while (auto format = f.next()) {
        if (m.formats.size() >= limits.max_formats) return std::unexpected(SdpError::TooManyFormats{limits.max_formats});
        m.formats.emplace_back(*format);
    }
    return m;
}

}  // namespace

Attribute read_attribute(std::string_view text) {
    Attribute a;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        a.name.assign(text);
    } else {
        a.name.assign(text.substr(0, colon));
        a.value.emplace(text.substr(colon + 1));
    }
    return a;
}

Result parse_with_limits(std::string_view body, const SdpLimits& limits) {
    constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t size = body.size() > u32max ? u32max : body.size();
    if (size > limits.max_body_bytes) return std::unexpected(SdpError::BodyTooLarge{limits.max_body_bytes});
    if (!text::is_utf8(body)) return std::unexpected(SdpError::NotUtf8{});
    const std::string_view all = text::trim_unicode(body);
    if (all.empty()) return std::unexpected(SdpError::Empty{});

    SessionDescription sd;
    bool seen_v = false, seen_o = false, seen_s = false;
    int rank = 0;
    std::uint32_t attributes_total = 0;
    std::uint32_t attributes_section = 0;
    std::uint64_t line_no = 0;

    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = all.find('\n', start);
        std::string_view line = all.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (!line.empty()) {
            if (line.size() > limits.max_line_bytes) {
                return std::unexpected(SdpError::LineTooLong{line_no, limits.max_line_bytes});
            }
            if (line.size() < 2 || !is_ascii_letter(line[0]) || line[1] != '=') {
                return std::unexpected(SdpError::BadLine{line_no});
            }
            const char kind = line[0];
            const std::string_view value = line.substr(2);

            if (kind == 'a') {
                if (++attributes_total > limits.max_attributes) {
                    return std::unexpected(SdpError::TooManyAttributes{limits.max_attributes});
                }
                if (++attributes_section > limits.max_attributes_per_section) {
                    return std::unexpected(SdpError::TooManyAttributesInSection{limits.max_attributes_per_section});
                }
            }

            if (kind == 'm') {
                if (sd.media.size() >= limits.max_media) {
                    return std::unexpected(SdpError::TooManyStreams{limits.max_media});
                }
                attributes_section = 0;
                rank = 0;
                auto m = read_media(value, line_no, limits);
                if (!m) return std::unexpected(std::move(m.error()));
                sd.media.push_back(std::move(*m));
            } else if (sd.media.empty()) {
                const int r = session_rank(kind);
                if (r < 0) return std::unexpected(SdpError::UnknownType{line_no, kind});
                if (r < rank) return std::unexpected(SdpError::OutOfOrder{line_no, kind});
                rank = r;
                switch (kind) {
                    case 'v':
                        if (value != "0") return std::unexpected(SdpError::UnsupportedVersion{});
                        seen_v = true;
                        break;
                    case 'o': {
                        auto o = read_origin(value, line_no);
                        if (!o) return std::unexpected(std::move(o.error()));
                        sd.origin = std::move(*o);
                        seen_o = true;
                        break;
                    }
                    case 's':
                        sd.session_name.assign(value);
                        seen_s = true;
                        break;
                    case 'i': sd.info.emplace(value); break;
                    case 'u': sd.uri.emplace(value); break;
                    case 'e': sd.emails.emplace_back(value); break;
                    case 'p': sd.phones.emplace_back(value); break;
                    case 'c': {
                        auto c = read_connection(value, line_no);
                        if (!c) return std::unexpected(std::move(c.error()));
                        sd.connection = std::move(*c);
                        break;
                    }
                    case 'b': sd.bandwidths.emplace_back(value); break;
                    case 't': {
                        auto t = read_timing(value, line_no);
                        if (!t) return std::unexpected(std::move(t.error()));
                        sd.timings.push_back(std::move(*t));
                        break;
                    }
                    case 'r':
                        if (sd.timings.empty()) return std::unexpected(SdpError::OutOfOrder{line_no, 'r'});
                        sd.timings.back().repeats.emplace_back(value);
                        break;
                    case 'z': sd.zone.emplace(value); break;
                    case 'k': sd.key.emplace(KeyLine{std::string(value)}); break;
                    case 'a': sd.attributes.push_back(read_attribute(value)); break;
                    default: break;
                }
            } else {
                const int r = media_rank(kind);
                if (r < 0) {
                    if (is_session_only(kind)) return std::unexpected(SdpError::OutOfOrder{line_no, kind});
                    return std::unexpected(SdpError::UnknownType{line_no, kind});
                }
                if (r < rank) return std::unexpected(SdpError::OutOfOrder{line_no, kind});
                rank = r;
                MediaDescription& m = sd.media.back();
                switch (kind) {
                    case 'i': m.info.emplace(value); break;
                    case 'c': {
                        auto c = read_connection(value, line_no);
                        if (!c) return std::unexpected(std::move(c.error()));
                        m.connection = std::move(*c);
                        break;
                    }
                    case 'b': m.bandwidths.emplace_back(value); break;
                    case 'k': m.key.emplace(KeyLine{std::string(value)}); break;
                    case 'a': m.attributes.push_back(read_attribute(value)); break;
                    default: break;
                }
            }
        }

        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }

    if (!seen_o) return std::unexpected(SdpError::Missing{"o="});
    if (!seen_s) return std::unexpected(SdpError::Missing{"s="});
    if (!seen_v) return std::unexpected(SdpError::Missing{"v="});
    if (sd.timings.empty()) return std::unexpected(SdpError::Missing{"t="});
    return sd;
}

Result parse_with_limits(std::span<const std::uint8_t> body, const SdpLimits& limits) {
    return parse_with_limits(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), limits);
}

Result parse(std::string_view body) { return parse_with_limits(body, SdpLimits{}); }

Result parse(std::span<const std::uint8_t> body) { return parse_with_limits(body, SdpLimits{}); }

}  // namespace kelvor::sdp
