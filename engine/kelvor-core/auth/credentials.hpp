// An account's credentials: a digest user name and password, a Bearer access
// token, or (after a renewal) both.
#pragma once

#include <optional>
#include <string_view>

#include "kelvor-core/auth/secret.hpp"

namespace kelvor {

// True for an RFC 6750 b64token: one or more of A-Z a-z 0-9 - . _ ~ + /,
// then any number of "=" and nothing else.
bool is_access_token(std::string_view text);

// The text as a secret when it is an access token, else nothing.
std::optional<Secret> token_secret(std::string_view text);

struct Credentials {
    SharedText user = make_shared_text("");
    std::optional<Secret> password;
    std::optional<Secret> token;

    // Digest credentials.
    Credentials(std::string_view user_name, std::string_view password_text)
        : user(make_shared_text(user_name)), password(Secret(password_text)) {}
    Credentials(std::string_view user_name, Secret password_secret)
        : user(make_shared_text(user_name)), password(std::move(password_secret)) {}

    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(Credentials&&) noexcept = default;

    // Bearer credentials: empty user name, no password. Nothing when the token
    // is not an access token.
    static std::optional<Credentials> bearer(std::string_view token_text);

    // The same user name and a copy of the password, with `token_text` in place
    // of the old token (none given: no token). Nothing when the token is not
    // valid.
    static std::optional<Credentials> renewed(const Credentials& old, std::optional<std::string_view> token_text);

private:
    Credentials() = default;
};

}  // namespace kelvor
