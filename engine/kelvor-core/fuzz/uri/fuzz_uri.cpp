// URI reader harness: every parse entry point and every accessor over arbitrary
// bytes, with the invariants that tie the borrowed and owned forms together.
// Input: one URI, or two separated by a newline for the comparison.
#include "kelvor-core/msg/uri.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kelvor;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t touch(std::string_view s) {
    std::size_t sum = 0;
    for (char c : s) sum += static_cast<unsigned char>(c);
    return sum;
}

std::size_t walk_sip(const SipUriRef& s) {
    std::size_t sum = touch(s.scheme.text());
    if (s.user) sum += touch(*s.user);
    if (s.password) sum += touch(*s.password);
    sum += touch(s.host.to_string());
    sum += s.port.value_or(0);
    sum += s.is_loose_route() + s.has_param("transport");
    if (auto m = s.maddr()) sum += touch(*m);
    UriParamIter pi = s.param_iter();
    while (auto p = pi.next()) {
        sum += touch(p->name);
        if (p->value) sum += touch(*p->value);
    }
    UriHeaderIter hi = s.header_iter();
    while (auto h = hi.next()) sum += touch(h->name) + touch(h->value);
    return sum;
}

void one(std::string_view text) {
    volatile std::size_t sink = 0;
    sink = sink + touch(uri::unescape(text).text()) + touch(uri::decode_unreserved(text));
    if (auto hp = uri::parse_hostport(text)) sink = sink + touch(hp->host.to_string());

    auto ref = UriRef::parse(text);
    auto owned = Uri::parse(text);
    check(ref.has_value() == owned.has_value());
    if (!ref) {
        check(ref.error() == owned.error());
        check(!ref.error().message().empty());
        Uri kept = Uri::from_rendered(text);
        check(kept.text() == text);
        sink = sink + touch(kept.debug()) + touch(kept.as_uri_ref().to_string());
        return;
    }
    check(owned->text() == text);
    check(owned->scheme() == ref->scheme());
    // The owned form's spans give back what the borrowed parse saw.
    std::string shown = ref->to_string();
    check(owned->as_uri_ref().to_string() == shown);
    sink = sink + touch(owned->debug());

    if (const SipUriRef* s = ref->sip()) {
        auto os = owned->sip();
        check(os.has_value());
        check(os->user == s->user && os->password == s->password && os->host == s->host && os->port == s->port &&
              os->params == s->params && os->headers == s->headers);
        sink = sink + walk_sip(*s);
        // What we display reads back, and displays the same again.
        auto again = UriRef::parse_str(shown);
        check(again.has_value());
        check(again->to_string() == shown);
        // The request-URI form is a sip URI without headers or "method".
        Uri r = owned->as_request_uri();
        auto rs = r.sip();
        check(rs.has_value());
        check(rs->headers.empty() && !rs->has_param("method"));
        check(rs->host == s->host && rs->user == s->user && rs->port == s->port);
        check(r.as_request_uri().shares_text_with(r));
    } else {
        check(!owned->sip().has_value());
        check(owned->equivalent(*owned));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    one(input);
    std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string_view a = input.substr(0, nl);
    std::string_view b = input.substr(nl + 1);
    one(a);
    one(b);
    auto ua = Uri::parse(a);
    auto ub = Uri::parse(b);
    if (ua && ub) check(ua->equivalent(*ub) == ub->equivalent(*ua));
    check(uri::text_matches(a, b, true) == uri::text_matches(b, a, true));
    check(uri::text_matches(a, b, false) == uri::text_matches(b, a, false));
    check(uri::text_matches(a, b, false) == (uri::decode_unreserved(a) == uri::decode_unreserved(b)));
    return 0;
}
