#pragma once
// Event subscriptions this end makes (RFC 6665): the request an application hands in,
// the record the user agent keeps for each, and the rules of their timing and endings
// that stand apart from the agent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/handles.hpp"
#include "kelvor-ua/place.hpp"

namespace kelvor::ua {

class DialogInfoTable;
class Conference;
struct MessageSummary;

// What an application asks to follow; the user agent keeps its own copy for the
// subscription's whole life.
struct Subscribe {
    Uri target;                            // Request-URI, and in angle brackets the To value
    std::string package;                   // the Event value, parameters included
    Duration expires{3600, 0};
    std::optional<std::string> accept_text;  // an Accept field, when set
    std::optional<NextHop> destination;    // in place of the account's located server
    std::vector<Extra> headers;            // added to every SUBSCRIBE, in order

    Subscribe(Uri target_uri, std::string_view package_text)
        : target(std::move(target_uri)), package(package_text) {}
    // Sets the Accept text, replacing any earlier one.
    Subscribe& accept(std::string_view text) & {
        accept_text = std::string(text);
        return *this;
    }
    Subscribe accept(std::string_view text) && {
        accept_text = std::string(text);
        return std::move(*this);
    }
    // The conference package at a focus, asking for conference-info documents.
    static Subscribe conference(Uri focus) {
        return Subscribe(std::move(focus), "conference").accept("application/conference-info+xml");
    }
};

namespace subscription {

// The most siblings second notifiers can fork off one subscription: a forking proxy (or
// a stranger guessing tags) cannot grow the table past it.
inline constexpr std::size_t kMaxForks = 8;

// Whole seconds after a grant of `granted` seconds at which the refresh falls due: the
// largest of 1, E/2 and the smaller of 85 % of E and E - 30; 0 only for 0.
std::uint64_t refresh_after(std::uint64_t granted) noexcept;

// The back-off of the n-th consecutive failure: 30 s x 2^min(n, 16), at most 1,800 s,
// drawn between half and all of it by `spread`; a longer Retry-After wins.
std::uint64_t backoff_seconds(std::uint32_t failures, std::uint32_t spread,
                              std::optional<std::uint32_t> retry_after) noexcept;

// The reason a terminating NOTIFY gives, compared without regard to case.
SubscriptionEnd terminated_because(std::optional<std::string_view> reason) noexcept;
// Whether a terminating NOTIFY with that reason ends the subscription for good.
bool ends_for_good(SubscriptionEnd reason) noexcept;

// What a final failure answer (300 and above, not 401/407) to a SUBSCRIBE does.
struct AnswerOutcome {
    enum class Kind : std::uint8_t { End, Retry, TryAgainBeforeItLapses };
    Kind kind = Kind::End;
    SubscriptionEnd reason = SubscriptionEnd::Refused;
    friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;
};
AnswerOutcome on_failure_answer(std::uint16_t status, bool has_dialog) noexcept;

enum class TimerKind : std::uint8_t { AwaitingAnswer, Refresh, Restart };

// The user agent's record of one subscription.
struct Record {
    AccountId account;
    Subscribe request;
    std::string call_id;
    std::string local_tag;
    std::optional<std::string> remote_tag{};
    std::optional<DialogId> dialog{};
    std::uint32_t cseq = 0;
    SubscriptionState state = SubscriptionState::Requesting;
    bool unsubscribing = false;
    Duration granted{3600, 0};
    std::optional<Instant> expiry{};
    std::optional<Instant> timer{};
    TimerKind timer_kind = TimerKind::AwaitingAnswer;
    std::optional<Instant> fork_window{};
    std::optional<OwnedMessage> challenge{};
    AnyTransactionId challenge_tx{};          // the SUBSCRIBE the kept challenge answered
    std::optional<AnyTransactionId> parked_retry{};
    std::uint32_t failures = 0;
    // A 423 raised the expiry once for the request in flight; a second one fails.
    bool raised_for_423 = false;
    // The subscription a second notifier forked this one off, for the fork bound.
    std::optional<SubscriptionHandle> forked_from{};
    // The documents its NOTIFYs brought; shared so events carry them without a copy.
    std::shared_ptr<DialogInfoTable> dialogs{};
    std::shared_ptr<Conference> conference{};
    std::shared_ptr<const MessageSummary> summary{};
    std::shared_ptr<const Presence> presence{};

    void clear_documents() {
        dialogs.reset();
        conference.reset();
        summary.reset();
        presence.reset();
    }
};

}  // namespace subscription
}  // namespace kelvor::ua
