// The engine's name look-ups: each asked question is answered on a worker thread of its own,
// so a slow name server delays only its own answer. Acting on them (the located target an
// account settled on becomes its registrar address) is in calls/stack_accounts.cpp.
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

// Turns the engine's name questions into queued work and hands the answers back to it.
// noteLookupEvent files each question under signallingQueue_, up to a limit, and raises a flag
// through noteAsked. A plain record question ends in lookedUp, which gives the engine the raw
// records. A dialog's next hop goes through resolveHop, which tries NAPTR, SRV and then address
// records; hopFound parks its result and wakes the loop, and tellHops reports it to the engine.
// linkToHop opens a stream link to a destination unless one exists or is on its way.
void KelvorStack::noteLookupEvent(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::resolveNeeded && event.resolveData && event.resolveData->host) {
        const auto& r = *event.resolveData;
        signallingQueue_.sync([&] {
            // A question beyond the limit is dropped without an error, yet the flag below is still
            // raised. The size check and the push share one sync, so the limit holds when several
            // threads file questions.
            if (resolvesAsked_.size() < maxLookupsAsked)
                resolvesAsked_.push_back({r.dialog, *r.host, r.port, r.protocolRaw});
            noteAsked(lookupsAsked);
        });
        return;
    }
    if (!event.locateData) return;
    const auto& l = *event.locateData;
    if (event.kind == KelvorEventKind::lookupWanted && l.name) {
        signallingQueue_.sync([&] {
            if (lookupsAsked_.size() < maxLookupsAsked) lookupsAsked_.push_back({event.account, *l.name, l.recordRaw});
            noteAsked(lookupsAsked);
        });
    } else if (event.kind == KelvorEventKind::located && l.targets) {
        std::string_view rest = *l.targets;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) {
                signallingQueue_.sync([&] {
                    if (locatedAsked_.size() < maxLookupsAsked) locatedAsked_.emplace_back(event.account, piece);
                    noteAsked(lookupsAsked);
                });
                break;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

// Hands the answer to the engine as one comma-joined text plus the answer code. The code goes
// along even when there are no records, so an empty text still carries the reason.
void KelvorStack::lookedUp(std::uint64_t account, const std::string& name, std::uint32_t record,
                           const DnsLookupAnswer& answer) {
    // The answer may come after the stack was closed; handle_ is not used then.
    if (closed()) return;
    std::string joined;
    for (std::size_t i = 0; i < answer.records.size(); ++i) joined += (i ? "," : "") + answer.records[i];
    // An engine error ends here: the answer is lost and the caller is not told.
    try {
        command([&] {
            Kelvor::call(kelvor_account_looked_up, handle_, account, name.data(), name.size(), record,
                         static_cast<std::uint32_t>(answer.answer), joined.data(), joined.size(), nowMs());
        });
    } catch (const std::exception&) {
    }
}

namespace {

// The fields of one record text, split at blanks.
std::vector<std::string_view> fieldsOf(std::string_view record) {
    // The fields are views into the record, so the record's text must outlive them.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < record.size()) {
        while (at < record.size() && record[at] == ' ') ++at;
        // With no further blank, find returns npos and min cuts it to the record's end. After
        // trailing blanks `at` is already that end, so the field would be empty and is not pushed.
        const std::size_t end = std::min(record.find(' ', at), record.size());
        if (end > at) fields.push_back(record.substr(at, end - at));
        at = end;
    }
    return fields;
}

bool sameLetters(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts keep tolower defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool ipLiteralName(const std::string& text) {
    // An in6_addr has room for either family's result; only the return value matters.
    in6_addr any{};
    return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

std::string hostPort(std::string_view address, std::uint32_t port) {
    // A colon marks an IPv6 address, which needs brackets to keep its port apart: "2001:db8::1"
    // with 5060 becomes "[2001:db8::1]:5060".
    const bool v6 = address.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
}

// The A and AAAA addresses of `name`, each at `port`, appended to `out`.
void addressesOf(const KelvorDns::Resolver& resolver, const std::string& name, std::uint32_t port,
                 std::vector<std::string>& out) {
    // A is asked before AAAA, so a name's IPv4 addresses come first in the list. If one type
    // fails, the other is still asked.
    for (const auto type : {KelvorDnsRecordType::a, KelvorDnsRecordType::aaaa}) {
        const DnsLookupAnswer answer = resolver(name, type);
        if (answer.answer != KelvorDnsAnswer::records) continue;
        for (const auto& record : answer.records) {
            const auto fields = fieldsOf(record);
            if (fields.size() == 2) out.push_back(hostPort(fields[1], port));
        }
    }
}

// The addresses of the SRV targets of `name`, by priority and then the server's order
// (weights only spread load among equals), appended to `out`.
void serviceAddressesOf(const KelvorDns::Resolver& resolver, const std::string& name, std::vector<std::string>& out) {
    const DnsLookupAnswer srv = resolver(name, KelvorDnsRecordType::srv);
    if (srv.answer != KelvorDnsAnswer::records) return;
    std::vector<std::pair<unsigned long, std::pair<std::string, std::uint32_t>>> targets;
    for (const auto& record : srv.records) {
        const auto fields = fieldsOf(record);
        // Field 1 is read as the priority, 3 as the port and 4 as the target name. A record of any
        // other shape is passed over.
        if (fields.size() != 5) continue;
        // std::stoul throws on text that is no number or is too large; that loses this record
        // only.
        try {
            targets.push_back({std::stoul(std::string(fields[1])),
                               {std::string(fields[4]), static_cast<std::uint32_t>(std::stoul(std::string(fields[3])))}});
        } catch (const std::exception&) {
        }
    }
    // The sort must be stable to keep the server's order among equals: priorities 20, 10, 10 for
    // a, b, c give b, c, a.
    std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [priority, target] : targets) addressesOf(resolver, target.first, target.second, out);
}

const char* servicePrefix(KelvorTransport over) {
    switch (over) {
        case KelvorTransport::udp: return "_sip._udp.";
        case KelvorTransport::tls: return "_sips._tcp.";
        default: return "_sip._tcp.";
    }
}

// The NAPTR records of `name` that lead to a protocol this host speaks, as (protocol, SRV
// name), in order and preference (RFC 3263 section 4.1).
std::vector<std::pair<KelvorTransport, std::string>> naptrServices(const KelvorDns::Resolver& resolver,
                                                                   const std::string& name) {
    // An empty result covers both a failed look-up and records of no use here; resolveHop goes on
    // to SRV in either case.
    const DnsLookupAnswer naptr = resolver(name, KelvorDnsRecordType::naptr);
    if (naptr.answer != KelvorDnsAnswer::records) return {};
    struct Kept {
        unsigned long order, preference;
        KelvorTransport over;
        std::string replacement;
    };
    std::vector<Kept> kept;
    for (const auto& record : naptr.records) {
        const auto fields = fieldsOf(record);
        if (fields.size() != 6) continue;
        const std::string_view flags = fields[3], service = fields[4], replacement = fields[5];
        // Only the "s" flag is followed, since its replacement is a name to ask SRV records for. A
        // replacement of "." names nothing.
        if (flags.size() != 1 || (flags[0] != 's' && flags[0] != 'S') || replacement == ".") continue;
        std::optional<KelvorTransport> over;
        if (sameLetters(service, "SIP+D2U")) over = KelvorTransport::udp;
        else if (sameLetters(service, "SIP+D2T")) over = KelvorTransport::tcp;
        else if (sameLetters(service, "SIPS+D2T")) over = KelvorTransport::tls;
        if (!over) continue;
        try {
            kept.push_back({std::stoul(std::string(fields[1])), std::stoul(std::string(fields[2])), *over,
                            std::string(replacement)});
        } catch (const std::exception&) {
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        // The order decides first and the preference only between equal orders: (10, 50) comes
        // before (20, 10).
        return std::pair(a.order, a.preference) < std::pair(b.order, b.preference);
    });
    std::vector<std::pair<KelvorTransport, std::string>> out;
    for (auto& k : kept) out.emplace_back(k.over, std::move(k.replacement));
    return out;
}

std::uint32_t defaultPort(KelvorTransport over) {
    return over == KelvorTransport::tls || over == KelvorTransport::wss ? 5061 : 5060;
}

}  // namespace

// Works from its arguments alone and blocks while the resolver does. The steps run from most to
// least specific, each only while `found` is empty. For example.com with port 0 and no known
// protocol: NAPTR, then SRV at _sip._udp.example.com, then the addresses of example.com at 5060.
// Empty addresses in the result mean that nothing was found.
KelvorStack::Hop KelvorStack::resolveHop(const KelvorDns::Resolver& resolver, const std::string& host,
                                         std::uint32_t port, std::uint32_t protocol) {
    // A number that is no known transport leaves `named` empty: UDP is then assumed for ports and
    // prefixes, and NAPTR may choose another.
    const auto named = kelvor_enum_case<KelvorTransport>(protocol);
    const KelvorTransport over = named.value_or(KelvorTransport::udp);
    // The protocol goes back as it was asked unless a NAPTR record settles it below.
    Hop hop{{}, protocol};
    std::vector<std::string> found;
    std::string bare = host;
    // inet_pton does not accept brackets, so "[::1]" is tested as "::1"; hostPort puts them back.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (ipLiteralName(bare)) {
        // A literal needs no look-up, so it works without a resolver too.
        found.push_back(hostPort(bare, port != 0 ? port : defaultPort(over)));
    } else if (resolver) {
        // A given port or a known protocol has already settled what NAPTR would choose.
        if (port == 0 && !named) {
            const auto services = naptrServices(resolver, host);
            for (const auto& [by, name] : services) {
                serviceAddressesOf(resolver, name, found);
                // The first service that yields addresses wins, so the list never mixes addresses
                // of different protocols.
                if (found.empty()) continue;
                hop.protocol = static_cast<std::uint32_t>(by);
                break;
            }
            // Records that name services without targets still say which protocol to use:
            // the name's own addresses at that protocol's port.
            if (found.empty() && !services.empty()) {
                const KelvorTransport by = services.front().first;
                addressesOf(resolver, host, defaultPort(by), found);
                if (!found.empty()) hop.protocol = static_cast<std::uint32_t>(by);
            }
        }
        // SRV records carry their own ports, so they are asked only when the caller gave none.
        if (found.empty() && port == 0) serviceAddressesOf(resolver, servicePrefix(over) + host, found);
        if (found.empty()) addressesOf(resolver, host, port != 0 ? port : defaultPort(over), found);
    }
    // At most 16 addresses are passed on, the preferred ones first.
    for (std::size_t i = 0; i < found.size() && i < 16; ++i) hop.addresses += (i ? "," : "") + found[i];
    return hop;
}

