/*
 * Builds an account's settings step by step and renders them as SIP header values. The with_
 * methods work on an rvalue account and return it moved, so calls can be chained. The two that can
 * fail check their input before they change a field. The rendering methods share bracketed_uri,
 * which places the push parameters inside the URI. The contact functions at the end go the other
 * way and compare a URI's host and port with a socket address.
 */
#include "kelvor-ua/account.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-ua/websocket.hpp"

#include <algorithm>

namespace kelvor::ua {

namespace {

}  // namespace

Account Account::with_credentials(Credentials c) && {
    credentials = std::make_shared<const Credentials>(std::move(c));
    return std::move(*this);
}

Account Account::with_instance_id(std::string_view urn) && {
    // contact_with adds its own angle brackets, so a bracketed urn is stored bare. The size test
    // keeps a lone bracket from counting as both ends.
    if (urn.size() > 1 && urn.front() == '<' && urn.back() == '>') urn = urn.substr(1, urn.size() - 2);
    instance_id = std::string(urn);
    return std::move(*this);
}

Account Account::with_display_name(std::string_view name) && {
    display_name = std::string(name);
    return std::move(*this);
}

Account Account::with_stir_signing(StirSigning signing) && {
    stir_signing = std::move(signing);
    return std::move(*this);
}

Account Account::with_tls_client_tag(std::string_view tag) && {
    // An empty tag clears the setting and is not stored as an empty string.
    if (tag.empty()) tls_client_tag.reset();
    else tls_client_tag = std::string(tag);
    return std::move(*this);
}

std::expected<Account, TargetError> Account::with_websocket_target(std::optional<std::string_view> host,
                                                                   std::optional<std::string_view> resource) && {
    // The defaults only fill in for the check. The fields below keep what the caller gave, so an
    // omitted value stays unset.
    auto checked = WebSocketTarget::create(host.value_or("server"), resource.value_or("/ws"));
    if (!checked) return std::unexpected(TargetError{std::string(WebSocketTarget::sentence(checked.error()))});
    websocket_host = host ? std::optional<std::string>(std::string(*host)) : std::nullopt;
    websocket_resource = resource ? std::optional<std::string>(std::string(*resource)) : std::nullopt;
    return std::move(*this);
}

Account Account::with_quality_report_uri(Uri uri) && {
    quality_report_uri = std::move(uri);
    return std::move(*this);
}

Account Account::with_push(Push p) && {
    push = std::move(p);
    return std::move(*this);
}

Account Account::with_trust(const IpAddr& peer) && {
    // Adding the same peer twice leaves one entry.
    if (std::find(trusted_peers.begin(), trusted_peers.end(), peer) == trusted_peers.end())
        trusted_peers.push_back(peer);
    return std::move(*this);
}

Account Account::with_header(const HeaderName& name, std::string_view value) && {
    // Appends without looking for the name, so repeated headers are kept in call order.
    headers.push_back(Extra{std::string(name.as_str()), std::string(value)});
    return std::move(*this);
}

Account Account::with_locate(Uri server) && {
    server_uri = std::move(server);
    // A new server makes an earlier location result stale, so the flag is reset with it.
    located = false;
    return std::move(*this);
}

Account Account::with_realms(const std::vector<std::string_view>& names) && {
    // Replaces the earlier list; names do not add up over several calls.
    realms.clear();
    for (auto n : names) realms.push_back(std::make_shared<const std::string>(n));
    return std::move(*this);
}

std::expected<Account, UaError> Account::with_keepalive(std::uint64_t seconds, std::uint32_t nanos) && {
    const Duration d{seconds, nanos};
    // Both limits are included: exactly 1 second and exactly 120 seconds pass.
    if (d < Duration{1, 0} || d > Duration{120, 0}) return std::unexpected(UaError(UaError::InvalidKeepalive{d}));
    keepalive = d;
    return std::move(*this);
}

// Appends to out and leaves its earlier content alone. Semicolon, equals sign, question mark and
// closing angle bracket are not in kPlain, so a value cannot end its parameter or the URI: "a;b"
// becomes "a%3Bb".
void account::escape(std::string_view bytes, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kPlain = "!$&'()*+-./:[]_~";
    for (char c : bytes) {
        // char may be signed; without the cast a byte such as 0xC3 could give a negative index
        // into kHex.
        auto u = static_cast<unsigned char>(c);
        bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (alnum || (u < 0x80 && kPlain.find(c) != std::string_view::npos)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
}

// Parameters belong before the URI's "?" part, so the text is split there and the push parameters
// go between: "sip:a@h?x=1" gets them after "h". With no "?", the first substr takes the whole
// URI.
std::string Account::bracketed_uri(std::string_view uri, const Push* push, bool omit_prid) {
    const std::size_t q = uri.find('?');
    std::string out = "<";
    out.append(uri.substr(0, q));
    if (push) {
        out.append(";pn-provider=");
        account::escape(push->provider, out);
        if (push->param) {
            out.append(";pn-param=");
            account::escape(*push->param, out);
        }
        if (!omit_prid) {
            out.append(";pn-prid=");
            account::escape(push->prid, out);
        }
    }
    if (q != std::string_view::npos) out.append(uri.substr(q));
    out.push_back('>');
    return out;
}

std::string Account::contact_with(const Push* p, bool omit_prid) const {
    std::string out = bracketed_uri(contact.text(), p, omit_prid);
    // These parameters follow the closing bracket and so belong to the Contact value, not to the
    // URI.
    if (instance_id) {
        out.append(";+sip.instance=\"<");
        out.append(*instance_id);
        out.append(">\"");
    }
    if (p && p->wakes_itself) out.append(";+sip.pnsreg");
    return out;
}

// Leaves out the prid and everything contact_with adds after the bracket.
std::string Account::removal_contact_value() const {
    return bracketed_uri(contact.text(), push ? &*push : nullptr, true);
}

std::string Account::sender_value() const {
    std::string out;
    if (display_name) {
        out.push_back('"');
        for (char c : *display_name) {
            // Inside a quoted string a quote or backslash needs a backslash before it, or the name
            // would end early.
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.append("\" ");
    }
    out.push_back('<');
    out.append(aor.text());
    out.push_back('>');
    return out;
}

// Returns offsets into uri, with the end exclusive: "sip:al@h:5070;x=1?y" gives 7 and 13, the text
// "h:5070". An empty host part or another scheme gives nothing.
std::optional<std::pair<std::size_t, std::size_t>> contact::hostport_span(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = uri.substr(0, colon);
    if (!ascii_iequals(scheme, "sip") && !ascii_iequals(scheme, "sips")) return std::nullopt;
    std::size_t start = colon + 1;
    if (std::size_t at = uri.find('@', start); at != std::string_view::npos) start = at + 1;
    std::size_t end = uri.find('?', start);
    if (end == std::string_view::npos) end = uri.size();
    // Searches only before the "?", so a semicolon in the headers does not count.
    if (std::size_t semi = uri.substr(0, end).find(';', start); semi != std::string_view::npos) end = semi;
    if (end <= start) return std::nullopt;
    return std::pair{start, end};
}

// Compares literal addresses only: a host name does not parse as an IP, so it gives false and is
// not looked up.
bool contact::contact_names(const Uri& uri, const SocketAddr& address) {
    const std::string_view text = uri.text();
    auto span = hostport_span(text);
    if (!span) return false;
    const bool sips = ascii_iequals(text.substr(0, text.find(':')), "sips");
    std::string_view hp = text.substr(span->first, span->second - span->first);
    std::string_view host = hp;
    // Used when the URI names no port, as these are the SIP defaults for each scheme.
    std::uint16_t port = sips ? 5061 : 5060;
    const std::size_t last_colon = hp.rfind(':');
    const std::size_t close = hp.rfind(']');
    // A colon starts a port only after the closing bracket or when it is the only one.
    // "[2001:db8::1]:5070" has a port, the bare "2001:db8::1" has none. front() is valid because
    // hostport_span never returns an empty span.
    const bool port_colon =
        last_colon != std::string_view::npos && (close == std::string_view::npos || last_colon > close) &&
        (hp.front() == '[' || hp.find(':') == last_colon);
    if (port_colon) {
        std::string_view digits = hp.substr(last_colon + 1);
        // Five digits reach at most 99999, which fits 32 bits, so the limit can be tested after
        // the loop.
        if (digits.empty() || digits.size() > 5) return false;
        std::uint32_t p = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            p = p * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (p > 65535) return false;
        port = static_cast<std::uint16_t>(p);
        host = hp.substr(0, last_colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = IpAddr::parse(host);
    if (!ip) return false;
    return *ip == address.ip && port == address.port;
}

}  // namespace kelvor::ua
