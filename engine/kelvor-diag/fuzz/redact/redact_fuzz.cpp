// Puts a secret where credentials and keys stand (an Authorization value, folded or not,
// an SDES key, a k= key, an ICE password, a URI password), between arbitrary bytes, and
// checks that no form of redaction lets it through.
//
// Input: byte 0 chooses the place (low 3 bits) and whether the line is folded (bit 3);
// bytes 1 to 16 make the secret (mapped onto letters and digits); the rest is split at
// its first 0x00 into the bytes before the secret's line and the bytes after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvor-diag/redact.hpp"

namespace {

using namespace kelvor::diag::redact;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string place(std::uint8_t choice, bool folded, const std::string& secret) {
    switch (choice % 6) {
        case 0:
            return folded ? "Authorization: Digest username=\"u\",\r\n response=\"" + secret + "\"\r\n"
                          : "Authorization: Digest username=\"u\", response=\"" + secret + "\"\r\n";
        case 1: return "Proxy-Authorization: Bearer " + secret + "\r\n";
        case 2: return "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + secret + "|2^20|1:32\r\n";
        case 3: return "k=clear:" + secret + "\r\n";
        case 4: return "a=ice-pwd:" + secret + "\r\n";
        default: return "Contact: <sip:alice:" + secret + "@example.com>\r\n";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    std::string secret;
    for (std::size_t i = 1; i <= 16; ++i) secret += kAlphabet[data[i] % kAlphabet.size()];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 17, size - 17);
    const std::size_t cut = std::min(rest.find('\0'), rest.size());
    const std::string_view before = rest.substr(0, cut);
    const std::string_view after = cut < rest.size() ? rest.substr(cut + 1) : std::string_view{};
    // A secret the surrounding bytes already hold is no longer only at its place.
    if (before.find(secret) != std::string_view::npos || after.find(secret) != std::string_view::npos) return 0;

    std::string input(before);
    input += place(data[0] & 0x07, (data[0] & 0x08) != 0, secret);
    input.append(after);

    Redactor redactor(kelvor::crypto::as_bytes(std::string_view("fuzz pseudonym key")));
    if (auto message = redactor.redact_message(input)) CHECK(message->find(secret) == std::string::npos);
    CHECK(redactor.redact_text(input).find(secret) == std::string::npos);
    CHECK(strip_secrets(input).find(secret) == std::string::npos);
    CHECK(strip_secrets_text(input).find(secret) == std::string::npos);
    return 0;
}
