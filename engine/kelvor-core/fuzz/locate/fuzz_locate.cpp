// Locator harness: a server URI, then a run of answers, each for a question
// the locator asked or for a made-up one, with arbitrary records.
//
// Input: one flags byte (bits 0-2 the protocol, bit 3 IPv6, bit 4 NAPTR), eight
// seed bytes, the URI up to a newline, then one answer per line:
//   <which><kind><record>|<record>|...
//   which: a digit picks a question polled so far (modulo their count); N, S,
//          A or Q makes up a NAPTR, SRV, A or AAAA question whose name is the
//          text up to the first "|"
//   kind:  r records, n no records, f no answer
//   record: Norder,pref,flags,service,replacement,ttl  Sprio,weight,port,target,ttl
//           4a,b,c,d,ttl  6text,ttl (an IPv6 text form)
// Checked: a refused answer changes nothing; a taken answer queues at most one
// question per record (one when it has none); every answer taken was asked
// for; a finished locator takes nothing and its outcome is consistent.
#include "kelvor-core/locate/locate.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kelvor;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        std::size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

std::uint64_t number(std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xffffffffull) break;
    }
    return v;
}

std::uint16_t u16(std::string_view s) { return static_cast<std::uint16_t>(number(s)); }
std::string_view field(const std::vector<std::string_view>& f, std::size_t i) { return i < f.size() ? f[i] : std::string_view{}; }

bool read_record(std::string_view text, Record& out) {
    if (text.empty()) return false;
    const char type = text.front();
    std::vector<std::string_view> f = split(text.substr(1), ',');
    switch (type) {
        case 'N':
            out = Record::naptr(Duration{number(field(f, 5)), 0},
                                NaptrRecord{u16(field(f, 0)), u16(field(f, 1)), field(f, 2), field(f, 3), field(f, 4)});
            return true;
        case 'S':
            out = Record::srv(Duration{number(field(f, 4)), 0},
                              SrvRecord{u16(field(f, 0)), u16(field(f, 1)), u16(field(f, 2)), field(f, 3)});
            return true;
        case '4':
            out = Record::address(Duration{number(field(f, 4)), 0},
                                  IpAddr::v4(static_cast<std::uint8_t>(number(field(f, 0))),
                                             static_cast<std::uint8_t>(number(field(f, 1))),
                                             static_cast<std::uint8_t>(number(field(f, 2))),
                                             static_cast<std::uint8_t>(number(field(f, 3)))));
            return true;
        case '6': {
            std::array<std::uint8_t, 16> bytes{};
            std::string bracketed = "[" + std::string(field(f, 0)) + "]";
            if (auto hp = uri::parse_hostport(bracketed); hp && hp->host.kind == UriHost::Ipv6) bytes = hp->host.addr;
            out = Record::address(Duration{number(field(f, 1)), 0}, IpAddr::v6(bytes));
            return true;
        }
        default: return false;
    }
}

struct Snapshot {
    std::size_t queued;
    bool pending;
    std::optional<LocateError> error;
    std::vector<SocketAddr> targets;
    std::optional<Duration> ttl;

    explicit Snapshot(const Locator& l)
        : queued(l.queued()), pending(l.is_pending()), error(l.error()),
          targets(l.targets().begin(), l.targets().end()), ttl(l.ttl()) {}
    bool operator==(const Snapshot& o) const {
        return queued == o.queued && pending == o.pending && error == o.error && targets == o.targets && ttl == o.ttl;
    }
};

void check_outcome(const Locator& l, bool want_ipv6) {
    if (l.is_pending()) {
        check(!l.error() && l.targets().empty() && !l.ttl());
        return;
    }
    if (auto e = l.error()) {
        check(l.targets().empty() && !l.ttl() && !e->message().empty());
        return;
    }
    check(l.located() != nullptr && !l.targets().empty());
    auto t = l.targets();
    for (std::size_t i = 0; i < t.size(); ++i) {
        check((t[i].ip.family == IpAddr::V6) == want_ipv6);
        for (std::size_t j = 0; j < i; ++j) check(!(t[i] == t[j]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const std::uint8_t flags = data[0];
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | data[1 + i];
    std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
    std::vector<std::string_view> lines = split(rest, '\n');

    const auto protocol = static_cast<TransportProtocol::Kind>((flags & 7) % 5);
    const bool want_ipv6 = (flags & 8) != 0;
    const bool naptr = (flags & 16) != 0;
    auto server = Uri::parse(lines.front());
    Locator loc(server ? *server : Uri::from_rendered(lines.front()), protocol, want_ipv6, naptr, seed);
    check(loc.queued() <= 1);
    check_outcome(loc, want_ipv6);

    std::vector<Query> polled;
    std::size_t produced = loc.queued();
    std::size_t taken = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        while (auto q = loc.poll_query()) polled.push_back(std::move(*q));
        std::string_view line = lines[i];
        if (line.size() < 2) continue;

        Query query;
        std::string_view body = line.substr(2);
        const char which = line[0];
        if (which >= '0' && which <= '9') {
            if (polled.empty()) continue;
            query = polled[static_cast<std::size_t>(which - '0') % polled.size()];
        } else {
            const std::size_t bar = body.find('|');
            const RecordType type = which == 'N'   ? RecordType::Naptr
                                    : which == 'S' ? RecordType::Srv
                                    : which == 'A' ? RecordType::A
                                                   : RecordType::Aaaa;
            query = Query(body.substr(0, bar), type);
            body = bar == std::string_view::npos ? std::string_view{} : body.substr(bar + 1);
        }

        std::vector<Record> records;
        for (std::string_view r : split(body, '|')) {
            Record rec;
            if (read_record(r, rec)) records.push_back(rec);
        }
        LookupAnswer answer = line[1] == 'n'   ? LookupAnswer::no_records()
                              : line[1] == 'f' ? LookupAnswer::no_answer()
                                               : LookupAnswer::with_records(records);

        const bool was_finished = loc.is_finished();
        const Snapshot before(loc);
        const bool took = loc.answer(query, answer);
        if (!took) {
            check(Snapshot(loc) == before);
        } else {
            check(!was_finished);
            ++taken;
            const std::size_t added = loc.queued() - before.queued;
            check(added <= std::max<std::size_t>(1, records.size()));
            produced += added;
            check(taken <= produced);
        }
        if (was_finished) check(Snapshot(loc) == before);
        check_outcome(loc, want_ipv6);
    }
    return 0;
}
