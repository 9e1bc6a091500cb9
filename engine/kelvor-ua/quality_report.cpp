/*
 * Turns a call's measurements into the text of a voice quality report. The body function writes
 * the session lines first, then has write_metrics append one block for the local side and a second
 * for the remote side when the far end sent figures. Those figures come in through from_block,
 * which turns unavailable readings into empty optionals that the writers later leave out.
 * Everything is appended to one string in report order, and nothing is kept between calls.
 */
#include "kelvor-ua/quality_report.hpp"

#include <cstdio>

#include "kelvor-rtp/xr/rtcp_xr.hpp"
#include "kelvor-ua/event.hpp"

namespace kelvor::ua::quality_report {

namespace {

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        // The lead byte fixes how many continuation bytes follow and narrows the range of the
        // first one: E0 and F0 raise the lower bound to exclude overlong forms, ED lowers the
        // upper bound to exclude surrogates, and F4 lowers it to stay within U+10FFFF. C0, C1 and
        // F5 upward cannot lead a sequence and are replaced alone.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // k counts the bytes accepted so far, the lead included, and stops at the first that does
        // not fit. E2 82 at the end of the input stops with k = 2 and gives one replacement for
        // both bytes; E0 80 stops with k = 1, so the 80 is examined again and gets a replacement
        // of its own.
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == need + 1) out.append(s.substr(i, k));
        else out.append(kReplacement);
        i += k;
    }
    return out;
}

void append_number(std::string& out, long long v) { out += std::to_string(v); }

// Converts 256ths to a percentage with one decimal, cut off rather than rounded: 128 gives 50.0, 3
// gives 1.1 and 255 gives 99.6, so 100.0 is not reachable.
std::string percent(std::uint8_t v) {
    const unsigned whole = v * 100u / 256u;
    const unsigned tenth = (v * 1000u / 256u) % 10u;
    return std::to_string(whole) + "." + std::to_string(tenth);
}

std::string tenths(std::uint8_t m) { return std::to_string(m / 10) + "." + std::to_string(m % 10); }

// The SSRC is written in hex without leading zeros; its eight digits at most and the terminator
// fit the buffer.
std::string address(const SocketAddr& a, std::uint32_t ssrc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(ssrc));
    return "IP=" + a.ip.to_string() + " PORT=" + std::to_string(a.port) + " SSRC=0x" + hex;
}

}  // namespace

ReportMetrics ReportMetrics::from_block(const rtp::rtcp_xr::VoipMetricsBlock& b) {
    // Generic so that each field keeps its own type: the two levels stay signed, and 127 is
    // representable in both the signed and the unsigned byte.
    auto known = [](auto v) -> std::optional<decltype(v)> {
        if (v == 127) return std::nullopt;
        return v;
    };
    ReportMetrics m;
    m.signal_level = known(b.signal_level_dbm0);
    m.noise_level = known(b.noise_level_dbm0);
    m.rerl = known(b.rerl_db);
    m.r_factor = known(b.r_factor);
    m.ext_r_factor = known(b.ext_r_factor);
    m.mos_lq = known(b.mos_lq);
    m.mos_cq = known(b.mos_cq);
    m.jb_adaptivity = static_cast<std::uint16_t>(b.rx_config.jba);
    m.jb_rate = b.rx_config.jb_rate;
    m.jb_nominal = b.jb_nominal_ms;
    m.jb_maximum = b.jb_maximum_ms;
    m.jb_abs_maximum = b.jb_abs_max_ms;
    m.burst_duration = b.burst_duration_ms;
    m.gap_duration = b.gap_duration_ms;
    m.round_trip_delay = b.round_trip_delay_ms;
    m.end_system_delay = b.end_system_delay_ms;
    m.loss_rate = b.loss_rate;
    m.discard_rate = b.discard_rate;
    m.burst_density = b.burst_density;
    m.gap_density = b.gap_density;
    m.gmin = b.gmin;
    return m;
}

void write_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

std::string rfc3339(WallClock instant) {
    // Clamping first keeps every later division on non-negative numbers, where truncation and
    // floor agree. Nanoseconds are dropped, not rounded.
    const std::int64_t secs = instant.seconds < 0 ? 0 : instant.seconds;
    const std::int64_t days = secs / 86400;
    const std::int64_t rem = secs % 86400;
    // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
    const std::int64_t z = days + 719468;
    // Years are counted from March, so the leap day falls last, and an era is 400 years or 146097
    // days. For day 0, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day
    // 1 of month 1; January and February belong to the next civil year, hence 369 + 1600 + 1 =
    // 1970.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    return buf;
}

