// Reads arbitrary bytes as a message summary. What the reader takes keeps its bounds:
// at most 64 classes, names and the account within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-ua/documents/message_summary.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor::ua;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto s = MessageSummary::parse(bytes);
    if (!s) {
        check(!s.error().message().empty());
        return 0;
    }
    using L = MessageSummary::Limits;
    check(size <= L::document && s->classes.size() <= L::further_lines);
    if (s->message_account) check(s->message_account->size() <= L::message_account);
    for (const auto& c : s->classes) check(!c.name.empty() && c.name.size() <= L::class_name);
    if (const auto* v = s->voice_message()) check(v >= s->classes.data() && v < s->classes.data() + s->classes.size());
    return 0;
}
