#include "kelvor-rtp/rtt/t140.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::rtp::text {
namespace {

constexpr char32_t line_separator = 0x2028;
constexpr char32_t replacement = 0xFFFD;
constexpr std::size_t max_block = 1023;
constexpr std::size_t rtp_header = 12;

std::uint64_t millis(Duration d) {
    const std::uint64_t ms = whole_nanos(d) / 1'000'000;
    return ms;
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }


bool valid_scalar(std::uint32_t c, std::uint8_t length) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    return c >= least;
}

// Whole-text UTF-8 reader for what the application pushes; bad bytes become U+FFFD.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        std::uint8_t need = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                     : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (need == 0) {
            out.push_back(replacement);
            ++i;
            continue;
        }
        if (need == 1) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::uint32_t c = b & (0xFF >> (need + 1));
        std::size_t k = 1;
        for (; k < need && i + k < text.size(); ++k) {
            const auto n = static_cast<std::uint8_t>(text[i + k]);
            if ((n & 0xC0) != 0x80) break;
            c = (c << 6) | (n & 0x3F);
        }
        if (k == need && valid_scalar(c, need)) {
            out.push_back(c);
        } else {
            out.push_back(replacement);
        }
        i += k;
    }
    return out;
}

std::expected<void, TextConfigError> validate(const TextConfig& c) {
    using K = TextConfigError::Kind;
    if (c.t140_payload_type >= 128) return std::unexpected(TextConfigError{K::PayloadTypeOutOfRange, c.t140_payload_type});
    if (c.red_payload_type) {
        if (*c.red_payload_type >= 128) {
            return std::unexpected(TextConfigError{K::PayloadTypeOutOfRange, *c.red_payload_type});
        }
        if (*c.red_payload_type == c.t140_payload_type) {
            return std::unexpected(TextConfigError{K::SamePayloadType, c.t140_payload_type});
        }
    }
    if (c.buffer_time < Duration::from_millis(100)) {
        return std::unexpected(TextConfigError{K::BufferTimeTooShort, millis(c.buffer_time)});
    }
    if (c.red_payload_type) {
        const std::uint64_t ms = millis(c.buffer_time);
        if (ms != 0 && c.generations > (std::numeric_limits<std::uint64_t>::max() / ms)) {
            return std::unexpected(TextConfigError{K::RedundancyTooOld, c.generations});
        }
        if (c.generations * ms >= 16384) return std::unexpected(TextConfigError{K::RedundancyTooOld, c.generations});
    }
    if (c.cps && *c.cps == 0) return std::unexpected(TextConfigError{K::ZeroCps, 0});
    return {};
}


}  // namespace

std::expected<std::size_t, wire::RtpError> TextPacket::to_datagram(std::span<std::uint8_t> out) const {
    wire::PacketBuilder b;
    b.payload = payload;
    b.timestamp = timestamp;
    b.ssrc = ssrc;
    b.sequence = sequence;
    b.payload_type = payload_type;
    b.marker = marker;
    return b.write(out);
}

bool write_red(std::span<const RedBlock> redundant, std::uint8_t primary_type, std::span<const std::uint8_t> primary,
               std::vector<std::uint8_t>& out) {
    if (primary_type >= 128) return false;
    for (const auto& block : redundant) {
        if (block.payload_type >= 128 || block.bytes.size() >= 1024 || block.offset > 16383) return false;
    }
    for (const auto& block : redundant) {
        const std::uint32_t length = static_cast<std::uint32_t>(block.bytes.size());
        out.push_back(static_cast<std::uint8_t>(0x80 | block.payload_type));
        out.push_back(static_cast<std::uint8_t>(block.offset >> 6));
        out.push_back(static_cast<std::uint8_t>(((block.offset & 0x3F) << 2) | (length >> 8)));
        out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    }
    out.push_back(primary_type);
    for (const auto& block : redundant) out.insert(out.end(), block.bytes.begin(), block.bytes.end());
    out.insert(out.end(), primary.begin(), primary.end());
    return true;
}

