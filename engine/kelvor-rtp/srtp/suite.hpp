// The seven SRTP transforms and what each needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvor::srtp {

enum class Suite : std::uint8_t { AesCm80, AesCm32, AesF8, Aes256Cm80, Aes256Cm32, AeadAes128Gcm, AeadAes256Gcm };

struct SuiteInfo {
    std::string_view published;  // the name SDES and DTLS-SRTP use
    std::string_view debug;      // the enumerator's own name
    std::uint8_t key_length;
    std::uint8_t salt_length;
    std::uint8_t auth_key_length;  // 0 for AEAD suites
    std::uint8_t rtp_tag;
    std::uint8_t rtcp_tag;
    bool aead;
};

const SuiteInfo& info(Suite s);
std::optional<Suite> suite_from_published(std::string_view name);

}  // namespace kelvor::srtp
