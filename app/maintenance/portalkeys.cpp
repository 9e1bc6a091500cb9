// The maker's public keys: the portal key that signs update-check answers (by key id) and
// the pinned key that signs the file manifest of every update package.
#include "maintenance/portalsignature.hpp"

namespace PortalSignature {

// The ids are matched exactly, case included, against the sig_kid of an answer by refusal() in
// portalsignature.cpp. Several entries may stand side by side, so answers signed by either of two
// keys verify while both are listed.
const QMap<QString, QByteArray>& manifestKeysPEM() {
    // Built on the first call and kept until the process ends, so the reference handed out stays
    // valid.
    static const QMap<QString, QByteArray> keys{
        {QStringLiteral("talvane-portal-manifest-2026-10"), QByteArrayLiteral(
            "-----BEGIN PUBLIC KEY-----\n"
            "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEA6+2X9mY8iFi61rM3gPbA\n"
            "gCKPyqy2YJaQvi8dwSVr9iHJ7Xxgn8SO4BoJ3GLkUjzog+rWRmbPXdXBqe05JQzg\n"
            "imgwk3bObVk98H7XnzPld5xg1A1t5GTw0rY6UwiMHRXY39YgrVaeiu+kOpg9F1cN\n"
            "F+F6qg8zGc17n2Nj4hwco/36IQIkLfGA9oG2FWYHdpFHy8muhLUCCNno5oEjtgvR\n"
            "jG0OEIxdku39AGdARWQGtIxjEQOo7+9xN5E4YhlAQeIBrCgti4sIFeAtjDE9TfYs\n"
            "PeYlmR24VmHPpA0Nrg4Rv0iok84dFpy92+rpYznAW0tvyRs5xpZWOk7OYP+UKR2g\n"
            "rtAmOvaupoOJng78y7rAHZQr7xJvtWjNMxRvEV9Sf93SF9R+IuLKo/O5/ndvo+Mn\n"
            "aFmNGUuE7mysGZ+gzPjQS9D3duNgyiMyNpd/VprzeuR8Tnm2xKAM7uweHPZOu4B8\n"
            "tfUu89OT8kjuO7MM8Ew3W1RZdeUQu+wsPemzu3udGlgJAgMBAAE=\n"
            "-----END PUBLIC KEY-----\n"
        )},
    };
    return keys;
}

// Kept apart from the map above: refusal() looks only there, so a signature made with this key
// does not pass for a portal answer.
const QByteArray& packageKeyPEM() {
    // The pieces join into one string, and each needs its own line break because PEM is read line
    // by line.
    static const QByteArray key = QByteArrayLiteral(
        "-----BEGIN PUBLIC KEY-----\n"
        "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAsp7sWVLkUgWFfjEDgVJJ\n"
        "eEsYSjyqdCac7/8GfN0Lm+Xq6MIFTrOlRSvoOPEejisnBybu9GIFy4l1Ynlbttcf\n"
        "VPhMdaJwhDitiPbK3NJl5Qw25HoV1P1XyCFAXO4i7WvRy87x3lhqRyyuYy/suT8s\n"
        "C83gW5JYaIlT2ubOKO/YvOSLHYDqPiUjVTLe/ii8pM7WKto2LbZih9iDbwPXgM5y\n"
        "rMOa34D3ipcyNowdXxaTyhSofSGb6yJ2iriglNY7F5/etNPNI2pV6rUOUUjv/7kd\n"
        "EbIt5QW+WDeAGj8luUkMD7/8oy/E1NtwAKWB0CvXQ9A8Kte4YZWPM6DK9chElB5n\n"
        "6t2vorwwpEQzYr2BA4TXClph4VAAxxs9VhcRkEyI9HarAPQYVOoGfSNaoSnUucfh\n"
        "glxU3SLCJtXnKK3YmkhsnE0QrlYSLWTAnyPIHn8853iB2Fq8iajXgiUSj/bhzxH9\n"
        "ucs0hsPC9BiAeEyx0HvLlqRb4ZVHMGePKtBzWV7a31GzAgMBAAE=\n"
        "-----END PUBLIC KEY-----\n"
    );
    return key;
}

}  // namespace PortalSignature