// ---- Sender ----

TextSender::TextSender(const TextConfig& config, std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t base)
    : config_(config), ssrc_(ssrc), base_(base), sequence_(sequence), bom_due_(config.bom_first) {
    allowance_ = full_allowance();
}

std::expected<TextSender, TextConfigError> TextSender::create(const TextConfig& config, std::uint32_t ssrc,
                                                              std::uint16_t sequence, std::uint32_t timestamp_base) {
    if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
    return TextSender(config, ssrc, sequence, timestamp_base);
}

std::uint64_t TextSender::full_allowance() const {
    if (!config_.cps) return 0;
    const std::uint64_t ms = millis(config_.buffer_time);
    const unsigned __int128 full = static_cast<unsigned __int128>(*config_.cps) * ms;
    const std::uint64_t capped = full > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : static_cast<std::uint64_t>(full);
    return std::max<std::uint64_t>(capped, 1000);
}

std::expected<void, TextConfigError> TextSender::reconfigure(const TextConfig& config) {
    if (auto ok = validate(config); !ok) return std::unexpected(ok.error());
    config_ = config;
    const std::size_t keep = config_.red_payload_type ? config_.generations : 0;
    while (history_.size() > keep) history_.pop_front();
    countdown_ = static_cast<std::uint8_t>(std::min<std::size_t>(countdown_, keep));
    if (config_.cps) allowance_ = std::min(allowance_, full_allowance());
    return {};
}

std::expected<void, PushRefused> TextSender::push(std::string_view utf8) {
    std::vector<char32_t> in = scalars(utf8);
    std::vector<char32_t> kept;
    kept.reserve(in.size());
    bool after_cr = after_cr_;
    for (char32_t c : in) {
        if (c == U'\r') {
            kept.push_back(line_separator);
            after_cr = true;
            continue;
        }
        if (c == U'\n') {
            if (!after_cr) kept.push_back(line_separator);
            after_cr = false;
            continue;
        }
        after_cr = false;
        kept.push_back(c);
    }
    const std::uint64_t room = config_.max_pending > pending_.size() ? config_.max_pending - pending_.size() : 0;
    if (kept.size() > room) return std::unexpected(PushRefused{kept.size(), room});
    after_cr_ = after_cr;
    pending_.insert(pending_.end(), kept.begin(), kept.end());
    return {};
}

std::optional<Duration> TextSender::next_poll() const {
    if (pending_.empty() && countdown_ == 0) return std::nullopt;
    if (!last_poll_) return Duration{};
    return Instant{last_poll_->seconds, last_poll_->nanos}.plus(config_.buffer_time).since(Instant{});
}