// Timestamps, session description and the plain numeric lines come out even when their values are
// zero, since those fields have no absent state. Called for both sides, it repeats the same times
// and codec details from q and varies only the metrics in m.
void write_metrics(std::string& out, const CallQuality& q, const ReportMetrics& m) {
    out += "Timestamps:START=" + rfc3339(q.start) + " STOP=" + rfc3339(q.stop) + "\r\n";
    out += "SessionDesc:PT=" + std::to_string(q.payload_type) + " PD=" + q.payload_description +
           " SR=" + std::to_string(q.sample_rate) + "\r\n";
    out += "JitterBuffer:JBA=" + std::to_string(m.jb_adaptivity) + " JBR=" + std::to_string(m.jb_rate) +
           " JBN=" + std::to_string(m.jb_nominal) + " JBM=" + std::to_string(m.jb_maximum) +
           " JBX=" + std::to_string(m.jb_abs_maximum) + "\r\n";
    out += "PacketLoss:NLR=" + percent(m.loss_rate) + " JDR=" + percent(m.discard_rate) + "\r\n";
    out += "BurstGapLoss:BLD=" + percent(m.burst_density) + " BD=" + std::to_string(m.burst_duration) +
           " GLD=" + percent(m.gap_density) + " GD=" + std::to_string(m.gap_duration) +
           " GMIN=" + std::to_string(m.gmin) + "\r\n";
    out += "Delay:RTD=" + std::to_string(m.round_trip_delay) + " ESD=" + std::to_string(m.end_system_delay) + "\r\n";
    // Joins the items that have a value with single spaces and drops the whole line when none has
    // one. With a MOSLQ of 41 as the only estimate, the line reads "QualityEst:MOSLQ=4.1".
    auto line = [&](std::string_view head, std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> items) {
        std::string l;
        for (const auto& [key, value] : items) {
            if (!value) continue;
            if (!l.empty()) l.push_back(' ');
            l.append(key);
            l.push_back('=');
            l.append(*value);
        }
        if (l.empty()) return;
        out.append(head);
        out.append(l);
        out.append("\r\n");
    };
    auto num = [](const auto& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        std::string s;
        append_number(s, static_cast<long long>(*v));
        return s;
    };
    auto mos = [](const std::optional<std::uint8_t>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return tenths(*v);
    };
    line("Signal:", {{"SL", num(m.signal_level)}, {"NL", num(m.noise_level)}, {"RERL", num(m.rerl)}});
    line("QualityEst:",
         {{"RCQ", num(m.r_factor)}, {"EXTRI", num(m.ext_r_factor)}, {"MOSLQ", mos(m.mos_lq)}, {"MOSCQ", mos(m.mos_cq)}});
}

std::string body(const CallIdentity& call, bool incoming, const CallQuality& q) {
    std::string out;
    out.append("VQSessionReport: CallTerm\r\n");
    write_header(out, "CallID", lossy(call.call_id));
    // From and To follow who placed the call, so on an incoming call this end is the To side.
    // OrigID below stays the From URI in both directions.
    const std::string& mine = incoming ? call.to_uri : call.from_uri;
    const std::string& theirs = incoming ? call.from_uri : call.to_uri;
    write_header(out, "LocalID", lossy(mine));
    write_header(out, "RemoteID", lossy(theirs));
    write_header(out, "OrigID", lossy(call.from_uri));
    write_header(out, "LocalAddr", address(q.local, q.local_ssrc));
    write_header(out, "RemoteAddr", address(q.remote, q.remote_ssrc));
    out.append("LocalMetrics:\r\n");
    // This end's own receiving side measures no levels and no external R factor.
    ReportMetrics local = q.local_metrics;
    local.signal_level.reset();
    local.noise_level.reset();
    local.rerl.reset();
    local.ext_r_factor.reset();
    write_metrics(out, q, local);
    if (q.remote_metrics) {
        out.append("RemoteMetrics:\r\n");
        write_metrics(out, q, *q.remote_metrics);
    }
    return out;
}

}  // namespace kelvor::ua::quality_report
