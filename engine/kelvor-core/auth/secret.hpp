// Secrets and the small text helpers the authorization code shares.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor {

// Immutable, reference-counted text: realms, nonces, cnonces and Call-IDs are
// kept by the cache and by the answers it hands out, which may outlive a change
// of the cache. Never null where this module hands one out.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_shared_text(std::string_view s) { return std::make_shared<const std::string>(s); }

// Owned bytes overwritten with zeros before their memory is released: passwords,
// access tokens, A1 strings, intermediate digests and the field values that
// carry them. Copies are explicit (`copy`) so a secret is never duplicated by
// accident.
class Secret {
public:
    Secret() = default;
    explicit Secret(crypto::Bytes bytes) : buf_(bytes) {}
    explicit Secret(std::string_view text) : buf_(text) {}
    Secret(Secret&&) noexcept = default;
    Secret& operator=(Secret&&) noexcept = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() = default;  // the buffer wipes itself

    // The pieces joined with ":" between them.
    static Secret joined(std::initializer_list<crypto::Bytes> pieces);

    Secret copy() const { return Secret(bytes()); }

    void append(crypto::Bytes bytes) { buf_.append(bytes); }
    void append(std::string_view text) { buf_.append(text); }
    void reserve(std::size_t n) { buf_.reserve(n); }
    // Grows by `n` bytes and gives where they start, for writing in place.
    char* extend(std::size_t n) { return reinterpret_cast<char*>(buf_.extend(n)); }

    crypto::Bytes bytes() const { return buf_.bytes(); }
    std::string_view view() const { return buf_.view(); }
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }

    friend bool operator==(const Secret& a, const Secret& b) { return a.buf_ == b.buf_; }

private:
    crypto::SecureBuffer buf_;
};

// Two lower-case hexadecimal digits per byte.
std::string hex(crypto::Bytes bytes);
// The same, appended to a secret (for intermediate digests).
void hex_into(Secret& out, crypto::Bytes bytes);

// The bytes as shared text when they are UTF-8, else nothing.
std::optional<SharedText> text(std::string_view bytes);

// Appends name="value" with every double quote and backslash of the value
// escaped by a backslash; other bytes are copied unchanged.
void quoted(std::string& out, std::string_view name, std::string_view value);
void quoted(Secret& out, std::string_view name, std::string_view value);

}  // namespace kelvor
