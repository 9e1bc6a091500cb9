#pragma once
// Text that carries key material (an SDES key parameter, its base64 form). The bytes
// live in wiping storage and are overwritten with zeros when the text is released.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::sdp::plan {

// Told about every release of key material, after the bytes were overwritten and
// before their memory goes back: the span is the released memory itself. Only tests
// set one; none is set by default.
using ReleaseObserver = void (*)(std::span<const std::uint8_t> wiped);
void set_release_observer(ReleaseObserver observer) noexcept;

namespace detail {
// Wipes `bytes` in place and reports the wiped memory to the observer, if any.
void wipe_and_report(std::span<std::uint8_t> bytes) noexcept;
}  // namespace detail

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : bytes_(text) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            release();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretText() { release(); }

    std::string_view view() const noexcept { return bytes_.view(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    void append(std::string_view text) { bytes_.append(text); }
    void push_back(char c) { bytes_.push_back(static_cast<std::uint8_t>(c)); }
    void reserve(std::size_t n) { bytes_.reserve(n); }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.bytes_ == b.bytes_; }

private:
    void release() noexcept {
        detail::wipe_and_report({bytes_.data(), bytes_.size()});
        bytes_.clear();
    }

    crypto::SecureBuffer bytes_;
};

}  // namespace kelvor::sdp::plan
