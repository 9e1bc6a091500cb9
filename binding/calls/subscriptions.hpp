#pragma once
// Event-package subscriptions and presence on the binding side: the subscription object an
// account's subscribe gives, the presence an account publishes, a conference as a conference
// subscription holds it, and an account's push binding. The engine does the SIP work; these
// pass requests in and read its results out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"

class KelvorStack;
struct kelvor_conference_t;
struct kelvor_conference_user_t;
struct kelvor_watched_dialog_t;

// What an account publishes: the engine refuses a basic of unknown and the activity other.
struct Presence {
    KelvorBasic basic = KelvorBasic::open;
    KelvorActivity activity = KelvorActivity::none;
    std::optional<std::string> note;
    friend bool operator==(const Presence&, const Presence&) = default;
};

struct ConferenceUser {
    std::string entity;
    std::string displayText;
    std::string endpoint;        // the first endpoint
    std::uint32_t endpoints = 0;  // devices the user joined from
    KelvorEndpointStatus status = KelvorEndpointStatus::unknown;
    std::uint32_t media = 0;  // streams of the first endpoint
    friend bool operator==(const ConferenceUser&, const ConferenceUser&) = default;
};

struct Conference {
    std::uint32_t version = 0;
    std::string entity;
    std::string subject;
    std::string displayText;
    // What the focus announced, when it did; the count may differ from users.size().
    std::optional<std::uint32_t> userCount;
    std::optional<bool> active;
    std::optional<bool> locked;
    std::vector<ConferenceUser> users;  // in the engine's index order
    friend bool operator==(const Conference&, const Conference&) = default;
};

// An account's push-notification binding, given when the account is added.
struct KelvorPush {
    std::string provider;  // the push service's registered name, "apns" say
    std::string prid;      // the device token the service issued
    std::optional<std::string> param;
    bool wakesItself = false;  // the device refreshes its binding without a push
    friend bool operator==(const KelvorPush&, const KelvorPush&) = default;

    // The platform's VoIP push service: the token in lowercase hexadecimal, the param
    // "<team>.<bundle>.voip".
    static KelvorPush apnsVoip(std::span<const std::uint8_t> token, const std::string& teamId,
                               const std::string& bundleId);
};

// What the registrar answered about push.
struct KelvorPushEcho {
    bool accepted = false;
    std::optional<std::uint64_t> refreshLeadMs;
    friend bool operator==(const KelvorPushEcho&, const KelvorPushEcho&) = default;
};

// One engine subscription. The engine subscription lives until end() or until the engine
// ends it; dropping the object forgets only the handle.
class KelvorSubscription {
public:
    KelvorSubscription(KelvorStack& stack, std::uint64_t handle, std::string package)
        : stack_(stack), handle_(handle), package_(std::move(package)) {}

    KelvorStack& stack() const { return stack_; }
    std::uint64_t handle() const { return handle_; }
    const std::string& package() const { return package_; }

    // None for a state number the binding does not know.
    std::optional<KelvorSubscriptionState> state();
    void end();
    // None when the subscription holds no conference picture; a failure reading any user or
    // text fails the whole read.
    std::optional<Conference> conference();

private:
    KelvorStack& stack_;
    const std::uint64_t handle_;
    const std::string package_;
};

namespace Kelvor {

// One C call each, never retried; the stack handle and the subscription handle come first.
std::uint32_t subscriptionState(std::uint64_t stack, std::uint64_t subscription);
void subscriptionEnd(std::uint64_t stack, std::uint64_t subscription, std::uint64_t nowMs);
kelvor_conference_t subscriptionConference(std::uint64_t stack, std::uint64_t subscription);
kelvor_conference_user_t subscriptionConferenceUserAt(std::uint64_t stack, std::uint64_t subscription,
                                                      std::ptrdiff_t index);
std::size_t subscriptionConferenceText(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index,
                                       std::uint32_t which, std::span<char> buffer);
std::uint32_t subscriptionLamp(std::uint64_t stack, std::uint64_t subscription);
std::size_t subscriptionDialogCount(std::uint64_t stack, std::uint64_t subscription);
kelvor_watched_dialog_t subscriptionDialogAt(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index);
std::size_t subscriptionDialogText(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index,
                                   std::uint32_t which, std::span<char> buffer);

}  // namespace Kelvor
