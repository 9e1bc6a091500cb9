// Call media through media handles: minting and releasing them, the one way in and out
// of a call's running session that every media-plane function shares, datagrams in
// and out, and the application's audio frames with the processor it may attach.
#include "kelvor-ffi/media.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kelvor.h"
#include "kelvor-ffi/call.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/tap.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {

static_assert(sizeof(kelvor_media_packet_t) == 64);
static_assert(sizeof(kelvor_processor_frame_t) == 64);

namespace {

// The table, reached inline by every crossing here.
inline PinnedTable<MediaEntry>& entries() {
    // Never destroyed: a host's threads (a media pump above all) may still call in while
    // the process runs its static destructors on the way out.
    static auto* const table = new PinnedTable<MediaEntry>(Kind::Media);
    return *table;
}

}  // namespace

PinnedTable<MediaEntry>& media_entries() { return entries(); }

namespace {

// The stack handles of the media frames this thread is inside, innermost last. A
// media-plane function refuses to start inside any frame, so the list stays short; a
// fixed array keeps the frame path free of allocation.
constexpr std::size_t frame_depth = 8;
thread_local std::array<std::uint64_t, frame_depth> frames{};
thread_local std::size_t frames_in = 0;

class Frame {
public:
    explicit Frame(std::uint64_t stack) : pushed_(frames_in < frame_depth) {
        if (pushed_) frames[frames_in++] = stack;
    }
    ~Frame() {
        if (pushed_) --frames_in;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    bool pushed() const { return pushed_; }

private:
    bool pushed_;
};

Refusal frame_busy() {
    return Refusal{status::busy,
                   "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a "
                   "media entry point called from there could wait on a frame that is waiting on this one; call it "
                   "once the frame has returned"};
}
Refusal ended() {
    return Refusal{status::wrong_state,
                   "this call's media has ended: the call is over or its stack was destroyed, and all that is left to "
                   "do with the handle is release it"};
}
Refusal reentered() {
    return Refusal{status::busy, "this thread is already inside this call's media, further down its own call stack"};
}

// What one media-plane call holds while it works.
struct Held {
    MediaEntry& entry;
    MediaSession& session;
    Instant now;
};

// The common entry and exit of every function that takes a media handle (release
// aside): the table look-up, the frame guard, the slot guard, the per-call lock and
// the time reading. Everything is let go in the reverse order on every path.
template <class Work>
Checked<> with_media(std::uint64_t handle, std::optional<std::uint64_t> now_ms, Work&& work) {
    auto pinned = entries().pin(handle);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    MediaEntry* const entry = &**pinned;
    if (frames_in != 0) return std::unexpected(frame_busy());
    const Frame frame(entry->stack);
    if (!frame.pushed()) return std::unexpected(frame_busy());
    // The pin keeps the entry, and the entry its slot, until this returns.
    share::Slot* const slot = entry->slot;
    if (!slot) return std::unexpected(ended());
    auto inside = share::Inside::enter(*slot);
    if (!inside) return std::unexpected(reentered());
    const std::unique_lock lock(slot->mutex);
    MediaSession* session = slot->closed || !slot->session ? nullptr : slot->session->media();
    if (session == nullptr) return std::unexpected(ended());
    Instant now = entry->origin;
    if (now_ms) {
        now = entry->origin.plus(Duration::from_millis(*now_ms));
        if (now.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid("now_ms is " + std::to_string(*now_ms) + ", which is further ahead than a clock reaches");
        }
    }
    Held held{*entry, *session, now};
    return work(held);
}

// ---- The output record ----

// Sets the fields a crossing fills in to nothing sent yet.
inline void clear_outcome(kelvor_media_packet_t& p) {
    p.len = 0;
    p.destination_len = 0;
    p.protocol = KELVOR_TRANSPORT_UDP;
    p.reserved = 0;
}

// The caller's record, read by its declared size, with its buffers checked before
// anything is taken from the session. A record of exactly this build's size, as every
// frame hands it, is read a field at a time: the host has just written it a field at a
// time, and a copy in wider pieces would wait for those writes to land. One with room
// enough is read inline; anything else is sorted out, and refused, out of line.
// The fields a host sets in a record of exactly this build's size, a field at a time.
inline void take_packet_fields(const kelvor_media_packet_t& given, kelvor_media_packet_t& p) {
    p.size = sizeof p;
    p.data = given.data;
    p.capacity = given.capacity;
    p.destination = given.destination;
    p.destination_capacity = given.destination_capacity;
}

[[gnu::noinline, gnu::cold]] Checked<> read_any_packet(const kelvor_media_packet_t* given,
                                                       kelvor_media_packet_t& p);

inline Checked<> read_packet(const kelvor_media_packet_t* given, kelvor_media_packet_t& p) {
    if (given != nullptr && given->size == sizeof p) {
        take_packet_fields(*given, p);
        if (p.data != nullptr && p.capacity >= KELVOR_MEDIA_PACKET_BYTES &&
            (p.destination == nullptr || p.destination_capacity >= KELVOR_ADDRESS_BYTES)) {
            clear_outcome(p);
            return {};
        }
    }
    return read_any_packet(given, p);
}

Checked<> read_any_packet(const kelvor_media_packet_t* given, kelvor_media_packet_t& p) {
    if (given != nullptr && given->size == sizeof p) {
        take_packet_fields(*given, p);
    } else {
        auto read = read_record("kelvor_media_packet", given, 64);
        if (!read) return std::unexpected(std::move(read.error()));
        p = *read;
    }
    clear_outcome(p);
    if (p.data == nullptr || p.capacity < KELVOR_MEDIA_PACKET_BYTES) {
        const std::size_t room = p.data == nullptr ? 0 : p.capacity;
        return refuse(status::buffer_too_small, "a packet buffer is at least " +
                                                    std::to_string(KELVOR_MEDIA_PACKET_BYTES) +
                                                    " bytes and there is room for " + std::to_string(room));
    }
    if (p.destination != nullptr && p.destination_capacity < KELVOR_ADDRESS_BYTES) {
        return refuse(status::buffer_too_small, "an address buffer is at least " +
                                                    std::to_string(KELVOR_ADDRESS_BYTES) +
                                                    " bytes and there is room for " +
                                                    std::to_string(p.destination_capacity));
    }
    return {};
}

Checked<kelvor_media_packet_t> prepare(const kelvor_media_packet_t* given) {
    kelvor_media_packet_t p;
    if (auto read = read_packet(given, p); !read) return std::unexpected(std::move(read.error()));
    return p;
}

// The record back to the caller as `write_record` writes it. One of this build's size
// gets what a poll fills in a field at a time, the rest being as the caller gave it.
inline void hand_back(kelvor_media_packet_t* out, const kelvor_media_packet_t& p) {
    if (out->size != sizeof p) {
        write_record(out, out->size, p);
        return;
    }
    out->len = p.len;
    out->destination_len = p.destination_len;
    out->protocol = p.protocol;
    out->reserved = p.reserved;
}

// `host:port` without allocating: dotted IPv4, or IPv6 in brackets with its scope.
std::size_t print_destination(const SocketAddr& to, std::span<char, 96> out) {
    char host[INET6_ADDRSTRLEN] = {};
    int written = 0;
    if (to.ip.is_v4()) {
        inet_ntop(AF_INET, to.ip.bytes.data(), host, sizeof host);
        written = std::snprintf(out.data(), out.size(), "%s:%u", host, unsigned{to.port});
    } else if (to.scope_id != 0) {
        inet_ntop(AF_INET6, to.ip.bytes.data(), host, sizeof host);
        written = std::snprintf(out.data(), out.size(), "[%s%%%u]:%u", host, unsigned{to.scope_id}, unsigned{to.port});
    } else {
        inet_ntop(AF_INET6, to.ip.bytes.data(), host, sizeof host);
        written = std::snprintf(out.data(), out.size(), "[%s]:%u", host, unsigned{to.port});
    }
    return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), out.size() - 1);
}

