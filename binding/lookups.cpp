// The engine's name look-ups: each asked question is answered on a worker thread of its own,
// so a slow name server delays only its own answer; the located target an account settled
// on becomes its registrar address.
#include "binding/account.hpp"
#include "binding/c_interface.hpp"
#include "binding/ccall.hpp"
#include "binding/error.hpp"
#include "binding/stack.hpp"
#include "binding/stack_statics.hpp"

#include <arpa/inet.h>

#include <algorithm>

// Only notes what the engine asks or reports; actOnLookups does the work later. The lists are
// touched on signallingQueue_ alone, and each stops growing at maxLookupsAsked, where a further
// entry is dropped without an answer.
void KelvorStack::noteLookupEvent(const KelvorEvent& event) {
    if (event.kind == KelvorEventKind::resolveNeeded && event.resolveData && event.resolveData->host) {
        const auto& r = *event.resolveData;
        signallingQueue_.sync([&] {
            if (resolvesAsked_.size() < maxLookupsAsked)
                resolvesAsked_.push_back({r.dialog, *r.host, r.port, r.protocolRaw});
        });
        // A resolve event is finished here, whether or not the list had room, so the locate branch
        // below never sees it.
        return;
    }
    if (!event.locateData) return;
    const auto& l = *event.locateData;
    if (event.kind == KelvorEventKind::lookupWanted && l.name) {
        signallingQueue_.sync([&] {
            if (lookupsAsked_.size() < maxLookupsAsked) lookupsAsked_.push_back({event.account, *l.name, l.recordRaw});
        });
    } else if (event.kind == KelvorEventKind::located && l.targets) {
        std::string_view rest = *l.targets;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) {
                signallingQueue_.sync([&] {
                    if (locatedAsked_.size() < maxLookupsAsked) locatedAsked_.emplace_back(event.account, piece);
                });
                break;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

// Swaps each list for an empty one on the queue and works through the taken copies outside it, so
// an entry is handled once and events can be noted meanwhile.
void KelvorStack::actOnLookups() {
    auto [lookups, located] = signallingQueue_.sync(
        [&] { return std::pair{std::exchange(lookupsAsked_, {}), std::exchange(locatedAsked_, {})}; });
    auto resolves = signallingQueue_.sync([&] { return std::exchange(resolvesAsked_, {}); });
    // fetch_add gives the count before this question, so with a bound of N the Nth is still let
    // through. Whoever is refused must take its own count back at once, or the bound would shrink
    // for good.
    for (auto& asked : resolves) {
        // Beyond the bound the dialog keeps its flow; the engine asks again when its target moves.
        if (lookupsInFlight_->fetch_add(1) >= maxLookupsInFlight) {
            lookupsInFlight_->fetch_sub(1);
            continue;
        }
        // The worker holds the stack weakly, so a slow name server does not keep it alive. The
        // resolver and the shared counter are copied in, because both are used even when the stack
        // is already gone.
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, asked, resolver = resolver_, inFlight = lookupsInFlight_] {
            std::string addresses;
            try {
                addresses = resolveHop(resolver, asked.host, asked.port, asked.protocol);
            } catch (const std::exception&) {
            }
            // The count covers only the time spent resolving and is given back on failure too,
            // since the exception was caught above. Handing over the result comes after it and is
            // not counted.
            inFlight->fetch_sub(1);
            if (auto stack = weak.lock(); stack && !addresses.empty()) stack->resolvedHop(asked, addresses);
        });
    }
    for (auto& asked : lookups) {
        if (lookupsInFlight_->fetch_add(1) >= maxLookupsInFlight) {
            lookupsInFlight_->fetch_sub(1);
            // Unlike a resolve over the bound, which is passed over, a look-up over the bound is
            // answered as failed straight away on this thread.
            lookedUp(asked.account, asked.name, asked.record, DnsLookupAnswer::failed());
            continue;
        }
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, asked, resolver = resolver_, inFlight = lookupsInFlight_] {
            DnsLookupAnswer answer = DnsLookupAnswer::nothing();
            // A record number above 4 is never put to the resolver and is answered with "nothing";
            // a resolver that throws is answered with "failed".
            if (asked.record <= 4) {
                try {
                    answer = resolver(asked.name, static_cast<KelvorDnsRecordType>(asked.record));
                } catch (const std::exception&) {
                    answer = DnsLookupAnswer::failed();
                }
            }
            inFlight->fetch_sub(1);
            if (auto stack = weak.lock()) stack->lookedUp(asked.account, asked.name, asked.record, answer);
        });
    }
    for (auto& [handle, target] : located) {
        auto account = this->account(handle);
        // The account can have gone between the event and this step; its target is then dropped.
        if (!account) continue;
        account->located(target);
        if (!routes_ || signalling_ != KelvorTransport::udp || account->contactGiven()) continue;
        try {
            // Only an account whose Contact the host made follows the route.
            account->reach(advertise(target), target);
        } catch (const std::exception&) {
        }
    }
}

