#pragma once
// The copies a SIPREC recording takes of a recorded call's RTP (RFC 7866): each
// direction's packets, rewritten onto the recording stream's own SSRC, sequence and
// timestamp, sealed with the recording's own SRTP keys when the call is encrypted,
// and queued for the host to send from the stream's own socket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-rtp/srtp/security.hpp"

namespace kelvor::siprec {

// What a copy needs of a source packet's fixed header.
struct TapHeader {
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

// One stream's SRTP sending state: this end's key under the tag of the line the
// server accepted.
struct Protection {
    std::uint32_t tag = 0;
    srtp::ProtectionParams params;
    srtp::Master master;
};

// One copied datagram, ready to leave `source` for `destination`.
struct TapCopy {
    std::vector<std::uint8_t> bytes;
    std::size_t stream = 0;
    std::optional<SocketAddr> source;
    SocketAddr destination;
};

// Where one recording stream's copies go and how they start.
struct TapStream {
    std::optional<SocketAddr> destination;
    std::optional<SocketAddr> local;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
};

class Tap {
public:
    // A stalled server costs at most this many datagrams; the oldest go first.
    static constexpr std::size_t kQueue = 100;

    // Direction 0 copies this end's packets of `payload_types[0]` onto stream "1",
    // direction 1 the far end's of `payload_types[1]` onto stream "2".
    Tap(const std::array<TapStream, 2>& streams, std::array<std::uint8_t, 2> payload_types);

    // Queues the copy of one packet (its plain payload), or drops it.
    void copy(std::size_t direction, const TapHeader& header, std::span<const std::uint8_t> payload);
    // Copies are sealed from now on; each stream's protection joins under its tag
    // unless the tag already has state, and becomes the stream's choice.
    void protect(const std::array<std::optional<Protection>, 2>& protections);
    // A stream's destination: a stream that gains one starts its offsets afresh and
    // counts on from its last copy; none stops its copies.
    void direct(std::size_t stream, std::optional<SocketAddr> destination);
    void set_payload_types(std::uint8_t sending, std::uint8_t far_end);

    std::optional<TapCopy> poll();
    std::size_t queued() const noexcept { return queue_.size(); }
    bool is_protected() const noexcept { return protected_; }
    const std::optional<SocketAddr>& destination(std::size_t stream) const { return streams_[stream].destination; }
    std::array<std::uint8_t, 2> payload_types() const noexcept { return payload_types_; }

private:
    struct Stream {
        std::optional<SocketAddr> destination;
        std::optional<SocketAddr> local;
        std::uint32_t ssrc = 0;
        // The next sequence number and timestamp a copy continues from.
        std::uint16_t next_sequence = 0;
        std::uint32_t next_timestamp = 0;
        bool written = false;
        bool offsets_set = false;
        std::uint16_t sequence_offset = 0;
        std::uint32_t timestamp_offset = 0;
        std::optional<std::uint32_t> source_ssrc;
        std::map<std::uint32_t, srtp::Protector> protections;
        std::optional<std::uint32_t> chosen;
    };

    std::array<Stream, 2> streams_;
    std::array<std::uint8_t, 2> payload_types_{};
    bool protected_ = false;
    std::deque<TapCopy> queue_;
};

// The SRTP suite a negotiated crypto suite runs as.
srtp::Suite srtp_suite(sdp::plan::CryptoSuite suite);

}  // namespace kelvor::siprec
