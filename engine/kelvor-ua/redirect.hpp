#pragma once
// Redirections both ways: the 3xx this end answers an incoming call with (its Contact
// and Diversion values), and the targets a 3xx to this end's INVITE offers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/error.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::redirect {

// A 3xx answer being built for `UserAgent::redirect`.
class Redirect {
public:
    // Refuses a status outside 300 to 399.
    static std::expected<Redirect, UaError> with_status(std::uint16_t status);
    Redirect to(Uri target) &&;
    Redirect diverted(std::string_view reason) &&;

    std::uint16_t status() const noexcept { return status_; }
    const std::vector<Uri>& targets() const noexcept { return targets_; }
    const std::optional<std::string>& diversion() const noexcept { return diversion_; }

private:
    explicit Redirect(std::uint16_t status) : status_(status) {}
    std::vector<Uri> targets_;
    std::optional<std::string> diversion_;
    std::uint16_t status_;
};

// "<a>, <b>": every target in angle brackets, in order.
std::string contact_value(const std::vector<Uri>& targets);
// The diversion reason as it stands after ";reason=": bare when a token, else quoted with
// quotes and backslashes escaped and control characters dropped; "" when empty.
std::string reason_text(std::string_view reason);
// "<" to ">;reason=" reason ";counter=1".
std::string diversion_value(std::string_view to_uri, std::string_view reason);

// A call follows a 3xx while it has tried at most this many targets, the placed target
// counting as the first: at most eight redirected INVITEs.
inline constexpr std::size_t kMaxTried = 8;

// What a call learned from 3xx answers to its INVITE.
struct Redirection {
    std::vector<Uri> tried;    // targets sent to, in order
    std::vector<Uri> pending;  // learned, most preferred first
    std::optional<Uri> target; // where the next INVITE goes instead of the placed target
};

// The Contact targets of a 3xx worth trying, most preferred first (q, then the order
// given): URI headers and `method` dropped; sip, sips and tel only; only sips when the
// call's current target is sips; none already tried or pending.
std::vector<Uri> candidates(const RawMessage& response, const Redirection& known, const Uri& current);

}  // namespace kelvor::ua::redirect
