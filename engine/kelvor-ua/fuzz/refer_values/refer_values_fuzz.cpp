// Reads arbitrary bytes as a SIP request with the refer readers and the recording-offer
// part finder, and writes the bytes as a recording-metadata value. Checks that what
// they let through is what they promise: no control byte in a Replaces, no header part
// on a target, and no markup or control character left in an escaped value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/refer_values.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<HeaderSlot> slots;
    if (auto raw = parse(bytes, slots, false)) {
        if (auto r = ua::transfer::refer_to(*raw)) {
            check(r->target.text().find('?') == std::string_view::npos);
            if (r->replaces)
                for (char ch : *r->replaces) {
                    const auto c = static_cast<unsigned char>(ch);
                    check((c >= 0x20 || c == '\t') && c != 0x7f);
                }
        }
        (void)ua::transfer::package_is(*raw);
        (void)ua::transfer::event_id(*raw);
        if (auto parts = ua::siprec::recording_parts(*raw)) {
            const std::string_view body = raw->body();
            check(parts->sdp.data() >= body.data() && parts->sdp.data() + parts->sdp.size() <= body.data() + body.size());
        }
    }
    for (bool attribute : {false, true}) {
        ua::siprec::Writer w;
        if (!w.escaped(bytes, attribute)) continue;
        check(w.text().size() <= ua::siprec::Writer::kValueLimit);
        for (char ch : w.text()) {
            const auto c = static_cast<unsigned char>(ch);
            check(c != '<' && c != '>' && c != '"' && c != '\r' && c != 0x7f);
            check(c >= 0x20 || (!attribute && (c == '\t' || c == '\n')));
        }
    }
    return 0;
}
