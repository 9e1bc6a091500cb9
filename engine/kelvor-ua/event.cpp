/*
 * Gives UaEvent its copy, move and destroy operations, and turns an event into a printable name.
 * The name comes from a table indexed by the variant's alternative number, so the table and
 * UaEvent::Variant must change together.
 */
#include "kelvor-ua/event.hpp"

#include <iterator>
#include <type_traits>

namespace kelvor::ua {

// The moves below are declared noexcept, so an alternative whose move threw would end the program.
// It also keeps assignment from leaving the variant valueless, with an index outside the name
// table.
static_assert(std::is_nothrow_move_constructible_v<UaEvent::Variant> && std::is_nothrow_move_assignable_v<UaEvent::Variant>);
UaEvent::UaEvent(const UaEvent&) = default;
UaEvent::UaEvent(UaEvent&&) noexcept = default;
UaEvent& UaEvent::operator=(const UaEvent&) = default;
UaEvent& UaEvent::operator=(UaEvent&&) noexcept = default;
UaEvent::~UaEvent() = default;

std::string_view debug_name(const UaEvent& e) noexcept {
    // Follows the order in Variant, not that of the struct definitions: DtmfSent stands before
    // AnswerFailed here. Index 3 gives "RegistrationFailed".
    static constexpr std::string_view kNames[] = {
        "Registering",
        "Registered",
        "Refreshing",
        "RegistrationFailed",
        "Unregistered",
        "Unverified",
        "CallAnnounced",
        "AnnouncedCallMissing",
        "IncomingCall",
        "CertificateWanted",
        "ChallengeDeclined",
        "TokenRequired",
        "CallerVerified",
        "CallProgress",
        "CallForked",
        "CallConfirmed",
        "SessionChanged",
        "Reoffer",
        "SessionChangeFailed",
        "TransferRequested",
        "TransferProgress",
        "TransferDone",
        "ReferralRequested",
        "ReferralLapsed",
        "Subscribing",
        "Subscribed",
        "SubscriptionForked",
        "Notified",
        "SubscriptionEnded",
        "MessageReceived",
        "MessageSent",
        "ServerProbed",
        "MessagesWaitingUnasked",
        "MessagesWaiting",
        "ConferenceChanged",
        "PresenceChanged",
        "Publication",
        "CallReplaced",
        "CallEnded",
        "DtmfSent",
        "AnswerFailed",
        "DtmfReceived",
        "TrickleIce",
        "Lifecycle",
        "LookupWanted",
        "Located",
        "LocateFailed",
        "CallAddressWanted",
        "RecoveryGaveUp",
        "TransportWanted",
        "ResolveNeeded",
        "FlowFailed",
        "Overloaded",
        "Unclaimed",
    };
    // Catches a missing or extra name, but not two names swapped.
    static_assert(std::size(kNames) == std::variant_size_v<UaEvent::Variant>);
    return kNames[e.index()];
}

}  // namespace kelvor::ua
