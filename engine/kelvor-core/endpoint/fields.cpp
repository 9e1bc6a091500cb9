#include "kelvor-core/endpoint/fields.hpp"

namespace kelvor::fields {

bool is(const RawMessage& m, const HeaderSlot& slot, const HeaderName& name) noexcept {
    auto n = HeaderName::from_bytes(m.name(slot));
    return n && *n == name;
}

std::optional<std::string_view> first(const RawMessage& m, const HeaderName& name) noexcept {
    for (const HeaderSlot& s : m.slots)
        if (is(m, s, name)) return m.value(s);
    return std::nullopt;
}

std::expected<std::string_view, HeaderError> single(const RawMessage& m, const HeaderName& name) {
    std::optional<std::string_view> found;
    for (const HeaderSlot& s : m.slots) {
        if (!is(m, s, name)) continue;
        if (found) return std::unexpected(HeaderError::unexpected_repeat());
        found = m.value(s);
    }
    if (!found) return std::unexpected(HeaderError::missing());
    return *found;
}

std::size_t count(const RawMessage& m, const HeaderName& name) noexcept {
    std::size_t n = 0;
    for (const HeaderSlot& s : m.slots)
        if (is(m, s, name)) ++n;
    return n;
}

std::expected<std::string_view, HeaderError> call_id(const RawMessage& m) {
    auto v = single(m, HeaderName::Known::CallId);
    if (!v) return std::unexpected(v.error());
    return trim_lws(*v);
}

std::expected<CSeq, HeaderError> cseq(const RawMessage& m) {
    auto v = single(m, HeaderName::Known::CSeq);
    if (!v) return std::unexpected(v.error());
    return CSeq::parse(*v);
}

namespace {

std::expected<NameAddrRef, HeaderError> tagged(const RawMessage& m, HeaderName name) {
    auto v = single(m, name);
    if (!v) return std::unexpected(v.error());
    auto na = NameAddrRef::parse(*v);
    if (!na) return na;
    if (auto tag = na->tag()) {
        if (!is_token(tag->view())) return std::unexpected(HeaderError::malformed("a tag is a token"));
    }
    return na;
}

}  // namespace

std::expected<NameAddrRef, HeaderError> from(const RawMessage& m) { return tagged(m, HeaderName::Known::From); }
std::expected<NameAddrRef, HeaderError> to(const RawMessage& m) { return tagged(m, HeaderName::Known::To); }

std::optional<std::string_view> top_via(const RawMessage& m) noexcept {
    auto v = first(m, HeaderName::Known::Via);
    if (!v) return std::nullopt;
    for (std::string_view item : CommaList(*v)) return item;
    return std::nullopt;
}

std::expected<Method, HeaderError> lookup_method(const RawMessage& m) {
    if (!m.is_request()) {
        auto c = cseq(m);
        if (!c) return std::unexpected(c.error());
        return c->method;
    }
    Method method = method_or_empty(m);
    if (method.is(Method::Known::Ack)) return Method(Method::Known::Invite);
    return method;
}

Method method_or_empty(const RawMessage& m) {
    if (auto method = m.method()) return *method;
    return Method::extension("");
}

}  // namespace kelvor::fields
