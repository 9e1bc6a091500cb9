#include "kelvor-core/msg/framer.hpp"

#include "kelvor-base/saturating.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

namespace {

// Where a message that the parser refused ends, read from its header lines alone.
struct Delimited {
    std::size_t head_end = 0;   // just after the blank line
    std::uint64_t total = 0;    // head_end + Content-Length
};

// Reads the header lines of `bytes` (a message from its first byte) the way the parser
// does, but only to find the blank line and the Content-Length. Fields the parser would
// refuse are passed over. Nothing means a line has no LF yet.
std::expected<std::optional<Delimited>, ParseError> delimit(std::string_view bytes) {
    const char* b = bytes.data();
    const std::size_t len = bytes.size();
    auto line_end = [&](std::size_t from) -> std::size_t {
        if (from >= len) return len;
        const void* p = std::memchr(b + from, '\n', len - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - b) : len;
    };

    // The start line is never a field nor the blank line.
    const std::size_t lf0 = line_end(0);
    if (lf0 == len) return std::nullopt;
    std::size_t pos = lf0 + 1;
    bool have_length = false;
    std::uint32_t content_length = 0;
    for (;;) {
        const std::size_t lf = line_end(pos);
        if (lf == len) return std::nullopt;
        const std::size_t content_end = (lf > pos && b[lf - 1] == '\r') ? lf - 1 : lf;
        if (content_end == pos) {
            if (!have_length) return std::unexpected(ParseError::missing_content_length());
            return Delimited{lf + 1, std::uint64_t{lf + 1} + content_length};
        }
        const std::size_t field_at = pos;
        std::size_t value_end = content_end;
        std::size_t next = lf + 1;
        while (next < len && (b[next] == ' ' || b[next] == '\t')) {
            const std::size_t lf2 = line_end(next);
            if (lf2 == len) return std::nullopt;
            value_end = (lf2 > next && b[lf2 - 1] == '\r') ? lf2 - 1 : lf2;
            next = lf2 + 1;
        }
        pos = next;

        const char* colon = static_cast<const char*>(std::memchr(b + field_at, ':', content_end - field_at));
        if (!colon) continue;
        std::size_t name_end = static_cast<std::size_t>(colon - b);
        const std::size_t after_colon = name_end + 1;
        while (name_end > field_at && is_name_trail(b[name_end - 1])) --name_end;
        if (name_end == field_at) continue;
        bool token = true;
        for (std::size_t i = field_at; i < name_end && token; ++i)
            token = is_token_byte(static_cast<unsigned char>(b[i]));
        if (!token || !is_content_length(bytes.substr(field_at, name_end - field_at))) continue;

        std::size_t vs = after_colon;
        while (vs < value_end && is_lws(b[vs])) ++vs;
        std::size_t ve = value_end;
        while (ve > vs && is_lws(b[ve - 1])) --ve;
        const auto read = read_u32(bytes.substr(vs, ve - vs));
        if (!read)
            return std::unexpected(
                ParseError::bad_header_line(static_cast<std::uint32_t>(std::min<std::size_t>(field_at, kU32Max))));
        const std::uint32_t v = *read;
        if (have_length && v != content_length)
            return std::unexpected(ParseError::conflicting_content_length(content_length, v));
        have_length = true;
        content_length = v;
    }
}

}  // namespace

std::string_view StreamFramer::rest() const noexcept {
    return std::string_view(buffer_.data() + consumed_, buffer_.size() - consumed_);
}

// The offset of the first CRLFCRLF from `from`, or failing that of the first LFLF.
std::optional<std::size_t> StreamFramer::find_header_end(std::size_t from) noexcept {
    const std::string_view all(buffer_.data(), buffer_.size());
    const bool known = from >= no_crlf_from_ && from <= no_crlf_to_;
    const std::size_t start = known ? no_crlf_to_ : from;
    if (!known) no_crlf_from_ = from;
    if (const std::size_t at = all.find("\r\n\r\n", start); at != std::string_view::npos) {
        no_crlf_to_ = at;
        return at;
    }
    // Every start that leaves room for four bytes has been looked at; the last three may
    // yet begin one when more bytes arrive.
    no_crlf_to_ = std::max(start, all.size() >= 3 ? all.size() - 3 : std::size_t{0});
    if (const std::size_t at = all.find("\n\n", from); at != std::string_view::npos) return at;
    return std::nullopt;
}

