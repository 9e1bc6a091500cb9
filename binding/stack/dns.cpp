#include "binding/stack/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace KelvorDns {
namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

bool labelByte(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A field of a record: printable, and nothing that separates fields or records or quotes them.
bool fieldByte(std::uint8_t c) { return c > 32 && c < 127 && c != ',' && c != '"' && c != '\''; }

// An uncompressed domain name at `at`; "." for the root. None when it runs past the data,
// a label is a pointer or too long, or a label holds anything but a plain label byte.
std::optional<std::string> domainName(std::span<const std::uint8_t> d, std::size_t& at) {
    std::string out;
    for (;;) {
        if (at >= d.size()) return std::nullopt;
        const std::uint8_t length = d[at++];
        if (length == 0) break;
        if (length >= 64 || at + length > d.size()) return std::nullopt;
        if (!out.empty()) out += '.';
        for (std::size_t i = 0; i < length; ++i) {
            if (!labelByte(d[at + i])) return std::nullopt;
            out += static_cast<char>(d[at + i]);
        }
        at += length;
    }
    return out.empty() ? std::string(".") : out;
}

std::optional<std::string> characterString(std::span<const std::uint8_t> d, std::size_t& at, bool checked) {
    if (at >= d.size()) return std::nullopt;
    const std::uint8_t length = d[at++];
    if (at + length > d.size()) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(d.data() + at), length);
    at += length;
    if (checked) {
        for (char c : out) {
            if (!fieldByte(static_cast<std::uint8_t>(c))) return std::nullopt;
        }
    }
    return out;
}

// A possibly compressed name in a whole message, skipped.
bool skipName(std::span<const std::uint8_t> m, std::size_t& at) {
    for (int labels = 0; labels < 128; ++labels) {
        if (at >= m.size()) return false;
        const std::uint8_t length = m[at];
        if (length == 0) {
            ++at;
            return true;
        }
        if ((length & 0xC0) == 0xC0) {
            at += 2;
            return at <= m.size();
        }
        at += 1 + length;
    }
    return false;
}

int recordType(KelvorDnsRecordType record) {
    switch (record) {
        case KelvorDnsRecordType::naptr: return 35;
        case KelvorDnsRecordType::srv: return 33;
        case KelvorDnsRecordType::a: return 1;
        case KelvorDnsRecordType::aaaa: return 28;
        default: return 0;
    }
}

struct Pending {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<std::uint8_t> reply;
};

void answered(void* arg, int status, int, unsigned char* reply, int length) {
    auto* p = static_cast<Pending*>(arg);
    p->done = true;
    p->status = status;
    if (reply != nullptr && length > 0) p->reply.assign(reply, reply + length);
}

DnsLookupAnswer lookUp(const std::string& name, KelvorDnsRecordType record, const std::optional<std::string>& servers,
                       std::uint32_t patience) {
    const int type = recordType(record);
    if (type == 0) return DnsLookupAnswer::nothing();
    // The engine's question is asked only as a plain name.
    for (char c : name) {
        if (c != '.' && !labelByte(static_cast<std::uint8_t>(c))) return DnsLookupAnswer::nothing();
    }
    if (name.empty() || name.size() > 253) return DnsLookupAnswer::nothing();

    static std::once_flag once;
    std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    options.timeout = static_cast<int>(patience);
    options.tries = 1;
    ares_channel channel = nullptr;
    if (::ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
        return DnsLookupAnswer::failed();
    }
    if (servers && ::ares_set_servers_ports_csv(channel, servers->c_str()) != ARES_SUCCESS) {
        ::ares_destroy(channel);
        return DnsLookupAnswer::failed();
    }
    Pending pending;
    ::ares_query(channel, name.c_str(), 1, type, &answered, &pending);
    const auto until = Clock::now() + std::chrono::milliseconds(patience);
    while (!pending.done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ::ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd entries[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events != 0) entries[count++] = pollfd{sockets[i], events, 0};
        }
        timeval most{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        timeval wait{};
        ::ares_timeout(channel, &most, &wait);
        const int ms = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
        if (::poll(entries, count, std::max(1, ms)) <= 0) {
            ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            ::ares_process_fd(channel, (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) ? entries[i].fd : ARES_SOCKET_BAD,
                              (entries[i].revents & POLLOUT) ? entries[i].fd : ARES_SOCKET_BAD);
        }
    }
    const bool done = pending.done;
    ::ares_destroy(channel);  // a query still pending ends here, its callback told so
    if (!done) return DnsLookupAnswer::failed();
    switch (pending.status) {
        case ARES_SUCCESS: {
            auto texts = answerTexts(pending.reply, record);
            if (texts.empty()) return DnsLookupAnswer::nothing();
            return {KelvorDnsAnswer::records, std::move(texts)};
        }
        case ARES_ENOTFOUND:
        case ARES_ENODATA: return DnsLookupAnswer::nothing();
        default: return DnsLookupAnswer::failed();
    }
}

}  // namespace

