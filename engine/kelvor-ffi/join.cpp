// Two calls of a stack joined as a pair, and the application-mode frame of a three-way
// talk between this end and two calls: one frame played out of each, the two far ends
// for this end, and this end with the other far end for each call.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kelvor.h"
#include "kelvor-ffi/conference.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/media.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/conference/join.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor::ffi::media {

// One side of a pair while it is taken: the guard is entered before the lock and left
// after it.
struct Taken {
    // Held by its entry, which the pair's pins keep.
    share::Slot* slot = nullptr;
    std::optional<share::Inside> inside;
    std::unique_lock<std::mutex> lock;
    MediaSession* session = nullptr;
};

// Both calls' media for one operation, locked in the order of their handles whatever
// order the caller named them in, so two threads mixing the same pair both ways cannot
// wait on each other. `work` gets A's session and entry, then B's.
template <class Work>
Checked<> with_media_pair(std::uint64_t a, std::uint64_t b, Work&& work) {
    auto found_a = media_entries().pin(a);
    if (!found_a) return std::unexpected(std::move(found_a.error()));
    auto found_b = media_entries().pin(b);
    if (!found_b) return std::unexpected(std::move(found_b.error()));
    MediaEntry* const entry_a = &**found_a;
    MediaEntry* const entry_b = &**found_b;
    if (inside_any_frame()) return std::unexpected(frame_refusal());
    const FrameMark mark_a(entry_a->stack);
    const FrameMark mark_b(entry_b->stack);
    if (!mark_a.pushed() || !mark_b.pushed()) return std::unexpected(frame_refusal());

    std::array<Taken, 2> sides;
    const std::array<MediaEntry*, 2> entries{entry_a, entry_b};
    const std::array<std::size_t, 2> order = a <= b ? std::array<std::size_t, 2>{0, 1} : std::array<std::size_t, 2>{1, 0};
    for (const std::size_t i : order) {
        Taken& side = sides[i];
        side.slot = entries[i]->slot;
        if (!side.slot) return std::unexpected(media_ended());
        auto inside = share::Inside::enter(*side.slot);
        if (!inside) return std::unexpected(media_reentered());
        side.inside.emplace(std::move(*inside));
        side.lock = std::unique_lock(side.slot->mutex);
        side.session = side.slot->closed || !side.slot->session ? nullptr : side.slot->session->media();
        if (side.session == nullptr) return std::unexpected(media_ended());
    }
    Checked<> outcome = work(*sides[0].session, *entry_a, *sides[1].session, *entry_b);
    // Let go in the reverse order of taking.
    for (auto i = order.rbegin(); i != order.rend(); ++i) {
        sides[*i].lock = {};
        sides[*i].inside.reset();
    }
    return outcome;
}

}  // namespace kelvor::ffi::media

namespace kelvor::ffi {
namespace {

// A frame of 60 ms at 48 kHz, the longest any codec cuts; the buffers are the thread's
// own, so a mix allocates nothing frame after frame.
constexpr std::size_t longest_frame = 2880;
struct MixBuffers {
    std::array<std::int16_t, longest_frame> from_a{}, from_b{}, to_a{}, to_b{};
};
thread_local MixBuffers mix_buffers;

Refusal own_rate() {
    return Refusal{status::wrong_state,
                   "a pair is mixed at its codec's rate, and one of these calls has an application rate of its own: set "
                   "it back to 0, or mix the calls in a local conference, which takes any rate"};
}

Checked<> conference_free(const StackState& state, std::uint32_t call) {
    auto held = conference_holds(state, call);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) return refuse(status::wrong_state, "this call is already joined to another");
    return {};
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::CallHandle;
using kelvor::Instant;

extern "C" {

uint32_t kelvor_call_join(uint64_t stack, uint64_t call_a, uint64_t call_b) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto a = state.calls.get(call_a);
            if (!a) return std::unexpected(std::move(a.error()));
            auto b = state.calls.get(call_b);
            if (!b) return std::unexpected(std::move(b.error()));
            if (auto free = conference_free(state, *a); !free) return free;
            if (auto free = conference_free(state, *b); !free) return free;
            auto joined = state.media->join(CallHandle{*a}, CallHandle{*b});
            if (!joined) return std::unexpected(media_failed(joined.error()));
            return {};
        });
    });
}

