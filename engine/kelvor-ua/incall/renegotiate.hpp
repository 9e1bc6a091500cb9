#pragma once
// A call's session changes after the first exchange: this end's re-offers and hold
// changes, the far end's offers (answered at once when only addresses or directions
// moved, else handed to the media engine), glare (491) and its retry, and the 500 to
// an offer that overlaps one still waiting. Randomness comes in as a number `r`.
//
// How the calls code drives a call's `Renegotiation` (none of it sends anything):
// - this end: `reoffer`/`change_formats`/`change_hold` give the offer to send (or a
//   refusal); when it went, `sent(offer, transaction)`. After any change ends,
//   `take_waiting_hold()` gives a queued hold or resume for `change_hold`.
// - its offer's answer: `on_offer_taken` (true: raise SessionChanged), `on_offer_refused`
//   or `on_glare` (a `Failed`: raise SessionChangeFailed); `offer_retry_went` when a
//   challenged offer went again with credentials.
// - timer step: at `earliest()`, `poll(now, ...)`: `Send` the offer again (then `sent`,
//   or `put_back` when it waits for a stream transport), `Refresh` (the session timer's
//   refresh, then `refresh_sent`), `Failed` (raise SessionChangeFailed, status 0).
// - the far end's re-INVITE, UPDATE or PRACK offer: `on_offer_in` says what to answer;
//   for `OfferInOk` and `AnswerOk`, `reply_went(ok)` once the 200 was tried (it may turn
//   into `HandOver`: raise Reoffer). The media engine's `accept`/`reject` give the
//   response for the waiting offer's transaction; then `accept_went(ok)`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvor-base/handles.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/call_state.hpp"
#include "kelvor-ua/error.hpp"
#include "kelvor-ua/incall/session.hpp"

namespace kelvor {
struct RawMessage;
}

namespace kelvor::ua::renegotiate {

inline constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
// The Warning value of a 488 to an offer that could not be read.
inline constexpr std::string_view kUnreadableWarning = "399 kelvor \"the session description could not be read\"";

// RFC 3261 section 14.1: a call that came in waits 0 to 2 s, one this end placed 2.1 to
// 4 s, in 10 ms steps.
Duration glare_delay(bool incoming, std::uint32_t r) noexcept;
// Whether an Allow field of the message lists UPDATE.
bool lists_update(const RawMessage& message);
// RFC 3261 section 14.2: the Retry-After seconds of a 500 to an overlapping offer, 0 to 10.
std::uint32_t retry_after(std::uint32_t r) noexcept;

enum class Carrier : std::uint8_t { Reinvite, Update };
enum class OfferPurpose : std::uint8_t { Application, HoldChange, Refresh };

struct PendingOffer {
    std::optional<sdp::SessionDescription> description;
    std::optional<AnyTransactionId> transaction;  // none while it waits for its glare retry
    bool hold = false;
    bool retried = false;
    bool overtaken = false;  // a far-end offer was answered while this one waited
    OfferPurpose purpose = OfferPurpose::Application;
};

struct WaitingOffer {
    sdp::SessionDescription offer;
    std::optional<ProvisionalResponseId> prack;  // the offer came in the PRACK of that provisional
    AnyTransactionId transaction;
    bool timer_listed = false;  // the request's Supported or Require lists "timer"
};

// This end's offer to send.
struct Outgoing {
    Carrier carrier = Carrier::Reinvite;
    sdp::SessionDescription offer;
    bool hold = false;
    OfferPurpose purpose = OfferPurpose::Application;
    bool retried = false;
};

// A far-end request that may carry an offer.
struct OfferIn {
    enum class Body : std::uint8_t { None, Unreadable, Offer };
    bool update = false;  // an UPDATE; else a re-INVITE, or a PRACK when `prack` is set
    Body body = Body::None;
    std::optional<sdp::SessionDescription> offer;
    AnyTransactionId transaction;
    std::optional<ProvisionalResponseId> prack;
    // Its Supported or Require lists "timer": only then may a 2xx to it require the timer
    // (RFC 4028 section 9).
    bool timer_listed = false;

    // Reads the session body (exactly one Content-Type that reads as a media type).
    static OfferIn of(const RawMessage& request, AnyTransactionId transaction, const sdp::SdpLimits& limits);
};

// What to answer a far-end offer with.
struct Reply {
    enum class Kind : std::uint8_t {
        Glare491,       // bare 491
        TooSoon500,     // 500 with Retry-After `retry_after`
        Unreadable488,  // 488 with the Warning `kUnreadableWarning`
        UpdateOk,       // 200 without body (Contact, Allow, Session-Expires when timed)
        OfferInOk,      // 200 with this end's offer `body` (none: no body); then reply_went
        AnswerOk,       // 200 with the answer `body`; then reply_went
        HandOver,       // raise Reoffer; the offer waits for accept or reject
    };
    Kind kind = Kind::HandOver;
    std::optional<std::uint32_t> retry_after;
    std::optional<sdp::SessionDescription> body;
};

// The response to the waiting offer that accept or reject gives.
struct Settle {
    AnyTransactionId transaction;
    std::optional<ProvisionalResponseId> prack;
    std::uint16_t status = 200;
    std::optional<sdp::AttributeText> body;  // application/sdp, in wiping storage: it may carry keys
    bool warning = false;             // carries `kUnreadableWarning`
    bool timer_listed = false;        // the request answered lists "timer"
};

// A change that ended without taking effect; status 0 for none.
struct Failed {
    std::uint16_t status = 0;
    std::optional<Duration> retry_in;
    friend bool operator==(const Failed&, const Failed&) = default;
};

struct Retry {
    enum class Kind : std::uint8_t { Postponed, Send, Refresh, Failed };
    Kind kind = Kind::Failed;
    std::optional<Outgoing> offer;  // Send
    bool hold = false;              // Refresh: the hold the refresh keeps
};

class Renegotiation {
public:
    // `incoming`: the call came in (it sets the glare windows).
    explicit Renegotiation(bool incoming, bool trickle_switch = false)
        : session(trickle_switch), incoming_(incoming) {}

