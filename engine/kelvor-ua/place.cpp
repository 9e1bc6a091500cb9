/*
 * Builds the description of a call and turns it into the INVITE that leaves. The builder methods
 * are rvalue-qualified: they consume the description and hand it on, so a chain begins at `to` and
 * moves one object along. compose then reads it beside the account and the parts the agent
 * supplies. Privacy flags on the account decide the From value and whether an asserted identity is
 * added, and the application's own headers are appended last.
 */
#include "kelvor-ua/place.hpp"

#include "kelvor-ua/error.hpp"
#include "kelvor-ua/siprec_meta.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-ua/incall/renegotiate.hpp"

namespace kelvor::ua {

namespace {

using renegotiate::kAllow;

bool names_any(const std::vector<ua::Extra>& headers, std::initializer_list<std::string_view> names) {
    return std::any_of(headers.begin(), headers.end(), [&](const ua::Extra& e) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(e.name, n); });
    });
}

bool any_privacy(const Privacy& p) { return p.header || p.session || p.user || p.id || p.critical; }

}  // namespace

std::expected<OutgoingCall, call::TargetRefused> OutgoingCall::to(std::string_view target) {
    auto checked = call::checked_target(target);
    if (!checked) return std::unexpected(checked.error());
    return OutgoingCall(std::move(*checked));
}

// The attribute is searched for anywhere in the text, so one keyed media line marks the whole
// description secret.
SharedBytes description_bytes(std::string_view sdp) {
    return sdp.find("a=crypto:") != std::string_view::npos ? SharedBytes::secret(sdp) : SharedBytes(sdp);
}

OutgoingCall OutgoingCall::with_offer(std::string_view sdp) && {
    offer = description_bytes(sdp);
    return std::move(*this);
}

// `recording` is set only once the document is written, so a failure leaves the description as it
// was. compose does not read this field; it takes the finished body from
// InviteParts::recording_body.
std::expected<OutgoingCall, UaError> OutgoingCall::recording_session(const siprec::RecordingMetadata& metadata) && {
    auto document = metadata.to_xml();
    if (!document) return std::unexpected(UaError::Recording{SiprecError{document.error().message()}});
    recording = SharedBytes(*document);
    return std::move(*this);
}

OutgoingCall OutgoingCall::with_header(const HeaderName& name, std::string_view value) && {
    headers.push_back(ua::Extra{std::string(name.as_str()), std::string(value)});
    return std::move(*this);
}

std::string place::from_value(const Account& account) {
    return any_privacy(account.privacy) ? std::string(kAnonymousFrom) : account.sender_value();
}

// Account flags settle the answer first. Otherwise a header such as "Privacy: id" gives true,
// while " none " or a blank value moves on to the next header.
bool place::anonymous(const Account& account, const std::vector<ua::Extra>& headers) {
    if (any_privacy(account.privacy)) return true;
    for (const auto& e : headers) {
        if (!ascii_iequals(e.name, "Privacy")) continue;
        // Any value but "none" asks for privacy.
        std::string_view v = e.value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!v.empty() && !ascii_iequals(v, "none")) return true;
    }
    return false;
}

std::pair<OutgoingRequest, bool> place::compose(const Account& account, const OutgoingCall& call,
                                                const InviteParts& parts) {
    const bool on_list = std::find(account.trusted_peers.begin(), account.trusted_peers.end(), parts.hop.address.ip) !=
                         account.trusted_peers.end();
    // An empty list lets the application's identity headers through to any hop, but on_list is
    // then false, so no asserted identity is added on the account's behalf.
    const bool identity_passes = account.trusted_peers.empty() || on_list;

    OutgoingRequest r(Method(Method::Known::Invite), call.target(), parts.hop.transport, parts.hop.address);
    r.with_to("<" + std::string(call.target().text()) + ">");
    r.with_from(from_value(account));
    r.with_contact(parts.contact);
    r.with_call_id(parts.call_id);
    r.cseq = parts.cseq;
    r.max_forwards = 70;
    r.with_header(HeaderName::Known::Allow, kAllow);
    for (const auto& route : parts.routes) r.with_route(route);

    std::string supported = "timer, replaces";
    if (parts.gruu) supported += ", gruu";
    // A required trickle counts even without an offer; a declared one counts only when an offer
    // goes out. With neither, Supported stays "timer, replaces", plus gruu if set.
    const bool trickle = call.require_trickle || (call.offer && parts.offer_declares_trickle);
    if (trickle) supported += ", trickle-ice";
    r.with_header(HeaderName::Known::Supported, supported);
    if (parts.session_interval) {
        std::string secs;
        // The interval is wider than the 32 bits written here, so it is capped at 4294967295
        // before the cast instead of wrapping to a small number.
        append_decimal(secs, static_cast<std::uint32_t>(std::min<std::uint64_t>(parts.session_interval->seconds, 0xFFFF'FFFFu)));
        r.with_header(HeaderName::Known::SessionExpires, secs);
    }
    if (trickle) r.with_header(HeaderName::extension("Recv-Info"), "trickle-ice");
    if (call.require_trickle) r.with_header(HeaderName::Known::Require, "trickle-ice");
    // The recording body already holds the offer, so call.offer is not attached as well.
    if (parts.recording_body) {
        r.with_header(HeaderName::Known::Require, "siprec");
        r.with_body(parts.recording_body->first, parts.recording_body->second);
    } else if (call.offer) {
        r.with_body("application/sdp", *call.offer);
    }

    if (any_privacy(account.privacy)) {
        // A Privacy header from the application takes precedence; adding the account's value too
        // would send two.
        if (!names_any(call.headers, {"Privacy"}))
            if (auto v = Privacy::to_value(account.privacy)) r.with_header(HeaderName::extension("Privacy"), *v);
        // The From is anonymous; a trusted network still learns who calls.
        if (on_list && !names_any(call.headers, {"P-Asserted-Identity", "P-Preferred-Identity"}))
            r.with_header(HeaderName::extension("P-Asserted-Identity"), account.sender_value());
    }
    if (parts.signed_date) r.with_header(HeaderName::extension("Date"), *parts.signed_date);
    if (parts.signed_identity) r.with_header(HeaderName::extension("Identity"), *parts.signed_identity);
    for (const auto& e : call.headers) {
        // A name that does not parse is skipped without an error, and the rest of the headers
        // still go out.
        auto name = HeaderName::from_bytes(e.name);
        if (!name) continue;
        const bool asserts = ascii_iequals(e.name, "P-Asserted-Identity") || ascii_iequals(e.name, "P-Preferred-Identity");
        if (asserts && !identity_passes) continue;
        r.headers.push_back(kelvor::Extra{e.name, e.value});
    }
    return {std::move(r), trickle};
}

}  // namespace kelvor::ua
