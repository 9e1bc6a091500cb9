/*
 * Keeps each account registered: it builds and sends REGISTER requests, reads the answers, and
 * schedules the refresh, retry or failure that follows. All state lives in the Desk: a
 * Registration per account, plus a map from transaction to account by which on_event finds the
 * owner of an answer. A request leaves through send; its answer comes back through on_event to
 * on_final or on_challenge, which record success, call send again, or end in retry_later or
 * give_up. The deadlines set on the way are acted on by on_deadlines. A 401 or 407 is kept until a
 * challenge event answers it, and settle fails those still unanswered, so settle has to run after
 * the events are handled. freeze and thaw carry a registration across a suspension.
 */
#include "kelvor-ua/registration.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/headers.hpp"

namespace kelvor::ua::registration {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view v) {
    constexpr std::string_view ws = " \t\r\n";
    const auto first = v.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return v.substr(first, v.find_last_not_of(ws) - first + 1);
}

// Accepts digits only, with white space around them allowed; a sign, an empty text or a value
// above kMaxCseq gives nothing. The limit is tested after each digit, so a long run of digits
// cannot overflow the sum.
std::optional<std::uint32_t> decimal(std::string_view v) {
    v = trim(v);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > kMaxCseq) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Stops at the ceiling instead of wrapping to 0. It serves CSeq numbers and the failure count
// alike.
std::uint32_t held_increment(std::uint32_t v) { return v == kMaxCseq ? v : v + 1; }

