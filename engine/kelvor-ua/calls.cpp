/*
 * Keeps a bounded record of ended calls and reads or builds small pieces of SIP and SDP text.
 * EndedCalls pairs a map for lookup with a queue for age, and its methods must keep the same
 * handles in both. The other functions hold no state and work only on their arguments.
 */
#include "kelvor-ua/calls.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"

namespace kelvor::ua::calls {

void EndedCalls::add(CallHandle call, EndedCall ended) {
    // A handle already present is overwritten in place and keeps its age. Queuing it again would
    // put it in order_ twice, and the older copy would later push out the record too early.
    if (auto it = table_.find(call); it != table_.end()) {
        it->second = std::move(ended);
        return;
    }
    // Makes room before inserting, so the table never exceeds 32: adding a 33rd call drops the
    // oldest.
    while (table_.size() >= kCapacity && !order_.empty()) {
        table_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(call);
    table_.emplace(call, std::move(ended));
}

// The pointer refers into the table and is valid until that record is removed, which a later add
// may do.
const EndedCall* EndedCalls::find(CallHandle call) const {
    auto it = table_.find(call);
    return it == table_.end() ? nullptr : &it->second;
}

std::optional<EndedCall> EndedCalls::take(CallHandle call) {
    auto it = table_.find(call);
    if (it == table_.end()) return std::nullopt;
    EndedCall out = std::move(it->second);
    table_.erase(it);
    // The handle must leave the queue as well. A leftover one would use up an eviction step
    // without freeing a place, or hit a newer record that reuses the handle.
    std::erase(order_, call);
    return out;
}

// Turns "m=audio 4000 RTP/AVP 0 8" into "m=audio 0 RTP/AVP 0", in the order of the offer. Other
// lines are dropped, and both CRLF and bare LF endings are accepted.
std::string refusing_answer(std::string_view offer) {
    std::string out = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
    while (!offer.empty()) {
        const std::size_t end = offer.find('\n');
        std::string_view line = offer.substr(0, end);
        offer = end == std::string_view::npos ? std::string_view{} : offer.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("m=")) continue;
        // m=<media> <port> <proto> <fmt> ...
        std::string_view rest = line.substr(2);
        std::string_view words[4];
        std::size_t n = 0;
        // Stops after four words, so the formats behind the first are ignored. A line with fewer
        // than four has no format to repeat and is skipped.
        while (n < 4 && !rest.empty()) {
            const std::size_t sp = rest.find(' ');
            words[n++] = rest.substr(0, sp);
            rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        }
        if (n < 4) continue;
        out.append("m=").append(words[0]).append(" 0 ").append(words[2]).append(" ").append(words[3]).append("\r\n");
    }
    return out;
}

// A tag that is present but has no value counts as missing. The returned parts are views, so the
// text behind value must outlive them.
std::optional<ReplacesValue> replaces_of(std::string_view value) {
    auto [call_id, params] = Params::split(value);
    auto to_tag = params.find("to-tag");
    auto from_tag = params.find("from-tag");
    if (!to_tag || !to_tag->value || !from_tag || !from_tag->value) return std::nullopt;
    return ReplacesValue{call_id, *to_tag->value, *from_tag->value, params.has("early-only")};
}

bool replaces_authorised(const std::optional<SocketAddr>& sender, const std::optional<SocketAddr>& far_address) {
    return sender && far_address && *sender == *far_address;
}

namespace {

// True for "0", "0." and "0.000"; false for "0.001", "1" and "00". Comparing text avoids number
// parsing and rounding.
bool q_is_zero(std::string_view q) {
    if (q.empty() || q.front() != '0') return false;
    if (q.size() == 1) return true;
    if (q[1] != '.') return false;
    for (char c : q.substr(2))
        if (c != '0') return false;
    return true;
}

}  // namespace

bool accepts_sdp(const RawMessage& invite) {
    bool any_field = false;
    int best_rank = -1;
    std::size_t best_specific = 0;
    bool best_ok = false;
    for (std::string_view field : header_values(invite, HeaderName::Known::Accept)) {
        any_field = true;
        for (std::string_view range : CommaList(field)) {
            auto [type_text, params] = Params::split(range);
            const std::size_t slash = type_text.find('/');
            if (slash == std::string_view::npos) continue;
            const std::string_view type = type_text.substr(0, slash);
            const std::string_view sub = type_text.substr(slash + 1);
            int rank = -1;
            if (ascii_iequals(type, "application") && ascii_iequals(sub, "sdp")) rank = 2;
            else if (ascii_iequals(type, "application") && sub == "*") rank = 1;
            else if (type == "*" && sub == "*") rank = 0;
            if (rank < 0) continue;
            bool ok = true;
            std::size_t specific = 0;
            for (const Param& p : params) {
                // Parameters in front of q make a range more specific; q ends the count, and what
                // follows it is not looked at. A range without q is acceptable.
                if (ascii_iequals(p.name, "q")) {
                    ok = !(p.value && q_is_zero(*p.value));
                    break;
                }
                ++specific;
            }
            if (rank > best_rank || (rank == best_rank && specific > best_specific)) {
                best_rank = rank;
                best_specific = specific;
                best_ok = ok;
            } else if (rank == best_rank && specific == best_specific) {
                // Between equally specific ranges, one acceptable entry is enough.
                best_ok = best_ok || ok;
            }
        }
    }
    if (!any_field) return true;
    return best_rank >= 0 && best_ok;
}

// Reads the first field only and ignores its parameters: "1800;refresher=uac" gives 1800. The
// limit passed is the largest 32-bit value.
std::optional<std::uint64_t> session_expires(const RawMessage& invite) {
    std::optional<std::string_view> value = header_values(invite, HeaderName::Known::SessionExpires).next();
    if (!value) return std::nullopt;
    auto [main, params] = Params::split(*value);
    (void)params;
    return read_decimal(main, 0xFFFF'FFFFu);
}

}  // namespace kelvor::ua::calls
