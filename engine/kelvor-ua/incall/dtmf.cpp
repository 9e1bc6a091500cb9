#include "kelvor-ua/incall/dtmf.hpp"

#include <vector>

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/grammar.hpp"

namespace kelvor::ua::dtmf {

namespace {

// One of the sixteen keys, a-d taken as A-D.
std::optional<char> key_of(char c) {
    if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
    if (kKeys.find(c) == std::string_view::npos || c == '\0') return std::nullopt;
    return c;
}

InfoRead key_read(char key, std::optional<std::uint32_t> ms) { return {InfoRead::Kind::Key, key, ms}; }

InfoRead read_relay(std::string_view body) {
    std::optional<char> signal;
    std::optional<std::uint32_t> ms;
    bool duration_seen = false;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = trim_lws(body.substr(start, end - start));
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim_lws(line.substr(0, eq));
        const std::string_view value = trim_lws(line.substr(eq + 1));
        if (ascii_iequals(name, "Signal")) {
            if (signal || value.size() != 1) return InfoRead::malformed();
            signal = value.front();
        } else if (ascii_iequals(name, "Duration")) {
            if (duration_seen) return InfoRead::malformed();
            duration_seen = true;
            auto v = read_decimal(value, kLongestMs);
            if (!v) return InfoRead::malformed();
            ms = static_cast<std::uint32_t>(*v);
        }
    }
    if (!signal) return InfoRead::malformed();
    auto key = key_of(*signal);
    if (!key) return InfoRead::malformed();
    return key_read(*key, ms);
}

// The code points of UTF-8 text; none when it is not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    if (!is_utf8(text)) return std::nullopt;
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

}  // namespace

DtmfError unknown_digit() { return {"not one of the sixteen keys a keypad has"}; }
DtmfError tone_too_long(std::uint32_t ms) {
    return {"a tone of " + std::to_string(ms) + " ms is longer than any key is held"};
}
DtmfError tone_too_short(std::uint32_t ms) {
    return {"a tone of " + std::to_string(ms) + " ms is shorter than the " + std::to_string(kShortestMs) +
            " ms equipment recognises"};
}
DtmfError too_many_digits(std::size_t most) {
    return {"more than " + std::to_string(most) + " digits would be waiting to be sent"};
}

bool is_dtmf_media(std::string_view type, std::string_view subtype) noexcept {
    return ascii_iequals(type, "application") && (ascii_iequals(subtype, "dtmf") || ascii_iequals(subtype, "dtmf-relay"));
}

InfoRead parse_info(std::optional<std::string_view> content_type, std::string_view body) {
    if (!content_type) return InfoRead::not_dtmf();
    auto media = MediaTypeRef::parse(*content_type);
    if (!media || !is_dtmf_media(media->type, media->subtype)) return InfoRead::not_dtmf();
    if (body.size() > kLongestBody) return InfoRead::malformed();
    if (ascii_iequals(media->subtype, "dtmf-relay")) return read_relay(body);
    const std::string_view key = trim_lws(body);
    if (key.size() != 1) return InfoRead::malformed();
    auto k = key_of(key.front());
    if (!k) return InfoRead::malformed();
    return key_read(*k, std::nullopt);
}

std::uint16_t answer_status(const InfoRead& read) noexcept {
    switch (read.kind) {
        case InfoRead::Kind::Key: return 200;
        case InfoRead::Kind::NotDtmf: return 415;
        case InfoRead::Kind::Malformed: return 400;
    }
    return 400;
}

std::expected<char, DtmfError> digit(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == 0 || c > 0x7F || kKeys.find(static_cast<char>(c)) == std::string_view::npos)
        return std::unexpected(unknown_digit());
    return static_cast<char>(c);
}

std::expected<std::uint32_t, DtmfError> duration(std::uint32_t ms) {
    if (ms == 0) return kDefaultMs;
    if (ms < kShortestMs) return std::unexpected(tone_too_short(ms));
    if (ms > kLongestMs) return std::unexpected(tone_too_long(ms));
    return ms;
}

InfoBody body_of(const QueuedKey& key) {
    if (key.plain) return {"application/dtmf", std::string(1, key.key)};
    std::string body = "Signal=";
    body.push_back(key.key);
    body.append("\r\nDuration=");
    append_decimal(body, key.duration_ms);
    body.append("\r\n");
    return {"application/dtmf-relay", std::move(body)};
}

std::expected<std::optional<QueuedKey>, DtmfError> DtmfQueue::send(std::string_view utf8, bool plain,
                                                                   std::uint32_t duration_ms) {
    auto ms = duration(duration_ms);
    if (!ms) return std::unexpected(ms.error());
    // Text that is no UTF-8 is no key; it is refused as such below.
    const auto chars = code_points(utf8);
    const std::size_t given = chars ? chars->size() : utf8.size();
    if (outstanding() + given > kMostOutstanding) return std::unexpected(too_many_digits(kMostOutstanding));
    if (!chars || chars->empty()) return std::unexpected(unknown_digit());
    std::vector<QueuedKey> keys;
    keys.reserve(chars->size());
    for (char32_t c : *chars) {
        if (c > 0xFF) return std::unexpected(unknown_digit());
        auto k = digit(c);
        if (!k) return std::unexpected(k.error());
        keys.push_back(QueuedKey{*ms, *k, plain});
    }
    queue_.insert(queue_.end(), keys.begin(), keys.end());
    if (in_flight_) return std::optional<QueuedKey>{};
    in_flight_ = queue_.front();
    queue_.pop_front();
    return in_flight_;
}

void DtmfQueue::send_failed() noexcept {
    in_flight_.reset();
    queue_.clear();
}

std::optional<DtmfQueue::Final> DtmfQueue::on_final(std::uint16_t status) {
    if (!in_flight_) return std::nullopt;
    Final out{in_flight_->key, std::nullopt};
    in_flight_.reset();
    if (status < 200 || status > 299) {
        queue_.clear();
        return out;
    }
    if (!queue_.empty()) {
        in_flight_ = queue_.front();
        queue_.pop_front();
        out.next = in_flight_;
    }
    return out;
}

}  // namespace kelvor::ua::dtmf
