/*
 * Keeps a bounded history of decisions for each call and writes it out as JSON. Records::note
 * sends a decision either to the anonymous record or to the record of its call, which it moves to
 * the back of the list, so the front is the call noted longest ago. A Record drops its oldest
 * decisions at its count limit, and note then trims calls and decisions until their text fits
 * kTextBudget. What is dropped is counted, and the counts appear in the output. Call ids, methods
 * and addresses pass through lossy_string, which repairs invalid UTF-8 before the caller's filter
 * sees the text.
 */
#include "kelvor-core/diag/record.hpp"

#include "kelvor-base/saturating.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-base/text.hpp"

namespace kelvor::diag {

namespace {

// Indexed by the numeric value of Reason, so the order must follow the enum. A surplus entry fails
// to compile, but a missing one only leaves an empty text at the end.
constexpr std::array<std::string_view, kReasonCount> kReasonTexts = {
    "transport.selected",
    "transport.promoted.size",
    "transport.refused.size",
    "transport.kept.datagram",
    "transport.compacted.size",
    "transport.lost",
    "transport.flow.dead",
    "request.sent",
    "request.retransmitted",
    "request.refused.overload",
    "request.refused.malformed",
    "request.refused.dialog",
    "request.refused.unreadable",
    "message.dropped.unreadable",
    "response.sent",
    "response.retransmitted",
    "transaction.unacknowledged",
    "request.answered.timeout",
    "dialog.fork.dropped",
    "auth.challenge.received",
    "auth.challenge.answered",
    "auth.challenge.declined",
    "dialog.created",
    "dialog.destroyed",
    "failure.refused",
    "failure.timeout",
    "failure.transport",
    "registration.service_route.ignored",
    "registration.gruu.ignored",
    "registration.associated_uri.ignored",
};

void number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// A text shorter than n comes back whole, and starting at position 0 cannot throw.
std::string_view prefix(std::string_view text, std::size_t n) noexcept { return text.substr(0, n); }

// The share of a decision in its record's text_bytes_. push and shed add and subtract this same
// measure, so a stored method must not change its length.
std::size_t method_bytes(const Decision& d) noexcept {
    if (!d.message) return 0;
    const auto* r = std::get_if<Decision::Request>(&*d.message);
    return r ? r->method.size() : 0;
}

void write_decision(std::string& out, const Decision& d, const TextFilter& filter) {
    // Whole microseconds, exact: 128 bits hold any duration's count.
    unsigned __int128 us = static_cast<unsigned __int128>(d.at.seconds) * 1'000'000 + d.at.nanos / 1'000;
    // A 128-bit number has at most 39 decimal digits. They are produced from the lowest up and
    // copied out backwards. For 1 s and 2,500,000 ns the value is 1,002,500; a zero still yields
    // one digit, because the loop body runs before its test.
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(us % 10));
        us /= 10;
    } while (us != 0);
    out += "{\"at_us\":";
    while (n > 0) out += digits[--n];
    out += ",\"reason\":";
    json::string(out, reason_text(d.reason));
    if (d.message) {
        out += ",\"direction\":";
        json::string(out, d.out ? "out" : "in");
        if (auto* r = std::get_if<Decision::Response>(&*d.message)) {
            out += ",\"status\":";
            number(out, r->status);
        } else {
            out += ",\"method\":";
            json::lossy_string(out, std::get<Decision::Request>(*d.message).method, filter);
        }
        out += ",\"bytes\":";
        number(out, d.bytes);
    }
    if (d.address) {
        out += ",\"address\":";
        json::lossy_string(out, socket_text(*d.address), filter);
    }
    if (d.protocol) {
        out += ",\"protocol\":";
        json::string(out, d.protocol->token());
    }
    if (d.size) {
        out += ",\"size\":";
        number(out, d.size->size);
        out += ",\"limit\":";
        number(out, d.size->limit);
    }
    out += '}';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// `maximal` gets the length of the maximal subpart to replace with one U+FFFD.
std::size_t utf8_at(std::string_view s, std::size_t i, std::size_t& maximal) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    maximal = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4). C0, C1, stray continuation bytes and F5 upwards
    // start no sequence at all.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    // `maximal` grows with each byte that fits. For E2 82 41 the second byte fits and the third
    // does not, so the result is 0 with `maximal` at 2: one replacement covers E2 82, and 41 is
    // read afresh as a letter.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) return 0;
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string_view reason_text(Reason r) noexcept {
    const auto i = static_cast<std::size_t>(r);
    // A value outside the table gives an empty text and no out-of-range read.
    return i < kReasonTexts.size() ? kReasonTexts[i] : std::string_view();
}

