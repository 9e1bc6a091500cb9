// Feeds arbitrary bytes to the message parser, the salvage reader and every header view,
// and checks the invariants a caller relies on: spans stay inside the bytes, the body
// lies inside the message, an owned copy reads the same as the view it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"

namespace {

using namespace kelvor;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

void check_span(std::string_view bytes, Span s) { CHECK(s.start <= s.end && s.end <= bytes.size()); }

// Touches every byte of a text so the sanitizers see reads past the end.
std::size_t touch(std::string_view t) {
    std::size_t sum = 0;
    for (char c : t) sum += static_cast<unsigned char>(c);
    return sum;
}

volatile std::size_t g_sink;

void name_addr(std::string_view v) {
    if (auto n = NameAddrRef::parse(v)) {
        CHECK(!n->uri_text.empty());
        if (auto d = n->display_name()) g_sink = touch(d->view());
        if (auto t = n->tag()) g_sink = touch(t->view());
        if (auto q = n->q(); q && *q) CHECK(**q <= 1000);
        (void)n->expires();
        g_sink = n->uri.to_string().size();
    }
    if (auto r = RouteRef::parse(v)) CHECK(r->bracketed);
}

void via(std::string_view v) {
    if (auto via = ViaRef::parse(v)) {
        CHECK(!via->protocol.empty() && !via->version.empty() && !via->transport.empty());
        if (auto b = via->branch()) g_sink = touch(b->view());
        if (auto m = via->maddr()) g_sink = touch(m->view());
        (void)via->rport();
        g_sink = via->host.to_string().size();
    }
}

void auth(std::string_view v) {
    if (auto c = ChallengeRef::parse(v)) {
        CHECK(is_token(c->scheme));
        (void)c->stale();
        if (auto o = c->opaque()) g_sink = touch(o->view());
        for (std::string_view name : {"realm", "nonce", "qop", "algorithm"})
            if (auto r = c->param_raw(name)) g_sink = touch(*r);
    }
    (void)CredentialsRef::parse(v);
}

void scalar_views(std::string_view v) {
    if (auto e = EventRef::parse(v)) {
        CHECK(e->matches(*e));
        if (auto id = e->id()) g_sink = touch(id->view());
    }
    if (auto s = SubscriptionStateRef::parse(v)) {
        (void)s->expires();
        (void)s->retry_after();
        if (auto r = s->reason()) g_sink = touch(r->view());
    }
    if (auto m = MediaTypeRef::parse(v)) {
        for (const Param& p : m->params()) g_sink = touch(p.name);
    }
    (void)CSeq::parse(v);
    (void)RAck::parse(v);
    (void)SipDate::parse(v);
    (void)digits(v);
    g_sink = touch(unfold(v).view());
    g_sink = touch(unquote(v).view());
    g_sink = is_quoted(v);
    auto [main, params] = Params::split(v);
    g_sink = touch(main);
    for (const Param& p : params) {
        g_sink = touch(p.name);
        if (p.value) g_sink = touch(*p.value);
    }
    (void)params.get("tag");
}

void every_view(std::string_view value) {
    scalar_views(value);
    auth(value);
    name_addr(value);
    via(value);
    std::size_t n = 0;
    for (std::string_view item : CommaList(value)) {
        name_addr(item);
        via(item);
        if (++n > 64) break;
    }
}

void check_message(const RawMessage& m) {
    CHECK(m.body_start <= m.message_end);
    CHECK(m.message_end <= m.bytes.size());
    for (const HeaderSlot& s : m.slots) {
        check_span(m.bytes, s.name);
        check_span(m.bytes, s.value);
        CHECK(!m.name(s).empty());
        CHECK(HeaderName::from_bytes(m.name(s)).has_value());
        CHECK(m.value(s).empty() || !is_lws(m.value(s).front()));
        CHECK(m.value(s).empty() || !is_lws(m.value(s).back()));
    }
    if (auto* r = std::get_if<RequestLine>(&m.start_line)) {
        check_span(m.bytes, r->method);
        check_span(m.bytes, r->uri);
        CHECK(m.method().has_value());
        if (auto u = m.request_uri(); u && *u) g_sink = (*u)->to_string().size();
    } else {
        const auto& st = std::get<StatusLine>(m.start_line);
        CHECK(st.code >= 100 && st.code <= 699);
        CHECK(!m.request_uri());
    }
    g_sink = m.debug().size();
    OwnedMessage owned = m.to_owned();
    const RawMessage o = owned.raw();
    CHECK(o.slots.size() == m.slots.size());
    CHECK(o.body() == m.body());
    for (std::size_t i = 0; i < m.slots.size(); ++i) {
        CHECK(o.name(o.slots[i]) == m.name(m.slots[i]));
        CHECK(o.value(o.slots[i]) == m.value(m.slots[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<HeaderSlot> slots;

    for (bool strict : {false, true}) {
        auto m = parse_with_limits(bytes, slots, strict, DEFAULT_PARSE_LIMITS);
        if (m) {
            check_message(*m);
            if (!strict)
                for (const HeaderSlot& s : m->slots) every_view(m->value(s));
        } else {
            g_sink = m.error().message().size();
        }
    }

    // Tight limits derived from the input, so every limit is reached now and then.
    ParseLimits tight;
    tight.max_message_bytes = static_cast<std::uint32_t>(size ? size - (data[0] & 1) : 0);
    tight.max_header_value_bytes = size > 1 ? data[1] : 0;
    tight.max_headers = size > 2 ? static_cast<std::uint16_t>(data[2] & 15) : 0;
    if (auto m = parse_with_limits(bytes, slots, false, tight)) {
        check_message(*m);
        CHECK(m->slots.size() <= tight.max_headers);
        for (const HeaderSlot& s : m->slots) CHECK(s.value.len() <= tight.max_header_value_bytes);
    }

    if (auto s = salvage_request(bytes, slots, 8)) {
        CHECK(s->slots.size() <= 8);
        check_message(*s);
        CHECK(s->body().empty());
        for (const HeaderSlot& h : s->slots) every_view(s->value(h));
    }

    // Short inputs are header values in their own right.
    if (size <= 512) every_view(bytes);
    return 0;
}