// Bytes a URI kept from outside input may carry.
bool uri_bytes(std::string_view v) {
    constexpr std::string_view extra = "-_.!~*'()%;/?:@&=+$,[]";
    return std::all_of(v.begin(), v.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool has_control(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

std::string_view unbracket(std::string_view v) {
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>') return v.substr(1, v.size() - 2);
    return v;
}

// Compares instance ids with or without angle brackets. For URNs the "urn:" prefix and the
// namespace ignore case, but what follows does so only for uuid: "urn:uuid:AB" equals
// "urn:UUID:ab", while in another namespace "AB" and "ab" differ. Anything else must match byte
// for byte.
bool same_instance(std::string_view a, std::string_view b) {
    a = unbracket(a), b = unbracket(b);
    if (a.size() > 4 && b.size() > 4 && ascii_iequals(a.substr(0, 4), "urn:") && ascii_iequals(b.substr(0, 4), "urn:")) {
        const auto na = a.find(':', 4), nb = b.find(':', 4);
        if (na == std::string_view::npos || nb == std::string_view::npos) return a == b;
        const auto nsa = a.substr(4, na - 4), nsb = b.substr(4, nb - 4);
        if (!ascii_iequals(nsa, nsb)) return false;
        if (ascii_iequals(nsa, "uuid")) return ascii_iequals(a.substr(na), b.substr(nb));
        return a.substr(na) == b.substr(nb);
    }
    return a == b;
}

Registration* record(Desk& d, AccountId id) {
    auto r = d.registrations.find(id);
    return r == d.registrations.end() ? nullptr : &r->second;
}

// After this, a late answer to one of the account's old requests finds no owner in on_event and is
// left to other handlers.
void forget_transactions(Desk& d, AccountId id) {
    std::erase_if(d.transactions, [&](const auto& kv) { return kv.second == id; });
}

// Where the account's requests go now: the located target, else the configured address.
SocketAddr destination_of(const Desk& d, AccountId id, const Account& acc) {
    // An index at or past the end means there is no located target to use, which is also the case
    // for an empty list.
    if (auto l = d.locations.find(id); l != d.locations.end() && l->second.current < l->second.targets.size())
        return l->second.targets[l->second.current];
    return acc.registrar_address;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pure pieces

OutgoingRequest build_register(const Account& account, const Uri& registrar, const Registration& reg,
                               Duration expiry, bool cleanup) {
    // The configured address is only a starting value here; send overwrites the destination with
    // the one destination_of picks.
    OutgoingRequest req(Method(Method::Known::Register), registrar, account.transport, account.registrar_address);
    req.to = "<" + std::string(account.aor.text()) + ">";
    req.from = account.sender_value();
    req.call_id = SharedBytes(reg.call_id);
    // Uses the number after the recorded one. The record itself is not advanced here; send does
    // that once the request has gone out.
    req.cseq = held_increment(reg.cseq);
    req.max_forwards = 70;
    const bool zero = whole_nanos(expiry) == 0;
    std::string contact;
    // A cleanup names the stale contacts alone, so stale A and B give "A;expires=0, B;expires=0".
    // Otherwise the account's own contact comes first, and any stale ones in the view are removed
    // by the same request.
    if (!cleanup) contact = account.contact_with(account.push ? &*account.push : nullptr, zero);
    for (const auto& stale : reg.stale_contacts) {
        if (!contact.empty()) contact.append(", ");
        contact.append(stale).append(";expires=0");
    }
    req.contact = std::move(contact);
    req.with_header(HeaderName::Known::Expires, std::to_string(expiry.seconds));
    const bool gruu = account.instance_id.has_value();
    std::string supported;
    bool collected = false;
    for (const auto& h : account.headers) {
        auto name = HeaderName::from_bytes(h.name);
        if (!name) continue;
        // With an instance id, the account's own Supported values are gathered into one field so
        // that gruu can be added without a second Supported. Without one they pass through
        // unchanged like other headers.
        if (gruu && *name == HeaderName(HeaderName::Known::Supported)) {
            if (collected) supported.append(", ");
            supported.append(h.value);
            collected = true;
            continue;
        }
        req.headers.push_back(kelvor::Extra{h.name, h.value});
    }
    if (gruu) {
        bool has = false;
        std::string_view rest = supported;
        while (true) {
            // Looks for gruu as a whole list item, ignoring case, so it is not added twice. Values
            // "path" and "timer" become "path, timer, gruu".
            const auto comma = rest.find(',');
            if (ascii_iequals(trim(rest.substr(0, comma)), "gruu")) has = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!has) supported.append(collected ? ", gruu" : "gruu");
        req.with_header(HeaderName::Known::Supported, supported);
    }
    return req;
}

// Tells three cases apart: no such parameter, one that cannot be used, and a usable URI.
// on_success makes a diagnostic note of the unusable case only, since a registrar that offers no
// GRUU is normal.
Offered gruu_param(std::string_view params, std::string_view name) {
    std::optional<std::string_view> value;
    bool found = false;
    for (const auto& p : Params(params)) {
        if (!ascii_iequals(p.name, name)) continue;
        // A repeated parameter is refused as a whole, because nothing says which of the two values
        // would count.
        if (found) return Malformed{};
        found = true;
        value = p.value;
    }
    if (!found) return Absent{};
    if (!value) return Malformed{};
    std::string_view v = trim(*value);
    if (v.size() < 2 || v.front() != '"') return Malformed{};
    // The closing quote must be the last byte and not escaped.
    bool escaped = false;
    // Walks the quoted text from after the opening quote. A backslash makes the next byte literal,
    // so a value ending in an escaped quote is still open and is refused, and so is a bare quote
    // before the end.
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (escaped) {
            escaped = false;
            continue;
        }
        if (v[i] == '\\') escaped = true;
        else if (v[i] == '"' && i != v.size() - 1) return Malformed{};
    }
    if (escaped || v.back() != '"') return Malformed{};
    const CowText unquoted = unquote(v);
    if (unquoted.view().size() > 512) return Malformed{};
    const CowText text = unfold(unquoted.view());
    const std::string_view t = text.view();
    // Runs on the unquoted and unfolded text, because escapes and folds can hide bytes that the
    // raw value does not show.
    if (has_control(t) || !uri_bytes(t)) return Malformed{};
    auto u = Uri::parse(t);
    if (!u) return Malformed{};
    auto sip = u->sip();
    // A GRUU must be a SIP URI with a gr parameter, and it may not bring headers that would travel
    // with later requests to it.
    if (!sip || !sip->has_param("gr") || !sip->headers.empty()) return Malformed{};
    return *u;
}

// Outside private use the public GRUU wins, then the temporary one, then the plain contact. In
// private use the public GRUU is passed over, so without a temporary one the result is the plain
// contact.
std::string dialog_contact(const Account& account, const RegistrarInfo* learned, bool private_) {
    if (learned && !private_ && learned->public_gruu) return "<" + learned->public_gruu->to_string() + ">";
    if (learned && learned->temporary_gruu) return "<" + learned->temporary_gruu->to_string() + ">";
    return account.contact_with(nullptr, false);
}

// One privacy value other than "none" is enough: "none" alone gives false, "none;id" gives true,
// and an empty value or a stray semicolon counts for nothing.
bool anonymous(const std::vector<Extra>& fields) {
    for (const auto& f : fields) {
        if (!ascii_iequals(f.name, "Privacy")) continue;
        std::string_view rest = f.value;
        while (true) {
            const auto semi = rest.find(';');
            const auto piece = trim(rest.substr(0, semi));
            if (!piece.empty() && !ascii_iequals(piece, "none")) return true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return false;
}

// Turns up to eight leading hex digits of a token into a number that sets accounts' retry times
// apart. "1f" gives 31. A character that is not a hex digit counts as 0, so every token yields a
// value.
std::uint32_t spread(std::string_view token) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 8 && i < token.size(); ++i) {
        const char c = lower(token[i]);
        const std::uint32_t digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        n = n << 4 | digit;
    }
    return n;
}

// Takes the leading digits and ignores what follows, so "120 (busy)" gives 120. Text that does not
// start with a digit after white space, or a number above the ceiling, gives nothing.
std::optional<std::uint32_t> retry_after(const RawMessage& response) {
    auto field = header(response, HeaderName::Known::RetryAfter);
    if (!field) return std::nullopt;
    std::string_view v = *field;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\f' ||
                          v.front() == '\r'))
        v.remove_prefix(1);
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return decimal(v.substr(0, n));
}

// The limit doubles with each failure up to 1800 seconds, and the result falls between half the
// limit and the limit. One failure gives 30 << 1 = 60, so 30 to 60 seconds; six give 1920, cut to
// 1800, so 900 to 1800. The shift count is held at 16 so that a long outage cannot shift the value
// out of range.
std::uint64_t backoff_seconds(std::uint32_t failures, std::uint32_t spread_value) {
    const std::uint64_t v = std::min<std::uint64_t>(30ull << std::min<std::uint32_t>(failures, 16), 1800);
    const std::uint64_t h = v / 2;
    return h + spread_value % (v - h + 1);
}

// Picks the earlier of 85 percent of the lifetime and `lead` seconds before its end, but not
// before half of it and at least 1 second. For 3600 with a lead of 300 that is min(3060, 3300) =
// 3060; for 100 with a lead of 90 it is min(85, 10) = 10, raised to 50. Zero stays zero, meaning
// at once.
std::uint64_t refresh_seconds(std::uint64_t e, std::uint64_t lead) {
    if (e == 0) return 0;
    // Dividing before multiplying by 85 would lose precision, so only lifetimes too large for the
    // product take the fixed value.
    const std::uint64_t a = e > UINT64_MAX / 85 ? UINT64_MAX / 100 : e * 85 / 100;
    const std::uint64_t b = lead >= e ? 0 : e - lead;
    const std::uint64_t c = e / 2;
    return std::max<std::uint64_t>(1, std::max(c, std::min(a, b)));
}

// The expires parameter on the account's own Contact comes first, then the Expires header, then
// the time asked for. A registrar may list other bindings of the same user, so Contacts that are
// not equivalent to this one are passed over.
Duration granted_expiry(const RawMessage& response, const Uri& contact_uri, Duration requested) {
    for (auto value : field_values(response, HeaderName::Known::Contact)) {
        auto na = NameAddrRef::parse(value);
        if (!na) continue;
        auto u = Uri::parse(na->uri_text);
        if (!u || !u->equivalent(contact_uri)) continue;
        if (auto e = na->params().get("expires")) {
            if (auto s = decimal(e->view())) return Duration{*s, 0};
        }
        // Only the first equivalent Contact is read; if its expires is missing or unreadable, the
        // Expires header decides.
        break;
    }
    if (auto e = header(response, HeaderName::Known::Expires)) {
        if (auto s = decimal(*e)) return Duration{*s, 0};
    }
    return requested;
}

// ---------------------------------------------------------------------------------------
// The cycle

void hold(Desk& d, AccountId id, bool removal) {
    Registration* r = record(d, id);
    if (!r) return;
    if (removal) {
        r->removing = true;
        r->state = RegistrationState::Unregistered;
        if (r->in_flight) {
            r->in_flight.reset();
            forget_transactions(d, id);
        }
    } else if (!r->in_flight) {
        r->removing = false;
    }
}

// Success means the request was sent or is waiting for a lookup or a flow; an error is the
// caller's to pass to unsent or give_up. The checks run from the account outwards to the network,
// and the Call-ID, CSeq and transaction are recorded only after the endpoint has taken the
// request, so a refused send uses up no CSeq.
std::expected<void, UaError> send(Desk& d, AccountId id, bool removal, Instant now) {
    auto acc_it = d.accounts.find(id);
    Registration* r = record(d, id);
    if (acc_it == d.accounts.end() || !r) return std::unexpected(UaError::NoSuchAccount{});
    const Account& acc = acc_it->second;
    if (!acc.registrar) return std::unexpected(UaError::NoRegistrar{});
    for (const auto& h : acc.headers) {
        if (auto c = HeadersFor::register_().check(h.name, h.value); !c)
            return std::unexpected(UaError::Header{c.error()});
    }
    if (acc.server_uri && d.lookup_flow && d.lookup_flow(acc)) {
        Location& loc = d.locations[id];
        // No located target is left to use, so the request waits. `held` remembers whether it was
        // a removal, one lookup is started unless one is running, and the deadline is cleared so
        // that on_deadlines does not send in the meantime.
        if (loc.current >= loc.targets.size()) {
            loc.held = removal;
            hold(d, id, removal);
            if (!loc.locator) start_lookup(d, id, now);
            if (!r->in_flight) {
                r->deadline.reset();
                if (!removal) r->state = RegistrationState::Registering;
            }
            return {};
        }
    }
    if (d.account_flow) {
        const FlowCheck flow = d.account_flow(id, now);
        // The error kind matters: unsent tries another target for exactly this kind when the
        // account uses a stream protocol.
        if (flow.kind == FlowCheck::Kind::GaveUp)
            return std::unexpected(UaError::Send{SendError::of(SendError::Kind::NeedsStreamTransport)});
        if (flow.kind == FlowCheck::Kind::WaitUntil) {
            hold(d, id, removal);
            if (!r->in_flight) {
                r->removing = removal;
                // The flow's own deadline becomes the registration's, so on_deadlines calls send
                // again then, as a removal if `removing` was set.
                r->deadline = flow.deadline;
                if (!removal) r->state = RegistrationState::Registering;
            }
            return {};
        }
    }
    const SocketAddr dest = destination_of(d, id, acc);
    if (auto c = advertise::check_contact(acc.contact, dest); !c) return std::unexpected(c.error());
    // A CSeq that has reached its ceiling starts a new Call-ID rather than repeat itself.
    std::string call_id = r->call_id;
    std::uint32_t cseq = r->cseq;
    if (cseq == kMaxCseq) {
        call_id = d.endpoint.token();
        cseq = 0;
    }
    // Stale contacts go out in a request of their own before the new binding. on_final clears the
    // list on the answer and calls send again, which then makes the real REGISTER.
    const bool cleanup = !removal && !r->stale_contacts.empty();
    const Duration expiry = removal || cleanup ? Duration{} : r->requested;
    // Built on a copy, so a new Call-ID or a shortened stale list does not reach the record if the
    // send fails.
    Registration view = *r;
    view.call_id = call_id;
    view.cseq = cseq;
    // A removal takes the stale bindings with it: its 2xx forgets them.
    if (!cleanup && !removal) view.stale_contacts.clear();
    OutgoingRequest req = build_register(acc, *acc.registrar, view, expiry, cleanup);
    req.destination = dest;
    auto sent = d.endpoint.send_request(req, acc.credentials.get(), now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    // Read before the record is overwritten. A binding that follows its cleanup belongs to the
    // same attempt, so it must not raise a second Registering or Refreshing event.
    const bool after_cleanup = r->cleanup && r->in_flight.has_value();
    // The REGISTER this one replaces is not sent again behind it: a registrar
    // that has seen the higher CSeq refuses the lower one on the same Call-ID.
    if (r->in_flight && !(*r->in_flight == AnyTransactionId(*sent))) (void)d.endpoint.abandon_request(*r->in_flight);
    r->call_id = std::move(call_id);
    r->cseq = cseq + 1;
    r->in_flight = AnyTransactionId(*sent);
    r->removing = removal;
    r->cleanup = cleanup;
    // A fresh request starts with a clean slate: it may answer one challenge, and no kept 401 or
    // 407 from the previous request can fail it in settle.
    r->answered = false;
    r->last_challenge.reset();
    r->deadline.reset();
    r->refresh_owed = false;
    r->contact_owed = false;
    const RegistrationState before = r->state;
    if (removal) r->state = RegistrationState::Unregistered;
    else if (before == RegistrationState::Registered || before == RegistrationState::Refreshing)
        r->state = RegistrationState::Refreshing;
    else r->state = RegistrationState::Registering;
    // The account's old transactions are dropped before the new one is entered, so only the latest
    // REGISTER can change this registration.
    forget_transactions(d, id);
    d.transactions.insert_or_assign(*r->in_flight, id);
    if (!removal && !after_cleanup) {
        if (r->state == RegistrationState::Refreshing) d.events.push_back(event::Refreshing{id, r->state});
        else d.events.push_back(event::Registering{id, r->state});
    }
    return {};
}

// Sorts a failed send by whether waiting could help. An unreachable contact address stays so until
// something changes, and ends the registration; the need for a stream transport is first offered
// to fail_over; everything else is tried again later.
void unsent(Desk& d, AccountId id, const UaError& error, Instant now) {
    if (error.is<UaError::UnreachableAddress>()) {
        give_up(d, id, RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
        return;
    }
    if (auto* s = error.get_if<UaError::Send>(); s && s->error.kind == SendError::Kind::NeedsStreamTransport) {
        auto acc = d.accounts.find(id);
        if (acc != d.accounts.end() && acc->second.stream_protocol && fail_over(d, id, now)) return;
    }
    retry_later(d, id, std::nullopt, std::nullopt, std::nullopt, now);
}

// Schedules another attempt after a failure that may pass. `removing` is left as it is, so a
// failed removal is repeated as a removal and its state does not turn to Retrying.
void retry_later(Desk& d, AccountId id, std::optional<StatusCode> status, std::optional<OwnedMessage> response,
                 std::optional<std::uint32_t> after, Instant now) {
    Registration* r = record(d, id);
    if (!r) return;
    const std::string token = d.endpoint.token();
    // Counted before the delay is worked out, so the first failure after a success waits 30 to 60
    // seconds, not 15 to 30.
    r->failures = held_increment(r->failures);
    // A status means that the server answered with an error, so the route it gave earlier is no
    // longer used; a plain network failure keeps it.
    if (status && r->info) r->info->service_route.clear();
    std::uint64_t delay = backoff_seconds(r->failures, spread(token));
    // The server's wish can only lengthen the wait: with a computed 45 seconds, a Retry-After of
    // 10 changes nothing and one of 120 gives 120.
    if (after && *after > delay) delay = *after;
    if (!r->removing) r->state = RegistrationState::Retrying;
    if (r->in_flight) d.transactions.erase(*r->in_flight);
    r->in_flight.reset();
    const Duration wait{delay, 0};
    r->deadline = now.plus(wait);
    d.events.push_back(event::RegistrationFailed{id, RegistrationFailure::Unreachable, status, wait,
                                                 std::move(response), r->state});
}

// Ends the attempts: with the deadline cleared, on_deadlines no longer picks the account up, and a
// new call to send is needed to start again. The event is raised even if the account has no
// record.
void give_up(Desk& d, AccountId id, RegistrationFailure reason, std::optional<StatusCode> status,
             std::optional<OwnedMessage> response) {
    if (Registration* r = record(d, id)) {
        r->state = RegistrationState::Failed;
        r->deadline.reset();
        r->removing = false;
        if (r->in_flight) d.transactions.erase(*r->in_flight);
        r->in_flight.reset();
        r->last_challenge.reset();
        if (r->info) r->info->service_route.clear();
    }
    d.events.push_back(event::RegistrationFailed{id, reason, status, std::nullopt, std::move(response)});
}

namespace {

// Handles a 2xx. Both the registration and the account must exist, since `at` throws otherwise.
// The answer is checked for a finished removal, a missing Contact and a zero lifetime before
// anything it says is learned.
void on_success(Desk& d, AccountId id, const OwnedMessage& response, Instant now) {
    Registration& r = d.registrations.at(id);
    const Account& acc = d.accounts.at(id);
    const RawMessage raw = response.raw();
    // A removal needs nothing more from the answer, so all that was learned with the binding is
    // dropped and no deadline remains.
    if (r.removing) {
        r.state = RegistrationState::Unregistered;
        r.removing = false;
        r.failures = 0;
        r.deadline.reset();
        r.info.reset();
        r.expires_at.reset();
        d.events.push_back(event::Unregistered{id, r.state});
        return;
    }
    const bool has_contact = header_count(raw, HeaderName::Known::Contact) > 0;
    // A 2xx without a Contact does not confirm the binding, so the first one leads to one more
    // REGISTER. If that answer has none either, it is accepted, and the lifetime comes from
    // Expires or the time requested.
    if (!has_contact && !r.contactless_ok) {
        r.contactless_ok = true;
        if (auto s = send(d, id, false, now); !s) unsent(d, id, s.error(), now);
        return;
    }
    const Duration granted = granted_expiry(raw, acc.contact, r.requested);
    bool listed = false;
    for (auto value : field_values(raw, HeaderName::Known::Contact)) {
        auto na = NameAddrRef::parse(value);
        if (!na) continue;
        if (auto u = Uri::parse(na->uri_text); u && u->equivalent(acc.contact)) listed = true;
    }
    std::optional<PushEcho> echo;
    if (acc.push) {
        echo.emplace();
        for (auto caps : header_values(response, "Feature-Caps")) {
            for (const auto& p : Params::split(caps).second) {
                if (!p.value) continue;
                const std::string_view v = unquote(*p.value).view();
                if (ascii_iequals(p.name, "+sip.pns") && ascii_iequals(v, acc.push->provider)) echo->promised = true;
                if (ascii_iequals(p.name, "+sip.pnsreg"))
                    if (auto n = decimal(v)) echo->refresh_lead = *n;
            }
        }
    }
    // A success that grants zero seconds leaves no binding, so it is reported as a rejection that
    // carries status 200.
    if (whole_nanos(granted) == 0) {
        r.info.reset();
        give_up(d, id, RegistrationFailure::Rejected, StatusCode(200), response);
        return;
    }
    RegistrarInfo info;
    std::vector<diag::Reason> notes;
    {
        // The route set is taken whole or not at all, because a path with one hop missing would
        // lead elsewhere. A ninth value, one over 512 bytes, or one that is not a clean loose
        // route drops the list, but the registration still stands.
        std::vector<std::string> routes;
        bool bad = false;
        std::size_t count = 0;
        for (auto v : field_values(raw, HeaderName::from_bytes("Service-Route").value())) {
            if (++count > 8 || v.size() > 512 || has_control(v)) {
                bad = true;
                break;
            }
            auto route = RouteRef::parse(v);
            auto sip = route ? route->uri.sip() : nullptr;
            if (!sip || !sip->is_loose_route() || !sip->headers.empty() || !uri_bytes(route->uri_text)) {
                bad = true;
                break;
            }
            routes.push_back(unfold(v).to_string());
        }
        if (bad) notes.push_back(diag::Reason::RegistrationServiceRouteIgnored);
        else info.service_route = std::move(routes);
    }
    if (acc.instance_id) {
        for (auto value : field_values(raw, HeaderName::Known::Contact)) {
            auto na = NameAddrRef::parse(value);
            if (!na) continue;
            const Params params = na->params();
            auto inst = params.get("+sip.instance");
            if (!inst || !same_instance(inst->view(), *acc.instance_id)) continue;
            // A Contact with this instance id but expires=0 is a binding being removed, so its
            // GRUUs are not taken. The search goes on to the next Contact and ends at the first
            // live match.
            if (auto e = params.get("expires"); e && decimal(e->view()) == std::optional<std::uint32_t>(0)) continue;
            bool malformed = false;
            // The two GRUUs are read independently: a malformed temporary one leads to a note but
            // does not cost the public one.
            auto read = [&](std::string_view name, std::optional<Uri>& into) {
                auto o = gruu_param(params.text(), name);
                if (auto* u = std::get_if<Uri>(&o)) into = *u;
                else if (std::holds_alternative<Malformed>(o)) malformed = true;
            };
            read("pub-gruu", info.public_gruu);
            read("temp-gruu", info.temporary_gruu);
            if (malformed) notes.push_back(diag::Reason::RegistrationGruuIgnored);
            break;
        }
    }
    {
        std::vector<Uri> associated;
        bool bad = false;
        std::size_t count = 0;
        for (auto v : field_values(raw, HeaderName::from_bytes("P-Associated-URI").value())) {
            auto na = NameAddrRef::parse(v);
            std::optional<Uri> u;
            if (na && na->bracketed)
                if (auto p = Uri::parse(na->uri_text)) u = *p;
            // As with the routes, one bad entry drops the list. An address without angle brackets
            // counts as bad, and so does a 33rd entry.
            if (++count > 32 || v.size() > 512 || has_control(v) || !u) {
                bad = true;
                break;
            }
            associated.push_back(*u);
        }
        if (bad) notes.push_back(diag::Reason::RegistrationAssociatedUriIgnored);
        else info.associated = std::move(associated);
    }
    for (auto n : notes) d.endpoint.note_arrival(raw, n, now);
    std::uint64_t lead = kRefreshLead;
    // The registrar may ask for an earlier refresh than the built-in lead, but not for a later
    // one.
    if (echo && echo->refresh_lead && *echo->refresh_lead > lead) lead = *echo->refresh_lead;
    const std::uint64_t refresh = refresh_seconds(granted.seconds, lead);
    r.push_echo = echo;
    // Once the registrar has shown a Contact, a later answer without one is checked by another
    // REGISTER again.
    if (has_contact) r.contactless_ok = false;
    r.removal_contact = listed ? std::nullopt : std::optional<std::string>(acc.removal_contact_value());
    r.expires_at = now.plus(granted);
    // Measured once per start: later refreshes leave the value alone, and a start time ahead of
    // the clock gives zero instead of a negative span.
    if (d.cold_start_at && !r.time_to_ready)
        r.time_to_ready = now < *d.cold_start_at ? Duration{} : now.since(*d.cold_start_at);
    // Copied here because the event below takes `info` by move.
    r.info = info;
    r.state = RegistrationState::Registered;
    r.failures = 0;
    r.min_expires_tried = false;
    r.deadline = now.plus(Duration{refresh, 0});
    d.events.push_back(event::Registered{id, granted, Duration{refresh, 0}, response, std::move(info), r.state});
    // Called last, so that the hook finds the registration already complete.
    if (d.bound_again) d.bound_again(now);
}

// Decides what a final answer means. Except for a challenge, the outcome of a cleanup does not
// matter: even if the registrar refuses it, the new binding is sent. A challenged cleanup goes the
// ordinary way so that it can be repeated with credentials.
void on_final(Desk& d, AccountId id, StatusCode status, const OwnedMessage& response, Instant now) {
    Registration& r = d.registrations.at(id);
    const std::uint16_t s = status.code;
    if (r.cleanup && s != 401 && s != 407) {
        // The binding follows at once; it and the removal of the stale ones count as one attempt.
        r.stale_contacts.clear();
        if (auto sent = send(d, id, false, now); !sent) unsent(d, id, sent.error(), now);
        return;
    }
    if (s >= 200 && s <= 299) {
        // The Contact moved while this REGISTER was in flight: the binding it made is stale
        // already, and goes with the removal that now follows.
        const bool owed = r.contact_owed;
        // Done before on_success, which may call send itself, and send would take a list that is
        // not empty for a new cleanup. If the contact has moved, the list is kept, because the
        // next send is to remove those very bindings.
        if (!owed) r.stale_contacts.clear();
        on_success(d, id, response, now);
        // Asked afresh rather than taken from `owed`, since a send inside on_success clears the
        // flag and a second request is then not needed.
        if (r.contact_owed && r.state == RegistrationState::Registered)
            if (auto sent = send(d, id, false, now); !sent) unsent(d, id, sent.error(), now);
    } else if (s == 401 || s == 407) {
        // Only kept here. The challenge event that belongs to it may lead to a retry that clears
        // it; if not, settle reports bad credentials.
        r.last_challenge = response;
    } else if (s >= 300 && s <= 399) {
        give_up(d, id, RegistrationFailure::Redirected, status, response);
    } else if (s == 423) {
        std::optional<std::uint32_t> min;
        if (auto m = header(response.raw(), HeaderName::Known::MinExpires)) min = decimal(*m);
        // The lifetime is raised to the registrar's minimum once. A second 423 before a success
        // ends the attempts, so a registrar that keeps raising its minimum cannot cause a loop.
        if (!min || r.min_expires_tried) {
            give_up(d, id, RegistrationFailure::Rejected, status, response);
            return;
        }
        r.requested = Duration{*min, 0};
        r.min_expires_tried = true;
        if (r.in_flight) d.transactions.erase(*r.in_flight);
        r.in_flight.reset();
        if (!send(d, id, false, now)) give_up(d, id, RegistrationFailure::Unreachable, std::nullopt, std::nullopt);
    } else if (s >= 500 && s <= 599) {
        // Another server is tried first on a 503; the timed retry is for when there is none, and
        // for the other 5xx codes.
        if (s == 503 && fail_over(d, id, now)) return;
        retry_later(d, id, status, response, retry_after(response.raw()), now);
    } else {
        give_up(d, id, RegistrationFailure::Rejected, status, response);
    }
}

void on_challenge(Desk& d, AccountId id, AnyTransactionId tx, bool stale, Instant now) {
    // A second challenge to an answer that was not merely stale says the credentials are
    // wrong: the kept 401 or 407 fails the registration instead of a loop of retries.
    if (Registration* r = record(d, id); r && r->answered && r->in_flight == tx && !stale) return;
    // Without credentials the challenge stays unanswered and the kept 401 or 407 remains for
    // settle.
    auto creds = credentials_for_challenge(d, id, tx);
    if (!creds) return;
    Registration& r = d.registrations.at(id);
    if (r.cseq == kMaxCseq) {
        // The retry would need a CSeq past the ceiling: start afresh on a new Call-ID.
        (void)d.endpoint.abandon_challenge(tx);
        d.transactions.erase(tx);
        r.in_flight.reset();
        if (auto s = send(d, id, r.removing, now); !s) unsent(d, id, s.error(), now);
        return;
    }
    auto retried = d.endpoint.retry_with_credentials(tx, *creds, now);
    // The retry is a new transaction, so ownership moves to it. It used up the next CSeq, which
    // the record must follow or the next REGISTER would repeat the number. `answered` marks that
    // credentials have been tried.
    if (retried) {
        d.transactions.erase(tx);
        d.transactions.insert_or_assign(*retried, id);
        if (retried->as<NonInviteClient>()) {
            r.in_flight = *retried;
            r.last_challenge.reset();
            r.retry_waiting.reset();
            r.answered = true;
            r.cseq = held_increment(r.cseq);
        }
        return;
    }
    // The credentials were fine but the request needs a stream transport. Remembering the
    // transaction keeps settle from failing the registration while the retry waits.
    if (retried.error().kind == RetryError::Kind::Send &&
        retried.error().send.kind == SendError::Kind::NeedsStreamTransport)
        r.retry_waiting = tx;
}

}  // namespace

// Returns true when the event belonged to a registration and needs no other handler. Ownership
// comes from the transaction map, so events for other requests, or for a REGISTER since replaced,
// return false.
bool on_event(Desk& d, Event& e, Instant now) {
    if (on_probe_event(d, e, now)) return true;
    auto owner = [&](AnyTransactionId tx) -> std::optional<AccountId> {
        auto it = d.transactions.find(tx);
        if (it == d.transactions.end()) return std::nullopt;
        return it->second;
    };
    if (auto* resp = e.get_if<Event::Response>()) {
        auto id = owner(AnyTransactionId(resp->transaction));
        if (!id) return false;
        // Provisional answers are taken as handled but change nothing.
        if (resp->status.code >= 200) on_final(d, *id, resp->status, resp->response, now);
        return true;
    }
    if (auto* c = e.get_if<Event::Challenged>()) {
        auto id = owner(c->transaction);
        if (!id) return false;
        on_challenge(d, *id, c->transaction, c->stale, now);
        return true;
    }
    if (auto* c = e.get_if<Event::TokenChallenged>()) {
        auto id = owner(c->transaction);
        if (!id) return false;
        on_challenge(d, *id, c->transaction, false, now);
        return true;
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        auto id = owner(AnyTransactionId(f->transaction));
        if (!id) return false;
        if (d.endpoint.unreached(AnyTransactionId(f->transaction))) d.endpoint.forget_unreached(AnyTransactionId(f->transaction));
        // Another server is tried at once; only without one does the account wait out the backoff.
        if (!fail_over(d, *id, now)) retry_later(d, *id, std::nullopt, std::nullopt, std::nullopt, now);
        return true;
    }
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        auto id = owner(t->transaction);
        if (!id) return false;
        d.transactions.erase(t->transaction);
        // The record may already hold a newer request, so it is cleared only if it is this very
        // transaction that ended.
        if (Registration* r = record(d, *id); r && r->in_flight == t->transaction) r->in_flight.reset();
        return true;
    }
    if (auto* f = e.get_if<Event::FlowFailed>()) {
        std::vector<AccountId> hit;
        for (const auto& [id, acc] : d.accounts) {
            auto r = d.registrations.find(id);
            if (acc.transport == f->transport && r != d.registrations.end() &&
                r->second.state == RegistrationState::Registered)
                hit.push_back(id);
        }
        for (AccountId id : hit) retry_later(d, id, std::nullopt, std::nullopt, std::nullopt, now);
        // A failed flow may concern other users of the transport as well, so the event is passed
        // on although the accounts registered over it have been put on retry.
        return false;
    }
    return false;
}

// Fails each registration whose challenge found no answer, apart from those waiting for a stream.
// It must not run between a 401 or 407 and its challenge event, or good credentials would be
// reported as bad.
void settle(Desk& d) {
    std::vector<AccountId> failed;
    for (auto& [id, r] : d.registrations)
        if (r.last_challenge && !r.retry_waiting) failed.push_back(id);
    for (AccountId id : failed) {
        Registration& r = d.registrations.at(id);
        // Moved out first, because give_up also clears `last_challenge` and the event still needs
        // the answer.
        OwnedMessage answer = std::move(*r.last_challenge);
        r.last_challenge.reset();
        // The kept answer is a 401 or a 407: its status line says which.
        const std::string_view line = answer.raw().bytes;
        // In "SIP/2.0 407 ..." the version and the space fill bytes 0 to 7, so the code starts at
        // byte 8.
        const StatusCode status(line.size() > 10 && line.substr(8, 3) == "407" ? 407 : 401);
        give_up(d, id, RegistrationFailure::BadCredentials, status, std::move(answer));
    }
}

void on_deadlines(Desk& d, Instant now) {
    // Due accounts are collected first and acted on afterwards, as send and unsent set new
    // deadlines. Each old deadline is cleared on collection, so one expiry leads to one attempt,
    // and `removing` is noted so that a removal is repeated as a removal.
    std::vector<std::pair<AccountId, bool>> due;
    for (auto& [id, r] : d.registrations) {
        if (r.deadline && *r.deadline <= now) {
            r.deadline.reset();
            due.emplace_back(id, r.removing);
        }
    }
    for (auto [id, removal] : due)
        if (auto s = send(d, id, removal, now); !s) unsent(d, id, s.error(), now);
}

// Decides whether the account's credentials may answer a challenge. It checks first where the
// challenge came from and then which realms it names. A refusal declines the challenge at the
// endpoint and raises an event with the reason, while a missing account or missing credentials
// simply gives null.
std::shared_ptr<const Credentials> credentials_for_challenge(Desk& d, std::optional<AccountId> owner,
                                                             AnyTransactionId tx) {
    if (!owner) return nullptr;
    auto acc_it = d.accounts.find(*owner);
    if (acc_it == d.accounts.end()) return nullptr;
    Account& acc = acc_it->second;
    std::shared_ptr<const Credentials> k = acc.credentials;
    auto origin = d.endpoint.challenge_origin(tx);
    if (!origin) return k;
    if (!k && !d.endpoint.token_wanted(tx, nullptr)) return nullptr;
    Registration* r = record(d, *owner);
    const bool register_tx = r && r->in_flight == tx;
    // The origin is where the answer came from when the agent knows it, else where
    // the request went; it must be a place the account sends to, address and port alike.
    const SocketAddr from = d.sender.value_or(origin->destination);
    // An IPv4 address may arrive in its IPv6-mapped form: ten zero bytes, two of 0xff, then the
    // four IPv4 bytes. Both sides are brought to plain IPv4 so that the same host compares equal.
    auto unmapped = [](SocketAddr a) {
        const auto& b = a.ip.bytes;
        if (!a.ip.is_v4() && std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
            b[10] == 0xff && b[11] == 0xff)
            a.ip = IpAddr::v4(b[12], b[13], b[14], b[15]);
        return a;
    };
    auto places = [&](const SocketAddr& a) {
        const SocketAddr x = unmapped(a), y = unmapped(from);
        return x.ip == y.ip && x.port == y.port;
    };
    bool known = places(acc.registrar_address);
    if (auto l = d.locations.find(*owner); l != d.locations.end())
        for (const auto& t : l->second.targets) known = known || places(t);
    auto decline = [&](ChallengeRefusal why) -> std::shared_ptr<const Credentials> {
        (void)d.endpoint.decline_challenge(tx);
        d.events.push_back(event::ChallengeDeclined{*owner, from, origin->realms, why});
        return nullptr;
    };
    if (!known) return decline(ChallengeRefusal::NotTheAccountsServer);
    auto holds = [](const std::vector<std::shared_ptr<const std::string>>& list, const std::string& realm) {
        return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p && *p == realm; });
    };
    // A configured realm list is binding: every realm in the challenge has to be on it, and
    // nothing is learned.
    if (!acc.realms.empty()) {
        for (const auto& realm : origin->realms)
            if (!holds(acc.realms, realm)) return decline(ChallengeRefusal::NotTheAccountsRealm);
    } else {
        // Without a configured list, the realms learned from the account's REGISTER challenges
        // limit what its other requests will answer. A new realm is therefore accepted from a
        // REGISTER, or while nothing has been learned yet, but not from a later request. At most
        // 32 are kept.
        if (!register_tx && !acc.server_realms.empty()) {
            for (const auto& realm : origin->realms)
                if (!holds(acc.server_realms, realm)) return decline(ChallengeRefusal::NotTheAccountsRealm);
        }
        if (register_tx || acc.server_realms.empty()) {
            for (const auto& realm : origin->realms)
                if (!holds(acc.server_realms, realm) && acc.server_realms.size() < 32)
                    acc.server_realms.push_back(std::make_shared<const std::string>(realm));
        }
    }
    if (auto bearer = d.endpoint.token_wanted(tx, k.get()))
        d.events.push_back(event::TokenRequired{*owner, from, *bearer});
    return k;
}

