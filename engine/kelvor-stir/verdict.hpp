#pragma once
// Why a caller's Identity was not accepted: every refusal on the verification path
// is one of these plain values, and its text is the sentence the user agent logs.
#include <cstdint>
#include <string>

namespace kelvor::verdict {

struct Malformed {
    enum Kind : std::uint8_t {
        TooLong, Syntax, DuplicateParameter, NotBase64url, NotJsonObject, BadHeader, BadClaims,
        CriticalParameter, AlgMismatch, PptMismatch, NotEs256Signature, CompactWithoutClaims,
    };
    Kind kind = Syntax;
    std::string text() const;
    friend bool operator==(Malformed, Malformed) = default;
};

struct InfoProblem {
    enum Kind : std::uint8_t {
        Missing, NotAbsoluteUri, SchemeNotFetched, X5uMismatch, FetchFailed, NoCertificate, TooLarge,
        TooManyCertificates, Unreadable,
    };
    Kind kind = Missing;
    std::string text() const;
    friend bool operator==(InfoProblem, InfoProblem) = default;
};

enum class ChainFault : std::uint8_t {
    IssuerNotCa, KeyUsageForbids, PathTooLong, UnsupportedAlgorithm, SignatureInvalid,
    UnknownCriticalExtension, DuplicateExtension, UnreadableExtension,
};

struct ChainProblem {
    ChainFault fault = ChainFault::SignatureInvalid;
    unsigned depth = 0;  // 0 is the end-entity certificate
    std::string text() const;
    friend bool operator==(ChainProblem, ChainProblem) = default;
};

// Time and replay refusals; all numbers are seconds since 1970-01-01 UTC.
struct Freshness {
    enum Kind : std::uint8_t { IatStale, DateStale, IatFarFromDate, Replayed };
    Kind kind = IatStale;
    std::uint64_t first = 0;   // IatStale: iat; DateStale: date; IatFarFromDate: iat; Replayed: iat
    std::uint64_t second = 0;  // IatStale, DateStale: now; IatFarFromDate: date
    std::string text() const;
    friend bool operator==(Freshness, Freshness) = default;
};

struct Failure {
    enum Kind : std::uint8_t {
        NoIdentity, Malformed, NotEs256, UnsupportedPpt, Freshness, Info, NoTrustAnchor, Expired, NotYetValid,
        Chain, BadSignature, NoAuthority,
    };
    Kind kind = NoIdentity;
    verdict::Malformed malformed{};    // Malformed
    verdict::Freshness freshness{};    // Freshness
    InfoProblem info{};                // Info
    ChainProblem chain{};              // Chain
    unsigned depth = 0;                // Expired, NotYetValid

    static Failure of(Kind kind) { return Failure{.kind = kind}; }
    static Failure of(verdict::Malformed::Kind m) { return Failure{.kind = Malformed, .malformed = {m}}; }
    static Failure of(InfoProblem::Kind i) { return Failure{.kind = Info, .info = {i}}; }
    static Failure of(verdict::Freshness f) { return Failure{.kind = Freshness, .freshness = f}; }
    static Failure of(ChainProblem c) { return Failure{.kind = Chain, .chain = c}; }
    static Failure expired(unsigned depth) { return Failure{.kind = Expired, .depth = depth}; }
    static Failure not_yet_valid(unsigned depth) { return Failure{.kind = NotYetValid, .depth = depth}; }

    std::string text() const;
    friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace kelvor::verdict