std::uint32_t protocol_of(session::Transport transport, const MediaEntry& entry) {
    // A relay reached over a stream carries the bytes in order on that connection.
    return transport == session::Transport::TurnStream ? entry.stream_protocol : std::uint32_t{KELVOR_TRANSPORT_UDP};
}

// Every field alike, where == takes an IPv4 address's as one whatever its IPv6 fields say.
inline bool same_address(const SocketAddr& a, const SocketAddr& b) {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.ip.bytes.data(), sizeof x);
    std::memcpy(y, b.ip.bytes.data(), sizeof y);
    return a.ip.family == b.ip.family && x[0] == y[0] && x[1] == y[1] && a.port == b.port &&
           a.flowinfo == b.flowinfo && a.scope_id == b.scope_id;
}
static_assert(sizeof(IpAddr{}.bytes) == 2 * sizeof(std::uint64_t));

// The destination printed once for the datagrams after.
void remember_address(PrintedAddress& kept, const SocketAddr& destination) {
    std::array<char, 96> printed{};
    const std::size_t len = print_destination(destination, printed);
    kept.address = destination;
    kept.set = true;
    kept.len = static_cast<std::uint8_t>(len);
    kept.reads_back = false;
    if (len < kept.text.size()) {
        std::memcpy(kept.text.data(), printed.data(), len);
        // Printed text is plain ASCII, which the check of a given source lets through.
        const auto read = parse_address(std::string_view(printed.data(), len));
        kept.reads_back = read && same_address(*read, destination);
    }
}

