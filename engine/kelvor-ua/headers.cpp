#include "kelvor-ua/headers.hpp"

#include <algorithm>
#include <array>

namespace kelvor::ua {

namespace {

using K = HeaderName::Known;

// The names the stack writes on every message; those it writes as extension names
// are matched by text.
constexpr std::array kBoth{K::CallId, K::CSeq, K::From, K::To, K::Via, K::MaxForwards, K::Contact,
                           K::Route, K::RecordRoute, K::ContentType, K::ContentLength};
constexpr std::array kCall{K::Allow, K::Supported, K::Require, K::RSeq, K::SessionExpires, K::MinSE,
                           K::Authorization, K::ProxyAuthorization};
constexpr std::array kRegister{K::Expires, K::Authorization, K::ProxyAuthorization};

template <std::size_t N>
bool listed(const std::array<K, N>& list, K k) {
    return std::find(list.begin(), list.end(), k) != list.end();
}

}  // namespace

std::expected<HeaderName, HeaderRefused> HeadersFor::check(std::string_view name, std::string_view value) const {
    auto parsed = HeaderName::from_bytes(name);
    if (!parsed) return std::unexpected(HeaderRefused::not_a_name());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto u = static_cast<unsigned char>(value[i]);
        if (u == 0x7F || (u < 0x20 && u != 0x09)) return std::unexpected(HeaderRefused::control_byte(i));
    }
    bool stacks = false;
    if (parsed->is_known()) {
        const K k = parsed->known();
        stacks = listed(kBoth, k) || (kind == Kind::Call ? listed(kCall, k) : listed(kRegister, k));
    }
    if (stacks) {
        // The canonical long name is static text for a known name.
        return std::unexpected(HeaderRefused::written_by_the_stack(parsed->as_str()));
    }
    return *parsed;
}

}  // namespace kelvor::ua