std::optional<TextPacket> TextSender::poll(Duration now) {
    if (pending_.empty() && countdown_ == 0) return std::nullopt;
    const Instant at{now.seconds, now.nanos};
    if (last_poll_ && at < Instant{last_poll_->seconds, last_poll_->nanos}.plus(config_.buffer_time)) {
        return std::nullopt;
    }
    if (config_.cps) {
        if (allowance_time_) {
            const std::uint64_t elapsed = millis(at.since(Instant{allowance_time_->seconds, allowance_time_->nanos}));
            const unsigned __int128 add = static_cast<unsigned __int128>(*config_.cps) * elapsed;
            const unsigned __int128 sum = add + allowance_;
            allowance_ = static_cast<std::uint64_t>(std::min<unsigned __int128>(sum, full_allowance()));
        }
        allowance_time_ = now;
    }
    last_poll_ = now;
    // Nothing to take and no copies still owed: no packet, and no copies to lay out.
    const bool taking = !pending_.empty() && (!config_.cps || allowance_ >= 1000);
    if (!taking && countdown_ == 0) return std::nullopt;

    TextPacket packet;
    packet.timestamp = base_ + static_cast<std::uint32_t>(millis(now));
    // The redundant copies and the new text share one datagram of at most
    // max_text_datagram bytes: the new text takes what the copies leave, and no more than
    // lets the next packet carry it as a copy beside the copies that stay with it. Copies
    // that would not fit (after a change of generations) go, the oldest first.
    const std::size_t room = max_text_datagram - rtp_header;
    std::size_t most = max_block;
    std::vector<RedBlock> blocks;
    if (config_.red_payload_type) {
        std::size_t copies = 1;  // the primary block's header
        for (const auto& sent : history_) {
            const std::uint32_t age = packet.timestamp - sent.timestamp;
            if (age < 16384) {
                blocks.push_back(RedBlock{sent.text, age, config_.t140_payload_type});
                copies += 4 + sent.text.size();
            }
        }
        std::size_t dropped = 0;
        while (copies > room && dropped < blocks.size()) copies -= 4 + blocks[dropped++].bytes.size();
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(dropped));
        // The copies the next packet keeps: the newest generations − 1, and this text's.
        std::size_t kept = 1 + 4;
        const std::size_t keep = config_.generations == 0 ? 0 : config_.generations - 1u;
        for (std::size_t i = history_.size() > keep ? history_.size() - keep : 0; i < history_.size(); ++i) {
            kept += 4 + history_[i].text.size();
        }
        most = std::min({most, room - std::min(copies, room), room - std::min(kept, room)});
    }

    std::vector<std::uint8_t> text;
    // The byte-order mark goes before any text: when it does not fit, nothing does yet.
    if (taking && (!bom_due_ || most >= 3)) {
        std::uint64_t limit = config_.cps ? allowance_ / 1000 : std::numeric_limits<std::uint64_t>::max();
        if (bom_due_) {
            text = {0xEF, 0xBB, 0xBF};
            bom_due_ = false;
        }
        while (limit > 0 && !pending_.empty() && text.size() + utf8_length(pending_.front()) <= most) {
            append_utf8(text, pending_.front());
            pending_.pop_front();
            --limit;
            if (config_.cps) allowance_ -= 1000;
        }
    }
    if (text.empty() && countdown_ == 0) return std::nullopt;

    packet.ssrc = ssrc_;
    if (config_.red_payload_type) {
        write_red(blocks, config_.t140_payload_type, text, packet.payload);
        packet.payload_type = *config_.red_payload_type;
    } else {
        packet.payload = text;
        packet.payload_type = config_.t140_payload_type;
    }
    packet.marker = !last_send_ ||
                    at >= Instant{last_send_->seconds, last_send_->nanos}.plus(config_.buffer_time).plus(config_.buffer_time);
    packet.sequence = sequence_++;
    last_send_ = now;
    if (!text.empty()) {
        countdown_ = config_.red_payload_type ? config_.generations : 0;
    } else if (countdown_ > 0) {
        --countdown_;
    }
    if (config_.red_payload_type) {
        history_.push_back(Sent{std::move(text), packet.timestamp});
        while (history_.size() > config_.generations) history_.pop_front();
    }
    return packet;
}

// ---- Receiver ----

TextReceiver::TextReceiver(std::uint8_t t140_payload_type, std::optional<std::uint8_t> red_payload_type,
                           Duration gap_wait, std::size_t max_blocks, std::size_t max_events)
    : gap_wait_(gap_wait), max_blocks_(max_blocks), max_events_(max_events), red_(red_payload_type), t140_(t140_payload_type) {}

