// An HMAC over SHA-1 or SHA-256 whose message arrives in pieces, for MACs over
// bytes that are not contiguous in memory (a header with a rewritten field
// followed by the rest of a message) without first copying them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::crypto {

class HmacStream {
public:
    enum class Hash : std::uint8_t { Sha1, Sha256 };

    // A key longer than the 64-byte block is replaced by its digest first.
    HmacStream(Hash hash, std::span<const std::uint8_t> key);
    ~HmacStream();
    HmacStream(const HmacStream&) = delete;
    HmacStream& operator=(const HmacStream&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The MAC (20 bytes for SHA-1, 32 for SHA-256) in the first bytes of the
    // result; the stream is spent afterwards.
    std::array<std::uint8_t, 32> finish();
    std::size_t size() const { return hash_ == Hash::Sha1 ? 20 : 32; }

private:
    Hash hash_;
    alignas(8) unsigned char inner_[128];
    alignas(8) unsigned char outer_[128];
};

}  // namespace kelvor::crypto
