#pragma once
// The few header reads the transaction, dialog and diagnostic layers make on a
// parsed message: fields found by classified name (compact forms included),
// single-valued fields, and the values of repeated, comma-separated fields.

#include <expected>
#include <optional>
#include <string_view>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor::fields {

// Whether the slot's name classifies as `name`.
bool is(const RawMessage& m, const HeaderSlot& slot, const HeaderName& name) noexcept;

// The value of the first field of that name.
std::optional<std::string_view> first(const RawMessage& m, const HeaderName& name) noexcept;

// The value of the only field of that name: Missing when none, UnexpectedRepeat when two or more.
std::expected<std::string_view, HeaderError> single(const RawMessage& m, const HeaderName& name);

// How many fields carry that name.
std::size_t count(const RawMessage& m, const HeaderName& name) noexcept;

// Calls f(value) for each comma-separated item of every field of that name, in order.
// f returns false to stop.
template <class F>
void each_value(const RawMessage& m, const HeaderName& name, F&& f) {
    for (const HeaderSlot& s : m.slots) {
        if (!is(m, s, name)) continue;
        for (std::string_view item : CommaList(m.value(s)))
            if (!f(item)) return;
    }
}

// The single Call-ID, with SP, HT, CR and LF removed at both ends.
std::expected<std::string_view, HeaderError> call_id(const RawMessage& m);
// The single CSeq, read.
std::expected<CSeq, HeaderError> cseq(const RawMessage& m);
// The single From or To as a name-addr whose tag, when present, is a token.
std::expected<NameAddrRef, HeaderError> from(const RawMessage& m);
std::expected<NameAddrRef, HeaderError> to(const RawMessage& m);
// The first comma-separated entry of the first Via field.
std::optional<std::string_view> top_via(const RawMessage& m) noexcept;
// The method a transaction is looked up under: a response's CSeq method, or the
// request's own method with ACK read as INVITE.
std::expected<Method, HeaderError> lookup_method(const RawMessage& m);
// The start-line method of a request; an unreadable one reads as an extension
// method with empty text.
Method method_or_empty(const RawMessage& m);

}  // namespace kelvor::fields
