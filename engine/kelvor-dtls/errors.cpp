/*
 * Maps each failure code to one fixed sentence through a single switch. It keeps no state, and the
 * caller receives its own string.
 */
#include "kelvor-dtls/errors.hpp"

namespace kelvor::dtls {

std::string message(DtlsError e) {
    // There is no default label, so a compiler that warns about incomplete switches can point out
    // a new enumerator that has no sentence yet.
    switch (e) {
        case DtlsError::Truncated: return "the input ends before a field is complete";
        case DtlsError::TrailingBytes: return "bytes are left over after a complete structure";
        case DtlsError::BadLength: return "a length or list size is outside its allowed range";
        case DtlsError::BadValue: return "a field holds a value that is not allowed";
        case DtlsError::DuplicateExtension: return "one extension type is present twice";
        case DtlsError::TooLong: return "a length is past its limit";
        case DtlsError::NoWriteKeys: return "an epoch-1 record was to be written while no write keys exist";
        case DtlsError::MtuTooSmall: return "there is no room for a handshake fragment";
        case DtlsError::RecordAuthentication: return "a protected record failed authentication";
        case DtlsError::SequenceExhausted: return "a sequence number is used up";
        case DtlsError::BadPoint: return "not an uncompressed P-256 point on the curve";
        case DtlsError::BadRsaKey: return "not a usable RSA public key of 2048 to 8192 bits";
        case DtlsError::SignatureInvalid: return "a signature does not parse or does not verify";
        case DtlsError::SigningFailed: return "the ECDSA signer failed";
        case DtlsError::KeyGenerationFailed: return "32 draws of random bytes gave no valid P-256 private key";
        case DtlsError::UnsupportedHash: return "the fingerprint hash is not sha-1, sha-256, sha-384 or sha-512";
        case DtlsError::TimeOutOfRange: return "a certificate time is past the year 9999";
    }
    // Reached only when the value matches no enumerator. The numbering has gaps, so a DtlsError
    // cast from the raw byte 9 or 16 passes every case and ends here instead of running off the
    // end of the function.
    return "unknown DTLS failure";
}

}  // namespace kelvor::dtls
