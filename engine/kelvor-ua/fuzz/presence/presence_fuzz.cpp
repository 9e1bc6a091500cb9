// Reads arbitrary bytes as a presence document. What reads keeps its bounds; whatever of
// it the writer accepts reads back (unless escaping grew a text past the reader's limits)
// and is written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-ua/documents/presence.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor::ua;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto p = Presence::parse(bytes);
    if (!p) {
        check(!p.error().message().empty());
        return 0;
    }
    using L = Presence::Limits;
    check(p->tuples.size() <= L::tuples && p->notes.size() <= L::notes && p->activities().size() <= L::activities);
    for (const auto& t : p->tuples) {
        check(t.notes.size() <= L::notes);
        if (t.contact && t.contact->priority) check(*t.contact->priority <= 1'000);
    }
    auto written = p->to_xml();
    if (!written) return 0;
    auto back = Presence::parse(*written);
    if (!back) {
        check(back.error().kind == kelvor::PresenceError::Kind::TooLarge);
        return 0;
    }
    auto again = back->to_xml();
    check(again.has_value() && *again == *written);
    return 0;
}