// Writes one datagram into the caller's buffers. One that does not fit is copied into
// the entry and offered again by the next poll of its queue, never lost.
Checked<> put(kelvor_media_packet_t& p, MediaEntry& entry, Queue queue, std::span<const std::uint8_t> bytes,
              const SocketAddr& destination, std::uint32_t protocol, bool far_end = false) {
    PrintedAddress& printed = queue == Queue::Transmit ? entry.address : entry.other_address;
    if (p.destination && !(printed.set && same_address(printed.address, destination))) {
        remember_address(printed, destination);
    }
    const auto& text = printed.text;
    const std::size_t text_len = p.destination ? printed.len : 0;
    const bool fits = bytes.size() <= p.capacity && text_len < KELVOR_ADDRESS_BYTES &&
                      (p.destination == nullptr || text_len < p.destination_capacity);
    if (!fits) {
        auto& held = entry.held[static_cast<std::size_t>(queue)];
        entry.holding |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(queue));
        // A datagram offered again is still the first held; anything else joins the end.
        if (held.empty() || held.front().bytes.data() != bytes.data()) {
            if (held.size() >= most_held) held.erase(held.begin());
            HeldDatagram kept;
            kept.bytes.assign(bytes.begin(), bytes.end());
            kept.destination = destination;
            kept.protocol = protocol;
            kept.far_end = far_end;
            held.push_back(std::move(kept));
        }
        if (bytes.size() > p.capacity) {
            return refuse(status::buffer_too_small, "a datagram of " + std::to_string(bytes.size()) +
                                                        " bytes is waiting and the packet buffer has room for " +
                                                        std::to_string(p.capacity));
        }
        return refuse(status::buffer_too_small, "the destination prints as " + std::to_string(text_len) + " bytes");
    }
    std::memcpy(p.data, bytes.data(), bytes.size());
    p.len = bytes.size();
    p.protocol = protocol;
    if (p.destination) {
        std::memcpy(p.destination, text.data(), text_len);
        p.destination[text_len] = '\0';
        p.destination_len = text_len;
    }
    return {};
}

// A datagram held back from an earlier poll goes before anything new. True when the
// poll is answered by it (written, or refused again).
std::optional<Checked<>> offer_any_held(kelvor_media_packet_t& p, MediaEntry& entry, Queue queue, bool* far_end);

inline std::optional<Checked<>> offer_held(kelvor_media_packet_t& p, MediaEntry& entry, Queue queue, bool* far_end) {
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(queue));
    if ((entry.holding & bit) == 0) return std::nullopt;
    return offer_any_held(p, entry, queue, far_end);
}

std::optional<Checked<>> offer_any_held(kelvor_media_packet_t& p, MediaEntry& entry, Queue queue, bool* far_end) {
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(queue));
    auto& held = entry.held[static_cast<std::size_t>(queue)];
    if (held.empty()) {
        entry.holding &= static_cast<std::uint8_t>(~bit);
        return std::nullopt;
    }
    const HeldDatagram& first = held.front();
    auto written = put(p, entry, queue, first.bytes, first.destination, first.protocol, first.far_end);
    if (written) {
        if (far_end) *far_end = first.far_end;
        held.erase(held.begin());
        if (held.empty()) entry.holding &= static_cast<std::uint8_t>(~bit);
    }
    return written;
}

Checked<> put_outgoing(kelvor_media_packet_t& p, MediaEntry& entry, Queue queue,
                       const std::optional<session::Outgoing>& out) {
    if (!out) return {};
    return put(p, entry, queue, out->bytes, out->destination, protocol_of(out->transport, entry));
}

