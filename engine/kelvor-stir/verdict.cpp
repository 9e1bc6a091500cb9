/*
 * Turns refusal values into the wording that gets logged. Failure::text picks a sentence by kind
 * and, for the kinds that carry a detail, appends or returns the text of the matching member. The
 * functions only read their own fields, so a value can be rendered at any time and more than once.
 * The strings returned after the switches are reached only when a kind holds a value outside its
 * enumerators.
 */
#include "kelvor-stir/verdict.hpp"

namespace kelvor::verdict {

std::string Malformed::text() const {
    switch (kind) {
        case TooLong: return "too long";
        case Syntax: return "syntax";
        case DuplicateParameter: return "a parameter appears twice";
        case NotBase64url: return "not base64url";
        case NotJsonObject: return "not a JSON object";
        case BadHeader: return "the PASSporT header";
        case BadClaims: return "the PASSporT claims";
        case CriticalParameter: return "a critical header parameter";
        case AlgMismatch: return "alg disagrees with the PASSporT";
        case PptMismatch: return "ppt disagrees with the PASSporT";
        case NotEs256Signature: return "not an ES256 signature";
        // Verifier::start gives this when no claims were supplied, and also when ppt is present
        // but the supplied claims have no attest.
        case CompactWithoutClaims: return "a compact form with nothing to rebuild it from";
    }
    return "syntax";
}

std::string InfoProblem::text() const {
    switch (kind) {
        case Missing: return "no info parameter";
        case NotAbsoluteUri: return "info is not an absolute URI";
        case SchemeNotFetched: return "info names a scheme this verifier does not fetch from";
        case X5uMismatch: return "x5u and info disagree";
        case FetchFailed: return "the certificate could not be fetched";
        case NoCertificate: return "no certificate";
        case TooLarge: return "too large";
        case TooManyCertificates: return "too many certificates";
        case Unreadable: return "unreadable certificate";
    }
    return "unreadable certificate";
}

std::string ChainProblem::text() const {
    std::string out;
    switch (fault) {
        case ChainFault::IssuerNotCa: out = "an issuer that is not a CA"; break;
        case ChainFault::KeyUsageForbids: out = "a key usage that forbids it"; break;
        case ChainFault::PathTooLong: out = "a path too long"; break;
        case ChainFault::UnsupportedAlgorithm: out = "an unsupported algorithm"; break;
        case ChainFault::SignatureInvalid: out = "a signature that does not verify"; break;
        case ChainFault::UnknownCriticalExtension: out = "an unknown critical extension"; break;
        case ChainFault::DuplicateExtension: out = "a duplicate extension"; break;
        case ChainFault::UnreadableExtension: out = "an unreadable extension"; break;
    }
    // Every fault gets the same suffix, so PathTooLong at depth 1 reads "a path too long at depth
    // 1".
    return out + " at depth " + std::to_string(depth);
}

// What first and second mean depends on kind: IatStale with 1000 and 1100 reads "iat 1000 is stale
// at 1100". Replayed leaves second unused.
std::string Freshness::text() const {
    switch (kind) {
        case IatStale: return "iat " + std::to_string(first) + " is stale at " + std::to_string(second);
        case DateStale: return "the Date " + std::to_string(first) + " is stale at " + std::to_string(second);
        case IatFarFromDate:
            return "iat " + std::to_string(first) + " is too far from the Date " + std::to_string(second);
        case Replayed: return "the PASSporT of iat " + std::to_string(first) + " was already verified";
    }
    return {};
}

// Only the member that belongs to kind is read; the others keep their defaults. A new kind needs
// its own case here, or its text is empty.
std::string Failure::text() const {
    switch (kind) {
        case NoIdentity: return "no Identity header field";
        // Inside Failure this label is the enumerator, which hides the struct of the same name.
        // BadHeader reads "malformed Identity header field: the PASSporT header".
        case Malformed: return "malformed Identity header field: " + malformed.text();
        case NotEs256: return "the PASSporT is not signed with ES256";
        case UnsupportedPpt: return "unsupported PASSporT extension";
        // Freshness texts are full sentences already, so they take no prefix.
        case Freshness: return freshness.text();
        case Info: return "bad identity info: " + info.text();
        case NoTrustAnchor: return "the certificate chains to no trust anchor";
        // This is Failure's own depth, set by expired and not_yet_valid; chain faults carry theirs
        // in chain.depth.
        case Expired: return "the certificate at depth " + std::to_string(depth) + " expired";
        case NotYetValid: return "the certificate at depth " + std::to_string(depth) + " is not valid yet";
        case Chain: return "invalid certificate chain: " + chain.text();
        case BadSignature: return "the PASSporT signature does not verify";
        case NoAuthority: return "the certificate has no authority over the originating number";
    }
    return {};
}

}  // namespace kelvor::verdict
