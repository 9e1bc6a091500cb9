#pragma once
// What the endpoint keeps between a 401 or 407 and the user agent's answer to
// it: the per-identity credential caches, the challenged requests waiting for
// credentials, and the retry counts that bound a chain of retries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/auth/auth_cache.hpp"
#include "kelvor-core/dialog/dialogs.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/transaction/store.hpp"

namespace kelvor {

// One identity (the URI inside a To field) and what its challenges taught.
struct Known {
    std::string identity;
    AuthCache cache;
};

// A challenged request kept until the user agent retries or declines it.
struct Challenged {
    std::vector<std::pair<bool, std::string>> realms;  // (proxy, realm): digest first, then Bearer
    Flow flow;
    OwnedMessage request;
    std::optional<DialogId> dialog;
    std::uint8_t retries = 0;  // credential retries before this request in its chain
};

class Challenges {
public:
    static constexpr std::size_t kLimit = 32;

    void remember(AnyTransactionId id, Challenged record);
    std::optional<Challenged> take(AnyTransactionId id);
    void carry(AnyTransactionId id, std::uint8_t retries);
    // The carried count of a transaction, removed; none when there is none.
    std::optional<std::uint8_t> take_carried(AnyTransactionId id);
    void forget_carried(AnyTransactionId id) { (void)take_carried(id); }
    const Challenged* find(AnyTransactionId id) const;
    std::size_t pending_count() const noexcept { return pending_.size(); }

private:
    std::vector<std::pair<AnyTransactionId, Challenged>> pending_;
    std::vector<std::pair<AnyTransactionId, std::uint8_t>> carried_;
};

struct RetryError {
    enum class Kind : std::uint8_t { Send, NoChallenge, NothingToAnswer, DialogRefused };
    Kind kind = Kind::NoChallenge;
    SendError send;  // Send

    static RetryError of(Kind k) { RetryError e; e.kind = k; return e; }
    static RetryError from(const SendError& s) { RetryError e; e.kind = Kind::Send; e.send = s; return e; }

    std::string message() const;
    friend bool operator==(const RetryError& a, const RetryError& b);
};

// The URI text inside a To or From field value; none when it does not parse.
std::optional<std::string> destination(std::string_view field_value);

// The request again with a new Via, CSeq number and extra fields (the answer's
// Authorization fields, kept as secrets), and the given body; `secret_body`: the body
// carries keys, so the message is written into wiping storage.
std::expected<OwnedMessage, BuildError> rebuild_with(const RawMessage& request, std::string_view via,
                                                     std::uint32_t cseq,
                                                     const std::vector<std::pair<HeaderName, std::string>>& extra,
                                                     std::string_view body, bool secret_body);
std::expected<OwnedMessage, BuildError> rebuild(const RawMessage& request, std::string_view via, std::uint32_t cseq,
                                                const std::vector<std::pair<HeaderName, std::string>>& extra,
                                                bool secret_body);

}  // namespace kelvor
