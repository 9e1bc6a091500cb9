// Subscriptions, presence and push through the engine: an account's SUBSCRIBE and PUBLISH
// requests go in as the engine's records; a subscription's state and conference picture
// are read back out of it. Object operations run under the busy retry, statics once.
#include "binding/calls/subscriptions.hpp"

#include <array>

#include "binding/calls/account.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/calls/identity.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"

namespace {

// The engine's flag has three values: 1 is yes, 2 is no, and 0 or another number becomes an empty
// optional, so "not announced" is never read as false.
std::optional<bool> flag(std::uint32_t raw) {
    if (raw == 1) return true;
    if (raw == 2) return false;
    return std::nullopt;
}

}  // namespace

// ---- the account's operations

std::shared_ptr<KelvorSubscription> Kelvor::Account::subscribe(const std::string& to, const std::string& package,
                                                               const std::optional<std::string>& accept,
                                                               std::uint32_t expiresSeconds,
                                                               const std::optional<std::string>& destination) {
    // The order here fixes the indices below: target 0, package 1, accept 2, destination 3. Moving
    // an entry without its index would put one text in another's field.
    const std::array<std::optional<std::string>, 4> texts{to, package, accept, destination};
    const std::uint64_t handle = CStrings::with(texts, [&](std::span<const CString> t) {
        auto config = sized<kelvor_subscribe_config_t>();
        config.target = t[0].pointer;
        config.target_len = t[0].count;
        config.package = t[1].pointer;
        config.package_len = t[1].count;
        config.accept = t[2].pointer;
        config.accept_len = t[2].count;
        config.expires_seconds = expiresSeconds;
        config.destination = t[3].pointer;
        config.destination_len = t[3].count;
        config.transport = 0;
        config.reserved = 0;
        std::uint64_t out = 0;
        // The config only points at the texts, so the engine call is made inside the callback that
        // supplies them. The clock is read inside the inner lambda, so a repeated attempt carries
        // its own time and not that of the first.
        stack_.command([&] {
            call(kelvor_account_subscribe, stack_.handle(), handle_, &config, &out, stack_.nowMs());
        });
        return out;
    });
    // Reached only once the engine has given a handle; a throw above leaves no object behind. The
    // object keeps a plain reference to the stack, so the stack must outlive it, however long the
    // shared pointer is held.
    return std::make_shared<KelvorSubscription>(stack_, handle, package);
}

// An ordinary subscription with the package and the accepted body type (PIDF) fixed, so the object
// it returns behaves as one from subscribe does, and the expiry and destination pass through
// unchanged.
std::shared_ptr<KelvorSubscription> Kelvor::Account::watchPresence(const std::string& of,
                                                                   std::uint32_t expiresSeconds,
                                                                   const std::optional<std::string>& destination) {
    return subscribe(of, "presence", std::string("application/pidf+xml"), expiresSeconds, destination);
}

// The enumerations cross as their numbers: a default Presence goes out as basic 1 (open) and
// activity 0 (none), and onThePhone as 3. The note stays optional up to the conversion, so an
// absent note is not turned into an empty string here.
void Kelvor::Account::publishPresence(const Presence& presence) {
    const std::array<std::optional<std::string>, 1> texts{presence.note};
    CStrings::with(texts, [&](std::span<const CString> t) {
        auto record = sized<kelvor_presence_t>();
        record.basic = static_cast<std::uint32_t>(presence.basic);
        record.activity = static_cast<std::uint32_t>(presence.activity);
        record.note = t[0].pointer;
        record.note_len = t[0].count;
        stack_.command([&] {
            call(kelvor_account_publish_presence, stack_.handle(), handle_, &record, stack_.nowMs());
        });
    });
}

void Kelvor::Account::unpublishPresence() {
    stack_.command([&] { call(kelvor_account_unpublish_presence, stack_.handle(), handle_, stack_.nowMs()); });
}

KelvorPushEcho Kelvor::Account::pushEcho() {
    auto record = sized<kelvor_push_echo_t>();
    stack_.command([&] { call(kelvor_account_push_echo, stack_.handle(), handle_, &record); });
    KelvorPushEcho echo;
    echo.accepted = record.accepted != 0;
    // The separate has_ field keeps a lead of 0 ms apart from no lead at all; testing the number
    // itself would lose that difference.
    if (record.has_refresh_lead != 0) echo.refreshLeadMs = record.refresh_lead_ms;
    return echo;
}

// ---- the subscription object

std::optional<KelvorSubscriptionState> KelvorSubscription::state() {
    std::uint32_t raw = 0;
    stack_.command([&] {
        // Cleared on each attempt, so a number written by an attempt that was then repeated cannot
        // pass for the final answer.
        raw = 0;
        Kelvor::call(kelvor_subscription_state, stack_.handle(), handle_, &raw);
    });
    // The test relies on ended being the highest case. With ended at 5, a 6 gives none, while a 0
    // is a known number and gives the case unknown.
    if (raw > static_cast<std::uint32_t>(KelvorSubscriptionState::ended)) return std::nullopt;
    return static_cast<KelvorSubscriptionState>(raw);
}

// Nothing is marked in the object: the handle stays as it was, and a later state() asks the engine
// again.
void KelvorSubscription::end() {
    stack_.command([&] { Kelvor::call(kelvor_subscription_end, stack_.handle(), handle_, stack_.nowMs()); });
}

