#include "kelvor-ua/identity.hpp"
#include "kelvor-core/msg/grammar.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/isup/body.hpp"
#include "kelvor-core/isup/isup.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/views.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

namespace {

// A decimal of at most `max`, an optional leading "+".
std::optional<std::uint64_t> number_upto(std::string_view text, std::uint64_t max) {
    if (!is_utf8(text)) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return read_decimal(text, max);
}

std::optional<std::string> param_text(const Params& params, std::string_view name) {
    auto v = params.get(name);
    if (!v) return std::nullopt;
    return identity::text_of(v->view());
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string_view diversion_word(const std::optional<kelvor::isup::RedirectReason>& r) {
    using K = kelvor::isup::RedirectReason;
    if (!r) return "unknown";
    switch (r->kind) {
        case K::UserBusy: return "user-busy";
        case K::NoReply: return "no-answer";
        case K::Unconditional: return "unconditional";
        case K::DeflectionDuringAlerting:
        case K::DeflectionImmediate: return "deflection";
        case K::MobileNotReachable: return "out-of-service";
        default: return "unknown";
    }
}

bool international_digits(const kelvor::isup::Number& n) {
    return n.nature.kind == kelvor::isup::Nature::International && n.is_dialable();
}

bool restricted(const kelvor::isup::Number& n) {
    return n.presentation == kelvor::isup::Presentation::Restricted ||
           n.presentation == kelvor::isup::Presentation::Reserved;
}

// The IAM of an ITU-T or ETSI ISUP body, read into `caller`.
void read_isup(const RawMessage& invite, identity::CallerIdentity& c, bool had_diversion_fields) {
    namespace ki = kelvor::isup;
    auto body = ki::IsupBody::find(invite);
    if (!body) return;
    if (auto v = body->version()) {
        const std::string_view t = v->view();
        if (ascii_iequals(t, "ansi") || ascii_iequals(t, "gr317") ||
            (t.size() >= 3 && ascii_iequals(t.substr(0, 3), "ttc")))
            return;
    }
    if (const auto variant = body->variant(); variant == ki::Variant::Ansi || variant == ki::Variant::Ttc) return;
    auto iam = body->parse();
    if (!iam || iam->kind != ki::MessageKind::Iam) return;
    identity::IsupCaller ic;
    ic.message = std::string(body->bytes);
    if (auto v = body->version(); v && is_utf8(v->view())) ic.version = std::string(v->view());
    ic.calling = iam->calling_party();
    ki::Parameters params = iam->parameters();
    while (auto p = params.next())
        if (p->code == ki::kGenericNumber)
            if (auto g = ki::GenericNumber::of(p->value); g && g->kind == ki::GenericNumber::AdditionalCallingParty)
                ic.additional_calling.push_back(g->number);
    ic.called = iam->called_party();
    ic.original_called = iam->original_called();
    ic.redirecting = iam->redirecting();
    ic.redirection = iam->redirection();
    if (iam->fixed.size() >= 4) ic.category = iam->fixed[3];

    bool trusted = c.trusted;
    if (ic.calling && ic.calling->presentation) {
        const auto pres = *ic.calling->presentation;
        if (pres == ki::Presentation::Restricted || pres == ki::Presentation::Reserved) c.privacy.id = true;
        if (pres == ki::Presentation::NotAvailable || pres == ki::Presentation::Reserved) trusted = false;
    }
    if (trusted && ic.calling && c.asserted.empty() && c.remote_party.empty() &&
        (ic.calling->screening == ki::Screening::UserVerified || ic.calling->screening == ki::Screening::Network))
        if (auto uri = identity::global_uri(*ic.calling)) c.asserted.push_back(identity::isup_party(*uri));

    if (!had_diversion_fields) {
        const auto& red = ic.redirection;
        const auto restricts = red && (red->indicator == ki::RedirectingIndicator::ReroutedAllRestricted ||
                                       red->indicator == ki::RedirectingIndicator::DivertedAllRestricted);
        const bool nonzero_counter = red && red->counter && *red->counter != 0;
        if (ic.redirecting && international_digits(*ic.redirecting)) {
            identity::Diversion d;
            d.party = identity::isup_party("tel:+" + ic.redirecting->digits);
            d.reason = std::string(diversion_word(red ? red->reason : std::nullopt));
            if (nonzero_counter) {
                std::uint8_t n = *red->counter;
                if (ic.original_called && ic.original_called->digits != ic.redirecting->digits)
                    n = static_cast<std::uint8_t>(n > 1 ? n - 1 : 1);
                d.counter = n;
            }
            d.privacy = (restricts || restricted(*ic.redirecting)) ? "full" : "off";
            c.diversions.push_back(std::move(d));
        }
        if (ic.original_called && (!ic.redirecting || ic.original_called->digits != ic.redirecting->digits) &&
            international_digits(*ic.original_called)) {
            identity::Diversion d;
            d.party = identity::isup_party("tel:+" + ic.original_called->digits);
            d.reason = std::string(red ? diversion_word(red->original_reason) : "unknown");
            if (nonzero_counter) d.counter = 1;
            d.privacy = (restricts || restricted(*ic.original_called)) ? "full" : "off";
            c.diversions.push_back(std::move(d));
        }
    }
    c.isup = std::move(ic);
}

}  // namespace

// ---- Privacy --------------------------------------------------------------------------

std::optional<std::string> Privacy::to_value(const Privacy& p) {
    std::string out;
    auto add = [&](bool on, std::string_view name) {
        if (!on) return;
        if (!out.empty()) out += ';';
        out += name;
    };
    add(p.header, "header");
    add(p.session, "session");
    add(p.user, "user");
    add(p.id, "id");
    add(p.critical, "critical");
    if (!out.empty()) return out;
    if (p.none) return std::string("none");
    return std::nullopt;
}

identity::Privacy identity::privacy_of(const RawMessage& message) {
    Privacy p;
    for (std::string_view field : header_values(message, HeaderName::extension("Privacy"))) {
        std::size_t start = 0;
        while (start <= field.size()) {
            std::size_t end = field.find_first_of(",;", start);
            if (end == std::string_view::npos) end = field.size();
            const std::string_view piece = trim_lws(field.substr(start, end - start));
            if (ascii_iequals(piece, "none")) p.none = true;
            else if (ascii_iequals(piece, "user")) p.user = true;
            else if (ascii_iequals(piece, "id")) p.id = true;
            else if (ascii_iequals(piece, "header")) p.header = true;
            else if (ascii_iequals(piece, "session")) p.session = true;
            else if (ascii_iequals(piece, "critical")) p.critical = true;
            start = end + 1;
        }
    }
    return p;
}

// ---- parties and their readers --------------------------------------------------------

identity::Party identity::Party::of(const NameAddrRef& na) {
    Party p{std::string(na.uri_text), {}};
    if (auto d = na.display_name()) p.display = std::string(d->view());
    return p;
}

std::optional<std::string> identity::text_of(std::optional<std::string_view> value) {
    if (!value || !is_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

std::optional<identity::RemoteParty> identity::remote_party_of(std::string_view value) {
    auto na = NameAddrRef::parse(value);
    if (!na) return std::nullopt;
    const Params params = na->params();
    RemoteParty r{Party::of(*na), true, false, param_text(params, "privacy")};
    if (auto party = params.get("party")) r.calling = ascii_iequals(party->view(), "calling");
    if (auto screen = params.get("screen")) r.screened = screen->view() == "yes";
    return r;
}

std::optional<identity::Diversion> identity::diversion_of(std::string_view value) {
    auto na = NameAddrRef::parse(value);
    if (!na) return std::nullopt;
    const Params params = na->params();
    Diversion d{Party::of(*na), param_text(params, "reason"), std::nullopt, std::nullopt, param_text(params, "privacy")};
    if (auto c = params.get("counter"))
        if (auto n = number_upto(c->view(), 255)) d.counter = static_cast<std::uint8_t>(*n);
    if (auto s = params.get("screen")) {
        if (s->view() == "yes") d.screened = true;
        else if (s->view() == "no") d.screened = false;
    }
    return d;
}

std::optional<identity::HistoryEntry> identity::history_of(std::string_view value) {
    auto na = NameAddrRef::parse(value);
    if (!na) return std::nullopt;
    const Params params = na->params();
    auto index = param_text(params, "index");
    if (!index) return std::nullopt;
    HistoryEntry h{std::move(*index), Party::of(*na), std::nullopt, std::nullopt, std::nullopt};
    constexpr std::pair<std::string_view, Retarget> kTargets[] = {
        {"rc", Retarget::Changed}, {"mp", Retarget::Mapped}, {"np", Retarget::Unchanged}};
    for (const auto& [name, kind] : kTargets) {
        if (!params.has(name)) continue;
        if (auto t = param_text(params, name)) h.target.emplace(kind, std::move(*t));
        break;
    }
    const std::string_view uri = na->uri_text;
    const std::size_t q = uri.find('?');
    const std::string_view before = uri.substr(0, q);
    if (auto c = Params::split(before).second.get("cause"))
        if (auto n = number_upto(c->view(), 0xFFFF)) h.cause = static_cast<std::uint16_t>(*n);
    if (q != std::string_view::npos) {
        std::string_view rest = uri.substr(q + 1);
        while (true) {
            const std::size_t amp = rest.find('&');
            const std::string_view entry = rest.substr(0, amp);
            const std::size_t eq = entry.find('=');
            if (ascii_iequals(entry.substr(0, eq), "Reason")) {
                if (eq != std::string_view::npos) h.reason = reason::parse(percent_decoded(entry.substr(eq + 1)));
                break;
            }
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    return h;
}

std::optional<identity::Verstat> identity::Verstat::in_uri(std::string_view uri) {
    constexpr std::string_view kName = "verstat=";
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + kName.size() <= uri.size(); ++i)
        if (ascii_iequals(uri.substr(i, kName.size()), kName)) {
            at = i + kName.size();
            break;
        }
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view v = uri.substr(at, uri.find_first_of(",;>?@", at) - at);
    if (v.empty() || !is_utf8(v)) return std::nullopt;
    if (ascii_iequals(v, "TN-Validation-Passed")) return Verstat{Kind::Passed, {}};
    if (ascii_iequals(v, "TN-Validation-Failed")) return Verstat{Kind::Failed, {}};
    if (ascii_iequals(v, "No-TN-Validation")) return Verstat{Kind::NotValidated, {}};
    return Verstat{Kind::Other, std::string(v)};
}

std::optional<identity::Party> identity::CallerIdentity::shown() const {
    if (!asserted.empty()) return asserted.front();
    for (const auto& r : remote_party)
        if (r.calling) return r.party;
    return std::nullopt;
}

identity::CallerIdentity identity::caller_of(const RawMessage& invite, bool trusted) {
    CallerIdentity c;
    c.trusted = trusted;
    if (trusted) {
        for (std::string_view v : field_values(invite, HeaderName::extension("P-Asserted-Identity")))
            if (auto na = NameAddrRef::parse(v)) c.asserted.push_back(Party::of(*na));
        for (std::string_view v : field_values(invite, HeaderName::extension("Remote-Party-ID")))
            if (auto r = remote_party_of(v)) c.remote_party.push_back(std::move(*r));
        for (const auto& p : c.asserted)
            if ((c.verstat = Verstat::in_uri(p.uri))) break;
        if (!c.verstat)
            if (auto from = header_values(invite, HeaderName::Known::From).next())
                if (auto na = NameAddrRef::parse(*from)) c.verstat = Verstat::in_uri(na->uri_text);
    }
    c.privacy = privacy_of(invite);
    for (std::string_view v : field_values(invite, HeaderName::extension("Diversion")))
        if (auto d = diversion_of(v)) c.diversions.push_back(std::move(*d));
    for (std::string_view v : field_values(invite, HeaderName::extension("History-Info")))
        if (auto h = history_of(v)) c.history.push_back(std::move(*h));
    const bool had_diversion_fields = header_values(invite, HeaderName::extension("Diversion")).next() ||
                                      header_values(invite, HeaderName::extension("History-Info")).next();
    read_isup(invite, c, had_diversion_fields);
    return c;
}

// ---- redirect targets and ISUP parties ------------------------------------------------

std::string redirect::requestable(std::string_view target) {
    const std::string_view uri = target.substr(0, target.find('?'));
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t semi = uri.find(';', start);
        const std::string_view part = uri.substr(start, semi == std::string_view::npos ? uri.npos : semi - start);
        const bool method = part.size() >= 7 && ascii_iequals(part.substr(0, 7), "method=");
        if (first || !method) {
            if (!first) out += ';';
            out += part;
        }
        first = false;
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

std::optional<std::string> identity::global_uri(const kelvor::isup::Number& number) {
    if (number.nature.kind != kelvor::isup::Nature::International || !number.is_dialable()) return std::nullopt;
    return "tel:+" + number.digits;
}

identity::Party identity::isup_party(std::string_view text) { return identity::Party{std::string(text), {}}; }

}  // namespace kelvor::ua