std::optional<std::string> zoneText(KelvorDnsRecordType of, std::span<const std::uint8_t> d, std::uint32_t ttl) {
    std::size_t at = 0;
    std::string out = std::to_string(ttl);
    if (of == KelvorDnsRecordType::srv) {
        if (d.size() < 7) return std::nullopt;
        out += " " + std::to_string(u16(d, 0)) + " " + std::to_string(u16(d, 2)) + " " + std::to_string(u16(d, 4));
        at = 6;
        const auto target = domainName(d, at);
        if (!target) return std::nullopt;
        return out + " " + *target;
    }
    if (of != KelvorDnsRecordType::naptr || d.size() < 4) return std::nullopt;
    out += " " + std::to_string(u16(d, 0)) + " " + std::to_string(u16(d, 2));
    at = 4;
    const auto flags = characterString(d, at, true);
    const auto services = flags ? characterString(d, at, true) : std::nullopt;
    const auto regexp = services ? characterString(d, at, false) : std::nullopt;  // read, left out
    if (!regexp || at >= d.size()) return std::nullopt;
    const auto replacement = domainName(d, at);
    if (!replacement) return std::nullopt;
    auto field = [](const std::string& s) { return s.empty() ? std::string("\"\"") : s; };
    return out + " " + field(*flags) + " " + field(*services) + " " + *replacement;
}

std::vector<std::string> answerTexts(std::span<const std::uint8_t> m, KelvorDnsRecordType record) {
    std::vector<std::string> out;
    if (m.size() < 12) return out;
    const std::uint16_t questions = u16(m, 4);
    const std::uint16_t answers = u16(m, 6);
    std::size_t at = 12;
    for (std::uint16_t i = 0; i < questions; ++i) {
        if (!skipName(m, at) || at + 4 > m.size()) return out;
        at += 4;
    }
    for (std::uint16_t i = 0; i < answers; ++i) {
        if (!skipName(m, at) || at + 10 > m.size()) return out;
        const std::uint16_t type = u16(m, at);
        const std::uint32_t ttl = static_cast<std::uint32_t>(u16(m, at + 4)) << 16 | u16(m, at + 6);
        const std::uint16_t length = u16(m, at + 8);
        at += 10;
        if (at + length > m.size()) return out;
        const auto data = m.subspan(at, length);
        at += length;
        if (type != recordType(record)) continue;  // CNAMEs and the like on the way
        if (record == KelvorDnsRecordType::a || record == KelvorDnsRecordType::aaaa) {
            const bool v6 = record == KelvorDnsRecordType::aaaa;
            if (data.size() != (v6 ? 16u : 4u)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (::inet_ntop(v6 ? AF_INET6 : AF_INET, data.data(), text, sizeof text) == nullptr) continue;
            const std::string entry = std::to_string(addressTtl) + " " + text;
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
        } else if (auto text = zoneText(record, data, ttl)) {
            out.push_back(*text);
        }
    }
    return out;
}

DnsLookupAnswer platform(const std::string& name, KelvorDnsRecordType record) {
    return lookUp(name, record, std::nullopt, patienceMs);
}

Resolver servers(std::string list, std::uint32_t patience) {
    return [list = std::move(list), patience](const std::string& name, KelvorDnsRecordType record) {
        return lookUp(name, record, list, patience);
    };
}

}  // namespace KelvorDns
