#include "kelvor-ua/identity.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/isup/isup.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/views.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

namespace {

std::string_view trim_ws(std::string_view v) noexcept {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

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
            const std::string_view piece = trim_ws(field.substr(start, end - start));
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
    // The parameter sits in the user part of a tel-style number or among the URI's own.
    const std::string_view before = uri.substr(0, uri.find('?'));
    std::size_t at = 0;
    while ((at = before.find(';', at)) != std::string_view::npos) {
        ++at;
        std::string_view piece = before.substr(at, before.find_first_of(";@", at) - at);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos || !ascii_iequals(piece.substr(0, eq), "verstat")) continue;
        const std::string_view v = piece.substr(eq + 1);
        if (!is_utf8(v)) return std::nullopt;
        if (v == "TN-Validation-Passed") return Verstat{Kind::Passed, {}};
        if (v == "TN-Validation-Failed") return Verstat{Kind::Failed, {}};
        if (v == "No-TN-Validation") return Verstat{Kind::NotValidated, {}};
        return Verstat{Kind::Other, std::string(v)};
    }
    return std::nullopt;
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
