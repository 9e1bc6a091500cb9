#pragma once
// Requests the user agent sends on its own, parked while no stream transport can carry
// them, and the waits of requests held for one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/handles.hpp"
#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor {
struct RetryError;
}

namespace kelvor::ua {

// One parked request; entries of one kind with the same key are the same request.
struct Parked {
    struct Ack2xx {
        DialogId dialog;
        std::optional<SharedBytes> body;
    };
    struct AckReinvite {
        DialogId dialog;
        InviteClientId invite;
        std::optional<SharedBytes> body;
    };
    struct Prack {
        CallHandle call;
        DialogId dialog;
        ProvisionalResponseId provisional;
        std::optional<SharedBytes> body;
    };
    struct Notify {
        CallHandle call;
        DialogId dialog;
        std::string event;  // "refer" or "refer;id=N"
        OutgoingInDialogRequest request;
    };
    struct Bye {
        DialogId dialog;
    };
    struct HangUp {
        CallHandle call;
        DialogId dialog;
    };
    // The call's offer waits without transaction in its renegotiation.
    struct Reoffer {
        CallHandle call;
    };
    struct SubscriptionRefresh {
        SubscriptionHandle subscription;
    };
    std::variant<Ack2xx, AckReinvite, Prack, Notify, Bye, HangUp, Reoffer, SubscriptionRefresh> value;

    template <class T>
    Parked(T v) : value(std::move(v)) {}  // NOLINT: any kind stands as a parked request
    // Same kind and same key.
    bool same_as(const Parked& other) const;
};

// What became of a request the user agent sends by itself.
enum class Sending : std::uint8_t { Sent, Parked, Refused };

// The endpoint refused to send because the request needs a stream transport.
inline bool needs_stream(const SendError& e) { return e.kind == SendError::Kind::NeedsStreamTransport; }
inline bool needs_stream(const AckError& e) {
    return e.kind == AckError::Kind::Build && e.send.kind == SendError::Kind::NeedsStreamTransport;
}

namespace held {
// The most requests parked at once; a peer that opens dialog after dialog without a
// stream coming cannot grow the list past it.
inline constexpr std::size_t kMaxParked = 1024;
}  // namespace held

// The parked requests in parking order.
class ParkedList {
public:
    // A request already parked is kept once; a NOTIFY replaces its older state in place.
    // False when the request was dropped because the list is full.
    bool add(Parked p);
    // A dialog that ended takes what was parked for it along.
    void drop_dialog(DialogId dialog);
    // Every entry, leaving the list empty.
    std::vector<Parked> take() {
        std::vector<Parked> out;
        out.swap(entries_);
        return out;
    }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const std::vector<Parked>& entries() const noexcept { return entries_; }

private:
    std::vector<Parked> entries_;
};

namespace held {
// The endpoint kept the retry: it waits for a stream transport.
bool waits_for_stream(const RetryError& e);

// A challenged in-dialog request of a call, until its retry goes or it is released.
struct RequestRefusal {
    Method method;
    std::optional<StatusCode> status;
    CallHandle call;
    bool dtmf = false;    // a keypad INFO: its answer moves the call's key queue on
    bool parked = false;  // the retry waits for a stream transport
};

// A challenged re-offer (re-INVITE or UPDATE), until its retry goes or it fails.
struct ParkedOffer {
    CallHandle call;
    StatusCode status;
    std::optional<OwnedMessage> response;
    bool parked = false;  // the retry waits for a stream transport
};

// The status a request given up for its size ends with (Message Too Large).
inline constexpr StatusCode kTooLarge{513};

// The most challenged in-dialog requests and re-offers kept at once: past it a challenge
// is not answered and the request fails with it.
inline constexpr std::size_t kMaxChallenged = 256;

// The body with each media section's crypto lines cut to one (the first naming
// AES_CM_128_HMAC_SHA1_80, else the first); none when no line was dropped. The kept
// lines hold keys, so the text is in wiping storage.
std::optional<WipingText> shrink_offer(std::string_view body);

// Why requests were given up, with the size and limit of the last one kept off a datagram.
std::string give_up_text(std::optional<std::pair<std::size_t, std::uint32_t>> oversize);
}  // namespace held

}  // namespace kelvor::ua
