// The one-byte failure code every DTLS module reports.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvor::dtls {

enum class DtlsError : std::uint8_t {
    Truncated = 0,
    TrailingBytes = 1,
    BadLength = 2,
    BadValue = 3,
    DuplicateExtension = 4,
    TooLong = 5,
    NoWriteKeys = 6,
    MtuTooSmall = 7,
    RecordAuthentication = 8,
    SequenceExhausted = 10,
    BadPoint = 11,
    BadRsaKey = 12,
    SignatureInvalid = 13,
    SigningFailed = 14,
    KeyGenerationFailed = 15,
    UnsupportedHash = 18,
    TimeOutOfRange = 19,
};

// A sentence naming the failure, for logs and reports.
std::string message(DtlsError e);

template <class T>
using Result = std::expected<T, DtlsError>;
using Status = std::expected<void, DtlsError>;

using View = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

inline std::unexpected<DtlsError> fail(DtlsError e) { return std::unexpected(e); }

}  // namespace kelvor::dtls
