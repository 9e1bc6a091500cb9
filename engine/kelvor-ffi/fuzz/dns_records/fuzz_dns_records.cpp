// DNS record-text harness: the text a host hands back for an account's look-up.
//
// Input: one byte picking the record type (modulo 4: NAPTR, SRV, A, AAAA), then the
// records text as the host would pass it.
// Checked: a read answer has one record per comma-separated entry and at most 64, each
// of the type asked for; every text a record keeps lies inside the input; names are
// labels of letters, digits, hyphens and underscores, so no record smuggles in another;
// NAPTR flags and service keep no quote, and no kept text holds a space or a comma.
#include "kelvor-ffi/resolve.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

using namespace kelvor;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool clean(std::string_view part) { return part.find_first_of(" ,\"\t\r\n") == std::string_view::npos; }

bool name_chars(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto type = static_cast<RecordType>(data[0] % 4);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto read = ffi::read_dns_records(type, text);
    if (!read) {
        check(!read.error().sentence.empty());
        return 0;
    }
    const std::size_t entries = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
    check(read->size() == entries);
    check(read->size() <= ffi::max_answer_records);
    for (const Record& record : *read) {
        check(record.ttl.seconds <= 0xFFFFFFFFu && record.ttl.nanos == 0);
        switch (type) {
        case RecordType::A:
        case RecordType::Aaaa: {
            const auto* ip = std::get_if<IpAddr>(&record.data);
            check(ip != nullptr && ip->is_v4() == (type == RecordType::A));
            break;
        }
        case RecordType::Srv: {
            const auto* srv = std::get_if<SrvRecord>(&record.data);
            check(srv != nullptr);
            check(inside(srv->target, text) && name_chars(srv->target));
            break;
        }
        case RecordType::Naptr: {
            const auto* naptr = std::get_if<NaptrRecord>(&record.data);
            check(naptr != nullptr);
            check(inside(naptr->flags, text) && clean(naptr->flags));
            check(inside(naptr->service, text) && clean(naptr->service));
            check(inside(naptr->replacement, text) && name_chars(naptr->replacement));
            break;
        }
        }
    }
    return 0;
}
