// Trickle-ICE fragments: whatever the bytes, reading stays within its bounds; a
// fragment that reads answers every question about any of its sections, and is
// written into a body that reads back as the same fragment.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-nat/ice/sdpfrag.hpp"

using namespace kelvor::nat::ice;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

void ask(const SdpFrag& f, std::optional<std::string_view> mid) {
    const FragSection* s = f.section(mid);
    check(!s || (s >= f.sections.data() && s < f.sections.data() + f.sections.size()));
    (void)f.credentials_for(mid);
    (void)f.ended(mid);
    auto fresh = f.new_candidates(mid, {});
    check(fresh.size() <= (s ? s->candidates.size() : 0));
    if (s) check(f.new_candidates(mid, s->candidates).empty());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = SdpFrag::parse(std::span<const std::uint8_t>(data, size));
    if (!f) return 0;
    check(size <= SdpFrag::kMaxFragBytes);
    check(f->sections.size() <= SdpFrag::kMaxSections);
    for (const FragSection& s : f->sections) {
        check(s.candidates.size() <= SdpFrag::kMaxCandidates);
        ask(*f, s.mid);
    }
    ask(*f, std::nullopt);
    ask(*f, "0");

    // The written form can outgrow the bound (every "m=" line is written in full).
    const std::string written = f->write();
    auto again = SdpFrag::parse(written);
    if (written.size() > SdpFrag::kMaxFragBytes) {
        check(!again.has_value());
        return 0;
    }
    check(again.has_value());
    check(*again == *f);
    check(again->write() == written);
    return 0;
}
