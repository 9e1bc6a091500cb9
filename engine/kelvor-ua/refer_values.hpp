#pragma once
// Readers of the refer event package (RFC 3515) over a received message: the Refer-To
// target with its embedded Replaces (RFC 3891), Referred-By (RFC 3892), Refer-Sub
// (RFC 4488), and the Event package and id; and the writer of a Refer-To that carries
// a Replaces, which the reader reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/msg/uri.hpp"

namespace kelvor {
struct RawMessage;
}

namespace kelvor::ua::transfer {

struct ReferTo {
    Uri target;                               // without its header part
    std::optional<std::string> replaces;      // percent-decoded
    std::optional<std::string> referred_by;   // unfolded
    bool no_subscription = false;             // Refer-Sub: false

    // Shares the URI text, copies the rest.
    ReferTo clone() const { return *this; }
    // Whether the Replaces names a dialog (call-id with both tags).
    bool attended() const;
};

// Absent when the REFER cannot be used: no Refer-To or several, a URI that does not
// parse, a header embedded in the URI other than one Replaces, or a Replaces that
// decodes to a control byte (anything below 0x20 but tab, or 0x7F). A referral is
// placed from what the far end wrote, so nothing it could slip past the target's
// own grammar (extra headers, line breaks) is let through.
std::optional<ReferTo> refer_to(const RawMessage& message);

// The Refer-To URI for `target` with `replaces` embedded, every byte but letters,
// digits and "-._~" percent-escaped. `target` must carry no
// header part of its own.
std::string refer_to_uri(std::string_view target, std::string_view replaces);

// Whether the message carries exactly one Refer-Sub value, and it says "false" (RFC 4488).
bool no_subscription(const RawMessage& message);

// Whether the message's first Event field names the refer package.
bool package_is(const RawMessage& message);
// The id parameter of the message's first Event field, as an unsigned 32-bit number.
std::optional<std::uint32_t> event_id(const RawMessage& message);

}  // namespace kelvor::ua::transfer
