#pragma once
// Requests that reach the user agent outside any dialog: the OPTIONS answer, the
// REFERs held for the application's decision, the matching of a NOTIFY to the
// subscription it belongs to, and the last answer to whatever nothing took.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-ua/handles.hpp"
#include "kelvor-ua/refer_values.hpp"

namespace kelvor::ua::outside {

inline constexpr std::string_view kAccept = "application/sdp, application/isup, multipart/mixed";

// The extensions this end supports, trickle ICE last when it is on.
std::string_view supported(bool trickle_ice) noexcept;
// 200 with Allow, Accept and Supported, in that order.
OutgoingResponse options_answer(bool trickle_ice);
// The answer to a request outside a dialog that no stage took: 481 for a To tag
// (a dialog that does not exist), else by method (481, 403, 501, or 405 with Allow).
OutgoingResponse final_answer(const RawMessage& request);

// A REFER outside a call, waiting for the application to accept or refuse it.
struct Referral {
    CallHandle handle;
    AccountId account;
    transfer::ReferTo refer_to;
    std::optional<std::uint32_t> event_id;  // the REFER's CSeq number
    NonInviteServerId waiting;               // the REFER, still unanswered
    Instant decide_by;                       // 408 when it passes undecided
};

// The referrals outside calls, at most kCapacity at once; a full table refuses more.
class Referrals {
public:
    static constexpr std::size_t kCapacity = 16;

    bool full() const noexcept { return held_.size() >= kCapacity; }
    std::size_t size() const noexcept { return held_.size(); }
    bool contains(CallHandle h) const noexcept { return find(h) != nullptr; }
    const Referral* find(CallHandle h) const noexcept;
    // False (and nothing kept) when full.
    bool add(Referral r);
    std::optional<Referral> take(CallHandle h);
    std::optional<Instant> next_deadline() const noexcept;
    // Removes and returns, in the order they were made, the referrals whose decision
    // instant has come.
    std::vector<Referral> lapsed(Instant now);

private:
    std::vector<Referral> held_;
};

// A subscription as far as matching a NOTIFY to it needs.
struct SubscriptionView {
    SubscriptionHandle handle;
    std::string_view call_id;
    std::string_view local_tag;                // the From tag of its SUBSCRIBE
    std::optional<std::string_view> remote_tag;  // once a NOTIFY made the dialog
    std::string_view event;                    // the Event value it subscribed with
    bool requesting = true;                    // no NOTIFY yet
    std::optional<Instant> expires_at;
};

struct NotifyMatch {
    enum class Kind : std::uint8_t {
        Known,        // the NOTIFY belongs to `subscription`
        Fork,         // a second notifier: fork `subscription`, then treat it as known to the sibling
        Refuse,       // answer `status`
        Unsolicited,  // no subscription has that Call-ID and tag
    };
    Kind kind = Kind::Unsolicited;
    SubscriptionHandle subscription{};
    std::uint16_t status = 0;
    friend bool operator==(const NotifyMatch&, const NotifyMatch&) = default;
};

// Which subscription a NOTIFY outside a dialog belongs to, the subscriptions visited in
// the order given.
NotifyMatch match_notify(std::span<const SubscriptionView> subscriptions, const RawMessage& notify, Instant now);

}  // namespace kelvor::ua::outside
