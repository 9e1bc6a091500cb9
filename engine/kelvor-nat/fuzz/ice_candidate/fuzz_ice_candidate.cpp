// Candidate lines: whatever the text, reading answers without reading past it; a
// candidate that reads is inside the grammar's ranges and is written into a line
// that reads back as the same candidate and is written again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvor-nat/ice/candidate.hpp"

using namespace kelvor::nat::ice;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_candidate_type(text);
    (void)Foundation::parse(text);
    auto c = Candidate::parse(text);
    if (!c) return 0;
    check(c->component >= 1 && c->component <= kMaxComponent);
    check(c->priority != 0);
    check(!c->foundation.text().empty() && c->foundation.text().size() <= Foundation::kMaxLength);
    check(c->address.flowinfo == 0 && c->address.scope_id == 0);
    check(parse_candidate_type(to_string(c->kind)) == c->kind);

    const std::string written = c->to_value();
    auto again = Candidate::parse(written);
    check(again.has_value());
    check(*again == *c);
    check(again->same_as(*c));
    check(again->to_value() == written);
    return 0;
}