TextReceived TextReceiver::receive(const wire::RtpPacket& packet, Duration now) {
    struct Piece {
        std::span<const std::uint8_t> bytes;
        std::uint64_t generation;
    };
    // At most 256 redundant headers fit a datagram's worth of RED; more is malformed.
    std::vector<Piece> pieces;
    std::uint64_t n = 0;
    const auto payload = packet.payload;
    if (packet.payload_type == t140_) {
        pieces.push_back({payload, 0});
    } else if (red_ && packet.payload_type == *red_) {
        if (payload.empty()) return TextReceived::Malformed;
        struct Header {
            std::uint8_t type;
            std::size_t length;
        };
        std::vector<Header> headers;
        std::size_t at = 0;
        while (true) {
            if (at >= payload.size()) return TextReceived::Malformed;
            const std::uint8_t first = payload[at];
            if ((first & 0x80) == 0) {
                ++at;
                break;
            }
            if (payload.size() - at < 4) return TextReceived::Malformed;
            const std::size_t length = (static_cast<std::size_t>(payload[at + 2] & 0x03) << 8) | payload[at + 3];
            headers.push_back({static_cast<std::uint8_t>(first & 0x7F), length});
            at += 4;
        }
        std::size_t total = 0;
        for (const auto& h : headers) total += h.length;
        if (payload.size() - at < total) return TextReceived::Malformed;
        n = headers.size();
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (headers[i].type == t140_) pieces.push_back({payload.subspan(at, headers[i].length), n - i});
            at += headers[i].length;
        }
        if ((payload[at - total - 1] & 0x7F) == t140_) pieces.push_back({payload.subspan(at), 0});
    } else {
        return TextReceived::NotText;
    }

    constexpr std::uint64_t base = std::uint64_t{1} << 32;
    std::uint64_t extended;
    if (!next_) {
        next_ = base + packet.sequence - n;
        extended = base + packet.sequence;
    } else {
        const auto expected16 = static_cast<std::uint16_t>(*next_);
        const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - expected16));
        extended = static_cast<std::uint64_t>(static_cast<std::int64_t>(*next_) + diff);
    }
    const std::uint64_t distance = extended > *next_ ? extended - *next_ : *next_ - extended;
    if (distance > 1024) {
        while (!blocks_.empty()) skip_gap();
        queue(TextEvent{TextEvent::Kind::Lost});
        clear_decoder();
        next_ = extended - n;
    }
    bool fresh = false;
    for (const auto& piece : pieces) {
        const std::uint64_t number = extended >= piece.generation ? extended - piece.generation : 0;
        if (number >= *next_ && !blocks_.contains(number)) {
            blocks_.emplace(number, Block{{piece.bytes.begin(), piece.bytes.end()}, now});
            fresh = true;
        }
    }
    drain();
    while (blocks_.size() > max_blocks_) skip_gap();
    return fresh ? TextReceived::NewText : TextReceived::NothingNew;
}

std::optional<Duration> TextReceiver::deadline() const {
    if (blocks_.empty()) return std::nullopt;
    Duration earliest = Duration::max();
    for (const auto& [number, block] : blocks_) earliest = std::min(earliest, block.arrival);
    return Instant{earliest.seconds, earliest.nanos}.plus(gap_wait_).since(Instant{});
}

std::optional<Duration> TextReceiver::poll(Duration now) {
    for (auto d = deadline(); d && *d <= now; d = deadline()) skip_gap();
    return deadline();
}

void TextReceiver::skip_gap() {
    if (blocks_.empty()) return;
    const std::uint64_t lowest = blocks_.begin()->first;
    if (next_ && *next_ < lowest) {
        // Bounded: a gap is never wider than the 1024 allowed before a resync.
        for (std::uint64_t k = *next_; k < lowest; ++k) queue(TextEvent{TextEvent::Kind::Lost});
        clear_decoder();
    }
    next_ = lowest;
    drain();
}

void TextReceiver::drain() {
    if (!next_) return;
    for (auto it = blocks_.find(*next_); it != blocks_.end(); it = blocks_.find(*next_)) {
        for (std::uint8_t b : it->second.bytes) decode(b);
        blocks_.erase(it);
        ++*next_;
    }
}

std::optional<TextEvent> TextReceiver::next_event() {
    if (!events_.empty()) {
        TextEvent e = events_.front();
        events_.pop_front();
        return e;
    }
    if (lost_) {
        lost_ = false;
        return TextEvent{TextEvent::Kind::Lost};
    }
    return std::nullopt;
}

