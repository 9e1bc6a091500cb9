/*
 * Decides whether an incoming INVITE is announced at once, held for a signer's certificate or
 * refused, and turns each verdict into events and, for a refusal, a SIP response.
 * announce_or_verify collects the call's numbers, starts on the first usable Identity field and
 * parks the call in caller_checks.waiting. A parked call leaves that map through stir_certificate
 * when the host reports back, or through certificate_waits_due once its deadline has passed. Both
 * erase the entry first, then pass the verdict through judged to release_held, so one call is not
 * released twice. Calls with no usable field skip the map and go straight to release_held.
 */
#include "kelvor-ua/caller_verification.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-stir/verdict.hpp"
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::stir {
namespace {

using ua::CallerVerification;
using ua::VerificationFailure;
using ua::VerificationOutcome;

// One line of the mapping from a verification failure to what the host sees and what the caller is
// answered. The reason points at a string literal, so rows can be copied freely.
struct Row {
    VerificationFailure failure;
    VerificationOutcome outcome;
    std::uint16_t code;
    const char* reason;
};

// Maps a failure to its row. Two kinds count as Absent rather than Invalid, both with 428: no
// Identity field, and fields that use only unsupported extensions. The failure value can be finer
// than the response: an untrusted, an expired and a badly chained certificate all answer 437 but
// stay distinct for the host.
Row row_of(const verdict::Failure& f) {
    using K = verdict::Failure::Kind;
    using VF = VerificationFailure;
    constexpr auto invalid = VerificationOutcome::Invalid;
    switch (f.kind) {
        case K::NoIdentity: return {VF::NoIdentity, VerificationOutcome::Absent, 428, "Use Identity Header"};
        case K::Malformed: return {VF::Malformed, invalid, 438, "Invalid Identity Header"};
        case K::NotEs256: return {VF::UnsupportedAlgorithm, invalid, 437, "Unsupported Credential"};
        case K::UnsupportedPpt:
            return {VF::UnsupportedPpt, VerificationOutcome::Absent, 428, "Use Supported PASSporT Format"};
        case K::Freshness: return {VF::Stale, invalid, 403, "Stale Date"};
        case K::Info:
            // Only a failed fetch counts as unavailable. Any other info problem, including the
            // SchemeNotFetched that announce_or_verify creates for a URL it rejects, is reported
            // as unreadable, with the same 436.
            return {f.info.kind == verdict::InfoProblem::FetchFailed ? VF::CertificateUnavailable : VF::CertificateUnreadable,
                    invalid, 436, "Bad Identity Info"};
        case K::NoTrustAnchor: return {VF::Untrusted, invalid, 437, "Unsupported Credential"};
        case K::Expired:
        case K::NotYetValid: return {VF::Expired, invalid, 437, "Unsupported Credential"};
        case K::Chain: return {VF::InvalidChain, invalid, 437, "Unsupported Credential"};
        case K::BadSignature: return {VF::BadSignature, invalid, 438, "Invalid Identity Header"};
        case K::NoAuthority: return {VF::NumberNotCovered, invalid, 438, "Invalid Identity Header"};
    }
    // Reached only for a kind outside the cases above; it is treated as malformed so that a row is
    // still returned.
    return {VF::Malformed, invalid, 438, "Invalid Identity Header"};
}

// Joins numbers first, then URIs, for the detail text. Numbers 100 and 200 with one URI X give "tn
// 100, tn 200, uri X"; the comma depends on whether anything was written before, so a list of URIs
// alone starts cleanly. Two empty lists give an empty string.
std::string listed(const std::vector<passport::Tn>& numbers, const std::vector<std::string>& uris) {
    std::string out;
    for (const auto& n : numbers) out += (out.empty() ? "tn " : ", tn ") + std::string(n.as_str());
    for (const auto& u : uris) out += (out.empty() ? "uri " : ", uri ") + u;
    return out;
}

// Keeps the list free of duplicates while preserving the order of arrival. The linear search is
// enough because numbers_of adds at most four entries.
void add_called(std::vector<Called>& list, Called entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

}  // namespace

// Works in three stages: a failed verification is translated by row_of, a verified PASSporT is
// compared with the request's calling number and then its called parties, and what passes both is
// Valid. A good signature alone is not enough, since it may have been made for a different call. A
// Valid result carries no response.
CallerVerification judged(const verdict::Verdict& verdict, const Numbers& numbers) {
    CallerVerification out;
    if (!verdict) {
        const Row r = row_of(verdict.error());
        out.outcome = r.outcome;
        out.failure = r.failure;
        out.detail = verdict.error().text();
        out.response = CallerVerification::Response{r.code, r.reason};
        return out;
    }
    const verdict::Verified& v = *verdict;
    // Fills the shared result for a PASSporT that verified but belongs to another call. The
    // certificate URL is kept here, unlike in the failure branch above, because a verified value
    // exists to take it from.
    const auto mismatch = [&](VerificationFailure f, std::string detail) {
        out.outcome = VerificationOutcome::Invalid;
        out.failure = f;
        out.detail = std::string(ua::words(f)) + std::move(detail);
        out.response = CallerVerification::Response{438, "Invalid Identity Header"};
        out.certificate_url = v.certificate_url;
        return out;
    };
    // A request without a usable calling number is a mismatch too, since there is nothing to
    // compare with the signed one. The optional must be tested before it is dereferenced.
    if (!numbers.calling || !(*numbers.calling == v.orig)) {
        return mismatch(VerificationFailure::OrigMismatch,
                        ": signed for tn " + std::string(v.orig.as_str()) + ", the request is from " +
                            (numbers.calling ? std::string(numbers.calling->as_str()) : std::string("no number")));
    }
    // One match is enough: the request may name the callee by number and by URI, while the signer
    // may have listed just one of them. An empty called list makes any_of false and so ends in the
    // mismatch below.
    const bool covered = std::any_of(numbers.called.begin(), numbers.called.end(), [&](const Called& c) {
        if (c.is_uri) return v.dest.names_uri(c.text);
        auto tn = passport::Tn::create(c.text);
        return tn && v.dest.names_number(*tn);
    });
    if (!covered) {
        std::vector<passport::Tn> called_numbers;
        std::vector<std::string> called_uris;
        for (const auto& c : numbers.called) {
            if (c.is_uri) called_uris.push_back(c.text);
            else if (auto tn = passport::Tn::create(c.text)) called_numbers.push_back(*tn);
        }
        const std::string request = numbers.called.empty() ? "no called party" : listed(called_numbers, called_uris);
        return mismatch(VerificationFailure::DestMismatch,
                        ": signed for " + listed(v.dest.numbers, v.dest.uris) + ", the request is for " + request);
    }
    out.outcome = VerificationOutcome::Valid;
    // The cast carries the numeric value across, so the enumerators of ua::Attestation must keep
    // the same values as those of the verdict's attestation type.
    if (v.attest) out.attestation = static_cast<ua::Attestation>(*v.attest);
    out.orig = std::string(v.orig.as_str());
    // The origid is passed on only together with an attestation; on its own it is dropped.
    if (v.attest && v.origid) out.origid = v.origid->to_string();
    out.certificate_url = v.certificate_url;
    return out;
}

// Asserted identities take precedence over From: the first one that parses and yields a number
// wins, and From is read only when none does. The called list is gathered from To and then the
// request URI. A null identity skips the asserted step, and plan may be null as well.
Numbers numbers_of(const RawMessage& invite, const ua::CallIdentity* identity, const NumberPlan* plan) {
    Numbers out;
    if (identity != nullptr) {
        for (const auto& party : identity->caller.asserted) {
            auto uri = Uri::parse_str(party.uri);
            if (!uri) continue;
            if (auto tn = number_of(*uri, plan)) {
                out.calling = std::move(tn);
                break;
            }
        }
    }
    if (!out.calling) {
        if (auto f = from(invite)) {
            if (auto uri = Uri::parse_str(f->uri_text)) out.calling = number_of(*uri, plan);
        }
    }
    // One URI can add two entries. A sip or sips URI that holds a number is listed both as that
    // number and in canonical form, so a PASSporT signed for either form matches in judged. Other
    // schemes can add a number only. When To and the request URI are equal, add_called leaves a
    // single pair.
    const auto consider = [&](std::string_view text) {
        auto uri = Uri::parse_str(text);
        if (!uri) return;
        if (auto tn = number_of(*uri, plan)) add_called(out.called, Called{false, std::string(tn->as_str())});
        const auto scheme = uri->as_uri_ref().scheme().kind;
        if (scheme == UriScheme::Sip || scheme == UriScheme::Sips)
            add_called(out.called, Called{true, passport::canonical_uri(uri->text())});
    };
    if (auto t = to(invite)) consider(t->uri_text);
    if (const auto* line = std::get_if<RequestLine>(&invite.start_line)) consider(invite.text(line->uri));
    return out;
}

// Sorts the called entries back into separate number and URI lists, the reverse of how numbers_of
// mixes them. The attestation and origid are unknown at this point and stay empty.
std::optional<passport::Claims> rebuild_claims(const Numbers& numbers, std::uint64_t iat) {
    if (!numbers.calling || numbers.called.empty()) return std::nullopt;
    passport::Dest dest;
    for (const auto& c : numbers.called) {
        if (c.is_uri) dest.uris.push_back(c.text);
        else if (auto tn = passport::Tn::create(c.text)) dest.numbers.push_back(*tn);
    }
    return passport::Claims{*numbers.calling, std::move(dest), iat, std::nullopt, {}};
}

}  // namespace kelvor::stir

namespace kelvor::ua {

// Besides naming a failure for the host, the text opens the detail that judged writes for
// mismatches, for example "a PASSporT signed for another calling number: signed for tn 100, the
// request is from no number". The phrases therefore have to read well before a colon.
std::string_view words(VerificationFailure failure) {
    switch (failure) {
        case VerificationFailure::NoIdentity: return "no Identity header field";
        case VerificationFailure::UnsupportedPpt: return "only unsupported PASSporT extensions";
        case VerificationFailure::Malformed: return "a malformed Identity header field";
        case VerificationFailure::UnsupportedAlgorithm: return "an algorithm other than ES256";
        case VerificationFailure::Stale: return "a stale PASSporT";
        case VerificationFailure::CertificateUnavailable: return "the certificate could not be fetched";
        case VerificationFailure::CertificateUnreadable: return "the certificate could not be read";
        case VerificationFailure::Untrusted: return "a certificate no trust anchor issued";
        case VerificationFailure::Expired: return "a certificate outside its validity period";
        case VerificationFailure::InvalidChain: return "a certificate chain that breaks path validation";
        case VerificationFailure::BadSignature: return "a signature that does not verify";
        case VerificationFailure::NumberNotCovered: return "a certificate with no authority over the calling number";
        case VerificationFailure::OrigMismatch: return "a PASSporT signed for another calling number";
        case VerificationFailure::DestMismatch: return "a PASSporT signed for another called party";
    }
    return "a malformed Identity header field";
}

namespace {

// The engine hands the host a certificate URL from an unauthenticated INVITE only
// when it is https, short, and names no user.
constexpr std::size_t kMaxCertificateUrl = 2048;

// Takes at least 9 characters because the scheme prefix alone uses 8, which also keeps the index
// loop within the view. The scheme is compared without regard to case, since URL schemes are
// case-insensitive.
bool fetchable(std::string_view url) {
    if (url.size() > kMaxCertificateUrl || url.size() < 9) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = url[i];
        const char want = "https://"[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != want) return false;
    }
    const std::string_view authority = url.substr(8, url.find_first_of("/?#", 8) - 8);
    return !authority.empty() && authority.find('@') == std::string_view::npos;
}

}  // namespace

std::expected<void, UaError> UserAgent::set_stir(stir::Settings settings) {
    State& s = *s_;
    // An account that refuses unverified calls needs at least one trust anchor. This check comes
    // before any assignment, so a rejected call leaves the old settings and replay cache in place.
    if (settings.anchors.is_empty()) {
        for (const auto& [id, account] : s.accounts) {
            if (account.stir_verification == StirVerification::Refuse) return std::unexpected(UaError::NoTrustAnchors{});
        }
    }
    stir::Service& service = s.caller_checks;
    // A capacity of 0 is raised to 1, and the raised value is the one compared with the cache.
    // Settings that keep the capacity keep the cache and what it remembers; a changed capacity
    // starts with an empty one.
    const std::size_t capacity = std::max<std::size_t>(settings.replay_capacity, 1);
    if (!service.settings || service.replay.capacity() != capacity) service.replay = verify::ReplayCache(capacity);
    service.settings = std::move(settings);
    return {};
}

// Accepts the host's answer to CertificateWanted. No material means the fetch failed and leads to
// a 436 verdict. The entry is moved out and erased first, so a second answer for the same call, or
// one that comes after the timeout, gets NoSuchCall.
std::expected<void, UaError> UserAgent::stir_certificate(CallHandle call, std::optional<std::span<const std::uint8_t>> material,
                                                         Instant now) {
    State& s = *s_;
    auto it = s.caller_checks.waiting.find(call);
    if (it == s.caller_checks.waiting.end()) return std::unexpected(UaError::NoSuchCall{});
    stir::Waiting waiting = std::move(it->second);
    s.caller_checks.waiting.erase(it);
    verdict::Verdict verdict = std::unexpected(verdict::Failure::of(verdict::InfoProblem::FetchFailed));
    if (material) {
        // One INVITE reaching two accounts is verified for each; a second copy for the same account is a replay.
        const RawMessage raw = waiting.held.invite.raw();
        // Builds the replay key from Call-ID, From tag and CSeq number, such as "abc", "t1" and
        // "7" on three lines. A missing part stays empty, or 0 for CSeq, while the separators keep
        // the other parts in position.
        std::string key;
        if (auto id = call_id(raw)) key += *id;
        key += '\n';
        if (auto f = from(raw)) {
            if (auto tag = f->tag()) key += tag->view();
        }
        key += '\n';
        const auto sequence = cseq(raw);
        key += std::to_string(sequence ? sequence->number : 0);
        // Calls without an account share the largest 64-bit value as their account number.
        const std::uint64_t number = waiting.held.account ? static_cast<std::uint64_t>(waiting.held.account->value)
                                                          : std::numeric_limits<std::uint64_t>::max();
        static const cert::TrustAnchors no_anchors;
        // The anchors are those in force when the certificate arrives, not when the call was held.
        // Without settings an empty set is used; it is static so that the reference stays valid.
        const cert::TrustAnchors& anchors = s.caller_checks.settings ? s.caller_checks.settings->anchors : no_anchors;
        const std::uint64_t unix_now = s.wall_clock ? s.wall_clock->now(now) : 0;
        verdict = waiting.pending.verify_against(*material, anchors, unix_now, s.caller_checks.replay,
                                                 verify::Arrival{std::move(key), number});
    }
    // The numbers must be read before held is moved away in the next statement.
    auto verification = stir::judged(verdict, waiting.held.numbers);
    s.release_held(call, std::move(waiting.held), std::move(verification), now);
    s.drain(now);
    return {};
}

// Common exit for held calls and for those that had nothing to fetch. It decides on refusal,
// attaches the verdict to the call's identity, and raises CallerVerified followed by either
// IncomingCall or the end of the call.
void UserAgent::State::release_held(CallHandle h, stir::Held held, CallerVerification verification, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return;  // the caller gave up while the certificate was fetched
    Call& call = it->second;
    // Refusal needs a refusing account, a verdict other than Valid and a response code in the SIP
    // range 100 to 699. It must be settled here because the verification becomes const once it is
    // shared below.
    verification.refused = held.mode == StirVerification::Refuse && verification.response &&
                           verification.outcome != VerificationOutcome::Valid && verification.response->code >= 100 &&
                           verification.response->code <= 699;
    auto shared = std::make_shared<const CallerVerification>(std::move(verification));
    std::shared_ptr<const CallIdentity> identity = held.identity;
    // The identity is shared and const, so a copy receives the verdict and replaces it. Holders of
    // the earlier pointer keep an unchanged object, while the call and the IncomingCall event see
    // the new one.
    if (call.identity) {
        auto copy = std::make_shared<CallIdentity>(*call.identity);
        copy->verification = shared;
        call.identity = copy;
        identity = copy;
    }
    raise(event::CallerVerified{h, held.account, shared, held.invite});
    if (!shared->refused) {
        raise(event::IncomingCall{h, held.account, held.invite, std::move(identity)});
        return;
    }
    // The INVITE is answered with the verdict's code and reason before the call is finished, and
    // the same code is given as the end status. The host gets CallerVerified with refused set, but
    // no IncomingCall.
    if (call.invite) {
        respond_invite(*call.invite, OutgoingResponse(StatusCode(shared->response->code)).with_reason(shared->response->reason), now);
    }
    finish(h, CallEndReason::LocalHangup, now, StatusCode(shared->response->code));
}

// Entry point for a new incoming call. If line is set it must name an existing account, because
// at() throws otherwise; a call without an account is treated as reporting.
void UserAgent::State::announce_or_verify(CallHandle h, std::optional<AccountId> line, const OwnedMessage& request,
                                          std::shared_ptr<const CallIdentity> identity, Instant now) {
    const StirVerification mode = line ? accounts.at(*line).stir_verification : StirVerification::Report;
    stir::Service& service = caller_checks;
    bool verify = false;
    // A refusing account verifies in each case, even before set_stir was called. A reporting
    // account does so only when settings with at least one trust anchor exist, since a verdict
    // could not succeed without one; its calls otherwise ring unchanged.
    if (!service.settings) verify = mode == StirVerification::Refuse;
    else if (mode == StirVerification::Report) verify = !service.settings->anchors.is_empty();
    else verify = mode == StirVerification::Refuse;
    if (!verify) {
        raise(event::IncomingCall{h, line, request, std::move(identity)});
        return;
    }
    const RawMessage raw = request.raw();
    const verify::Verifier verifier{{"https"}, service.settings ? service.settings->freshness : 60,
                                    service.settings && service.settings->accept_codes};
    // Held is built once, ahead of the loop, and moved in just one place: into the waiting map,
    // after which the function returns, or into release_held at the end.
    stir::Held held{stir::numbers_of(raw, identity.get(), service.plan ? &*service.plan : nullptr), request, line, mode,
                    identity};
    std::optional<std::uint64_t> date;
    if (auto d = header(request, "Date")) date = stir::date_of(*d);
    // The issue time for rebuilt claims is the Date field if it can be read, else the wall clock,
    // else 0.
    const std::uint64_t iat = date ? *date : (wall_clock ? wall_clock->now(now) : 0);
    const auto rebuild = stir::rebuild_claims(held.numbers, iat);

    std::optional<verdict::Failure> first_failure, unsupported;
    // Fields are tried in order, and the first that starts and has an acceptable URL decides the
    // call; later ones are not looked at. A failing field is only remembered, so a bad one in
    // front does not hide a good one behind it.
    for (std::string_view value : header_values(request, "Identity")) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        auto pending = verifier.start(value, rebuild ? &*rebuild : nullptr);
        // A rejected URL is turned into a failure here so that it takes the same path as a field
        // that could not be started.
        if (pending && !fetchable(pending->certificate_url())) {
            pending = std::unexpected(verdict::Failure::of(verdict::InfoProblem::SchemeNotFetched));
        }
        if (!pending) {
            // Unsupported extensions are kept apart because any other failure outranks them. An
            // unsupported field followed by a malformed one is reported as malformed with 438, not
            // as 428.
            if (pending.error().kind == verdict::Failure::UnsupportedPpt) {
                if (!unsupported) unsupported = pending.error();
            } else if (!first_failure) {
                first_failure = pending.error();
            }
            continue;
        }
        pending->date = date;
        const Instant deadline = now.plus(service.settings ? service.settings->certificate_wait : Duration::from_millis(4000));
        // The URL is copied out before pending is moved into the map. The entry is stored before
        // the event is raised, so a host that answers with stir_certificate finds the call.
        const std::string url = pending->certificate_url();
        service.waiting.insert_or_assign(h, stir::Waiting{std::move(*pending), std::move(held), deadline});
        raise(event::CertificateWanted{h, url});
        return;
    }
    // With no Identity field at all, neither failure is set and the result is NoIdentity.
    verdict::Failure failure = first_failure ? *first_failure
                               : unsupported ? *unsupported
                                             : verdict::Failure::of(verdict::Failure::NoIdentity);
    auto verification = stir::judged(std::unexpected(failure), held.numbers);
    // With nothing to verify, a reporting account lets the call ring as it is.
    release_held(h, std::move(held), std::move(verification), now);
}

// Releases calls whose wait is over with the same verdict as a failed fetch. The handles are
// collected first because erasing entries inside the range loop would invalidate its iterator. A
// deadline equal to now counts as due, so a timer set to certificate_wait_deadline takes effect at
// exactly that instant.
void UserAgent::State::certificate_waits_due(Instant now) {
    std::vector<CallHandle> due;
    for (const auto& [h, w] : caller_checks.waiting) {
        if (w.deadline <= now) due.push_back(h);
    }
    for (CallHandle h : due) {
        auto it = caller_checks.waiting.find(h);
        stir::Held held = std::move(it->second.held);
        caller_checks.waiting.erase(it);
        auto verification =
            stir::judged(std::unexpected(verdict::Failure::of(verdict::InfoProblem::FetchFailed)), held.numbers);
        release_held(h, std::move(held), std::move(verification), now);
    }
}

// The map is ordered by handle, not by deadline, so finding the earliest takes a full scan. No
// value means that no call is waiting.
std::optional<Instant> UserAgent::State::certificate_wait_deadline() const {
    std::optional<Instant> best;
    for (const auto& [h, w] : caller_checks.waiting) {
        if (!best || w.deadline < *best) best = w.deadline;
    }
    return best;
}

}  // namespace kelvor::ua