void KelvorStack::lookedUp(std::uint64_t account, const std::string& name, std::uint32_t record,
                           const DnsLookupAnswer& answer) {
    if (closed()) return;
    std::string joined;
    for (std::size_t i = 0; i < answer.records.size(); ++i) joined += (i ? "," : "") + answer.records[i];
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
    // The fields are views into the record and are valid only as long as its text. Runs of blanks
    // give no empty fields, so callers can tell a record's shape by the count alone.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < record.size()) {
        while (at < record.size() && record[at] == ' ') ++at;
        const std::size_t end = std::min(record.find(' ', at), record.size());
        if (end > at) fields.push_back(record.substr(at, end - at));
        at = end;
    }
    return fields;
}

bool ipLiteralName(const std::string& text) {
    // The buffer has the size of an IPv6 address, so it holds the four bytes of an IPv4 one as
    // well.
    in6_addr any{};
    return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

std::string hostPort(std::string_view address, std::uint32_t port) {
    // A colon marks IPv6, whose address needs brackets to keep the port apart: 2001:db8::1 with
    // 5060 gives [2001:db8::1]:5060.
    const bool v6 = address.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
}

// The A and AAAA addresses of `name`, each at `port`, appended to `out`.
void addressesOf(const KelvorDns::Resolver& resolver, const std::string& name, std::uint32_t port,
                 std::vector<std::string>& out) {
    // IPv4 addresses come before IPv6 ones in the result. A type without records is skipped and
    // the other is still asked.
    for (const auto type : {KelvorDnsRecordType::a, KelvorDnsRecordType::aaaa}) {
        const DnsLookupAnswer answer = resolver(name, type);
        if (answer.answer != KelvorDnsAnswer::records) continue;
        for (const auto& record : answer.records) {
            const auto fields = fieldsOf(record);
            // An address record is exactly a TTL and an address; another shape is left out.
            if (fields.size() == 2) out.push_back(hostPort(fields[1], port));
        }
    }
}

}  // namespace

// Tries a literal address, then SRV, then plain address records, and returns a comma-separated
// list of address and port. The list is empty when nothing was found, and actOnLookups then
// reports nothing. It uses no member state, so a worker can run it without the stack.
std::string KelvorStack::resolveHop(const KelvorDns::Resolver& resolver, const std::string& host, std::uint32_t port,
                                    std::uint32_t protocol) {
    const auto over = kelvor_enum_case<KelvorTransport>(protocol).value_or(KelvorTransport::udp);
    const bool secure = over == KelvorTransport::tls || over == KelvorTransport::wss;
    std::vector<std::string> found;
    std::string bare = host;
    // Brackets come off for the literal test only; hostPort puts them back for IPv6.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (ipLiteralName(bare)) {
        found.push_back(hostPort(bare, port != 0 ? port : secure ? 5061 : 5060));
    } else {
        // A port given with the host rules out SRV, since those records would bring ports of their
        // own.
        if (port == 0 && resolver) {
            const char* service = over == KelvorTransport::tls ? "_sips._tcp."
                                  : over == KelvorTransport::udp ? "_sip._udp."
                                                                 : "_sip._tcp.";
            const DnsLookupAnswer srv = resolver(service + host, KelvorDnsRecordType::srv);
            if (srv.answer == KelvorDnsAnswer::records) {
                // priority, then the server's order; weights only spread load among equals
                std::vector<std::pair<unsigned long, std::pair<std::string, std::uint32_t>>> targets;
                for (const auto& record : srv.records) {
                    const auto fields = fieldsOf(record);
                    // The fields are TTL, priority, weight, port and target, so 1 is the priority,
                    // 3 the port and 4 the target. A record whose numbers do not parse is left out
                    // and the others still count.
                    if (fields.size() != 5) continue;
                    try {
                        targets.push_back({std::stoul(std::string(fields[1])),
                                           {std::string(fields[4]), static_cast<std::uint32_t>(
                                                                        std::stoul(std::string(fields[3])))}});
                    } catch (const std::exception&) {
                    }
                }
                // The sort must be stable to keep the server's order among equals: priorities 20,
                // 10, 10 for a, b, c give b, c, a.
                std::stable_sort(targets.begin(), targets.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                for (const auto& [priority, target] : targets) addressesOf(resolver, target.first, target.second, found);
            }
        }
        // Reached also when SRV records exist but none of their targets gave an address.
        if (found.empty() && resolver) addressesOf(resolver, host, port != 0 ? port : secure ? 5061 : 5060, found);
    }
    std::string joined;
    // At most 16 addresses are passed on, the preferred ones first.
    for (std::size_t i = 0; i < found.size() && i < 16; ++i) joined += (i ? "," : "") + found[i];
    return joined;
}

void KelvorStack::resolvedHop(const ResolveAsked& asked, const std::string& addresses) {
    if (closed()) return;
    try {
        command([&] { Kelvor::stackResolved(handle_, asked.dialog, addresses, asked.protocol); });
    } catch (const std::exception&) {
        // the dialog ended meanwhile, or the stack went: it keeps the flow it has
    }
}