// The shape shared by the transmit and RTCP polls.
template <class Take>
Checked<> poll_queue(std::uint64_t media, std::optional<std::uint64_t> now_ms, kelvor_media_packet_t* packet,
                     Queue queue, Take&& take) {
    kelvor_media_packet_t p;
    if (auto read = read_packet(packet, p); !read) return read;
    auto outcome = with_media(media, now_ms, [&](Held& h) -> Checked<> {
        if (auto again = offer_held(p, h.entry, queue, nullptr)) return *again;
        return put_outgoing(p, h.entry, queue, take(h));
    });
    if (!outcome) return outcome;
    hand_back(packet, p);
    return {};
}

// Where a datagram came from. A call's datagrams come from one address over and over,
// as a rule the one it sends to: the entry's printed media destination answers for its own
// text, and the entry keeps the last other text it read and the address it read, so the
// same bytes are read once. Called with the call's media lock held.
Checked<SocketAddr> read_source(MediaEntry& entry, const char* from, std::size_t from_len) {
    if (from != nullptr && from_len != 0) {
        const PrintedAddress& sent_to = entry.address;
        if (sent_to.reads_back && from_len == sent_to.len && std::memcmp(sent_to.text.data(), from, from_len) == 0) {
            return sent_to.address;
        }
        if (from_len == entry.source_len && std::memcmp(entry.source_text.data(), from, from_len) == 0) {
            return entry.source;
        }
    }
    auto read = read_address("from", from, from_len);
    if (read && from_len <= entry.source_text.size()) {
        std::memcpy(entry.source_text.data(), from, from_len);
        entry.source_len = from_len;
        entry.source = *read;
    }
    return read;
}

std::uint32_t arrival_of(Received r) {
    switch (r) {
        // A new source's first packet is held until the next one confirms the source,
        // then played: it is queued like any other.
        case Received::Probation:
        case Received::Accepted: return KELVOR_ARRIVAL_QUEUED;
        case Received::Control: return KELVOR_ARRIVAL_CONTROL;
        case Received::Goodbye: return KELVOR_ARRIVAL_GOODBYE;
        case Received::ControlRefused: return KELVOR_ARRIVAL_CONTROL_REFUSED;
        case Received::Handshake: return KELVOR_ARRIVAL_HANDSHAKE;
        case Received::NotKeyed:
        case Received::WaitingForKeys: return KELVOR_ARRIVAL_NOT_KEYED;
        case Received::Connectivity:
        case Received::Stun: return KELVOR_ARRIVAL_UNKNOWN;
        case Received::Malformed:
        case Received::PayloadTypeRefused:
        case Received::WrongSource:
        case Received::ForeignSource:
        case Received::SequenceJump:
        case Received::Duplicate:
        case Received::Late:
        case Received::Unprotect: return KELVOR_ARRIVAL_DROPPED;
    }
    return KELVOR_ARRIVAL_DROPPED;
}

std::uint32_t playback_of(Played p) {
    switch (p) {
        case Played::Decoded: return KELVOR_PLAYBACK_PACKET;
        case Played::Concealed: return KELVOR_PLAYBACK_CONCEALED;
        case Played::ComfortNoise: return KELVOR_PLAYBACK_COMFORT_NOISE;
        case Played::Silence: return KELVOR_PLAYBACK_SILENCE;
    }
    return KELVOR_PLAYBACK_UNKNOWN;
}

// The host's processor as the session's echo slot. It works at the codec's rate on
// the codec's frames; its output buffer starts each frame as a copy of the captured
// audio, so a callback that leaves samples unwritten passes them through rather than
// leaking an earlier frame's output into this one.
class CProcessor final : public session::EchoProcessor {
public:
    CProcessor(KelvorProcessorCallback callback, void* user_data, std::size_t frame)
        : callback_(callback), user_data_(user_data), scratch_(frame, 0) {}

    std::size_t frame_capacity() const override { return std::numeric_limits<std::size_t>::max(); }

    void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) override {
        const std::size_t n = near_end.size();
        // Sized once per frame size: reallocated only when a renegotiation changes it.
        if (scratch_.size() != n) scratch_.assign(n, 0);
        std::copy(near_end.begin(), near_end.end(), scratch_.begin());
        kelvor_processor_frame_t frame{};
        frame.size = sizeof frame;
        frame.near_end = near_end.data();
        frame.near_end_len = n;
        frame.far_end = far_end.data();
        frame.far_end_len = std::min(far_end.size(), n);
        frame.out = scratch_.data();
        frame.out_len = n;
        callback_(&frame, user_data_);
        std::copy(scratch_.begin(), scratch_.end(), near_end.begin());
    }

    void reset() override {
        kelvor_processor_frame_t frame{};
        frame.size = sizeof frame;
        frame.reset = 1;
        callback_(&frame, user_data_);
    }