std::optional<Conference> KelvorSubscription::conference() {
    const std::uint64_t stack = stack_.handle();
    auto record = Kelvor::sized<kelvor_conference_t>();
    try {
        stack_.command([&] { Kelvor::call(kelvor_subscription_conference, stack, handle_, &record); });
    } catch (const KelvorError& error) {
        // Only this first read turns notSupported into none. The user and text reads below stand
        // outside the try, so the same status from one of them reaches the caller as an error.
        if (error.status() == KelvorStatus::notSupported) return std::nullopt;
        throw;
    }
    // Each text read is its own engine call with its own retry window.
    const auto text = [&](std::size_t index, KelvorConferenceText which) {
        return ProtocolText::read([&](char* buffer, std::size_t capacity) {
            std::size_t needed = 0;
            stack_.command([&] {
                Kelvor::call(kelvor_subscription_conference_text, stack, handle_, index,
                             static_cast<std::uint32_t>(which), buffer, capacity, &needed);
            });
            return needed;
        });
    };
    Conference conference;
    conference.version = record.version;
    // The loop runs on the number of users the engine holds, not on the announced user_count. The
    // same index selects the user record and its three texts, and with no users the list stays
    // empty.
    for (std::uint32_t i = 0; i < record.users; ++i) {
        auto user = Kelvor::sized<kelvor_conference_user_t>();
        stack_.command(
            [&] { Kelvor::call(kelvor_subscription_conference_user_at, stack, handle_, std::size_t{i}, &user); });
        ConferenceUser u;
        u.entity = text(i, KelvorConferenceText::userEntity);
        u.displayText = text(i, KelvorConferenceText::userDisplayText);
        u.endpoint = text(i, KelvorConferenceText::userEndpoint);
        u.endpoints = user.endpoints;
        u.media = user.media;
        // Checked before the cast, so the enumeration holds no number from outside 1 to 9: a 4 is
        // cast as it stands, a 0 or a 10 becomes unknown.
        u.status = user.status >= 1 && user.status <= 9 ? static_cast<KelvorEndpointStatus>(user.status)
                                                         : KelvorEndpointStatus::unknown;
        conference.users.push_back(std::move(u));
    }
    // These texts belong to the whole conference, so the index is a fixed 0 and they are read even
    // when there are no users.
    conference.entity = text(0, KelvorConferenceText::entity);
    conference.subject = text(0, KelvorConferenceText::subject);
    conference.displayText = text(0, KelvorConferenceText::displayText);
    if (record.has_user_count != 0) conference.userCount = record.user_count;
    conference.active = flag(record.active);
    conference.locked = flag(record.locked);
    return conference;
}

// ---- push

KelvorPush KelvorPush::apnsVoip(std::span<const std::uint8_t> token, const std::string& teamId,
                                const std::string& bundleId) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string prid;
    prid.reserve(token.size() * 2);
    // The high half of the byte comes first, and a byte always gives two digits, so leading zeros
    // survive: the bytes 00 1f a7 become "001fa7". An empty token gives an empty prid.
    for (std::uint8_t byte : token) {
        prid += digits[byte >> 4];
        prid += digits[byte & 0x0f];
    }
    return {"apns", std::move(prid), teamId + "." + bundleId + ".voip", false};
}

// ---- statics

namespace Kelvor {

// Returns the engine's number unchecked, where KelvorSubscription::state() would give none for one
// above ended.
std::uint32_t subscriptionState(std::uint64_t stack, std::uint64_t subscription) {
    std::uint32_t state = 0;
    call(kelvor_subscription_state, stack, subscription, &state);
    return state;
}

void subscriptionEnd(std::uint64_t stack, std::uint64_t subscription, std::uint64_t nowMs) {
    call(kelvor_subscription_end, stack, subscription, nowMs);
}

// A notSupported status is not turned into an empty result here, as conference() does; the caller
// has to handle it.
kelvor_conference_t subscriptionConference(std::uint64_t stack, std::uint64_t subscription) {
    auto record = sized<kelvor_conference_t>();
    call(kelvor_subscription_conference, stack, subscription, &record);
    return record;
}

// The signed index is converted as it stands, so -1 reaches the engine as the largest size_t.
kelvor_conference_user_t subscriptionConferenceUserAt(std::uint64_t stack, std::uint64_t subscription,
                                                      std::ptrdiff_t index) {
    auto record = sized<kelvor_conference_user_t>();
    call(kelvor_subscription_conference_user_at, stack, subscription, static_cast<std::size_t>(index), &record);
    return record;
}

// The caller owns the buffer and picks the text by raw number. The result is the count the engine
// reports, not the size of the span.
std::size_t subscriptionConferenceText(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index,
                                       std::uint32_t which, std::span<char> buffer) {
    std::size_t needed = 0;
    call(kelvor_subscription_conference_text, stack, subscription, static_cast<std::size_t>(index), which,
         buffer.data(), buffer.size(), &needed);
    return needed;
}

std::uint32_t subscriptionLamp(std::uint64_t stack, std::uint64_t subscription) {
    std::uint32_t phase = 0;
    call(kelvor_subscription_lamp, stack, subscription, &phase);
    return phase;
}

std::size_t subscriptionDialogCount(std::uint64_t stack, std::uint64_t subscription) {
    std::size_t count = 0;
    call(kelvor_subscription_dialog_count, stack, subscription, &count);
    return count;
}

kelvor_watched_dialog_t subscriptionDialogAt(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index) {
    auto record = sized<kelvor_watched_dialog_t>();
    call(kelvor_subscription_dialog_at, stack, subscription, static_cast<std::size_t>(index), &record);
    return record;
}

std::size_t subscriptionDialogText(std::uint64_t stack, std::uint64_t subscription, std::ptrdiff_t index,
                                   std::uint32_t which, std::span<char> buffer) {
    std::size_t needed = 0;
    call(kelvor_subscription_dialog_text, stack, subscription, static_cast<std::size_t>(index), which,
         buffer.data(), buffer.size(), &needed);
    return needed;
}

}  // namespace Kelvor
