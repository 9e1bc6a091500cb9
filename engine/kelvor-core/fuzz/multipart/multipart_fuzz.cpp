// Two readers of outside input in one target.
// Multipart mode: the first line is a Content-Type value, the rest the body. Whatever
// is read must lie inside the body and respect the limits, and the leaf parts written
// back out with the builder must read back the same.
// Message mode: the whole input as a SIP message, then every typed accessor,
// `validate` and `session_body`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/multipart.hpp"

namespace {

using namespace kelvor;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool inside(std::string_view outer, std::string_view inner) {
    return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

bool has_cr_lf(std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; }

bool is_id_text(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E || b == '<' || b == '>') return false;
    }
    return true;
}

void walk(const Multipart& m, std::string_view body, std::uint32_t depth, std::uint32_t& parts) {
    require(depth <= 4);
    require(!m.parts.empty());
    for (const BodyPart& p : m.parts) {
        ++parts;
        require(inside(body, p.headers) && inside(body, p.body));
        if (p.content_id) require(inside(body, *p.content_id) && !p.content_id->empty());
        (void)p.handling();
        (void)p.is("application", "sdp");
        if (const Multipart* inner = p.nested()) walk(*inner, p.body, depth + 1, parts);
    }
}

void multipart_mode(std::string_view input) {
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return;
    auto mt = MediaTypeRef::parse(input.substr(0, nl));
    if (!mt) return;
    const std::string_view body = input.substr(nl + 1);
    auto mp = Multipart::parse(*mt, body);
    if (!mp) {
        require(!mp.error().message().empty());
        return;
    }
    std::uint32_t parts = 0;
    walk(*mp, body, 1, parts);
    require(parts <= 32);
    (void)mp->find("application", "isup");
    (void)mp->check_level([](const BodyPart& p) { return p.is("application", "sdp"); });

    // Write the typed parts back out and read them again.
    MultipartBuilder builder("mixed");
    std::vector<const BodyPart*> kept;
    for (const BodyPart& p : mp->parts) {
        if (!p.content_type || has_cr_lf(p.content_type->value)) continue;
        MultipartPart out;
        out.content_type = std::string(p.content_type->value);
        out.body.assign(p.body.begin(), p.body.end());
        if (p.disposition) {
            std::string d(p.disposition->type);
            if (!p.disposition->params.empty()) d += ";" + std::string(p.disposition->params);
            if (has_cr_lf(d)) continue;
            out.disposition = std::move(d);
        }
        if (p.content_id) {
            if (!is_id_text(*p.content_id)) continue;
            out.content_id = std::string(*p.content_id);
        }
        builder.part(std::move(out));
        kept.push_back(&p);
    }
    if (kept.empty()) return;
    auto built = builder.build();
    require(built.has_value());
    auto again_ct = MediaTypeRef::parse(built->content_type);
    require(again_ct.has_value());
    const std::string_view again_body(reinterpret_cast<const char*>(built->body.data()), built->body.size());
    if (again_body.size() > 65535) return;
    auto again = Multipart::parse(*again_ct, again_body);
    require(again.has_value());
    require(again->parts.size() == kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const BodyPart& a = *kept[i];
        const BodyPart& b = again->parts[i];
        require(a.body == b.body);
        require(b.content_type && a.content_type->value == b.content_type->value);
        require(a.content_id == b.content_id);
        require(a.disposition.has_value() == b.disposition.has_value());
        if (a.disposition) require(a.disposition->type == b.disposition->type && a.disposition->params == b.disposition->params);
        require((a.nested() != nullptr) == (b.nested() != nullptr));
    }
    auto twice = builder.build();
    require(twice && twice->body == built->body);
}

void message_mode(std::string_view input) {
    std::vector<HeaderSlot> slots;
    auto m = parse(input, slots, false);
    if (!m) return;
    const RawMessage& r = *m;
    (void)validate(r);
    require(inside(r.body(), session_body(r)));
    (void)call_id(r);
    (void)cseq(r);
    (void)from(r);
    (void)to(r);
    (void)max_forwards(r);
    (void)expires(r);
    (void)content_length(r);
    (void)content_type(r);
    (void)event(r);
    (void)subscription_state(r);
    (void)date(r);
    (void)rseq(r);
    (void)transaction_lookup_method(r);
    if (auto c = contact(r))
        for (const auto& e : c->entries) (void)e;
    std::size_t via_fields = header_count(r, HeaderName::Known::Via);
    std::size_t via_values = 0;
    for (std::string_view v : field_values(r, HeaderName::Known::Via)) {
        require(inside(input, v));
        ++via_values;
    }
    require(via_values >= via_fields);
    (void)tokens(r, HeaderName::Known::Supported).has("100rel");
    for (auto [n, v] : raw_headers(r)) require(inside(input, n) && inside(input, v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    multipart_mode(input);
    message_mode(input);
    return 0;
}