void TextReceiver::queue(TextEvent event) {
    if (lost_ || events_.size() >= max_events_) {
        lost_ = true;
        return;
    }
    events_.push_back(event);
}

void TextReceiver::clear_decoder() {
    partial_ = 0;
    partial_have_ = partial_need_ = 0;
    escape_ = Escape::None;
    escape_count_ = 0;
    after_cr_ = false;
}

void TextReceiver::decode(std::uint8_t byte) {
    if (partial_need_ != 0) {
        if ((byte & 0xC0) == 0x80) {
            partial_ = (partial_ << 6) | (byte & 0x3F);
            if (++partial_have_ == partial_need_) {
                const std::uint8_t need = partial_need_;
                partial_need_ = partial_have_ = 0;
                deliver(valid_scalar(partial_, need) ? static_cast<char32_t>(partial_) : replacement);
            }
            return;
        }
        partial_need_ = partial_have_ = 0;
        deliver(replacement);
        // The byte that broke the sequence starts afresh.
    }
    if (byte < 0x80) {
        deliver(byte);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        partial_ = byte & 0x1F;
        partial_need_ = 2;
        partial_have_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        partial_ = byte & 0x0F;
        partial_need_ = 3;
        partial_have_ = 1;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        partial_ = byte & 0x07;
        partial_need_ = 4;
        partial_have_ = 1;
    } else {
        deliver(replacement);
    }
}

void TextReceiver::deliver(char32_t c) {
    using K = TextEvent::Kind;
    switch (escape_) {
        case Escape::AfterEsc:
            if (c == U'[') {
                escape_ = Escape::Sequence;
                escape_count_ = 0;
            } else {
                escape_ = Escape::None;
            }
            return;
        case Escape::Sequence:
            ++escape_count_;
            if ((c >= 0x40 && c <= 0x7E) || escape_count_ >= 32) escape_ = Escape::None;
            return;
        case Escape::None:
            break;
    }
    const bool was_cr = after_cr_;
    after_cr_ = false;
    if (c == 0x1B) {
        escape_ = Escape::AfterEsc;
        return;
    }
    if (c == 0x07) return queue({K::Bell});
    if (c == 0x08) return queue({K::Erase});
    if (c == U'\r') {
        after_cr_ = true;
        return queue({K::NewLine});
    }
    if (c == U'\n') {
        if (!was_cr) queue({K::NewLine});
        return;
    }
    if (c == 0x2028 || c == 0x2029) return queue({K::NewLine});
    if (c == 0xFEFF) return;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
    queue({K::Char, c});
}

// ---- Format parameters ----

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t most) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > most) return std::nullopt;
    }
    return v;
}

bool named_cps(std::string_view name) {
    return name.size() == 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 's';
}
}  // namespace

std::optional<std::uint32_t> parse_cps(std::string_view fmtp) {
    while (true) {
        const std::size_t semi = fmtp.find(';');
        const std::string_view part = fmtp.substr(0, semi);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && named_cps(trim(part.substr(0, eq)))) {
            auto v = decimal(trim(part.substr(eq + 1)), std::numeric_limits<std::uint32_t>::max());
            if (v && *v != 0) return static_cast<std::uint32_t>(*v);
        }
        if (semi == std::string_view::npos) return std::nullopt;
        fmtp.remove_prefix(semi + 1);
    }
}

std::optional<std::uint8_t> parse_red_fmtp(std::string_view fmtp, std::uint8_t t140_payload_type) {
    fmtp = trim(fmtp);
    std::size_t parts = 0;
    while (true) {
        const std::size_t slash = fmtp.find('/');
        auto v = decimal(trim(fmtp.substr(0, slash)), 255);
        if (!v || *v != t140_payload_type) return std::nullopt;
        if (++parts > 256) return std::nullopt;
        if (slash == std::string_view::npos) break;
        fmtp.remove_prefix(slash + 1);
    }
    return static_cast<std::uint8_t>(parts - 1);
}

}  // namespace kelvor::rtp::text
