#pragma once
// Name look-ups for the engine, which resolves nothing itself: NAPTR, SRV, A and AAAA through
// c-ares, each answer handed over as record text ("ttl order preference flags service
// replacement", "ttl priority weight port target", "ttl address"). A record whose names or
// fields could carry anything but a plain value (a label outside letters, digits, hyphen and
// underscore; flags or services with blanks, commas or quotes) is left out, so an answer can
// never add records of its own to the comma-separated text.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/c/enums.hpp"

// The answer to one look-up.
struct DnsLookupAnswer {
    KelvorDnsAnswer answer = KelvorDnsAnswer::nothing;
    std::vector<std::string> records;  // only for `records`, in the order the server gave them

    static DnsLookupAnswer nothing() { return {KelvorDnsAnswer::nothing, {}}; }
    static DnsLookupAnswer failed() { return {KelvorDnsAnswer::failed, {}}; }
    friend bool operator==(const DnsLookupAnswer&, const DnsLookupAnswer&) = default;
};

namespace KelvorDns {

// Written into every A and AAAA record's text, for the engine's cache.
inline constexpr std::uint32_t addressTtl = 60;
// The longest a look-up waits for its answer.
inline constexpr std::uint32_t patienceMs = 5000;

using Resolver = std::function<DnsLookupAnswer(const std::string& name, KelvorDnsRecordType record)>;

// Asks the system's name servers.
DnsLookupAnswer platform(const std::string& name, KelvorDnsRecordType record);
// A resolver that asks only `servers` ("127.0.0.1:5353", comma-separated), waiting at most
// `patience` milliseconds per look-up.
Resolver servers(std::string servers, std::uint32_t patience = patienceMs);

// The text of one NAPTR or SRV record's data as the DNS carries it; none when the data is
// malformed, a name is compressed, or a field is not a plain value.
std::optional<std::string> zoneText(KelvorDnsRecordType of, std::span<const std::uint8_t> data, std::uint32_t ttl);

// Every answer record of the asked type in a whole answer message as the name server sent it,
// as the record texts a look-up hands over, in the server's order (an address once).
std::vector<std::string> answerTexts(std::span<const std::uint8_t> message, KelvorDnsRecordType record);

}  // namespace KelvorDns
