#include "kelvor-ua/documents/message_summary.hpp"

#include <tuple>

#include "kelvor-base/text.hpp"

namespace kelvor::ua {

namespace summary_text {

std::unexpected<SummaryError> malformed(std::string_view p) { return std::unexpected(SummaryError{SummaryError::Kind::Malformed, p}); }
std::unexpected<SummaryError> too_large(std::string_view p) { return std::unexpected(SummaryError{SummaryError::Kind::TooLarge, p}); }

// The length of the Unicode white-space character at the start of `s` (0 when there is
// none). The body is known to be UTF-8.
std::size_t space_at_front(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
        return 2;
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                                      // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;  // U+2000..
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                                      // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                                      // U+3000
    }
    return 0;
}

// The length of the Unicode white-space character that ends `s` (0 when there is none).
std::size_t space_at_back(std::string_view s) noexcept {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto tail = s.substr(s.size() - n);
        if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // inside a character
        return space_at_front(tail) == n ? n : 0;
    }
    return 0;
}

std::string_view trim(std::string_view s) noexcept {
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    while (auto n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

// A line split at its first colon into trimmed name and trimmed value.
std::expected<std::pair<std::string_view, std::string_view>, SummaryError> field(std::string_view line) {
    if (line.size() > MessageSummary::Limits::line) return too_large("line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return malformed("a line with no colon");
    const auto name = trim(line.substr(0, colon));
    if (name.empty()) return malformed("a line with no field name");
    return std::pair{name, trim(line.substr(colon + 1))};
}

std::optional<std::uint32_t> count(std::string_view digits) noexcept {
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace summary_text

std::string SummaryError::message() const {
    switch (kind) {
        case Kind::NotUtf8: return "message summary is not UTF-8";
        case Kind::TooLarge: return "message summary too large: " + std::string(phrase);
        case Kind::Malformed: break;
    }
    return "malformed message summary: " + std::string(phrase);
}

namespace mwi {

std::expected<std::pair<std::uint32_t, std::uint32_t>, SummaryError> split_counts(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return summary_text::malformed("counts need a slash");
    const auto a = summary_text::count(summary_text::trim(text.substr(0, slash)));
    const auto b = summary_text::count(summary_text::trim(text.substr(slash + 1)));
    if (!a || !b) return summary_text::malformed("not a message count");
    return std::pair{*a, *b};
}

}  // namespace mwi

std::expected<MessageSummary, SummaryError> MessageSummary::parse(std::string_view body) {
    namespace st = summary_text;
    if (body.size() > Limits::document) return st::too_large("document");
    if (!is_utf8(body)) return std::unexpected(SummaryError{SummaryError::Kind::NotUtf8, {}});
    if (body.empty()) return st::malformed("empty body");

    // The next line, without its line feed and the one carriage return before it.
    auto next_line = [&body]() -> std::optional<std::string_view> {
        if (body.empty()) return std::nullopt;
        const auto lf = body.find('\n');
        auto line = body.substr(0, lf);
        body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };

    MessageSummary out;
    const auto first = st::field(*next_line());
    if (!first) return std::unexpected(first.error());
    if (!ascii_iequals(first->first, "Messages-Waiting")) return st::malformed("the first line is not Messages-Waiting");
    if (ascii_iequals(first->second, "yes")) {
        out.waiting = true;
    } else if (!ascii_iequals(first->second, "no")) {
        return st::malformed("msg-status is neither yes nor no");
    }

    std::size_t further = 0;
    while (auto line = next_line()) {
        if (further == Limits::further_lines) return st::too_large("lines");
        ++further;
        if (st::trim(*line).empty()) break;  // the optional message headers follow; not read
        const auto f = st::field(*line);
        if (!f) return std::unexpected(f.error());
        const auto [name, value] = *f;
        if (ascii_iequals(name, "Message-Account")) {
            if (value.size() > Limits::message_account) return st::too_large("Message-Account");
            out.message_account = std::string(value);
            continue;
        }
        if (name.size() > Limits::class_name) return st::too_large("message-context-class");
        MessageClass c{std::string(name)};
        auto plain = value;
        std::optional<std::string_view> urgent;
        if (const auto open = value.find('('); open != std::string_view::npos) {
            plain = value.substr(0, open);
            auto inner = st::trim(value.substr(open + 1));
            if (!inner.ends_with(')')) return st::malformed("the urgent counts never close");
            inner.remove_suffix(1);
            urgent = inner;
        }
        const auto counts = mwi::split_counts(plain);
        if (!counts) return std::unexpected(counts.error());
        std::tie(c.new_count, c.old_count) = *counts;
        if (urgent) {
            const auto u = mwi::split_counts(*urgent);
            if (!u) return std::unexpected(u.error());
            std::tie(c.urgent_new, c.urgent_old) = *u;
        }
        out.classes.push_back(std::move(c));
    }
    return out;
}

const MessageClass* MessageSummary::voice_message() const noexcept {
    for (auto it = classes.rbegin(); it != classes.rend(); ++it)
        if (ascii_iequals(it->name, "voice-message")) return &*it;
    return nullptr;
}

}  // namespace kelvor::ua
