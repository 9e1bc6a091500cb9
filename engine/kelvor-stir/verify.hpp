#pragma once
// Verifying an incoming call's Identity header field in two halves around the
// certificate fetch the host performs: `Verifier::start` checks everything that
// needs no certificate and names the URL to fetch; `Pending::verify_against`
// finishes with the fetched material, the trust anchors, the time and the
// replay cache.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-stir/cert.hpp"
#include "kelvor-stir/passport.hpp"
#include "kelvor-stir/tnauthlist.hpp"
#include "kelvor-stir/verdict.hpp"

namespace kelvor::verdict {

struct Verified {
    passport::Tn orig;
    passport::Dest dest;
    std::string certificate_url;
    tnauthlist::Authority authority;
    std::uint64_t iat = 0;
    std::optional<passport::Attest> attest;
    std::optional<passport::OrigId> origid;  // present with attest
};

using Verdict = std::expected<Verified, Failure>;

}  // namespace kelvor::verdict

namespace kelvor::verify {

struct Verifier {
    std::vector<std::string> schemes;  // the URI schemes the host fetches certificates from
    std::uint64_t window = 60;         // seconds
    bool accept_codes = false;         // a service provider code vouches for any number

    class Pending;
    std::expected<Pending, verdict::Failure> start(std::string_view field,
                                                   const passport::Claims* rebuild = nullptr) const;
};

// How this copy of the request arrived: two verifications with the same key and
// different numbers are not replays of each other.
struct Arrival {
    std::string key;
    std::uint64_t number = 0;
    friend bool operator==(const Arrival&, const Arrival&) = default;
};

struct Seen {
    passport::Tn orig;
    std::vector<passport::Tn> numbers;
    std::vector<std::string> uris;
    std::array<std::uint8_t, 64> signature{};
    std::uint64_t iat = 0;
    std::optional<Arrival> arrival;
};

class ReplayCache {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;
    explicit ReplayCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    // Forgets what fell out of the window, then remembers `seen` unless it replays
    // an entry; false for a replay.
    bool admit(Seen seen, std::uint64_t window, std::uint64_t now);
    std::size_t size() const { return seen_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::deque<Seen> seen_;
};

class Verifier::Pending {
public:
    std::optional<std::uint64_t> date;  // the request's Date, set by the caller when readable

    const std::string& certificate_url() const { return url_; }
    const passport::Claims& claims() const { return claims_; }

    // Whether the token's signature holds under `key`; the check `verify_against`
    // makes once the certificate is validated.
    bool signed_by(const cert::PublicKey& key) const;

    verdict::Verdict verify_against(std::span<const std::uint8_t> material, const cert::TrustAnchors& anchors,
                                    std::uint64_t now, ReplayCache& cache,
                                    const std::optional<Arrival>& arrival = std::nullopt) const;
    verdict::Verdict verify_arrival(std::span<const std::uint8_t> material, const cert::TrustAnchors& anchors,
                                    std::uint64_t now, ReplayCache& cache, const Arrival& arrival) const {
        return verify_against(material, anchors, now, cache, arrival);
    }

private:
    friend struct Verifier;
    Pending(std::string url, std::string input, passport::Claims claims, const Verifier& settings,
            std::array<std::uint8_t, 64> signature)
        : url_(std::move(url)), input_(std::move(input)), claims_(std::move(claims)), window_(settings.window),
          accept_codes_(settings.accept_codes), signature_(signature) {}
    std::string url_;
    std::string input_;  // header and claims segments joined by "."
    passport::Claims claims_;
    std::uint64_t window_ = 60;
    bool accept_codes_ = false;
    std::array<std::uint8_t, 64> signature_{};
};

}  // namespace kelvor::verify
