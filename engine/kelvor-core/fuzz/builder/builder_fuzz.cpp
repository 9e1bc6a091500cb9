// Drives the builders with arbitrary field names, values, tags, URIs and reasons, and
// compacts and answers arbitrary parsed requests. What must hold: a message that builds
// has exactly the fields it was given (no value or name can smuggle one in or end the
// header early), its body intact; a request whose start line ends in CRLF compacts.
//
// Input, first byte even: builder mode. The rest is records split at NUL: the first is
// the Request-URI (or, for a response, the reason), then one record per field: a selector
// byte, then the value. A selector below the number of known names picks that name; any
// other selector takes an extension name from the record up to its first 0x01. A 0x02 in
// a value splits it into name-addr text and tag. The body follows the first 0x03 0x03.
// First byte odd: the rest is a message, read leniently, then compacted and answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/builder.hpp"

namespace {

using namespace kelvor;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

std::vector<std::string_view> split(std::string_view t, char c) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = t.find(c);
        out.push_back(t.substr(0, at));
        if (at == std::string_view::npos) return out;
        t.remove_prefix(at + 1);
    }
}

void check_built(const std::expected<OwnedMessage, BuildError>& m, const Fields& f) {
    if (!m) {
        (void)m.error().message();
        return;
    }
    const RawMessage raw = m->raw();
    CHECK(raw.slots.size() == f.entries.size() + (f.content_type ? 1 : 0) + 1);
    CHECK(raw.body() == f.body);
    CHECK(raw.message_end == m->bytes().size());
}

void build_mode(std::string_view in, bool response) {
    std::string_view body;
    if (const auto at = in.find("\x03\x03"); at != std::string_view::npos) {
        body = in.substr(at + 2);
        in = in.substr(0, at);
    }
    const auto records = split(in, '\0');
    Fields fields;
    for (std::size_t i = 1; i < records.size(); ++i) {
        std::string_view r = records[i];
        if (r.empty()) continue;
        const auto sel = static_cast<unsigned char>(r[0]);
        r.remove_prefix(1);
        std::string_view ext;
        if (sel >= HeaderName::known_count) {
            const auto cut = r.find('\x01');
            ext = r.substr(0, cut);
            r = cut == std::string_view::npos ? std::string_view{} : r.substr(cut + 1);
        }
        const HeaderName name = sel < HeaderName::known_count ? HeaderName(static_cast<HeaderName::Known>(sel))
                                                               : HeaderName::extension(ext);
        Value v = Value::text(r);
        if (const auto t = r.find('\x02'); t != std::string_view::npos)
            v = Value::tagged(r.substr(0, t), r.substr(t + 1));
        else if (name == HeaderName(HeaderName::Known::CSeq) && !r.empty() && r[0] == '#')
            v = Value::sequence(static_cast<std::uint32_t>(r.size()), Method::extension(r.substr(1)));
        else if (name == HeaderName(HeaderName::Known::Expires) && r.size() == 4)
            v = Value::number(static_cast<std::uint32_t>(static_cast<unsigned char>(r[0])) << 24 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(r[1])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(r[2])) << 8 |
                              static_cast<unsigned char>(r[3]));
        fields.add(name, std::move(v));
    }
    fields.body = std::string(body);
    if (!body.empty() && body.size() % 2) fields.content_type = std::string(records[0]);

    if (response) {
        ResponseBuilder b(StatusCode(static_cast<std::uint16_t>(100 + records.size() * 37 % 600)));
        b.fields = fields;
        if (records[0].size() % 3) b.reason = std::string(records[0]);
        b.to_tag(records[0]);
        check_built(b.build(), b.fields);
        check_built(b.build_refusal(), b.fields);
    } else {
        RequestBuilder b(records[0].size() % 2 ? Method(Method::Known::Invite) : Method::extension(records[0]),
                         records[0]);
        b.fields = fields;
        auto m = b.build();
        check_built(m, b.fields);
        if (m) {
            auto c = compact_request(m->raw(), {});
            CHECK(c);
            CHECK(c->raw().slots.size() == m->raw().slots.size());
            CHECK(c->raw().body() == m->raw().body());
        }
    }
}

void message_mode(std::string_view in) {
    std::vector<HeaderSlot> slots;
    auto m = parse(in, slots, false);
    if (!m || !m->is_request()) return;
    const auto lf = in.find('\n');
    const bool crlf_start = lf != std::string_view::npos && lf > 0 && in[lf - 1] == '\r';

    auto c = compact_request(*m, {});
    if (crlf_start) CHECK(c);
    if (c) {
        CHECK(c->raw().slots.size() == m->slots.size());
        CHECK(c->raw().body() == m->body());
    }
    const HeaderName allow = HeaderName::Known::Allow;
    std::size_t allows = 0;
    for (const auto& s : m->slots)
        if (HeaderName::from_bytes(m->name(s)) == allow) ++allows;
    if (auto c2 = compact_request(*m, {&allow, 1})) CHECK(c2->raw().slots.size() == m->slots.size() - allows);

    auto b = ResponseBuilder::for_request(*m, StatusCode(200));
    b.to_tag("fz");
    check_built(b.build(), b.fields);
    check_built(b.build_refusal(), b.fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2)
        message_mode(in);
    else
        build_mode(in, data[0] % 4 == 2);
    return 0;
}
