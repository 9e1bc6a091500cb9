// A name server's answer message as a look-up reads it, and one record's data as the record
// text is made from it: whatever the counts, lengths, names and pointers, reading stays inside
// the message and gives only texts the engine can take apart again.
//
// Input: byte 0 picks the record type asked (0 NAPTR, 1 SRV, 2 A, 3 AAAA); the rest is the
// whole answer message, which is also read as the data of one NAPTR and one SRV record.
//
// What must hold: every text is its fields separated by single spaces, each field printable
// with no comma or quote (so a record never adds records of its own to the comma-separated
// list), the first the TTL; a text has the field count of its type; an address is given once;
// there are no more texts than the message's answer count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "binding/stack/dns.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::size_t fieldsOf(KelvorDnsRecordType type) {
    switch (type) {
        case KelvorDnsRecordType::naptr: return 6;  // ttl order preference flags services replacement
        case KelvorDnsRecordType::srv: return 5;    // ttl priority weight port target
        default: return 2;                          // ttl address
    }
}

void checkText(const std::string& text, KelvorDnsRecordType type) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        check(b >= 32 && b < 127 && c != ',' && c != '\'');
        if (c == ' ') {
            check(!fields.back().empty());
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    check(!fields.back().empty());
    check(fields.size() == fieldsOf(type));
    check(fields[0].find_first_not_of("0123456789") == std::string::npos);
    // A quote only as the empty field "".
    for (const auto& f : fields) check(f.find('"') == std::string::npos || f == "\"\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr KelvorDnsRecordType kTypes[] = {KelvorDnsRecordType::naptr, KelvorDnsRecordType::srv,
                                                     KelvorDnsRecordType::a, KelvorDnsRecordType::aaaa};
    const KelvorDnsRecordType type = kTypes[data[0] & 3];
    const std::span<const std::uint8_t> message(data + 1, size - 1);

    const std::vector<std::string> texts = KelvorDns::answerTexts(message, type);
    const std::size_t answers = message.size() >= 8 ? std::size_t(message[6] << 8 | message[7]) : 0;
    check(texts.size() <= answers);
    for (const auto& t : texts) checkText(t, type);
    if (type == KelvorDnsRecordType::a || type == KelvorDnsRecordType::aaaa)
        check(std::set<std::string>(texts.begin(), texts.end()).size() == texts.size());

    for (const KelvorDnsRecordType of : {KelvorDnsRecordType::naptr, KelvorDnsRecordType::srv}) {
        if (const auto text = KelvorDns::zoneText(of, message, 3600)) checkText(*text, of);
    }
    return 0;
}