    session::Session session;
    // The far end listed UPDATE in an Allow field; never cleared.
    bool update_allowed = false;
    void note_allow(const RawMessage& message);

    std::expected<Carrier, UaError> carrier(CallState state, bool has_dialog) const;
    // An offer of either end is being exchanged.
    bool change_running() const noexcept { return pending_ || waiting_ || session.answer_in_ack; }

    std::expected<Outgoing, UaError> reoffer(std::string_view sdp, const sdp::SdpLimits& limits, CallState state,
                                             bool has_dialog);
    std::expected<Outgoing, UaError> change_formats(std::string_view sdp, const sdp::SdpLimits& limits,
                                                    CallState state, bool has_dialog);
    // None: nothing to send now (already so, or queued behind the change running).
    std::expected<std::optional<Outgoing>, UaError> change_hold(bool hold, CallState state, bool has_dialog);
    std::optional<bool> take_waiting_hold();
    // A recording session's metadata changed: the session offered again as it stands, so
    // the new document goes in its body. `ChangeInProgress` while a change runs (the
    // document waits for the next offer).
    std::expected<Outgoing, UaError> recording_changed(CallState state, bool has_dialog);
    std::optional<bool> waiting_hold() const noexcept { return waiting_hold_; }

    void sent(const Outgoing& offer, AnyTransactionId transaction);
    // A session-timer refresh went: an UPDATE without body has no description.
    void refresh_sent(std::optional<sdp::SessionDescription> description, AnyTransactionId transaction, bool retried);
    // A retry waits for a stream transport: kept without transaction.
    void put_back(const Outgoing& offer);
    // The stream came: an offer put back is due at once. The stream will not come: it is dropped.
    void retry_now(Instant now) noexcept {
        if (pending_ && !pending_->transaction) retry_at_ = now;
    }
    void drop_pending() noexcept { pending_.reset(), retry_at_.reset(); }

    bool on_offer_taken(AnyTransactionId transaction, std::string_view answer, const sdp::SdpLimits& limits);
    // A failure of this end's offer always ends in SessionChangeFailed; the offer is
    // dropped (or, on a first 491, kept for its retry) when it is the transaction's.
    Failed on_offer_refused(AnyTransactionId transaction, std::uint16_t status);
    Failed on_glare(AnyTransactionId transaction, Instant now, std::uint32_t r);
    void offer_retry_went(AnyTransactionId old_transaction, AnyTransactionId new_transaction);

    std::optional<Instant> earliest() const noexcept { return retry_at_; }
    std::optional<Retry> poll(Instant now, CallState state, bool has_dialog, std::uint32_t r);

    Reply on_offer_in(const OfferIn& in, std::uint32_t r);
    // Whether the 200 of `OfferInOk` or `AnswerOk` went out. SessionChanged is due on
    // AnswerOk that went; an answer that could not go is handed over (HandOver).
    Reply::Kind reply_went(bool ok);

    std::expected<Settle, UaError> accept(std::string_view answer, const sdp::SdpLimits& limits, CallState state);
    std::expected<Settle, UaError> reject(std::uint16_t status, CallState state);
    // After accept's response was tried: true when it went (raise SessionChanged).
    bool accept_went(bool ok);
    // The waiting offer's transaction ended before it was answered.
    std::optional<WaitingOffer> drop_waiting() { return std::exchange(waiting_, std::nullopt); }

    const std::optional<PendingOffer>& pending() const noexcept { return pending_; }
    const std::optional<WaitingOffer>& waiting() const noexcept { return waiting_; }

private:
    bool matches(AnyTransactionId transaction) const noexcept;
    void overtake() noexcept;

    bool incoming_;
    std::optional<PendingOffer> pending_;
    std::optional<WaitingOffer> waiting_;
    std::optional<Instant> retry_at_;
    std::optional<bool> waiting_hold_;
    // A far-end offer whose 200 is being sent: the offer (none for a re-INVITE without
    // one), this end's description in the 200, and where it came.
    struct Replying {
        Reply::Kind kind;
        std::optional<sdp::SessionDescription> offer;
        std::optional<sdp::SessionDescription> mine;
        AnyTransactionId transaction;
        std::optional<ProvisionalResponseId> prack;
        bool timer_listed = false;
    };
    std::optional<Replying> replying_;
    std::optional<std::pair<sdp::SessionDescription, sdp::SessionDescription>> accepting_;
};

}  // namespace kelvor::ua::renegotiate
