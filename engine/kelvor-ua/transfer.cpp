/*
 * Writes and reads the short texts that a REFER's subscription exchanges: status lines for NOTIFY
 * bodies, Event and Subscription-State values, and the Replaces value of an attended transfer. The
 * functions hold no state, and each result depends on the arguments alone.
 */
#include "kelvor-ua/transfer.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor::ua::transfer {

std::string sipfrag(std::uint16_t status) {
    std::string out = "SIP/2.0 ";
    append_decimal(out, status);
    out.push_back(' ');
    out.append(StatusCode(status).reason().value_or("Unknown"));
    out.append("\r\n");
    return out;
}

std::optional<std::uint16_t> sipfrag_status(std::string_view body) {
    // Only the first line counts; without a line feed the whole body is that line.
    std::string_view line = body.substr(0, body.find('\n'));
    // The pieces between spaces, empty ones skipped.
    auto next_piece = [&]() -> std::string_view {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const std::size_t end = line.find(' ');
        std::string_view piece = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return piece;
    };
    const std::string_view version = next_piece();
    if (version.size() < 4 || !version.starts_with("SIP/")) return std::nullopt;
    std::string_view number = next_piece();
    // A bare line end (CR before the LF) is not part of the number.
    if (number.ends_with('\r')) number.remove_suffix(1);
    if (number.starts_with('+')) number.remove_prefix(1);
    // Text that is not a number gives no status, and neither does one outside 100 to 699, such as
    // 99 or 700.
    auto status = read_decimal(number, 65'535);
    if (!status || *status < 100 || *status > 699) return std::nullopt;
    return static_cast<std::uint16_t>(*status);
}

std::uint64_t seconds_left(std::optional<Instant> at, Instant now) {
    const Duration left = at ? at->since(now) : kSubscription;
    // A remainder under a second counts as 1, since "expires=0" would read as a subscription
    // already over.
    return left.seconds == 0 ? 1 : left.seconds;
}

std::string active(std::uint64_t seconds) { return "active;expires=" + std::to_string(seconds); }

// The same reading as every other subscription's NOTIFY gets.
bool terminated(std::string_view subscription_state) {
    auto state = SubscriptionStateRef::parse(subscription_state);
    return state && state->state.kind == StateValue::Kind::Terminated;
}

std::string event_value(std::optional<std::uint32_t> id) {
    std::string out = "refer";
    if (id) {
        out.append(";id=");
        append_decimal(out, *id);
    }
    return out;
}

std::string replaces_value(std::string_view call_id, std::string_view remote_tag, std::string_view local_tag) {
    std::string out(call_id);
    // The tags are named from the receiver's side: our remote tag is its own, hence to-tag.
    out.append(";to-tag=").append(remote_tag).append(";from-tag=").append(local_tag);
    return out;
}

}  // namespace kelvor::ua::transfer
