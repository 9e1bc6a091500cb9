#pragma once
// Every event the endpoint raises, in one variant record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "kelvor-base/alternative.hpp"
#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/auth/secret.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-base/reasons.hpp"
#include "kelvor-base/timer_config.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

// The endpoint's event record: one variant per kind of event, in declaration order.
struct Event {

    struct Provisional {
        InviteClientId invite;
        std::optional<DialogId> dialog;
        StatusCode status;
        OwnedMessage response;
    };
    struct ReliableProvisional {
        InviteClientId invite;
        DialogId dialog;
        ProvisionalResponseId provisional;
        StatusCode status;
        OwnedMessage response;
    };
    struct Established {
        InviteClientId invite;
        DialogId dialog;
        StatusCode status;
        OwnedMessage response;
    };
    struct Failed {
        InviteClientId invite;
        std::optional<StatusCode> status;
        FailureReason reason;
        std::optional<OwnedMessage> response;
    };
    struct ReinviteProgress {
        InviteClientId invite;
        DialogId dialog;
        StatusCode status;
        std::optional<ProvisionalResponseId> provisional;
        OwnedMessage response;
    };
    struct ReinviteAnswered {
        InviteClientId invite;
        DialogId dialog;
        StatusCode status;
        OwnedMessage response;
    };
    struct ReinviteFailed {
        InviteClientId invite;
        DialogId dialog;
        std::optional<StatusCode> status;
        FailureReason reason;
        std::optional<OwnedMessage> response;
    };
    struct ReinviteGlare {
        InviteClientId invite;
        DialogId dialog;
        Duration retry_in;
        OwnedMessage response;
    };
    struct CancelSent {
        InviteClientId invite;
        NonInviteClientId cancel;
    };
    // The INVITE's 487, which the call's end reports as its final response.
    struct Cancelled {
        InviteClientId invite;
        StatusCode status;
        OwnedMessage response;
    };
    struct CancelLostRace {
        InviteClientId invite;
        DialogId dialog;
    };
    struct IncomingInvite {
        InviteServerId transaction;
        OwnedMessage request;
    };
    struct IncomingReinvite {
        InviteServerId transaction;
        DialogId dialog;
        OwnedMessage request;
    };
    struct IncomingCancel {
        InviteServerId invite;
        OwnedMessage request;
    };
    struct IncomingAck {
        DialogId dialog;
        OwnedMessage request;
    };
    struct IncomingPrack {
        NonInviteServerId transaction;
        ProvisionalResponseId provisional;
        OwnedMessage request;
    };
    struct IncomingBye {
        NonInviteServerId transaction;
        DialogId dialog;
        OwnedMessage request;
    };
    struct IncomingInDialog {
        NonInviteServerId transaction;
        DialogId dialog;
        OwnedMessage request;
    };
    struct Challenged {
        AnyTransactionId transaction;
        SharedText realm;
        bool proxy = false;
        DigestAlgorithm algorithm;
        bool stale = false;
    };
    struct TokenChallenged {
        AnyTransactionId transaction;
        BearerChallenge challenge;
    };
    struct DialogTerminated {
        DialogId dialog;
        DialogEndReason reason;
    };
    struct Response {
        NonInviteClientId transaction;
        StatusCode status;
        OwnedMessage response;
    };
    struct RequestFailed {
        NonInviteClientId transaction;
        FailureReason reason;
    };
    struct IncomingOutOfDialog {
        NonInviteServerId transaction;
        OwnedMessage request;
    };
    struct TransactionTerminated {
        AnyTransactionId transaction;
        TerminationReason reason;
    };
    struct ResolveNeeded {
        DialogId dialog;
        Host host;
        std::optional<std::uint16_t> port;
        std::optional<TransportProtocol> protocol;
    };
    struct FlowFailed {
        TransportId transport;
    };
    struct Overloaded {
        std::uint64_t refused = 0;
    };
    struct TransportWanted {
        TransportProtocol protocol;
        SocketAddr destination;
        std::size_t request_bytes = 0;
        std::uint32_t limit_bytes = 0;
    };


    using Variant = std::variant<Provisional, ReliableProvisional, Established, Failed, ReinviteProgress,
                                 ReinviteAnswered, ReinviteFailed, ReinviteGlare, CancelSent, Cancelled,
                                 CancelLostRace, IncomingInvite, IncomingReinvite, IncomingCancel, IncomingAck,
                                 IncomingPrack, IncomingBye, IncomingInDialog, Challenged, TokenChallenged,
                                 DialogTerminated, Response, RequestFailed, IncomingOutOfDialog,
                                 TransactionTerminated, ResolveNeeded, FlowFailed, Overloaded, TransportWanted>;
    Variant value;

    template <class T>
        requires is_alternative_v<std::remove_cvref_t<T>, Variant>
    Event(T&& v) : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}  // NOLINT: any variant stands as an event

    // Out of line: copying, moving or destroying this many alternatives inline costs every
    // file that handles one a large share of its compile time.
    Event(const Event&);
    Event(Event&&) noexcept;
    Event& operator=(const Event&);
    Event& operator=(Event&&) noexcept;
    ~Event();

    // The variant's place in the declaration order.
    std::size_t index() const noexcept { return value.index(); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
};

static_assert(std::variant_size_v<Event::Variant> == 29);

}  // namespace kelvor
