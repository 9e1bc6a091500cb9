#pragma once
// The SIP Identity header field value (RFC 8224): a PASSporT token, in full or
// compact form, followed by parameters of which `info`, `alg` and `ppt` are kept.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-stir/verdict.hpp"

namespace kelvor::identity {

// The longest field value read or written.
inline constexpr std::size_t kMaxField = 8192;

struct Token {
    // Full: three base64url segments as received. Compact: the signature only; the
    // header and payload must be rebuilt from the request.
    bool compact = false;
    std::string header;
    std::string payload;
    std::string signature;
    friend bool operator==(const Token&, const Token&) = default;
};

struct Identity {
    Token token;
    std::string info;  // the certificate URL, between the angle brackets
    std::optional<std::string> alg;
    std::optional<std::string> ppt;

    static std::expected<Identity, verdict::Failure> parse(std::string_view value);
    // The canonical short form: token, info, alg, ppt; no spaces, values unquoted.
    std::string to_string() const;
    friend bool operator==(const Identity&, const Identity&) = default;
};

bool is_lws(char c);
bool is_token_char(char c);
bool is_absolute_uri(std::string_view text);
// The token check and split.
std::expected<Token, verdict::Failure> parse_digest(std::string_view token);

}  // namespace kelvor::identity
