// The AMI byte stream as anything on the PBX's port may send it, cut into reads of any
// size: the framing reader keeps within its limit, the messages it hands out are the same
// however the stream is cut, and the header reader takes every message without fault.
//
// Input: byte 0 picks the message limit (16 to 271 bytes, so the limit is reached), byte 1
// seeds the read sizes; the rest is the stream.
#include "pbx/amiframing.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const qsizetype limit = 16 + data[0];
    unsigned seed = data[1];
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const auto run = [&](bool cut, std::vector<QByteArray>& out) {
        ami::Framer framer(limit);
        qsizetype at = 0;
        bool oversize = false;
        while (at < stream.size()) {
            qsizetype n = stream.size() - at;
            if (cut) {
                seed = seed * 1103515245u + 12345u;
                n = std::min<qsizetype>(n, 1 + (seed >> 16) % 64);
            }
            const auto status = framer.feed(stream.sliced(at, n), [&](QByteArrayView message) {
                if (message.size() > limit) std::abort();
                (void)ami::parseMessage(message);
                out.emplace_back(message.toByteArray());
                return true;
            });
            if (framer.buffered() > limit + 3) std::abort();
            at += n;
            if (status == ami::Framer::Status::oversize) {
                oversize = true;
                break;
            }
        }
        return oversize;
    };
    std::vector<QByteArray> whole, pieces;
    const bool a = run(false, whole);
    const bool b = run(true, pieces);
    // Without an oversize message on either side, the cut makes no difference.
    if (!a && !b && whole != pieces) std::abort();
    return 0;
}
