// Feeds an arbitrary byte stream, cut into arbitrary chunks, to the stream framer and
// checks what the endpoint relies on: every message handed out lies inside the buffered
// bytes and within the limit, every result consumes something, a refusal is lasting, and
// what the framer holds while it waits for more never exceeds the message limit.
//
// Input: byte 0 holds the flags (bit 0 strict, bit 1 small limits), bytes 1 and 2 the
// small message limit; then chunks, each a length byte followed by that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/framer.hpp"

namespace {

using namespace kelvor;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

volatile std::size_t g_sink;

void check_span(std::string_view bytes, Span s) { CHECK(s.start <= s.end && s.end <= bytes.size()); }

void check_complete(const RawMessage& m, const ParseLimits& limits) {
    CHECK(m.message_end > 0);
    CHECK(m.bytes.size() == m.message_end);
    CHECK(m.message_end <= limits.max_message_bytes);
    CHECK(m.body_start <= m.message_end);
    CHECK(m.slots.size() <= limits.max_headers);
    CHECK(header_count(m, HeaderName::Known::ContentLength) > 0);
    for (const HeaderSlot& s : m.slots) {
        check_span(m.bytes, s.name);
        check_span(m.bytes, s.value);
    }
    std::size_t sum = 0;
    for (char c : m.bytes) sum += static_cast<unsigned char>(c);
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool strict = data[0] & 1;
    ParseLimits limits;
    if (data[0] & 2) {
        limits.max_message_bytes = 1 + ((std::uint32_t{data[1]} << 8 | data[2]) & 0x3ff);
        limits.max_header_value_bytes = data[1] & 0x7f;
        limits.max_headers = static_cast<std::uint16_t>(1 + (data[2] & 15));
    }
    StreamFramer framer(limits);
    std::uint64_t fed = 0;

    std::size_t i = 3;
    while (i < size) {
        const std::size_t len = std::min<std::size_t>(data[i], size - i - 1);
        const std::string_view chunk(reinterpret_cast<const char*>(data + i + 1), len);
        i += 1 + len;
        fed += len;
        if (!framer.push(chunk)) return 0;  // the endpoint drops the stream here

        for (;;) {
            const std::size_t before = framer.buffered();
            auto r = framer.next_message(strict);
            if (!r) {
                // Lasting: beyond the keep-alives skipped on the way, nothing moves, and
                // asking again gives the same answer.
                g_sink = r.error().message().size();
                const std::size_t held = framer.buffered();
                CHECK(held <= before);
                auto again = framer.next_message(strict);
                CHECK(!again && again.error() == r.error());
                CHECK(framer.buffered() == held);
                return 0;
            }
            if (!*r) {
                CHECK(framer.buffered() <= limits.max_message_bytes);
                break;
            }
            if (auto* c = (*r)->complete()) {
                check_complete(c->message, limits);
                CHECK(framer.buffered() < before);
            } else {
                const auto* u = (*r)->unreadable();
                CHECK(!u->head.empty());
                CHECK(u->head.size() <= u->total_bytes);
                CHECK(u->error.kind != ParseError::Kind::MissingContentLength);
                if (u->error.kind == ParseError::Kind::MessageTooLarge)
                    CHECK(u->total_bytes > limits.max_message_bytes);
                else
                    CHECK(u->total_bytes <= limits.max_message_bytes);
                CHECK(framer.buffered() < before);
                g_sink = u->error.message().size();
            }
        }
        CHECK(framer.pings_received() <= fed / 4 + 1);
        CHECK(framer.pongs_received() <= fed / 2);
    }
    return 0;
}
