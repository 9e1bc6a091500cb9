#pragma once
// Reason header values (RFC 3326): reading, writing, and merging into an
// application's extra header fields. The value type itself is `Reason` of event.hpp,
// whose protocol is the text "SIP", "Q.850" or another token as received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-ua/account.hpp"
#include "kelvor-ua/reason_value.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::reason {

// A reason of that protocol; an empty text gives none.
Reason sip(std::uint16_t cause, std::string_view text = {});
Reason q850(std::uint16_t cause, std::string_view text = {});

// One header value; none when its protocol token is unreadable. A bad cause or text is
// only left out.
std::optional<Reason> parse(std::string_view value);
// Every readable value of every Reason field, at most one per protocol, first kept.
std::vector<Reason> all_in(const RawMessage& message);

std::string to_value(const Reason& reason);
// The values joined by ", ", a repeated protocol left out; none for an empty list.
std::optional<std::string> field(const std::vector<Reason>& reasons);
// The fields with this stack's Reason replacing any of the application's own; the fields
// as given when there are no reasons.
std::vector<Extra> with_reason(const std::vector<Extra>& headers, const std::vector<Reason>& reasons);

// Whether two reasons speak the same protocol: SIP and Q.850 by kind, others by exact text.
bool same_protocol(const Reason& a, const Reason& b) noexcept;

}  // namespace kelvor::ua::reason
