// What an account learned from 401 and 407 responses, per realm, and the
// Authorization and Proxy-Authorization values it writes for later requests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/auth/secret.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

// What `AuthCache::authorize` produced.
struct Answered {
    struct Field {
        HeaderName name = HeaderName::Known::Authorization;  // or ProxyAuthorization
        Secret value;  // may carry a Bearer token: wiped on release
    };
    struct Given {
        SharedText realm;
        bool proxy = false;
        SharedText nonce;
    };
    std::vector<Field> fields;
    std::vector<Given> answers;  // digest answers, for AuthCache::spend
};

class AuthCache {
public:
    // Every 401/407 can name new realms, so the cache is bounded: at most this
    // many entries per list, and at most this many challenges taken from one
    // response. A full list drops a refused entry first, else the one learned
    // longest ago (never one learned from the response being read).
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kMaxLearnedPerResponse = 4;

    struct Entry {
        SharedText cnonce;
        SharedText call_id;
        Challenge challenge;
        std::uint32_t nonce_count = 0;
        bool refused = false;
        std::uint64_t learned_at = 0;  // learn sequence, for eviction
    };
    struct BearerEntry {
        BearerChallenge challenge;
        SharedText call_id;
        std::optional<crypto::Sha256Digest> token_hash;
        bool refused = false;
        std::uint64_t learned_at = 0;
    };

    // One challenge of a response, as read from its field.
    using Offer = std::variant<Challenge, BearerChallenge>;
    // A digest answer the challenged request carried.
    struct Carried {
        bool proxy = false;
        std::string realm;
        std::string nonce;
    };
    // What the challenged request carried, as read from its fields.
    struct RequestSeen {
        std::span<const Carried> answered;
        std::optional<crypto::Sha256Digest> www_token_hash;    // token of its Authorization: Bearer
        std::optional<crypto::Sha256Digest> proxy_token_hash;  // token of its Proxy-Authorization: Bearer
        std::string_view call_id;
    };

    // Learns the challenges of a 401 or 407 `response` to `request`. Nothing when
    // no challenge was learned, else whether every challenge learned was refused
    // (the request had already answered it).
    std::optional<bool> learn(const RawMessage& response, const RawMessage& request, std::string_view cnonce);
    // Marks refused every entry that a challenge of the response names.
    void refuse(const RawMessage& response);

    // The same two steps on challenges already read; given in field order (WWW first, then
    // proxy). Nothing when none was learned, else whether all were refused.
    std::optional<bool> learn_offers(std::span<const Offer> offers, const RequestSeen& request,
                                     std::string_view cnonce);
    // Marks refused every entry a challenge names.
    void refuse_offers(std::span<const Offer> offers);

    Answered authorize(const Credentials& credentials, const Method& method, std::string_view request_uri,
                       std::string_view call_id) const {
        return authorize(credentials, method.as_str(), request_uri, call_id);
    }
    // `method` as written on the wire.
    Answered authorize(const Credentials& credentials, std::string_view method, std::string_view request_uri,
                       std::string_view call_id) const;
    void spend(const Answered& answered);
    // Forgets which challenges were refused: other credentials deserve their own try, even
    // at a nonce the refused ones were turned away with.
    void forgive();

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<BearerEntry>& bearer_entries() const { return bearer_entries_; }

private:
    template <class List>
    void make_room(List& list, std::uint64_t protect_from);

    std::vector<Entry> entries_;
    std::vector<BearerEntry> bearer_entries_;
    std::uint64_t learn_seq_ = 0;
};

}  // namespace kelvor
