#pragma once
// Certificate pins: the SHA-256 fingerprint of the one server certificate an
// account or a TLS stream trusts.
//
// A pin is an extra condition, not a replacement: the host still verifies the
// chain and the server's name (see domain_certificate.hpp) and accepts a
// certificate only when those checks pass and, where a pin is configured, the
// pin matches as well. `CertificatePin::check` therefore only reports; it never
// decides that a certificate is trusted.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvor {

// Why a text is not a certificate pin.
struct PinError {
    enum Kind : std::uint8_t {
        NotHex,     // "a certificate pin is 32 bytes of hexadecimal, colons between them or not"
        OtherHash,  // "a certificate pin is a SHA-256 fingerprint"
    };
    Kind kind = NotHex;

    constexpr PinError() = default;
    constexpr PinError(Kind k) : kind(k) {}  // NOLINT: implicit so `err == PinError::OtherHash` reads naturally

    std::string_view sentence() const noexcept;
    std::string message() const { return std::string(sentence()); }

    friend constexpr bool operator==(PinError a, PinError b) noexcept { return a.kind == b.kind; }
};

// What checking a certificate against a pin found. On a match the validity is
// reported so the host can warn about a lapsed certificate; the two times are
// both present or both absent, and both flags are false when they are absent.
struct PinCheck {
    enum Kind : std::uint8_t { Mismatch, Match };
    Kind kind = Mismatch;
    std::optional<std::uint64_t> not_before;  // seconds since 1970-01-01
    std::optional<std::uint64_t> not_after;
    bool expired = false;        // now is later than notAfter
    bool not_yet_valid = false;  // now is earlier than notBefore

    bool matches() const noexcept { return kind == Match; }
};

// 32 bytes: the SHA-256 of a certificate's DER encoding.
class CertificatePin {
public:
    explicit CertificatePin(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}

    // Reads "sha256 Fingerprint=AB:CD:...", "SHA-256 ab cd ...", "sha256=...", or
    // the 64 hexadecimal digits alone; colons and spaces may stand anywhere
    // between the digits.
    static std::expected<CertificatePin, PinError> parse(std::string_view text);

    // Whether the SHA-256 of `der` is this pin; all 32 bytes are compared
    // whatever the first difference.
    bool matches(std::span<const std::uint8_t> der) const noexcept;

    // `matches`, then on a match the certificate's validity against `now`
    // (seconds since 1970-01-01). A certificate whose dates cannot be read
    // still matches, without times.
    PinCheck check(std::span<const std::uint8_t> der, std::uint64_t now) const noexcept;

    const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }

    // The 32 bytes as upper-case hexadecimal pairs joined by ":" (95 characters).
    std::string to_string() const;

    friend bool operator==(const CertificatePin&, const CertificatePin&) = default;

private:
    std::array<std::uint8_t, 32> bytes_;
};

namespace pin {

// Whether `text` names a hash other than SHA-256: the label before its first
// "=" or space, lower-cased and without "-" and "_", begins with "sha" or "md",
// holds only letters and digits, and is not "sha256".
bool other_hash(std::string_view text);

}  // namespace pin

}  // namespace kelvor
