#include "kelvor-core/replay/recording.hpp"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/replay/text.hpp"

namespace kelvor::replay::recording {
namespace {

constexpr std::string_view kMagic = "kelvor-recording";
constexpr int kFormatVersion = 3;

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void decimal(std::string& out, std::uint64_t n) { out += std::to_string(n); }

void time_of(std::string& out, const Frame& f) {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09u", static_cast<unsigned>(f.nanoseconds));
    out += '+';
    decimal(out, f.seconds);
    out += '.';
    out += nanos;
    out += ' ';
}

struct FrameWriter {
    std::string& out;

    void operator()(const step::Datagram& d) const {
        out += "datagram ";
        decimal(out, d.transport.value);
        out += ' ';
        out += diag::socket_text(d.from);
        out += ' ';
        out += diag::socket_text(d.to);
        out += '\n';
        text::write_payload(out, d.payload.text());
    }
    void operator()(const step::Stream& s) const {
        out += "stream ";
        decimal(out, s.transport.value);
        out += '\n';
        text::write_payload(out, s.payload.text());
    }
    void operator()(const step::Closed& c) const {
        out += "closed ";
        decimal(out, c.transport.value);
        out += '\n';
    }
    void operator()(const step::Bound& b) const {
        out += "bound ";
        decimal(out, b.transport.value);
        out += ' ';
        out += b.protocol.token();
        out += ' ';
        out += diag::socket_text(b.local);
        out += ' ';
        out += b.remote ? diag::socket_text(*b.remote) : std::string("-");
        out += '\n';
    }
    void operator()(const step::Failed& f) const {
        out += "failed ";
        decimal(out, f.transport.value);
        out += ' ';
        out += kind_text(f.kind);
        out += '\n';
    }
    void operator()(const step::Wake&) const { out += "wake\n"; }
    void operator()(const step::Resolved& r) const {
        out += "resolved ";
        decimal(out, r.dialog.raw.slot);
        out += '.';
        decimal(out, r.dialog.raw.generation);
        out += ' ';
        out += r.protocol ? r.protocol->token() : std::string_view("-");
        for (const SocketAddr& a : r.addresses) {
            out += ' ';
            out += diag::socket_text(a);
        }
        out += '\n';
    }
    void operator()(const step::Cue& c) const {
        out += "cue ";
        out += c.label;
        out += '\n';
    }
};

}  // namespace

std::optional<Payload> Payload::create(std::string_view bytes) {
    if (!text::is_text(bytes)) return std::nullopt;
    return Payload(std::string(bytes));
}

std::optional<Payload> Payload::create(std::span<const std::uint8_t> bytes) { return create(as_text(bytes)); }

std::string_view kind_text(TransportErrorKind kind) noexcept {
    switch (kind) {
        case TransportErrorKind::Refused: return "refused";
        case TransportErrorKind::Reset: return "reset";
        case TransportErrorKind::Unreachable: return "unreachable";
        case TransportErrorKind::TimedOut: return "timed-out";
        case TransportErrorKind::Closed: return "closed";
        case TransportErrorKind::Other: return "other";
    }
    return "other";
}

std::string RecordError::message() const {
    switch (kind) {
        case Kind::NotText: return "frame " + std::to_string(index) + " is not text, and a recording is text";
        case Kind::NotOneLine: return "a note and a cue label are one line of text";
    }
    return {};
}

std::string Recording::to_text() const {
    std::string out;
    out += kMagic;
    out += ' ';
    out += std::to_string(kFormatVersion);
    out += '\n';
    // The seed would let a reader predict every tag, branch and Call-ID the
    // endpoint draws after the recording started; it stays in memory only.
    out += "seed ";
    out += kSeedRedacted;
    out += '\n';
    if (note) {
        out += "note ";
        out += *note;
        out += '\n';
    }
    for (const Frame& f : frames) {
        time_of(out, f);
        std::visit(FrameWriter{out}, f.step);
    }
    return out;
}

Recorder::Recorder(std::span<const std::uint8_t, 32> seed, RecordLimits limits) : seed_(seed), limits_(limits) {}

bool Recorder::room_for(std::size_t payload_bytes, Instant now) {
    if (cut_) {
        ++dropped_;
        return false;
    }
    const bool frames_full = frames_.size() >= limits_.max_frames;
    const bool bytes_full = payload_bytes > limits_.max_payload_bytes - std::min(payload_bytes_, limits_.max_payload_bytes);
    if (!frames_full && !bytes_full) return true;
    // The cue is the one frame allowed past the limits, so a reader sees where
    // and when the recording stopped; its label gets the final count at finish.
    cut_ = frames_.size();
    dropped_ = 1;
    append(step::Cue{}, now);
    streams_.clear();
    return false;
}

void Recorder::append(Step step, Instant now) {
    if (!origin_) origin_ = now;
    const Duration since = now.since(*origin_);
    frames_.push_back(Frame{std::move(step), since.seconds, since.nanos});
}

void Recorder::arrived(const Arrival& arrival, Instant now) {
    if (cut_) {
        ++dropped_;
        return;
    }
    // What must be text is what is kept: a body withheld may well not be.
    std::optional<std::string> kept;
    if (const auto* d = std::get_if<arrival::Datagram>(&arrival.input)) {
        kept = redact::wire_text(as_text(d->bytes));
    } else if (const auto* s = std::get_if<arrival::Stream>(&arrival.input)) {
        kept.emplace();
        kept->reserve(s->bytes.size());
        streams_[s->transport].redact(as_text(s->bytes), *kept);
    }
    if (kept && !text::is_text(*kept)) {
        if (!error_) error_ = RecordError::not_text(frames_.size());
        return;
    }
    const std::size_t size = kept ? kept->size() : 0;
    if (!room_for(size, now)) return;
    payload_bytes_ += size;

    Step step = std::visit(
        [&](const auto& in) -> Step {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, arrival::Datagram>) {
                return step::Datagram{in.from, in.to, in.transport, Payload(std::move(*kept))};
            } else if constexpr (std::is_same_v<T, arrival::Stream>) {
                return step::Stream{in.transport, Payload(std::move(*kept))};
            } else {
                // A transport gone or bound anew: a stream under its number starts afresh.
                streams_.erase(in.transport);
                return in;
            }
        },
        arrival.input);
    append(std::move(step), now);
}

void Recorder::woke(Instant now) {
    if (!room_for(0, now)) return;
    append(step::Wake{}, now);
}

Recorder& Recorder::about(std::string_view text) {
    if (text::is_one_line(text)) {
        note_ = std::string(text);
    } else if (!error_) {
        error_ = RecordError::not_one_line();
    }
    return *this;
}

std::expected<Recording, RecordError> Recorder::finish() && {
    if (error_) return std::unexpected(*error_);
    if (cut_) {
        auto& cue = std::get<step::Cue>(frames_[*cut_].step);
        cue.label = "truncated: the recording reached its limit of " + std::to_string(limits_.max_frames) +
                    " frames or " + std::to_string(limits_.max_payload_bytes) + " payload bytes, and " +
                    std::to_string(dropped_) + " later inputs were not recorded";
    }
    Recording r;
    r.frames = std::move(frames_);
    r.seed = seed_;
    r.note = std::move(note_);
    return r;
}

}  // namespace kelvor::replay::recording
