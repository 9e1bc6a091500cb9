// SRTP and SRTCP protection of one stream (RFC 3711, RFC 7714 for AES-GCM): a sending
// half, a receiving half with per-source replay windows, and the previous receiving
// half kept for a while after the far end changes its key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kelvor-rtp/srtp/kdf.hpp"
#include "kelvor-rtp/srtp/suite.hpp"

namespace kelvor::srtp {

struct SrtpError {
    enum class Kind : std::uint8_t {
        BadPacketLength,
        MalformedHeader,
        BufferTooSmall,
        Replayed,
        AuthenticationFailed,
        UnknownMki,
        KeyExhausted,
        CipherFailed,
        SequenceNotAdvancing,
        NoSessionKeys,
    };
    Kind kind = Kind::NoSessionKeys;
    std::size_t length = 0;    // BadPacketLength
    std::size_t needed = 0;    // BufferTooSmall
    std::size_t capacity = 0;  // BufferTooSmall
    std::array<std::uint8_t, 16> mki{};  // UnknownMki: the bytes received
    std::uint8_t mki_length = 0;

    static SrtpError of(Kind k) { return SrtpError{k}; }
    friend bool operator==(const SrtpError&, const SrtpError&) = default;
};

class Mki {
public:
    // None unless 1 ≤ length ≤ 16 and the value fits in `length` bytes.
    static std::optional<Mki> create(unsigned __int128 value, std::uint8_t length);
    std::uint8_t length() const { return length_; }
    // The low `length` bytes of the value, most significant first.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }

private:
    std::array<std::uint8_t, 16> bytes_{};
    std::uint8_t length_ = 0;
};

struct ProtectionParams {
    std::optional<Mki> mki;
    std::optional<std::uint64_t> lifetime;
    std::optional<std::uint8_t> key_derivation_rate;
    bool encrypt_rtp = true;
    bool encrypt_rtcp = true;
    bool authenticate_rtp = true;
    Suite suite = Suite::AesCm80;
};

class ReplayWindow {
public:
    static ReplayWindow all_seen(std::uint64_t highest);
    bool replayed(std::uint64_t index) const;
    void accept(std::uint64_t index);
    std::optional<std::uint64_t> highest() const { return any_ ? std::optional(highest_) : std::nullopt; }

private:
    unsigned __int128 bits_ = 0;
    std::uint64_t highest_ = 0;
    bool any_ = false;
};

// Highest indexes of sources pushed out of the receive slots, so a source that comes
// back cannot replay what it sent before.
class Forgotten {
public:
    static constexpr std::size_t kEntries = 32;
    void note(std::uint32_t ssrc, std::uint64_t highest);
    std::optional<std::uint64_t> get(std::uint32_t ssrc) const;

private:
    struct Entry {
        std::uint32_t ssrc;
        std::uint64_t highest;
    };
    std::array<std::optional<Entry>, kEntries> entries_{};
    std::size_t cursor_ = 0;
};

class Protector {
public:
    Protector(const ProtectionParams& params, const Master& master);

    std::expected<std::size_t, SrtpError> protect_rtp(std::uint8_t* buffer, std::size_t capacity,
                                                      std::size_t length);
    std::expected<std::size_t, SrtpError> protect_rtcp(std::uint8_t* buffer, std::size_t capacity,
                                                       std::size_t length);

    const ProtectionParams& params() const { return params_; }
    const Master& master() const { return derived_.master(); }
    std::uint64_t rtp_count() const { return rtp_count_; }
    std::uint64_t rtcp_count() const { return rtcp_count_; }
    std::optional<std::uint32_t> roc() const { return last_ ? std::optional(last_->roc) : std::nullopt; }
    // Keeps sequence state and counts under new keys.
    void replace_keys(const ProtectionParams& params, const Master& master);

private:
    struct Last {
        std::uint16_t seq;
        std::uint32_t roc;
    };
    ProtectionParams params_;
    Derived derived_;
    std::optional<Last> last_;
    std::uint64_t rtp_count_ = 0;
    std::uint64_t rtcp_count_ = 0;
    std::uint32_t next_rtcp_index_ = 0;
};

class Unprotector {
public:
    static constexpr std::size_t kSlots = 8;
    Unprotector(const ProtectionParams& params, const Master& master);

    std::expected<std::size_t, SrtpError> unprotect_rtp(std::uint8_t* buffer, std::size_t length);
    std::expected<std::size_t, SrtpError> unprotect_rtcp(std::uint8_t* buffer, std::size_t length);

    const ProtectionParams& params() const { return params_; }
    const Master& master() const { return derived_.master(); }
    std::uint64_t rtp_count() const { return rtp_count_; }
    std::uint64_t rtcp_count() const { return rtcp_count_; }
    void replace_keys(const ProtectionParams& params, const Master& master);

private:
    struct RtpSource {
        ReplayWindow window;
        std::optional<std::uint16_t> last_seq;
        std::uint32_t roc = 0;
        std::uint64_t stamp = 0;
        std::uint32_t ssrc = 0;
    };
    struct RtcpSource {
        ReplayWindow window;
        std::uint64_t stamp = 0;
        std::uint32_t ssrc = 0;
    };
    template <class Source>
    static void store(std::array<std::optional<Source>, kSlots>& slots, std::uint64_t& clock, Forgotten& forgotten,
                      Source source);

    ProtectionParams params_;
    Derived derived_;
    std::array<std::optional<RtpSource>, kSlots> rtp_slots_{};
    std::uint64_t rtp_clock_ = 0;
    std::array<std::optional<RtcpSource>, kSlots> rtcp_slots_{};
    std::uint64_t rtcp_clock_ = 0;
    Forgotten rtp_forgotten_;
    Forgotten rtcp_forgotten_;
    std::uint64_t rtp_count_ = 0;
    std::uint64_t rtcp_count_ = 0;
};

class Security {
public:
    static constexpr std::uint32_t kGrace = 250;
    Security(const ProtectionParams& local, const Master& local_key, const ProtectionParams& remote,
             const Master& remote_key);

    Protector& protector() { return protector_; }
    Unprotector& unprotector() { return current_; }
    Unprotector* previous() { return previous_ ? &*previous_ : nullptr; }
    std::uint32_t grace() const { return grace_; }

    void rekey_local(const ProtectionParams& params, const Master& key, bool keep);
    void rekey_remote(const ProtectionParams& params, const Master& key, bool keep);

    std::expected<std::size_t, SrtpError> protect_rtp(std::uint8_t* buffer, std::size_t capacity, std::size_t length) {
        return protector_.protect_rtp(buffer, capacity, length);
    }
    std::expected<std::size_t, SrtpError> protect_rtcp(std::uint8_t* buffer, std::size_t capacity,
                                                       std::size_t length) {
        return protector_.protect_rtcp(buffer, capacity, length);
    }
    // Current keys first, then the previous ones within their grace.
    std::expected<std::size_t, SrtpError> unprotect_rtp(std::uint8_t* buffer, std::size_t length);
    // As the RTP stream asks for SRTCP: the previous keys are tried on failure, dropped on
    // the current's success, and the grace is not counted.
    std::expected<std::size_t, SrtpError> unprotect_rtcp(std::uint8_t* buffer, std::size_t length);

private:
    Protector protector_;
    Unprotector current_;
    std::optional<Unprotector> previous_;
    std::uint32_t grace_ = 0;
};

}  // namespace kelvor::srtp