std::uint32_t StreamFramer::take_pings() noexcept { return std::exchange(pings_received_, 0); }
std::uint32_t StreamFramer::take_pongs() noexcept { return std::exchange(pongs_received_, 0); }

std::expected<void, ParseError> StreamFramer::push(std::span<const std::uint8_t> bytes) {
    return push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, ParseError> StreamFramer::push(std::string_view bytes) {
    // The rest of a skipped message is dropped as it arrives.
    if (discard_ > 0) {
        const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, bytes.size()));
        discard_ -= drop;
        bytes.remove_prefix(drop);
    }
    if (consumed_ > 0) {
        const std::size_t keep = buffer_.size() - consumed_;
        if (keep > 0) std::memmove(buffer_.data(), buffer_.data() + consumed_, keep);
        buffer_.resize(keep);
        scan_ = scan_ > consumed_ ? scan_ - consumed_ : 0;
        no_crlf_from_ = no_crlf_from_ > consumed_ ? no_crlf_from_ - consumed_ : 0;
        no_crlf_to_ = no_crlf_to_ > consumed_ ? no_crlf_to_ - consumed_ : 0;
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() <= limits_.max_message_bytes) return {};

    const std::size_t from = std::max(consumed_, scan_ >= 3 ? scan_ - 3 : 0);
    if (auto end = find_header_end(from)) {
        scan_ = *end;
        if (*end - consumed_ < limits_.max_message_bytes) return {};
    }
    scan_ = buffer_.size();
    return std::unexpected(ParseError::message_too_large(limits_.max_message_bytes));
}

std::expected<std::optional<Framed>, ParseError> StreamFramer::next_message(bool strict) {
    // Keep-alives between messages.
    std::uint64_t n = 0;
    while (buffer_.size() - consumed_ >= 2 && buffer_[consumed_] == '\r' && buffer_[consumed_ + 1] == '\n') {
        consumed_ += 2;
        ++n;
    }
    scan_ = std::max(scan_, consumed_);
    const std::uint64_t t = n + (half_ping_ ? 1 : 0);
    pings_received_ = saturating_add(pings_received_, t / 2);
    if (t % 2 == 1) {
        if (!half_ping_) pongs_received_ = saturating_add(pongs_received_, 1u);
        half_ping_ = consumed_ == buffer_.size() || buffer_[consumed_] == '\r';
    } else {
        half_ping_ = false;
    }

    const std::size_t buffered_now = buffer_.size() - consumed_;
    if (!awaited_) {
        const std::size_t from = std::max(consumed_, scan_ >= 3 ? scan_ - 3 : 0);
        if (auto end = find_header_end(from)) {
            scan_ = *end;
        } else {
            scan_ = buffer_.size();
            if (buffered_now > limits_.max_message_bytes)
                return std::unexpected(ParseError::message_too_large(limits_.max_message_bytes));
            return std::nullopt;
        }
    } else if (buffered_now < *awaited_) {
        return std::nullopt;
    }

    const std::string_view all = rest();
    const std::string_view window = all.substr(0, std::min<std::size_t>(all.size(), limits_.max_message_bytes));
    auto parsed = parse_with_limits(window, slots_, strict, limits_);
    if (parsed) {
        if (header_count(*parsed, HeaderName::Known::ContentLength) == 0)
            return std::unexpected(ParseError::missing_content_length());
        RawMessage message = *parsed;
        // Spans never reach past the message's end, so the view can stop there: what
        // follows belongs to the next message.
        message.bytes = window.substr(0, message.message_end);
        consumed_ += message.message_end;
        scan_ = consumed_;
        awaited_.reset();
        return Framed{Framed::Complete{message}};
    }

    // The parser refused it; find where it ends so it can be skipped whole.
    auto delimited = delimit(all);
    if (!delimited) return std::unexpected(delimited.error());
    if (!*delimited) return std::nullopt;
    const Delimited d = **delimited;
    ParseError error = parsed.error();
    if (d.total > limits_.max_message_bytes) {
        error = ParseError::message_too_large(limits_.max_message_bytes);
    } else if (d.total > buffered_now) {
        awaited_ = d.total;
        return std::nullopt;
    }
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(d.total, buffered_now));
    Framed::Unreadable out{all.substr(0, d.head_end), d.total, error};
    consumed_ += taken;
    discard_ = d.total - taken;
    scan_ = consumed_;
    awaited_.reset();
    return Framed{out};
}

}  // namespace kelvor