// Gives what the registrar taught only while it holds: the binding must not have run out, and when
// a flow is named it must be the account's own transport and registrar address. At the exact
// second of expiry the answer is already none.
std::optional<RegistrarInfo> learned_for(const Desk& d, AccountId id,
                                         std::optional<std::pair<TransportId, SocketAddr>> flow, Instant now) {
    auto acc = d.accounts.find(id);
    auto r = d.registrations.find(id);
    if (acc == d.accounts.end() || r == d.registrations.end()) return std::nullopt;
    if (flow && (flow->first != acc->second.transport || !(flow->second == acc->second.registrar_address)))
        return std::nullopt;
    if (!r->second.info || !r->second.expires_at || !(now < *r->second.expires_at)) return std::nullopt;
    return r->second.info;
}

// ---------------------------------------------------------------------------------------
// Snapshots

std::optional<std::vector<std::uint8_t>> freeze(const Account& account, const Registration& reg, Instant now) {
    // Only states that stand for a binding are worth saving; a registration that is failed,
    // retrying or still being made gives nothing.
    if (reg.state != RegistrationState::Registered && reg.state != RegistrationState::Refreshing &&
        reg.state != RegistrationState::Restored)
        return std::nullopt;
    auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMaxCseq)); };
    snapshot::Fields f;
    f.cseq = reg.cseq;
    f.requested = clamp(reg.requested.seconds);
    // Stored as time left rather than as a moment, so thaw can subtract the time slept. A binding
    // past its end is saved with 0.
    f.left = reg.expires_at && now < *reg.expires_at ? clamp(reg.expires_at->since(now).seconds) : 0;
    f.call_id = reg.call_id;
    f.aor = std::string(account.aor.text());
    return snapshot::write(f);
}