// Stores the result before waking the loop, so the turn that follows finds it.
void KelvorStack::hopFound(const ResolveAsked& asked, Hop hop) {
    signallingQueue_.sync([&] {
        hopsFound_.emplace_back(asked, std::move(hop));
        noteAsked(hopsFound);
    });
    wake();
}

void KelvorStack::tellHops() {
    // The list is emptied in one step under the queue and worked through outside it: each result
    // is told once, and the engine calls do not hold up threads that add more.
    const auto found = signallingQueue_.sync([&] { return std::exchange(hopsFound_, {}); });
    for (const auto& [asked, hop] : found) {
        if (hop.addresses.empty()) unresolvedHop(asked);
        else resolvedHop(asked, hop);
    }
}

// Both run on the loop, which sends what they released in the same turn: no wake.
void KelvorStack::resolvedHop(const ResolveAsked& asked, const Hop& hop) {
    if (closed()) return;
    try {
        Kelvor::retryingBusy([&] { Kelvor::stackResolved(handle_, asked.dialog, hop.addresses, hop.protocol); });
    } catch (const std::exception&) {
        // the dialog ended meanwhile, or the stack went: it keeps the flow it has
    }
}

void KelvorStack::unresolvedHop(const ResolveAsked& asked) {
    if (closed()) return;
    try {
        Kelvor::retryingBusy([&] { Kelvor::stackUnresolved(handle_, asked.dialog); });
    } catch (const std::exception&) {
        // the dialog ended meanwhile, or the stack went
    }
}

