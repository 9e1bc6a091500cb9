#include "kelvor-core/endpoint/fields.hpp"

#include "kelvor-core/msg/access.hpp"

namespace kelvor::fields {

bool is(const RawMessage& m, const HeaderSlot& slot, const HeaderName& name) noexcept {
    auto n = HeaderName::from_bytes(m.name(slot));
    return n && *n == name;
}

std::optional<std::string_view> first(const RawMessage& m, const HeaderName& name) noexcept {
    return header(m, name);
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

std::size_t count(const RawMessage& m, const HeaderName& name) noexcept { return header_count(m, name); }

std::expected<std::string_view, HeaderError> call_id(const RawMessage& m) { return kelvor::call_id(m); }
std::expected<CSeq, HeaderError> cseq(const RawMessage& m) { return kelvor::cseq(m); }
std::expected<NameAddrRef, HeaderError> from(const RawMessage& m) { return kelvor::from(m); }
std::expected<NameAddrRef, HeaderError> to(const RawMessage& m) { return kelvor::to(m); }

std::optional<std::string_view> top_via(const RawMessage& m) noexcept {
    auto v = first(m, HeaderName::Known::Via);
    if (!v) return std::nullopt;
    for (std::string_view item : CommaList(*v)) return item;
    return std::nullopt;
}

std::expected<Method, HeaderError> lookup_method(const RawMessage& m) { return transaction_lookup_method(m); }

Method method_or_empty(const RawMessage& m) {
    if (auto method = m.method()) return *method;
    return Method::extension("");
}

}  // namespace kelvor::fields
