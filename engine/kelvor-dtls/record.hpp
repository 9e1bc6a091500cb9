// DTLS 1.2 records, AES-128-GCM protection, alerts, handshake fragments,
// reassembly under memory limits and the handshake transcript.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvor-core/crypto/digest_stream.hpp"
#include "kelvor-dtls/errors.hpp"

namespace kelvor::crypto {
// A declaration is enough for the unique_ptr member, provided the destructor and moves are defined
// where the type is complete.
class Aes128Gcm;
}

namespace kelvor::dtls {

inline constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
// Sequence numbers have 48 bits on the wire and don't wrap: the encoders report SequenceExhausted
// beyond this value.
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 48) - 1;
inline constexpr std::size_t kMaxPlaintext = 16384;

namespace wire {
Status put_u24(Bytes& out, std::uint32_t value);
Status put_vec8(Bytes& out, View bytes, std::size_t min, std::size_t max);
Status put_vec16(Bytes& out, View bytes, std::size_t min);
Result<std::vector<std::uint16_t>> elements(View bytes);
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A cursor over received bytes; every read checks what is left first.
class Reader {
public:
    explicit Reader(View bytes) : rest_(bytes) {}
    std::size_t left() const { return rest_.size(); }
    bool empty() const { return rest_.empty(); }
    View rest() const { return rest_; }
    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u24();
    Result<View> take(std::size_t n);
    Result<View> vec8();
    Result<View> vec16();
    Result<View> vec24();
    // Call after the last field, so that leftover bytes are an error and not silently ignored.
    Status finish() const { return rest_.empty() ? Status{} : fail(DtlsError::TrailingBytes); }

private:
    View rest_;
};
}  // namespace wire

namespace ct {
bool equal(View a, View b);
}

struct RecordHeader {
    std::uint8_t content_type = 0;
    std::uint8_t version_major = 254;
    std::uint8_t version_minor = 253;
    std::uint16_t epoch = 0;
    std::uint64_t sequence_number = 0;
    std::uint16_t length = 0;

    Status encode(Bytes& out) const;
};

// `fragment` borrows from the parsed datagram, so keep that buffer alive and unchanged while the
// record is in use.
struct Record {
    RecordHeader header;
    View fragment;

    // One record and what follows it.
    static Result<std::pair<Record, View>> parse(View bytes);
};

// The records of one datagram; a malformed record is reported once and ends the walk.
class Records {
public:
    explicit Records(View datagram) : rest_(datagram) {}
    std::optional<Result<Record>> next();

private:
    View rest_;
    bool done_ = false;
};

Status encode_plaintext(std::uint8_t content_type, std::uint8_t major, std::uint8_t minor, std::uint16_t epoch,
                        std::uint64_t sequence_number, View payload, Bytes& out);

// Encrypts and decrypts records under one AES-128 key and 4-byte iv. It keeps no sequence counter
// and does no replay check; the caller supplies numbers to seal and decides which records to pass
// to open.
class GcmProtection {
public:
    GcmProtection(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 4> iv);
    ~GcmProtection();
    GcmProtection(GcmProtection&&) noexcept;
    GcmProtection& operator=(GcmProtection&&) noexcept;

    Status seal(std::uint8_t content_type, std::uint8_t major, std::uint8_t minor, std::uint16_t epoch,
                std::uint64_t sequence_number, View plaintext, Bytes& out);
    // Appends the plaintext to `out` only if the tag verifies; on any error `out` keeps its
    // earlier contents and size.
    Status open(const Record& record, Bytes& out);

private:
    std::unique_ptr<crypto::Aes128Gcm> aead_;
    std::array<std::uint8_t, 4> iv_{};
};

struct Alert {
    std::uint8_t level = 0;
    std::uint8_t description = 0;
    static Result<Alert> parse(View bytes);
};

// The 12 bytes ahead of each fragment: type 1, total length 3, message_seq 2, offset 3 and
// fragment length 3. `length` describes the whole message, not this piece.
struct FragmentHeader {
    std::uint8_t msg_type = 0;
    std::uint32_t length = 0;
    std::uint16_t message_seq = 0;
    std::uint32_t fragment_offset = 0;
    std::uint32_t fragment_length = 0;