// Checks everything before it changes the record, so a refused snapshot leaves the registration as
// it was. The address of record must be equivalent to the account's, which keeps one account's
// snapshot from being restored into another.
std::expected<void, SnapshotError> thaw(Desk& d, AccountId id, std::span<const std::uint8_t> bytes, Duration slept,
                                        Instant now) {
    auto f = snapshot::read(bytes);
    if (!f) return std::unexpected(f.error());
    auto acc = d.accounts.find(id);
    if (acc == d.accounts.end()) return std::unexpected(SnapshotError{SnapshotError::OtherAddressOfRecord{}});
    if (!acc->second.registrar) return std::unexpected(SnapshotError{SnapshotError::NeverRegisters{}});
    auto aor = Uri::parse(f->aor);
    Registration* r = record(d, id);
    if (!aor || !acc->second.aor.equivalent(*aor) || !r)
        return std::unexpected(SnapshotError{SnapshotError::OtherAddressOfRecord{}});
    const Duration left{f->left, 0};
    // With 3600 seconds left and 600 slept, 3000 remain. A sleep as long as the lifetime or longer
    // gives zero, and the deadline below is then due at once.
    const Duration remaining =
        slept >= left ? Duration{} : Instant{left.seconds, 0}.since(Instant{slept.seconds, slept.nanos});
    const std::uint64_t s = remaining.seconds;
    // A request sent before the restore uses the old Call-ID, and its answer must not be taken for
    // one to the restored registration.
    if (r->in_flight) {
        d.transactions.erase(*r->in_flight);
        (void)d.endpoint.abandon_request(*r->in_flight);
    }
    r->in_flight.reset();
    r->call_id = std::move(f->call_id);
    r->requested = Duration{f->requested, 0};
    // A CSeq at its ceiling is carried as it is: the next send moves to a new Call-ID.
    r->cseq = f->cseq;
    r->failures = 0;
    r->min_expires_tried = false;
    r->removing = false;
    r->state = RegistrationState::Restored;
    r->expires_at = now.plus(remaining);
    r->time_to_ready.reset();
    // The snapshot holds no routes or GRUUs, so learned_for gives nothing until the next REGISTER
    // succeeds.
    r->info.reset();
    r->deadline = now.plus(Duration{refresh_seconds(s, kRefreshLead), 0});
    return {};
}

}  // namespace kelvor::ua::registration
