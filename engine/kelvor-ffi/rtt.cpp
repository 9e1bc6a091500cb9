// Real-time text through a media handle: what the user typed goes into the call's text
// sender, the text socket's datagrams go into its receiver, and the sender's datagrams
// come out one poll at a time. What the far end typed reaches the host as the
// text-received event.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "kelvor.h"
#include "kelvor-base/text.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/media.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor/session/media_session.hpp"

static_assert(sizeof(kelvor_text_event_t) == 24);

namespace {
// The largest text datagram taken in.
constexpr std::size_t text_datagram_limit = 1500;
}  // namespace

using namespace kelvor::ffi;
using kelvor::Instant;
using kelvor::MediaSession;

extern "C" {

uint32_t kelvor_media_send_text(uint64_t media, const char* text, size_t text_len) {
    return boundary([&]() -> Checked<> {
        if (text == nullptr || text_len == 0) return invalid("text is empty");
        const std::string_view typed(text, text_len);
        if (!kelvor::is_utf8(typed)) return invalid("text is not UTF-8");
        return with_session(media, std::nullopt, [&](MediaSession& s, Instant) -> Checked<> {
            // The sender turns line ends into line separators and queues all or nothing.
            auto queued = s.send_text(typed);
            if (!queued) return std::unexpected(media_failed(queued.error()));
            return {};
        });
    });
}

uint32_t kelvor_media_receive_text(uint64_t media, const uint8_t* data, size_t data_len, const char* from,
                                   size_t from_len, uint64_t now_ms, uint32_t* out_accepted) {
    return boundary([&]() -> Checked<> {
        if (data == nullptr || data_len < 1 || data_len > text_datagram_limit) {
            return invalid("data says it is " + std::to_string(data_len) + " bytes, and a datagram is 1 to " +
                           std::to_string(text_datagram_limit));
        }
        auto source = read_address("from", from, from_len);
        if (!source) return std::unexpected(std::move(source.error()));
        bool taken = false;
        auto outcome = with_session(media, now_ms, [&](MediaSession& s, Instant now) -> Checked<> {
            // Only the negotiated text address is heard: a stranger who sends first cannot
            // take the stream over.
            taken = s.receive_text(std::span(data, data_len), *source, now);
            return {};
        });
        if (!outcome) return outcome;
        if (out_accepted) *out_accepted = taken ? 1 : 0;
        return {};
    });
}

uint32_t kelvor_media_poll_text(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet) {
    return boundary([&]() -> Checked<> {
        return poll_media(media, now_ms, packet, Queue::Text,
                          [](MediaSession& s, Instant now) { return s.poll_text(now); });
    });
}

}  // extern "C"