private:
    KelvorProcessorCallback callback_;
    void* user_data_;
    std::vector<std::int16_t> scratch_;
};

// The refusals of a call's re-addressing that say what to do instead.
Refusal readdress_failed(const error::MediaError& e) {
    using K = error::MediaError::Kind;
    if (e.kind == K::NoDescription) {
        return Refusal{status::wrong_state,
                       "the stack writes no description for this call: it was placed or answered without "
                       "media_address, so its offers are the application's"};
    }
    if (e.kind == K::MovesWithIce) {
        return Refusal{status::wrong_state,
                       "this call runs ICE, whose candidates name the old socket: kelvor_call_restart_ice moves it, "
                       "not a new address"};
    }
    return media_failed(e);
}

}  // namespace

[[gnu::hot]] bool inside_frame_of(std::uint64_t stack) noexcept {
    for (std::size_t i = 0; i < frames_in; ++i) {
        if (frames[i] == stack) return true;
    }
    return false;
}

FrameMark::FrameMark(std::uint64_t stack) noexcept : pushed_(frames_in < frame_depth) {
    if (pushed_) frames[frames_in++] = stack;
}
FrameMark::~FrameMark() {
    if (pushed_) --frames_in;
}
bool inside_any_frame() noexcept { return frames_in != 0; }
Refusal frame_refusal() { return frame_busy(); }
Refusal media_ended() { return ended(); }
Refusal media_reentered() { return reentered(); }
Checked<kelvor_media_packet_t> prepare_packet(const kelvor_media_packet_t* given) { return prepare(given); }
Checked<> put_packet(kelvor_media_packet_t& p, MediaEntry& entry, std::span<const std::uint8_t> bytes,
                     const SocketAddr& destination, std::uint32_t protocol) {
    return put(p, entry, Queue::Transmit, bytes, destination, protocol);
}
Checked<> put_outgoing_packet(kelvor_media_packet_t& p, MediaEntry& entry, const session::Outgoing& out) {
    return put(p, entry, Queue::Transmit, out.bytes, out.destination, protocol_of(out.transport, entry));
}
std::size_t print_address(const SocketAddr& to, std::span<char, 96> out) { return print_destination(to, out); }

Checked<> reach_media(std::uint64_t handle, std::optional<std::uint64_t> now_ms, MediaWork work, void* context) {
    return with_media(handle, now_ms, [&](Held& h) { return work(h.session, h.now, context); });
}

Checked<> poll_media(std::uint64_t handle, std::optional<std::uint64_t> now_ms, kelvor_media_packet_t* packet,
                     Queue queue, MediaTake take) {
    return poll_queue(handle, now_ms, packet, queue, [take](Held& h) { return take(h.session, h.now); });
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::CallHandle;
using kelvor::Instant;

extern "C" {

uint32_t kelvor_call_media(uint64_t stack, uint64_t call, uint64_t* out_media) {
    return boundary([&]() -> Checked<> {
        if (out_media == nullptr) return invalid("out_media is null");
        MediaEntry made;
        MediaEntry* const entry = &made;
        auto minted = with_stack(stack, std::nullopt, [&](StackEntry& owner, StackState& state, Instant) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            std::shared_ptr<kelvor::share::Slot> slot = state.media->share(CallHandle{*id});
            bool running = false;
            if (slot) {
                std::lock_guard lock(slot->mutex);
                running = !slot->closed && slot->session && slot->session->media() != nullptr;
            }
            if (!running) {
                return refuse(status::wrong_state,
                              "this call has no media: it was not placed or answered with a media address of its own, "
                              "or its negotiation has not settled yet");
            }
            entry->origin = state.origin;
            entry->kept = slot;
            entry->stack = stack;
            if (state.nat && state.nat->turn() && state.nat->turn()->transport == kelvor::relay::Transport::Tls) {
                entry->stream_protocol = KELVOR_TRANSPORT_TLS;
            }
            // In device mode the audio engine, not the application, takes the call's frames.
            entry->device = owner.audio != nullptr;
            return {};
        });
        if (!minted) return minted;
        auto handle = media_entries().insert(split_handle(stack).tag, [&](MediaEntry& e) {
            e.origin = made.origin;
            e.kept = std::move(made.kept);
            e.slot = e.kept.get();
            e.stack = made.stack;
            e.stream_protocol = made.stream_protocol;
            e.device = made.device;
        });
        if (!handle) return refuse(status::exhausted, "no room for another media handle");
        *out_media = *handle;
        return {};
    });
}

uint32_t kelvor_call_media_readdress(uint64_t stack, uint64_t call, const char* media_address,
                                     size_t media_address_len, const char* public_address, size_t public_address_len,
                                     uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto local = read_address("media_address", media_address, media_address_len);
        if (!local) return std::unexpected(std::move(local.error()));
        auto advertised = read_optional_address("public_address", public_address, public_address_len);
        if (!advertised) return std::unexpected(std::move(advertised.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            if (auto inside = within_rtp_range(state, *local); !inside) return inside;
            auto moved = state.media->readdress(*state.port, CallHandle{*id}, *local, *advertised, now);
            if (!moved) return std::unexpected(readdress_failed(moved.error()));
            return {};
        });
    });
}