Decision Decision::about(const RawMessage& m, Reason r, bool out) {
    Decision d = plain(r);
    if (m.is_request())
        d.message = Request{std::string(prefix(kelvor::method_or_empty(m).as_str(), record::kMethodPrefix))};
    else d.message = Response{m.kind().status()->code};
    d.out = out;
    d.bytes = m.message_end;
    return d;
}

std::optional<std::string_view> call_key(const RawMessage& m) {
    auto v = kelvor::call_id(m);
    if (!v) return std::nullopt;
    return *v;
}

// ---------------------------------------------------------------------------------------
// Record

namespace record {

void Record::push(Instant now, Decision d) {
    if (max_ == 0) {
        saturating_inc(dropped_);
        return;
    }
    // The first decision kept sets time zero, and later ones store their distance from it. The
    // origin stays the same even after that first decision has been dropped.
    if (!origin_) origin_ = now;
    d.at = now.since(*origin_);
    if (d.message) {
        // A decision that was not built by Decision::about may carry a longer method. It has to be
        // cut before method_bytes counts it below.
        if (auto* r = std::get_if<Decision::Request>(&*d.message); r && r->method.size() > kMethodPrefix)
            r->method.resize(kMethodPrefix);
    }
    // Room is made before the new decision goes in, so the record does not exceed max_ even for a
    // moment.
    while (decisions_.size() >= max_) {
        text_bytes_ -= method_bytes(decisions_.front());
        decisions_.pop_front();
        saturating_inc(dropped_);
    }
    text_bytes_ += method_bytes(d);
    decisions_.push_back(std::move(d));
}

// Gives up the oldest decision to save text. False means there was nothing left, which
// Records::note uses to end its trimming.
bool Record::shed() {
    if (decisions_.empty()) return false;
    text_bytes_ -= method_bytes(decisions_.front());
    decisions_.pop_front();
    saturating_inc(dropped_);
    return true;
}

void Record::write_json(std::string& out, const TextFilter& filter) const {
    out += "{\"call_id\":";
    if (call_id_) json::lossy_string(out, *call_id_, filter);
    else out += "null";
    out += ",\"dropped\":";
    number(out, dropped_);
    out += ",\"decisions\":[";
    bool first = true;
    for (const Decision& d : decisions_) {
        if (!first) out += ',';
        first = false;
        write_decision(out, d, filter);
    }
    out += "]}";
}

std::string Record::to_json(const TextFilter& filter) const {
    std::string out;
    write_json(out, filter);
    return out;
}

void Records::note(std::optional<std::string_view> call_id, Decision d) {
    // Without a current time nothing is recorded, and nothing is counted as dropped either.
    if (!now_) return;
    if (!call_id) {
        anonymous_.push(*now_, std::move(d));
    } else if (max_records_ == 0) {
        saturating_inc(records_dropped_);
        return;
    } else {
        // Calls are keyed by a bounded prefix, so ids that differ only after it share one record.
        // find cuts its argument in the same way.
        call_id = prefix(*call_id, kCallIdPrefix);
        bool found = false;
        // The call noted last is the likeliest, so the search runs from the newest.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->call_id() == *call_id) {
                // it.base() points one past the match, so its predecessor is the match itself.
                // With A B C D and a hit on B, the rotation gives A C D B. The search must stop
                // after it, because the elements have moved under the iterator.
                std::rotate(std::prev(it.base()), it.base(), calls_.end());
                calls_.back().push(*now_, std::move(d));
                found = true;
                break;
            }
        }
        if (!found) {
            while (calls_.size() >= max_records_) {
                calls_.pop_front();
                saturating_inc(records_dropped_);
            }
            calls_.emplace_back(std::string(*call_id), max_decisions_);
            calls_.back().push(*now_, std::move(d));
        }
    }
    // Past the budget of peer text the least recently noted calls go first, then
    // the oldest decisions of what is left.
    std::size_t total = text_bytes();
    while (total > kTextBudget) {
        // The call just noted sits at the back, so dropping from the front while more than one
        // call remains cannot remove it.
        if (calls_.size() > 1) {
            total -= calls_.front().text_bytes();
            calls_.pop_front();
            saturating_inc(records_dropped_);
            continue;
        }
        // The anonymous record gives way first as long as it holds text; only then does the last
        // remaining call lose decisions.
        Record& victim = anonymous_.text_bytes() > 0 || calls_.empty() ? anonymous_ : calls_.back();
        const std::size_t before = victim.text_bytes();
        // A decision without a method frees no bytes, so several rounds may pass before the total
        // falls. An empty victim ends the loop, which could otherwise run forever.
        if (!victim.shed()) break;
        total -= before - victim.text_bytes();
    }
}

