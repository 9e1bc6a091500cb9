#pragma once
// The one error type of every session-description operation: parsing, offer and
// answer, and media planning. Each alternative prints a fixed English sentence.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kelvor::sdp {

struct SdpError {
    struct NotUtf8 {
        bool operator==(const NotUtf8&) const = default;
    };
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    struct BadLine {
        std::uint64_t line = 0;
        bool operator==(const BadLine&) const = default;
    };
    struct UnknownType {
        std::uint64_t line = 0;
        char kind = 0;
        bool operator==(const UnknownType&) const = default;
    };
    struct OutOfOrder {
        std::uint64_t line = 0;
        char kind = 0;
        bool operator==(const OutOfOrder&) const = default;
    };
    struct UnsupportedVersion {
        bool operator==(const UnsupportedVersion&) const = default;
    };
    // `line_type` is one of "o=", "s=", "v=", "t=".
    struct Missing {
        std::string_view line_type;
        bool operator==(const Missing&) const = default;
    };
    struct BadNumber {
        std::uint64_t line = 0;
        bool operator==(const BadNumber&) const = default;
    };
    struct Incomplete {
        std::uint64_t line = 0;
        bool operator==(const Incomplete&) const = default;
    };
    struct StreamCount {
        std::uint64_t offered = 0;
        std::uint64_t answered = 0;
        bool operator==(const StreamCount&) const = default;
    };
    struct NoCommonFormat {
        std::uint64_t stream = 0;
        bool operator==(const NoCommonFormat&) const = default;
    };
    struct BodyTooLarge {
        std::uint32_t limit = 0;
        bool operator==(const BodyTooLarge&) const = default;
    };
    struct LineTooLong {
        std::uint64_t line = 0;
        std::uint32_t limit = 0;
        bool operator==(const LineTooLong&) const = default;
    };
    struct TooManyStreams {
        std::uint16_t limit = 0;
        bool operator==(const TooManyStreams&) const = default;
    };
    struct TooManyAttributes {
        std::uint16_t limit = 0;
        bool operator==(const TooManyAttributes&) const = default;
    };
    struct TooManyAttributesInSection {
        std::uint16_t limit = 0;
        bool operator==(const TooManyAttributesInSection&) const = default;
    };
    struct TooManyFormats {
        std::uint16_t limit = 0;
        bool operator==(const TooManyFormats&) const = default;
    };
    struct NoSuchStream {
        std::uint64_t stream = 0;
        bool operator==(const NoSuchStream&) const = default;
    };
    // This end's stream count first, then the peer's.
    struct StreamMismatch {
        std::uint64_t local = 0;
        std::uint64_t remote = 0;
        bool operator==(const StreamMismatch&) const = default;
    };
    struct NoAddress {
        std::uint64_t stream = 0;
        bool operator==(const NoAddress&) const = default;
    };
    struct NoCodec {
        std::uint64_t stream = 0;
        bool operator==(const NoCodec&) const = default;
    };
    struct CryptoNotOffered {
        std::uint64_t stream = 0;
        bool operator==(const CryptoNotOffered&) const = default;
    };
    struct CryptoMissing {
        std::uint64_t stream = 0;
        bool operator==(const CryptoMissing&) const = default;
    };
    struct CryptoKeyReused {
        std::uint64_t stream = 0;
        bool operator==(const CryptoKeyReused&) const = default;
    };

    using Variant = std::variant<NotUtf8, Empty, BadLine, UnknownType, OutOfOrder, UnsupportedVersion,
                                 Missing, BadNumber, Incomplete, StreamCount, NoCommonFormat, BodyTooLarge,
                                 LineTooLong, TooManyStreams, TooManyAttributes, TooManyAttributesInSection,
                                 TooManyFormats, NoSuchStream, StreamMismatch, NoAddress, NoCodec,
                                 CryptoNotOffered, CryptoMissing, CryptoKeyReused>;

    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, SdpError>)
    SdpError(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    std::string message() const;

    bool operator==(const SdpError&) const = default;
};

}  // namespace kelvor::sdp
