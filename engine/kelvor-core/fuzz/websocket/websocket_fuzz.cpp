// Feeds server bytes, cut into arbitrary chunks, to the WebSocket frame reader and the
// handshake answer reader, and checks what a link relies on: a yielded message never
// passes the limit, a control frame never passes 125 bytes, text is UTF-8, an error is
// lasting and leaves the buffer empty, and the buffer never holds more than one frame's
// worth beyond the last chunk.
//
// Input: byte 0 selects the reader (even: frames, odd: handshake answer); then chunks,
// each a length byte followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-base/text.hpp"
#include "kelvor-core/websocket/frame.hpp"
#include "kelvor-core/websocket/handshake.hpp"

namespace {

using namespace kelvor;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

volatile std::size_t g_sink;

void frames(std::string_view rest) {
    websocket::FrameReader reader;
    std::optional<websocket::FrameError> held;
    while (!rest.empty()) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(rest[0]), rest.size() - 1);
        reader.append(rest.substr(1, n));
        rest.remove_prefix(1 + n);
        for (int i = 0; i < 100'000; ++i) {
            auto f = reader.next_frame();
            if (!f) {
                CHECK(!held || *held == f.error());
                held = f.error();
                CHECK(reader.buffered() == 0);
                CHECK(!f.error().message().empty());
                break;
            }
            CHECK(!held);
            if (!*f) break;
            const websocket::Frame& fr = **f;
            using K = websocket::Frame::Kind;
            if (fr.kind == K::Text || fr.kind == K::Binary) CHECK(fr.payload.size() <= websocket::kMaxMessage);
            else CHECK(fr.payload.size() <= websocket::kMaxControl);
            if (fr.kind == K::Text || fr.kind == K::Close) CHECK(is_utf8(fr.payload));
            g_sink = fr.payload.size();
        }
        CHECK(reader.buffered() <= 256 + websocket::kMaxMessage + 14);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    if ((data[0] & 1) == 0) {
        frames(all.substr(1));
    } else {
        auto r = websocket::read_answer(all.substr(1), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        g_sink = r ? 0 : r.error().size();
    }
    return 0;
}
