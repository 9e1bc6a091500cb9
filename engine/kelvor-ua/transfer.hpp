#pragma once
// Call transfer by REFER (RFC 3515): what a call keeps about the REFER it sent and the
// one it received, the implicit subscription's NOTIFY values (RFC 3420 sipfrag), and
// the referrals outside calls that were accepted and still report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"
#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-ua/handles.hpp"
#include "kelvor-ua/refer_values.hpp"

namespace kelvor::ua::transfer {

// The longest implicit subscription granted.
inline constexpr Duration kSubscription{3600, 0};
inline constexpr std::string_view kTrying = "SIP/2.0 100 Trying\r\n";
inline constexpr std::string_view kSipfragType = "message/sipfrag;version=2.0";
inline constexpr std::string_view kNoResource = "terminated;reason=noresource";
inline constexpr std::string_view kTimeout = "terminated;reason=timeout";
// NOTIFYs this end's referrals have in flight whose answers are taken here; past it
// the answers go to the application like any other.
inline constexpr std::size_t kMostNotifiesInFlight = 256;

// A REFER this end received, kept by its call or by a referral outside calls.
struct Referred {
    std::optional<CallHandle> placed;          // the call placed for it
    std::optional<std::uint32_t> event_id;     // the REFER's CSeq, the NOTIFYs' Event id
    std::optional<Instant> expires_at;         // end of the implicit subscription
    std::optional<NonInviteServerId> pending;  // the REFER, until it is answered
    std::uint16_t last_status = 100;
    bool closed = false;                       // final NOTIFY sent, or no subscription wanted
    std::optional<ReferTo> refer_to;           // until the application decides
};

// What a call keeps about transfers.
struct CallTransfer {
    // ---- the REFER this end sent on the call ----
    std::optional<AnyTransactionId> refer;     // present while the transfer is in progress
    // NOTIFYs about it are taken until one ends the subscription; matched by the REFER's
    // CSeq when the dialog told it.
    bool notifies_expected = false;
    std::optional<std::uint32_t> refer_cseq;
    // ---- the REFER the far end sent on the call ----
    std::optional<Referred> referred;
    // ---- links ----
    std::optional<CallHandle> reports_to;      // the call or referral this call was placed for
    std::optional<CallHandle> consult_of;      // on a consultation call
    std::optional<CallHandle> consultation;    // on the call it consults for
};

// A referral outside calls the application accepted: it reports until its final NOTIFY.
struct Accepted {
    Referred referred;
    std::optional<DialogId> dialog;  // the implicit subscription's
    AccountId account;
};

// "SIP/2.0 <status> <reason>" and CRLF; "Unknown" for a status without a phrase.
std::string sipfrag(std::uint16_t status);
// The status of a sipfrag body's first line: "SIP/..." then a number from 100 to 699.
std::optional<std::uint16_t> sipfrag_status(std::string_view body);
// The whole seconds from `now` to `at` (an hour when none), at least 1.
std::uint64_t seconds_left(std::optional<Instant> at, Instant now);
// "active;expires=<seconds>".
std::string active(std::uint64_t seconds);
// Whether a Subscription-State value says the subscription is over.
bool terminated(std::string_view subscription_state);
// "refer;id=<id>", or "refer" without one.
std::string event_value(std::optional<std::uint32_t> id);
// The Replaces value naming a dialog of this end: Call-ID, the far end's tag, ours.
std::string replaces_value(std::string_view call_id, std::string_view remote_tag, std::string_view local_tag);

}  // namespace kelvor::ua::transfer
