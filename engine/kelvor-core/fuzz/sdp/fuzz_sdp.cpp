// Session descriptions from outside: parse, print, parse the print again. Whatever the
// parser accepts must print to a text that reads back as the same model, and printing
// that model again must give the same bytes. The questions asked of descriptions run on
// every accepted input too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "kelvor-core/sdp/parse.hpp"

using namespace kelvor::sdp;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void ask_everything(SessionDescription& sd) {
    (void)sd.direction();
    (void)sd.bundle_group();
    if (sd.connection) {
        (void)sd.connection->ip();
        (void)sd.connection->is_black_hole();
    }
    for (auto& m : sd.media) {
        (void)sd.direction_of(m);
        (void)sd.holds_by_address(m);
        (void)sd.wants_voip_metrics_xr(m);
        (void)m.mid();
        (void)m.extmap_id("urn:ietf:params:rtp-hdrext:ssrc-audio-level");
        (void)m.is_secured();
        for (std::uint8_t pt : m.payload_types()) {
            if (auto map = m.rtpmap(pt)) {
                // A value that reads prints back to a value that reads the same.
                auto again = RtpMap::parse(map->to_value());
                check(again.has_value() && *again == *map);
            }
            (void)m.fmtp(pt);
        }
        m.offer_roles_again();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    SdpLimits limits;
    auto first = parse_with_limits(body, limits);
    if (!first) {
        check(!first.error().message().empty());
        return 0;
    }
    const std::string printed = first->to_string();
    check(printed.rfind("v=0\r\n", 0) == 0);

    // The writer ends every line with CR LF where the input may have used a bare LF, so
    // the print may be longer than the body; every other limit holds for it unchanged.
    SdpLimits reread = limits;
    reread.max_body_bytes = std::numeric_limits<std::uint32_t>::max();
    auto second = parse_with_limits(printed, reread);
    check(second.has_value());
    check(*second == *first);
    check(second->to_string() == printed);

    ask_everything(*second);
    return 0;
}
