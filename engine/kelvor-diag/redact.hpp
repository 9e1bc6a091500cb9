#pragma once
// Diagnostic text that names no one and carries no secret.
//
// Identities (the user of a SIP or tel URI, a display name, the user of an SDP origin)
// become keyed pseudonyms: the same identity gives the same pseudonym under one key and
// nothing can be learnt from it without the key. IP literals become pseudonymous
// addresses under the same key. Credentials and keys (Authorization values, digest
// parameters, SDES and k= keys, MIKEY data, ICE passwords, URI passwords) become
// "REDACTED" in every mode.
//
// Everything here fails closed: a piece that does not parse goes through the free-text
// redactor rather than out as written, and a message body that is not a session
// description is reduced to its length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor {
struct UriRef;
struct NameAddrRef;
}  // namespace kelvor

namespace kelvor::diag::redact {

inline constexpr std::string_view kRedacted = "REDACTED";

// HMAC-SHA-256 of `data` under `key`.
crypto::Sha256Digest hmac(crypto::Bytes key, crypto::Bytes data);
// A key derived from `key` for one purpose, named by `label`.
crypto::SecureBuffer derive_key(crypto::Bytes key, std::string_view label);

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

class Redactor {
public:
    // A redactor keyed with a copy of `key`, wiped with the redactor.
    explicit Redactor(crypto::Bytes key);

    // 16 lowercase hexadecimal digits: the first 8 bytes of the identity's HMAC.
    std::string identifier(std::string_view identity);
    std::array<std::uint8_t, 4> ipv4(const std::array<std::uint8_t, 4>& address);
    std::array<std::uint8_t, 16> ipv6(const std::array<std::uint8_t, 16>& address);

    // A whole SIP message pseudonymised; none when the bytes are not a readable message
    // (the caller then withholds them).
    std::optional<std::string> redact_message(std::string_view bytes);
    // Free text (log lines, the state text), line by line.
    std::string redact_text(std::string_view text);

    std::string redact_uri(const UriRef& uri);
    std::string redact_name_addr(const NameAddrRef& value);
    // One address, bracketed or bare; a value that does not parse goes through the free-text
    // redactor, its quoted strings and any display text before '<' pseudonymised.
    std::string redact_single_addr(std::string_view value);

    // IP literals replaced by their pseudonyms; everything else as it stands.
    std::string scan_ip_literals(std::string_view bytes);
    std::string scan_ip_literals_str(std::string_view text) { return scan_ip_literals(text); }

private:
    // The pseudonymising part of a line's head: URIs' users and numbers, IP literals.
    void redact_head(std::string_view head, std::string& out);
    std::string redact_body(std::string_view body);
    std::string redact_field(std::string_view name, std::string_view value, std::size_t body_length);
    std::string redact_unparsed_address(std::string_view value);
    void write_ip(std::string_view run, std::string& out, bool& replaced);

    // Results are a function of the key and the value; the caches only save work and are
    // emptied when they reach this many entries.
    static constexpr std::size_t kCacheEntries = 4096;

    crypto::SecureBuffer key_;
    std::unordered_map<std::string, std::string> identities_;
    std::map<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 4>> v4_;
    std::map<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>> v6_;
};

// A whole SIP message with credentials and keys removed, nothing pseudonymised.
std::string strip_secrets(std::string_view message);
// Free text with credentials, keys and URI passwords removed, nothing pseudonymised.
std::string strip_secrets_text(std::string_view text);

// One SDP line (with its line end) to its replacement, or none when it carries no key.
std::optional<std::string> strip_key_line(std::string_view line);
// Appends `in` to `out` with the password of every SIP URI replaced.
void strip_uri_passwords(std::string_view in, std::string& out);

// Where the credential part of one line begins: the line up to the end of its earliest
// credential marker, and the line's end (CRLF, LF, CR or nothing).
struct CredentialSplit {
    std::string_view head;
    std::string_view line_end;
};
std::optional<CredentialSplit> split_credentials(std::string_view line);

}  // namespace kelvor::diag::redact