void KelvorStack::linkToHop(const std::string& destination, KelvorTransport over, const std::string& serverName) {
    const StreamTarget target{destination, serverName, {}, {}};
    // Checking, counting and marking the target as opening happen in one sync, so two callers
    // cannot both start a link to the same target or pass the limit together.
    const auto number = signallingQueue_.sync([&]() -> std::optional<std::uint32_t> {
        // One open or on its way serves: the engine finds it, or the dialog keeps its flow.
        if (streamsOpening_.contains(target)) return std::nullopt;
        for (const auto& [n, entry] : streamLinks_)
            if (entry.target == target) return std::nullopt;
        // Links still opening count towards the limit as well as open ones.
        if (streamLinks_.size() + streamsOpening_.size() >= maxStreamLinks) return std::nullopt;
        // Stream and recording links draw on the same numbers, so those of both are ruled out.
        std::set<std::uint32_t> taken;
        for (const auto& [n, entry] : streamLinks_) taken.insert(n);
        for (const auto& [n, link] : recordingLinks_) taken.insert(n);
        streamsOpening_.insert(target);
        return takeLinkId(nextLink_, taken);
    });
    // The link is opened after the sync has ended, so the queue is not held meanwhile. Without a
    // number there is nothing to open.
    if (number) openStreamLink(*number, target, over, over);
}