uint32_t kelvor_media_release(uint64_t media) {
    return boundary([&]() -> Checked<> {
        // The entry goes now when no call is inside it; a call on another thread inside it
        // lets it go as it returns.
        return media_entries().remove(media);
    });
}

uint32_t kelvor_media_receive(uint64_t media, const uint8_t* data, size_t data_len, const char* from,
                              size_t from_len, uint64_t now_ms, uint32_t* out_arrival) {
    return frame_boundary([&]() -> Checked<> {
        if (data == nullptr) return invalid("data is null");
        // Compound RTCP reports may run past one datagram's usual size.
        const bool control = data_len >= 2 && (data[1] & 0x60) == 0x40;
        const std::size_t limit = control ? 8192 : KELVOR_MEDIA_PACKET_BYTES;
        if (data_len < 1 || data_len > limit) {
            return invalid("data says it is " + std::to_string(data_len) + " bytes, and a datagram is 1 to " +
                           std::to_string(limit));
        }
        bool read = false;
        auto outcome = with_media(media, now_ms, [&](Held& h) -> Checked<> {
            read = true;
            auto source = read_source(h.entry, from, from_len);
            if (!source) return std::unexpected(std::move(source.error()));
            // The session opens protected packets in place; the caller's bytes stay as given.
            std::array<std::uint8_t, 8192> copy;
            std::memcpy(copy.data(), data, data_len);
            const kelvor::Received r = h.session.receive(std::span(copy.data(), data_len), *source, h.now);
            if (out_arrival) *out_arrival = arrival_of(r);
            return {};
        });
        // The source is read under the call's lock, where its entry keeps the last one; a
        // refusal before that is still answered as if the arguments came first: a source
        // that is no address is what is refused.
        if (!outcome && !read) {
            if (auto source = read_address("from", from, from_len); !source) {
                return std::unexpected(std::move(source.error()));
            }
        }
        return outcome;
    });
}

uint32_t kelvor_media_poll_transmit(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet) {
    return frame_boundary([&]() -> Checked<> {
        return poll_queue(media, now_ms, packet, Queue::Transmit,
                          [](Held& h) { return h.session.poll_transmit(h.now); });
    });
}

uint32_t kelvor_media_poll_rtcp(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet) {
    return frame_boundary([&]() -> Checked<> {
        return poll_queue(media, now_ms, packet, Queue::Rtcp, [](Held& h) { return h.session.poll_rtcp(h.now); });
    });
}

uint32_t kelvor_media_poll_recording(uint64_t media, kelvor_media_packet_t* packet, uint32_t* out_far_end) {
    return boundary([&]() -> Checked<> {
        if (out_far_end == nullptr) return invalid("out_far_end is null");
        auto prepared = prepare(packet);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        kelvor_media_packet_t p = *prepared;
        bool far_end = false;
        auto outcome = with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            if (auto again = offer_held(p, h.entry, Queue::Recording, &far_end)) return *again;
            auto copy = h.session.poll_recording();
            if (!copy) return {};
            // The tap's second direction is the far end's audio, as this end received it.
            const bool received = copy->stream == 1;
            auto written = put(p, h.entry, Queue::Recording, copy->bytes, copy->destination, KELVOR_TRANSPORT_UDP,
                               received);
            if (written) far_end = received;
            return written;
        });
        if (!outcome) return outcome;
        *out_far_end = far_end ? 1 : 0;
        write_record(packet, packet->size, p);
        return {};
    });
}

