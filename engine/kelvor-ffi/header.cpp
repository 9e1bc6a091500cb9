// Reading header fields and the ISUP body out of a message the library handed over, and
// the reader of the extra header fields an application supplies.
#include "kelvor-ffi/header.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/isup/body.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor.h"

namespace kelvor::ffi::header {

Checked<std::vector<std::pair<std::string, std::string>>> supplied(const kelvor_header_t* headers, std::size_t count,
                                                                   ua::HeadersFor kind, bool refuse_user_agent) {
    if (count > max_fields) {
        return invalid("headers_len is " + std::to_string(count) +
                       ", and no message takes more than 64 fields of an application's");
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (count == 0) return out;
    if (headers == nullptr) return invalid("headers is null and headers_len says " + std::to_string(count));
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const kelvor_header_t& h = headers[i];
        auto at = [i](const std::string& sentence) {
            return invalid("headers[" + std::to_string(i) + "]: " + sentence);
        };
        auto name = read_required_text("name", h.name, h.name_len);
        if (!name) return at(name.error().sentence);
        auto value = read_text("value", h.value, h.value_len);
        if (!value) return at(value.error().sentence);
        const std::string_view v = value->value_or(std::string_view{});
        auto checked = kind.check(*name, v);
        if (!checked) {
            const ua::HeaderRefused& why = checked.error();
            if (why.kind == ua::HeaderRefused::Kind::WrittenByTheStack) {
                return at(std::string(why.name) +
                          " is written by the stack itself, and a second line of it is a message the two ends read "
                          "differently");
            }
            if (why.kind == ua::HeaderRefused::Kind::NotAName) return at("the name is not a token");
            return at(why.message());
        }
        if (refuse_user_agent && checked->is_known() && checked->known() == HeaderName::Known::UserAgent) {
            return at("User-Agent is written by the stack, from kelvor_stack_config_t::user_agent, and a second line "
                      "of it is a message the two ends read differently");
        }
        out.emplace_back(std::string(checked->as_str()), std::string(v));
    }
    return out;
}

namespace {

struct Parsed {
    std::vector<HeaderSlot> slots;
    std::optional<RawMessage> message;
};

Checked<std::string_view> read_message(const uint8_t* data, std::size_t length) {
    auto bytes = read_bytes("message", data, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return invalid("message is required and was not given");
    return std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
}

Checked<> parse_into(std::string_view bytes, Parsed& p) {
    auto parsed = parse_with_limits(bytes, p.slots, false, DEFAULT_PARSE_LIMITS);
    if (!parsed) return invalid("message is not a SIP message: " + parsed.error().message());
    p.message = *parsed;
    return {};
}

Checked<HeaderName> read_name(const char* data, std::size_t length) {
    auto name = read_required_text("name", data, length);
    if (!name) return std::unexpected(std::move(name.error()));
    auto parsed = HeaderName::from_bytes(*name);
    if (!parsed) return invalid("name is " + quoted(*name) + ", which is not a token and so names no header field");
    return *parsed;
}

// The offset of `piece` in `whole`, when it lies inside.
Checked<std::size_t> offset_in(std::string_view whole, std::string_view piece) {
    const auto* begin = whole.data();
    if (piece.data() < begin || piece.data() + piece.size() > begin + whole.size()) {
        return refuse(status::panic, "a value the parser returned is not inside the message it parsed");
    }
    return static_cast<std::size_t>(piece.data() - begin);
}

template <class Answer>
std::uint32_t with_message(const uint8_t* message, std::size_t message_len, const char* name, std::size_t name_len,
                           Answer&& answer) {
    return boundary([&]() -> Checked<> {
        auto bytes = read_message(message, message_len);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto field = read_name(name, name_len);
        if (!field) return std::unexpected(std::move(field.error()));
        Parsed p;
        if (auto ok = parse_into(*bytes, p); !ok) return ok;
        return answer(*bytes, *p.message, *field);
    });
}

}  // namespace
}  // namespace kelvor::ffi::header

using namespace kelvor;
using namespace kelvor::ffi;
using namespace kelvor::ffi::header;

extern "C" {

uint32_t kelvor_message_header(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                               size_t index, size_t* out_offset, size_t* out_len) {
    if (out_offset == nullptr || out_len == nullptr) {
        return boundary([]() -> Checked<> { return invalid("out_offset and out_len are both required"); });
    }
    return with_message(message, message_len, name, name_len,
                        [&](std::string_view bytes, const RawMessage& m, HeaderName field) -> Checked<> {
                            std::size_t count = 0;
                            for (std::string_view value : header_values(m, field)) {
                                if (count++ != index) continue;
                                auto at = offset_in(bytes, value);
                                if (!at) return std::unexpected(std::move(at.error()));
                                *out_offset = *at;
                                *out_len = value.size();
                                return {};
                            }
                            return invalid("index is " + std::to_string(index) + ", and " + field.to_string() +
                                           " is on " + std::to_string(count) + " lines");
                        });
}

uint32_t kelvor_message_header_count(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                     size_t* out_count) {
    if (out_count == nullptr) return boundary([]() -> Checked<> { return invalid("out_count is null"); });
    return with_message(message, message_len, name, name_len,
                        [&](std::string_view, const RawMessage& m, HeaderName field) -> Checked<> {
                            *out_count = header_count(m, field);
                            return {};
                        });
}

uint32_t kelvor_message_header_element(const uint8_t* message, size_t message_len, const char* name,
                                       size_t name_len, size_t index, size_t* out_offset, size_t* out_len) {
    if (out_offset == nullptr || out_len == nullptr) {
        return boundary([]() -> Checked<> { return invalid("out_offset and out_len are both required"); });
    }
    return with_message(message, message_len, name, name_len,
                        [&](std::string_view bytes, const RawMessage& m, HeaderName field) -> Checked<> {
                            std::size_t count = 0;
                            for (std::string_view value : field_values(m, field)) {
                                if (count++ != index) continue;
                                auto at = offset_in(bytes, value);
                                if (!at) return std::unexpected(std::move(at.error()));
                                *out_offset = *at;
                                *out_len = value.size();
                                return {};
                            }
                            return invalid("index is " + std::to_string(index) + ", and " + field.to_string() +
                                           " holds " + std::to_string(count) + " values");
                        });
}

uint32_t kelvor_message_header_element_count(const uint8_t* message, size_t message_len, const char* name,
                                             size_t name_len, size_t* out_count) {
    if (out_count == nullptr) return boundary([]() -> Checked<> { return invalid("out_count is null"); });
    return with_message(message, message_len, name, name_len,
                        [&](std::string_view, const RawMessage& m, HeaderName field) -> Checked<> {
                            std::size_t count = 0;
                            for (std::string_view value : field_values(m, field)) {
                                (void)value;
                                ++count;
                            }
                            *out_count = count;
                            return {};
                        });
}

uint32_t kelvor_message_isup(const uint8_t* message, size_t message_len, size_t* out_offset, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        if (out_offset == nullptr || out_len == nullptr) return invalid("out_offset and out_len are both required");
        auto bytes = read_message(message, message_len);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        Parsed p;
        if (auto ok = parse_into(*bytes, p); !ok) return ok;
        auto body = isup::IsupBody::find(*p.message);
        if (!body) {
            *out_offset = 0;
            *out_len = 0;
            return {};
        }
        auto at = offset_in(*bytes, body->bytes);
        if (!at) return std::unexpected(std::move(at.error()));
        *out_offset = *at;
        *out_len = body->bytes.size();
        return {};
    });
}

}  // extern "C"