std::size_t Records::text_bytes() const noexcept {
    std::size_t n = anonymous_.text_bytes();
    for (const Record& r : calls_) n += r.text_bytes();
    return n;
}

void Records::note_anonymous(Decision d) { note(std::nullopt, std::move(d)); }

// The result points into calls_, and a later note may evict or reorder the records, so it should
// not be kept across one.
const Record* Records::find(std::string_view call_id) const noexcept {
    call_id = prefix(call_id, kCallIdPrefix);
    for (const Record& r : calls_)
        if (r.call_id() == call_id) return &r;
    return nullptr;
}

std::string Records::to_json(const TextFilter& filter) const {
    std::string out = "{\"records_dropped\":";
    number(out, records_dropped_);
    out += ",\"records\":[";
    // The anonymous record is written first even when it is empty, so each call after it can start
    // with a comma.
    anonymous_.write_json(out, filter);
    for (const Record& r : calls_) {
        out += ',';
        r.write_json(out, filter);
    }
    out += "]}";
    return out;
}

}  // namespace record

// ---------------------------------------------------------------------------------------
// JSON

namespace json {

void string(std::string& out, std::string_view text) { append_json_string(out, text); }

void lossy_string(std::string& out, std::string_view bytes) { lossy_string(out, bytes, TextFilter{}); }

void lossy_string(std::string& out, std::string_view bytes, const TextFilter& filter) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 1;
        const std::size_t n = utf8_at(bytes, i, maximal);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            // `maximal` is at least 1, so the loop moves forward on any input.
            i += maximal;
        } else {
            text.append(bytes.substr(i, n));
            i += n;
        }
    }
    // The filter gets valid UTF-8, and escaping comes after it, so quotes or control characters in
    // its result cannot break the JSON. An empty filter leaves the text as it is.
    string(out, filter ? filter(text) : text);
}

}  // namespace json

std::string socket_text(const SocketAddr& a) {
    std::string out;
    if (a.ip.family == IpAddr::V4) {
        out = a.ip.to_string();
    } else {
        // The brackets keep the colons of an IPv6 address apart from the one before the port. A
        // scope id of zero means none is set and is left out.
        out = "[" + a.ip.to_string();
        if (a.scope_id != 0) out += "%" + std::to_string(a.scope_id);
        out += "]";
    }
    out += ":" + std::to_string(a.port);
    return out;
}

}  // namespace kelvor::diag