uint32_t kelvor_media_capture(uint64_t media, uint64_t now_ms, const int16_t* samples, size_t samples_len,
                              kelvor_media_packet_t* packet) {
    return frame_boundary([&]() -> Checked<> {
        kelvor_media_packet_t p;
        if (auto read = read_packet(packet, p); !read) return read;
        if (samples == nullptr) return invalid("samples is null");
        auto outcome = with_media(media, now_ms, [&](Held& h) -> Checked<> {
            const std::size_t frame = h.session.application_frame_samples();
            if (samples_len != frame) {
                return invalid("a frame of this call is " + std::to_string(frame) + " samples and " +
                               std::to_string(samples_len) + " were given");
            }
            auto sent = h.session.capture_at_application_rate(std::span(samples, samples_len), h.now);
            if (!sent) return std::unexpected(media_failed(sent.error()));
            // A packet the buffers cannot take waits for the transmit poll.
            return put_outgoing(p, h.entry, Queue::Transmit, *sent);
        });
        if (!outcome) return outcome;
        hand_back(packet, p);
        return {};
    });
}

uint32_t kelvor_media_playback(uint64_t media, int16_t* samples, size_t samples_len, size_t* out_written,
                               uint32_t* out_source) {
    return frame_boundary([&]() -> Checked<> {
        if (samples == nullptr && samples_len != 0) return invalid("samples is null");
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            const std::size_t frame = h.session.application_frame_samples();
            if (out_written) *out_written = frame;
            if (samples_len < frame) {
                return refuse(status::buffer_too_small, "a frame is " + std::to_string(frame) +
                                                            " samples and there is room for " +
                                                            std::to_string(samples_len));
            }
            const kelvor::Played played = h.session.playback_at_application_rate(std::span(samples, frame));
            if (out_source) *out_source = playback_of(played);
            return {};
        });
    });
}

uint32_t kelvor_media_set_app_rate(uint64_t media, uint32_t hz) {
    return boundary([&]() -> Checked<> {
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            if (h.entry.device) {
                return refuse(status::wrong_state,
                              "this stack runs its audio in device mode, where the audio engine and not the "
                              "application takes the call's frames");
            }
            if (hz != 0 && hz != 8000 && hz != 16000 && hz != 24000 && hz != 48000) {
                return invalid("an application rate of " + std::to_string(hz) +
                               " Hz; it is 8000, 16000, 24000 or 48000");
            }
            auto set = h.session.set_application_rate(hz == 0 ? std::nullopt : std::optional<std::uint32_t>(hz));
            if (!set) return std::unexpected(media_failed(set.error()));
            return {};
        });
    });
}

uint32_t kelvor_media_dialling(uint64_t media, uint32_t* out_dialling, size_t* out_waiting) {
    return boundary([&]() -> Checked<> {
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            if (out_dialling) *out_dialling = h.session.dialling() ? 1 : 0;
            if (out_waiting) *out_waiting = h.session.digits_behind();
            return {};
        });
    });
}

uint32_t kelvor_media_stop_dialling(uint64_t media) {
    return boundary([&]() -> Checked<> {
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            h.session.stop_dialling();
            return {};
        });
    });
}

uint32_t kelvor_media_attach_processor(uint64_t media, KelvorProcessorCallback callback, void* user_data) {
    return boundary([&]() -> Checked<> {
        if (callback == nullptr) return invalid("callback is null: there is nothing to attach");
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            h.session.attach_processor(std::make_unique<CProcessor>(callback, user_data, h.session.frame_samples()));
            return {};
        });
    });
}

uint32_t kelvor_media_detach_processor(uint64_t media, uint32_t* out_attached) {
    return boundary([&]() -> Checked<> {
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            const bool had = h.session.detach_processor();
            if (out_attached) *out_attached = had ? 1 : 0;
            return {};
        });
    });
}

uint32_t kelvor_media_reset_processor(uint64_t media, uint32_t* out_attached) {
    return boundary([&]() -> Checked<> {
        return with_media(media, std::nullopt, [&](Held& h) -> Checked<> {
            const bool had = h.session.reset_processor();
            if (out_attached) *out_attached = had ? 1 : 0;
            return {};
        });
    });
}

}  // extern "C"
