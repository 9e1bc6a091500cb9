/*
 * Turns an EngineState into diagnostic text. render builds one string in order: the row sections,
 * a counters line, then the caller's appendix; redaction runs over that whole string and
 * truncation comes last. The section template does the shared layout, while a lambda for each row
 * type writes the row's own text. render reads just the snapshot, so it takes no session lock.
 */
#include "kelvor/engine/state.hpp"

#include <algorithm>
#include <array>

#include "kelvor-core/diag/record.hpp"

namespace kelvor::state {
namespace {

constexpr std::size_t max_rows = kRowsShown;
constexpr std::string_view marker = "\n[truncated]\n";

// The callback appends one row's text without indent or newline, since both are added here.
template <class Row, class Line>
void section(std::string& out, std::string_view heading, const std::vector<Row>& rows, std::size_t total, Line line) {
    // Raises a total below the row count to that count, which lets accounts, having no separate
    // total, pass 0.
    total = std::max(total, rows.size());
    out += heading;
    out += ": ";
    out += std::to_string(total);
    out += '\n';
    for (std::size_t i = 0; i < rows.size() && i < max_rows; ++i) {
        out += "  ";
        line(out, rows[i]);
        out += '\n';
    }
    // A total of 40 gives 32 rows and "... and 8 more". The rest is counted from max_rows, not
    // from the rows printed, so a total above 32 must come with at least 32 rows.
    if (total > max_rows) out += "  ... and " + std::to_string(total - max_rows) + " more\n";
}

}  // namespace

std::string_view name_of(RegistrationState s) {
    // Indexed by enumerator value without a range check: the names must stay in
    // RegistrationState's declaration order, and a new enumerator needs its name at the same
    // position.
    static constexpr std::array<std::string_view, 10> names{
        "idle",         "registering", "registered", "refreshing", "unverified",
        "retrying",     "unregistered", "failed",    "restored",   "not registering"};
    return names[static_cast<std::size_t>(s)];
}

std::string_view name_of(CallState s) {
    // Follows CallState's declaration order under the same rule.
    static constexpr std::array<std::string_view, 8> names{"calling",   "incoming",  "ringing",     "early media",
                                                           "confirmed", "consulting", "terminating", "terminated"};
    return names[static_cast<std::size_t>(s)];
}

std::string truncate(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Also keeps the subtraction below from wrapping around.
    if (limit < marker.size()) return {};
    // text[keep] is the first byte dropped. With limit 20, keep starts at 7; if a three-byte
    // character fills bytes 6 to 8, keep steps back to 6 and the result is 19 bytes.
    std::size_t keep = limit - marker.size();
    // Back off over continuation bytes so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text += marker;
    return text;
}

std::string EngineState::render(std::string_view appendix, const Redactor& redact, std::size_t limit) const {
    std::string out = "kelvor engine state\n";
    section(out, "accounts", accounts, 0, [](std::string& o, const AccountRow& r) {
        o += "account " + std::to_string(r.id.value) + ": ";
        o += r.state ? name_of(*r.state) : std::string_view("unknown");
        o += ", " + r.address_of_record;
    });
    section(out, "calls", calls, calls_total, [](std::string& o, const CallRow& r) {
        o += "call " + std::to_string(r.call.value) + ": ";
        o += r.state ? name_of(*r.state) : std::string_view("unknown");
        if (r.media) o += ", media at " + diag::socket_text(*r.media);
    });
    section(out, "media sessions", sessions, sessions_total, [](std::string& o, const SessionRow& r) {
        o += "call " + std::to_string(r.call.value) + ": ";
        // Leaves just this lambda; section still ends the line.
        if (!r.running) {
            o += "busy on another thread, not waited for";
            return;
        }
        o += codec::display_name(r.running->codec);
        o += " to " + diag::socket_text(r.running->destination);
        o += ", sent " + std::to_string(r.running->sent);
        o += ", received " + std::to_string(r.running->received);
        o += ", lost " + std::to_string(r.running->lost);
    });
    using C = engine::Counters;
    const auto& c = counters;
    // Adds an inclusive range of counters, so a counter declared between the two ends joins the
    // total.
    auto sum = [&](C::Index from, C::Index to) {
        std::uint64_t s = 0;
        for (int i = from; i <= to; ++i) {
            const std::uint64_t v = c.values[static_cast<std::size_t>(i)];
            // Saturates instead of wrapping: with s at UINT64_MAX - 5, adding 10 gives UINT64_MAX.
            s = v > UINT64_MAX - s ? UINT64_MAX : s + v;
        }
        return s;
    };
    auto n = [&](C::Index i) { return std::to_string(c[i]); };
    out += "counters: registrations attempted " + n(C::RegistrationsAttempted) + ", succeeded " +
           n(C::RegistrationsSucceeded) + ", failed " + std::to_string(sum(C::FailedRejected, C::FailedRedirected)) +
           " (rejected " + n(C::FailedRejected) + ", bad credentials " + n(C::FailedBadCredentials) +
           ", unreachable " + n(C::FailedUnreachable) + ", redirected " + n(C::FailedRedirected) + "); calls ended " +
           std::to_string(sum(C::EndedLocalHangup, C::EndedExpired)) + " (local hangup " + n(C::EndedLocalHangup) +
           ", remote hangup " + n(C::EndedRemoteHangup) + ", refused " + n(C::EndedRefused) + ", cancelled " +
           n(C::EndedCancelled) + ", unreachable " + n(C::EndedUnreachable) + ", fork lost " + n(C::EndedForkLost) +
           ", abandoned " + n(C::EndedAbandoned) + ", expired " + n(C::EndedExpired) + "); media gaps " +
           n(C::MediaGaps) + "; jitter buffer events " + n(C::JitterBufferEvents) + "; stream transport wanted " +
           n(C::StreamTransportWanted) + "; active calls " + n(C::ActiveCalls) + "\n";
    out += appendix;
    // Redacting before the cut lets the redactor match text that truncation would split, and makes
    // limit apply to the redacted length. An empty redactor leaves the text as it is.
    return truncate(redact ? redact(out) : std::move(out), limit);
}

}  // namespace kelvor::state