    void write(Bytes& out) const;
};

// fragment_length is stored apart from `bytes`, so code that builds one by hand must keep them
// equal; encode and Reassembler::offer refuse a mismatch.
struct Fragment {
    std::uint8_t msg_type = 0;
    std::uint32_t length = 0;
    std::uint16_t message_seq = 0;
    std::uint32_t fragment_offset = 0;
    std::uint32_t fragment_length = 0;
    View bytes;

    static Result<std::pair<Fragment, View>> parse(View bytes);
    Status encode(Bytes& out) const;
    // Also true for an empty message, where offset and both lengths are 0.
    bool whole() const { return fragment_offset == 0 && fragment_length == length; }
};

// Walks the handshake fragments packed into one record payload, stopping after the first error as
// Records does.
class Fragments {
public:
    explicit Fragments(View payload) : rest_(payload) {}
    std::optional<Result<Fragment>> next();

private:
    View rest_;
    bool done_ = false;
};

Status encode_message(std::uint8_t msg_type, std::uint16_t message_seq, View body, Bytes& out);
// `room` counts the 12-byte fragment header.
Result<std::vector<Bytes>> fragment_message(std::uint8_t msg_type, std::uint16_t message_seq, View body,
                                            std::size_t room);

// Bounds what a peer can make the receiver hold. At the defaults, two messages of the largest size
// fill max_buffered exactly (2 × 16384 = 32768).
struct ReassemblyLimits {
    std::uint32_t max_message = 16384;
    std::size_t max_ranges = 32;
    std::size_t max_buffered = 32768;
    std::uint32_t max_ahead = 8;
};

// A message under assembly. `buffer` has the full announced length from the start, and `ranges`
// lists the received parts as half-open [start, end) pairs, sorted, with a gap between neighbours.
struct Partial {
    Bytes buffer;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::uint16_t message_seq = 0;
    std::uint8_t msg_type = 0;

    bool agrees(const Fragment& f) const;
    Status add(std::uint32_t offset, View bytes, std::size_t range_limit);
    bool complete() const;
};

struct ReassembledMessage {
    Bytes body;
    std::uint16_t message_seq = 0;
    std::uint8_t msg_type = 0;
};

// Collects fragments in any order and hands out messages in sequence. Offer each fragment, then
// drain next_message. Each message_seq has at most one partial.
class Reassembler {
public:
    // Old means the message was already delivered, which is usual for a retransmission. Replaced
    // means earlier bytes for that message were discarded.
    enum class Offer : std::uint8_t { Old, Stored, Replaced };

    explicit Reassembler(ReassemblyLimits limits, std::uint16_t next_expected = 0)
        : limits_(limits), next_(next_expected) {}

    // The error is the reason a fragment was refused.
    Result<Offer> offer(const Fragment& f);
    std::optional<ReassembledMessage> next_message();
    // Drops all partial messages, including complete ones not yet taken, and continues from the
    // given number.
    void reset(std::uint16_t next_expected);

    std::uint16_t next_expected() const { return next_; }
    std::size_t buffered() const { return buffered_; }
    std::size_t partials() const { return partials_.size(); }

private:
    Status make_room(std::uint16_t message_seq, std::optional<std::size_t> replaced, std::size_t new_length);

    ReassemblyLimits limits_;
    std::vector<Partial> partials_;
    // The sum of the partials' buffer sizes. It counts announced lengths, so a message costs its
    // full size from its first fragment.
    std::size_t buffered_ = 0;
    std::uint16_t next_ = 0;
};

// A running SHA-256 over handshake messages, so the order of add calls matters. Add each message
// once: a repeated one would change the digest.
class Transcript {
public:
    Status add(std::uint8_t msg_type, std::uint16_t message_seq, View body);
    std::array<std::uint8_t, 32> hash() const { return sha_.peek(); }
    void restart() { sha_.reset(); }

private:
    crypto::Sha256Stream sha_;
};

}  // namespace kelvor::dtls