uint32_t kelvor_call_leave(uint64_t stack, uint64_t call) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            auto left = state.media->leave(CallHandle{*id});
            if (!left) return std::unexpected(media_failed(left.error()));
            return {};
        });
    });
}

uint32_t kelvor_media_mix(uint64_t media_a, uint64_t media_b, uint64_t now_ms, const int16_t* mic, size_t mic_len,
                          int16_t* local, size_t local_len, kelvor_media_packet_t* packet_a,
                          kelvor_media_packet_t* packet_b) {
    return boundary([&]() -> Checked<> {
        auto prepared_a = prepare_packet(packet_a);
        if (!prepared_a) return std::unexpected(std::move(prepared_a.error()));
        auto prepared_b = prepare_packet(packet_b);
        if (!prepared_b) return std::unexpected(std::move(prepared_b.error()));
        kelvor_media_packet_t pa = *prepared_a;
        kelvor_media_packet_t pb = *prepared_b;
        if (mic == nullptr && mic_len > 0) return invalid("mic is null");
        if (local == nullptr && local_len > 0) return invalid("local is null");

        Instant now;
        {
            auto entry = media_entries().pin(media_a);
            if (!entry) return std::unexpected(std::move(entry.error()));
            now = (*entry)->origin.plus(kelvor::Duration::from_millis(now_ms));
            if (now.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return invalid("now_ms is " + std::to_string(now_ms) + ", which is further ahead than a clock reaches");
            }
        }

        auto outcome = media::with_media_pair(
            media_a, media_b,
            [&](kelvor::MediaSession& a, MediaEntry& entry_a, kelvor::MediaSession& b,
                MediaEntry& entry_b) -> Checked<> {
                if (a.application_rate() != a.codec_rate() || b.application_rate() != b.codec_rate()) {
                    return std::unexpected(own_rate());
                }
                const std::size_t frame = a.frame_samples();
                if (frame != b.frame_samples() || frame != mic_len || frame != local_len || frame > longest_frame) {
                    return invalid("a frame of this pair is " + std::to_string(frame) + " samples, mic was " +
                                   std::to_string(mic_len) + " and local " + std::to_string(local_len) +
                                   ", or the two calls no longer agree on a frame length");
                }
                MixBuffers& m = mix_buffers;
                const std::span<std::int16_t> from_a(m.from_a.data(), frame), from_b(m.from_b.data(), frame);
                const std::span<std::int16_t> to_a(m.to_a.data(), frame), to_b(m.to_b.data(), frame);
                (void)a.playback(from_a);
                (void)b.playback(from_b);
                kelvor::join::mix_frames(from_a, from_b, std::span(mic, mic_len), std::span(local, local_len), to_a,
                                         to_b);
                auto sent_a = a.capture(to_a, now);
                if (!sent_a) return std::unexpected(media_failed(sent_a.error()));
                auto sent_b = b.capture(to_b, now);
                if (!sent_b) return std::unexpected(media_failed(sent_b.error()));
                // Each packet's bytes live in its own session's buffer until that session's next
                // frame, so A's are still whole after B has encoded.
                if (*sent_a) {
                    if (auto put = put_outgoing_packet(pa, entry_a, **sent_a); !put) return put;
                }
                if (*sent_b) {
                    if (auto put = put_outgoing_packet(pb, entry_b, **sent_b); !put) return put;
                }
                return {};
            });
        if (!outcome) return outcome;
        write_record(packet_a, packet_a->size, pa);
        write_record(packet_b, packet_b->size, pb);
        return {};
    });
}

}  // extern "C"
