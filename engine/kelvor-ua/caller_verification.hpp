#pragma once
// Caller verification in the user agent: an incoming INVITE carrying Identity
// fields is held while the host fetches the signer's certificate, then judged
// against the call's own numbers and released with its verdict, or refused.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-stir/cert.hpp"
#include "kelvor-stir/passport.hpp"
#include "kelvor-stir/stir.hpp"
#include "kelvor-stir/verify.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor::stir {

// The stack's caller-verification settings.
struct Settings {
    cert::TrustAnchors anchors;
    Duration certificate_wait = Duration::from_millis(4000);  // how long a held call waits
    std::uint64_t freshness = 60;                             // seconds
    std::size_t replay_capacity = verify::ReplayCache::kDefaultCapacity;
    bool accept_codes = false;  // a TNAuthList service provider code covers every number
};

// One entry of the called list: a number, or a sip/sips URI in canonical form.
struct Called {
    bool is_uri = false;
    std::string text;
    friend bool operator==(const Called&, const Called&) = default;
};

struct Numbers {
    std::optional<passport::Tn> calling;
    std::vector<Called> called;
};

// What a held incoming call keeps until it is released.
struct Held {
    Numbers numbers;
    OwnedMessage invite;
    std::optional<ua::AccountId> account;
    ua::StirVerification mode = ua::StirVerification::Report;
    std::shared_ptr<const ua::CallIdentity> identity;
};

struct Waiting {
    verify::Verifier::Pending pending;
    Held held;
    Instant deadline;
};

// The user agent's caller-verification state.
struct Service {
    verify::ReplayCache replay;
    std::optional<Settings> settings;
    std::map<ua::CallHandle, Waiting> waiting;
    std::optional<NumberPlan> plan;
};

// The verdict of a verification (or of a failure to start one) against the call's numbers.
ua::CallerVerification judged(const verdict::Verdict& verdict, const Numbers& numbers);

// The calling number and the called list of an INVITE.
Numbers numbers_of(const RawMessage& invite, const ua::CallIdentity* identity, const NumberPlan* plan);

// The claims a compact PASSporT is rebuilt from; none without a calling number or a called entry.
std::optional<passport::Claims> rebuild_claims(const Numbers& numbers, std::uint64_t iat);

}  // namespace kelvor::stir
