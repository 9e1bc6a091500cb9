/*
 * Keeps one row of lengths per SRTP transform, reached by enumerator or by published name.
 */
#include "kelvor-rtp/srtp/suite.hpp"

#include <array>

namespace kelvor::srtp {

namespace {
// Row order must follow the Suite enumerators, because both lookups cast between enumerator and
// index. A misplaced row would give a suite another one's key and tag lengths.
constexpr std::array<SuiteInfo, 7> kSuites = {{
    {"AES_CM_128_HMAC_SHA1_80", "AesCm80", 16, 14, 20, 10, 10, false},
    {"AES_CM_128_HMAC_SHA1_32", "AesCm32", 16, 14, 20, 4, 10, false},
    {"F8_128_HMAC_SHA1_80", "AesF8", 16, 14, 20, 10, 10, false},
    {"AES_256_CM_HMAC_SHA1_80", "Aes256Cm80", 32, 14, 20, 10, 10, false},
    {"AES_256_CM_HMAC_SHA1_32", "Aes256Cm32", 32, 14, 20, 4, 10, false},
    {"AEAD_AES_128_GCM", "AeadAes128Gcm", 16, 12, 0, 16, 16, true},
    {"AEAD_AES_256_GCM", "AeadAes256Gcm", 32, 12, 0, 16, 16, true},
}};
}  // namespace

const SuiteInfo& info(Suite s) { return kSuites[static_cast<std::size_t>(s)]; }

std::optional<Suite> suite_from_published(std::string_view name) {
    // The match is exact and case-sensitive; an unknown name gives nullopt.
    for (std::size_t i = 0; i < kSuites.size(); ++i) {
        if (kSuites[i].published == name) return static_cast<Suite>(i);
    }
    return std::nullopt;
}

}  // namespace kelvor::srtp
