#pragma once
// A wire recording: a timed, text-only log of what the host handed to the
// signalling stack (datagrams, stream bytes, transports bound, closed or
// failed, timer wake-ups), kept so that a run can be examined or fed through
// the stack again input by input.
//
// What a recording keeps is meant to leave the process, so it is kept safe to
// store: secrets in the recorded messages (SDES and k= keys, credentials and
// digest responses, see redact.hpp) are replaced by a marker as they are
// recorded, a message body other than SDP is replaced by its length ("N bytes
// withheld"), the token-source seed is never written into the text, and the
// recording is bounded in frames and payload bytes (a cue frame marks where it
// was cut). The engine writes no files: whoever stores the text of
// `Recording::to_text` must create the file readable and writable by its owner
// only (mode 0600), as it still shows addresses, user names, header fields and
// session descriptions.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/handles.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/replay/redact.hpp"

namespace kelvor::replay::recording {

class Recorder;

// Owned bytes that are text: valid UTF-8 with no control character other than
// tab, line feed and carriage return, and nothing from U+007F to U+009F.
class Payload {
public:
    // A copy of `bytes`, or nothing when they are not text. Empty bytes are an
    // empty payload.
    static std::optional<Payload> create(std::string_view bytes);
    static std::optional<Payload> create(std::span<const std::uint8_t> bytes);

    std::string_view text() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    friend bool operator==(const Payload&, const Payload&) = default;

private:
    friend class Recorder;
    explicit Payload(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

// Why the host reports a transport gone.
enum class TransportErrorKind : std::uint8_t { Refused, Reset, Unreachable, TimedOut, Closed, Other };
// "refused", "reset", "unreachable", "timed-out", "closed", "other".
std::string_view kind_text(TransportErrorKind kind) noexcept;

// What one frame records.
namespace step {
struct Datagram {
    SocketAddr from;
    SocketAddr to;
    TransportId transport;
    Payload payload;
    friend bool operator==(const Datagram&, const Datagram&) = default;
};
struct Stream {
    TransportId transport;
    Payload payload;
    friend bool operator==(const Stream&, const Stream&) = default;
};
struct Closed {
    TransportId transport;
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct Bound {
    TransportId transport;
    TransportProtocol protocol;
    SocketAddr local;
    std::optional<SocketAddr> remote;
    friend bool operator==(const Bound&, const Bound&) = default;
};
struct Failed {
    TransportId transport;
    TransportErrorKind kind = TransportErrorKind::Other;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Wake {
    friend bool operator==(const Wake&, const Wake&) = default;
};
struct Resolved {
    DialogId dialog;
    std::optional<TransportProtocol> protocol;
    std::vector<SocketAddr> addresses;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct Cue {
    std::string label;  // one line of text
    friend bool operator==(const Cue&, const Cue&) = default;
};
}  // namespace step

using Step = std::variant<step::Datagram, step::Stream, step::Closed, step::Bound, step::Failed, step::Wake,
                          step::Resolved, step::Cue>;

// One input from the host. The bytes are the caller's; recording copies them.
namespace arrival {
struct Datagram {
    SocketAddr from;
    SocketAddr to;
    TransportId transport;
    std::span<const std::uint8_t> bytes;
};
struct Stream {
    TransportId transport;
    std::span<const std::uint8_t> bytes;
};
using step::Bound;
using step::Closed;
using step::Failed;
}  // namespace arrival

struct Arrival {
    std::variant<arrival::Datagram, arrival::Stream, arrival::Closed, arrival::Bound, arrival::Failed> input;

    Arrival(arrival::Datagram d) : input(d) {}  // NOLINT: an arrival is any of its kinds
    Arrival(arrival::Stream s) : input(s) {}    // NOLINT
    Arrival(arrival::Closed c) : input(c) {}    // NOLINT
    Arrival(arrival::Bound b) : input(b) {}     // NOLINT
    Arrival(arrival::Failed f) : input(f) {}    // NOLINT
};

// A step and its time since the recording's first frame.
struct Frame {
    Step step;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};

struct RecordError {
    enum class Kind : std::uint8_t { NotText, NotOneLine };
    Kind kind = Kind::NotText;
    std::size_t index = 0;  // NotText: the frame's index

    static RecordError not_text(std::size_t index) { return {Kind::NotText, index}; }
    static RecordError not_one_line() { return {Kind::NotOneLine, 0}; }

    // "frame {index} is not text, and a recording is text" or
    // "a note and a cue label are one line of text".
    std::string message() const;
    friend bool operator==(const RecordError&, const RecordError&) = default;
};

// The 32-byte block the token source was re-keyed with when the recording
// started. It predicts every token the endpoint draws afterwards, so it is
// wiped when released and never written into a recording's text.
class Seed {
public:
    Seed() = default;
    explicit Seed(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    Seed(const Seed&) = default;
    Seed& operator=(const Seed&) = default;
    ~Seed() { crypto::secure_wipe(bytes_); }

    const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }
    friend bool operator==(const Seed& a, const Seed& b) {
        return crypto::constant_time_equal(a.bytes_, b.bytes_);
    }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// How much one recording keeps. Once either bound would be passed, one cue
// frame marks the cut and every later input is only counted.
struct RecordLimits {
    std::size_t max_frames = 65'536;
    std::size_t max_payload_bytes = 8 * 1024 * 1024;
};

class Recording {
public:
    // What the seed line shows in place of the seed.
    static constexpr std::string_view kSeedRedacted = "redacted";

    std::vector<Frame> frames;
    Seed seed;
    std::optional<std::string> note;  // one line of text

    // The recording as UTF-8 text, every line ending with a line feed: the magic
    // line "kelvor-recording 3", the seed line (its value redacted), the note
    // line when there is a note, then each frame. The engine writes no files:
    // a caller that stores this text creates the file with mode 0600.
    std::string to_text() const;
};

class Recorder {
public:
    explicit Recorder(std::span<const std::uint8_t, 32> seed, RecordLimits limits = {});

    // Appends the arrival's frame (secrets redacted, bodies other than SDP
    // withheld), or keeps NotText, with the number of frames recorded so far,
    // when what would be kept of its bytes is not text. `now` of the first
    // frame is the recording's origin.
    void arrived(const Arrival& arrival, Instant now);
    // Appends a wake frame.
    void woke(Instant now);
    // Makes `text` the note when it is one line of text; otherwise keeps
    // NotOneLine and leaves the note as it was.
    Recorder& about(std::string_view text);
    // The recording, or the first error kept (the frames are then dropped).
    std::expected<Recording, RecordError> finish() &&;

    const std::vector<Frame>& frames() const noexcept { return frames_; }
    const std::optional<RecordError>& error() const noexcept { return error_; }
    const std::optional<std::string>& note() const noexcept { return note_; }
    // Inputs not recorded because the recording reached its limits.
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    // Room for one more frame of `payload_bytes`; marks the cut when there is none.
    bool room_for(std::size_t payload_bytes, Instant now);
    void append(Step step, Instant now);

    std::optional<RecordError> error_;
    std::vector<Frame> frames_;
    std::optional<Instant> origin_;
    Seed seed_;
    std::optional<std::string> note_;
    RecordLimits limits_;
    std::size_t payload_bytes_ = 0;
    std::optional<std::size_t> cut_;  // index of the cue frame that marks the cut
    std::uint64_t dropped_ = 0;
    std::map<TransportId, redact::LineRedactor> streams_;  // per stream, the line and message in progress
};

}  // namespace kelvor::replay::recording
