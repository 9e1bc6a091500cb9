// The engine's name look-ups: each asked question is answered on a worker thread of its own,
// so a slow name server delays only its own answer; the located target an account settled
// on becomes its registrar address.
#include "binding/account.hpp"
#include "binding/c_interface.hpp"
#include "binding/ccall.hpp"
#include "binding/error.hpp"
#include "binding/stack.hpp"

void KelvorStack::noteLookupEvent(const KelvorEvent& event) {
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

void KelvorStack::actOnLookups() {
    auto [lookups, located] = signallingQueue_.sync(
        [&] { return std::pair{std::exchange(lookupsAsked_, {}), std::exchange(locatedAsked_, {})}; });
    for (auto& asked : lookups) {
        if (lookupsInFlight_->fetch_add(1) >= maxLookupsInFlight) {
            lookupsInFlight_->fetch_sub(1);
            lookedUp(asked.account, asked.name, asked.record, DnsLookupAnswer::failed());
            continue;
        }
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        dispatch::global([weak, asked, resolver = resolver_, inFlight = lookupsInFlight_] {
            DnsLookupAnswer answer = DnsLookupAnswer::nothing();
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
