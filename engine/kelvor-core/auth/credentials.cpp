#include "kelvor-core/auth/credentials.hpp"

namespace kelvor {
namespace {

bool is_token68_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

bool is_access_token(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_token68_byte(text[i])) ++i;
    if (i == 0) return false;
    while (i < text.size() && text[i] == '=') ++i;
    return i == text.size();
}

std::optional<Secret> token_secret(std::string_view text) {
    if (!is_access_token(text)) return std::nullopt;
    return Secret(text);
}

std::optional<Credentials> Credentials::bearer(std::string_view token_text) {
    auto token = token_secret(token_text);
    if (!token) return std::nullopt;
    Credentials c;
    c.token = std::move(token);
    return c;
}

std::optional<Credentials> Credentials::renewed(const Credentials& old, std::optional<std::string_view> token_text) {
    // Checked before the password is copied, so a refused renewal leaves no copy.
    std::optional<Secret> token;
    if (token_text) {
        token = token_secret(*token_text);
        if (!token) return std::nullopt;
    }
    Credentials c;
    c.user = old.user;
    if (old.password) c.password = old.password->copy();
    c.token = std::move(token);
    return c;
}

}  // namespace kelvor
