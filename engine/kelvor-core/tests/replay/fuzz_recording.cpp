// Arbitrary bytes as a datagram and as a stream cut where the input says:
// recording and writing never crash, and a recording of text stays text with
// its secrets redacted, wherever the stream was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvor-core/replay/recording.hpp"
#include "kelvor-core/replay/redact.hpp"
#include "kelvor-core/replay/text.hpp"

using namespace kelvor;
using namespace kelvor::replay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 61;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const SocketAddr a{IpAddr::v4(192, 0, 2, 1), 5060, 0, 0};

    recording::Recorder r(std::array<std::uint8_t, 32>{}, recording::RecordLimits{4096, 1 << 20});
    r.arrived(recording::arrival::Datagram{a, a, TransportId{1}, body}, Instant{1, 0});
    // Pieces end on character boundaries, as a host that hands over text does.
    for (std::size_t i = 0; i < body.size();) {
        std::size_t end = std::min(body.size(), i + step);
        while (end < body.size() && end > i + 1 && (body[end] & 0xC0) == 0x80) --end;
        r.arrived(recording::arrival::Stream{TransportId{2}, body.subspan(i, end - i)},
                  Instant{2, static_cast<std::uint32_t>(i)});
        i = end;
    }
    r.woke(Instant{3, 0});
    r.about(text);

    std::string out;
    text::write_payload(out, text);
    // Control characters other than tab, CR and LF are written as they are, so
    // only a text payload is sure to give text lines.
    if (text::is_text(text) && !text::is_text(out)) std::abort();
    // Any bytes may go through the redactor; it must not crash on them.
    (void)redact::wire_text(text);

    auto rec = std::move(r).finish();
    if (!rec) return 0;
    for (const auto& f : rec->frames) {
        if (const auto* d = std::get_if<recording::step::Datagram>(&f.step); d && !text::is_text(d->payload.text()))
            std::abort();
        if (const auto* s = std::get_if<recording::step::Stream>(&f.step); s && !text::is_text(s->payload.text()))
            std::abort();
    }
    if (!text::is_text(rec->to_text())) std::abort();
    return 0;
}
