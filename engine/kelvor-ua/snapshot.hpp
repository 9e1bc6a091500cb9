#pragma once
// A registration kept across a suspension: the live binding's Call-ID, CSeq and
// remaining lifetime as bytes the host stores while the process sleeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"

namespace kelvor::ua {

// What the last 2xx said about push.
struct PushEcho {
    bool promised = false;
    std::optional<std::uint32_t> refresh_lead;
    friend bool operator==(const PushEcho&, const PushEcho&) = default;
};

// Why a snapshot was refused.
struct SnapshotError {
    struct NotASnapshot {};
    struct NewerVersion { std::uint16_t version = 0; };
    struct Truncated {};
    struct OtherAddressOfRecord {};
    struct NeverRegisters {};
    std::variant<NotASnapshot, NewerVersion, Truncated, OtherAddressOfRecord, NeverRegisters> value;

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    std::string message() const;
};

namespace snapshot {

inline constexpr std::uint16_t kVersion = 1;
// The longest Call-ID a snapshot may carry. The user agent's own are 32
// characters; 255 still leaves the REGISTER room in the 1,300-byte datagram of
// an unknown path, and a longer one was not written here.
inline constexpr std::size_t kMaxCallIdBytes = 255;

// The fields a snapshot carries.
struct Fields {
    std::uint32_t cseq = 0;
    std::uint32_t requested = 0;  // seconds
    std::uint32_t left = 0;       // seconds of the binding left when frozen
    std::string call_id;
    std::string aor;
};

// None when the Call-ID or the address of record cannot be carried by a 16-bit length.
std::optional<std::vector<std::uint8_t>> write(const Fields& f);
// The fields, or why the bytes are not a snapshot this build reads or could
// continue (checks of the bytes alone: the address of record is not compared
// here). Every unusable snapshot is refused as `Truncated`.
std::expected<Fields, SnapshotError> read(std::span<const std::uint8_t> bytes);

}  // namespace snapshot
}  // namespace kelvor::ua
