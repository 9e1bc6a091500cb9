// Small hand-offs under the stack lock: even RTP port pairs for the host's media sockets,
// the RTCP goodbyes of ended calls waiting to be sent, the wire recording as text, and the
// built-in network layer this build leaves out.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-core/replay/recording.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ports/ports.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;

namespace {

// Lends the host RTP ports, hands it the goodbyes of ended calls, records the stack's wire
// traffic, and answers the network calls with a refusal. Each entry point runs inside boundary,
// and the stack ones do their work in with_stack, where the stack's state leads to the media
// engine and the user agent. Results go out through the caller's pointers. The network calls never
// look up a stack: those that read a configuration or an address check it first, and all of them
// end in without_network.
constexpr std::string_view no_network =
    "this library was built without the networking component (the `network` feature of kelvor-ffi); "
    "KELVOR_FEATURE_NETWORK says so before a stack is made";

Checked<> without_network() { return refuse(status::not_supported, std::string(no_network)); }

// A null configuration passes, and a given one is read only to check it, its values being dropped.
// A malformed record therefore gets its own error ahead of the general refusal.
Checked<> network_config(const kelvor_network_config_t* config) {
    if (config == nullptr) return {};
    auto read = read_record("kelvor_network_config", config, 120);
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

}  // namespace

extern "C" {

uint32_t kelvor_stack_rtp_port_reserve(uint64_t stack, uint32_t* out_port) {
    return boundary([&]() -> Checked<> {
        // Checked before anything is reserved: a port the caller never learns of is one it could
        // not release.
        if (out_port == nullptr) return invalid("out_port is null");
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto port = state.media->reserve_rtp_port();
            if (port) {
                *out_port = *port;
                return {};
            }
            // The two refusals mean different things to the host. Without a range no later try can
            // succeed, while a full range may have room again after kelvor_stack_rtp_port_release.
            if (std::holds_alternative<kelvor::NoPortRange>(port.error())) {
                return refuse(status::wrong_state,
                              "this stack was created without rtp_port_min and rtp_port_max, so it hands out no "
                              "ports: the application chooses its own");
            }
            // Whatever is not NoPortRange has to be PortsExhausted here. std::get throws on
            // another alternative, so a new kind of error needs its own branch above this line.
            const auto& full = std::get<kelvor::ports::PortsExhausted>(port.error());
            return refuse(status::exhausted, "every one of the " +
                                                 std::to_string(kelvor::ports::pair_count(full.min, full.max)) +
                                                 " RTP port pairs in " + std::to_string(full.min) + ".." +
                                                 std::to_string(full.max) + " is in use");
        });
    });
}

uint32_t kelvor_stack_rtp_port_release(uint64_t stack, uint32_t port) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            // The range test must come before the cast, which keeps only the low 16 bits: 70000
            // would become 4464 and could release a port that is really in use.
            if (port > 65535 || !state.media->release_rtp_port(static_cast<std::uint16_t>(port))) {
                return invalid("port " + std::to_string(port) + " is not one this stack has reserved");
            }
            return {};
        });
    });
}

// Hands over at most one goodbye a call. With none waiting it still succeeds, setting len and
// out_call to 0, so len tells the host whether there is a packet to send.
uint32_t kelvor_stack_poll_farewell(uint64_t stack, uint64_t* out_call, kelvor_media_packet_t* packet) {
    return boundary([&]() -> Checked<> {
        if (out_call == nullptr) return invalid("out_call is null");
        auto read = read_record("kelvor_media_packet", packet, 64);
        if (!read) return std::unexpected(std::move(read.error()));
        // Work goes on in a copy that keeps the host's pointers and capacities and has its result
        // fields reset. The host's own record is written only at the end, so a refusal leaves it
        // as it was.
        kelvor_media_packet_t p = *read;
        p.len = 0;
        p.destination_len = 0;
        p.protocol = KELVOR_TRANSPORT_UDP;
        p.reserved = 0;
        // Both buffers are checked before poll_farewell is called, so a refusal for lack of room
        // takes no goodbye from the engine.
        if (p.data == nullptr || p.capacity < KELVOR_MEDIA_PACKET_BYTES) {
            const std::size_t room = p.data == nullptr ? 0 : p.capacity;
            return refuse(status::buffer_too_small, "a packet buffer is at least " +
                                                        std::to_string(KELVOR_MEDIA_PACKET_BYTES) +
                                                        " bytes and there is room for " + std::to_string(room));
        }
        // The address is optional: a null destination skips both this check and the copy below,
        // and destination_len stays 0.
        if (p.destination != nullptr && p.destination_capacity < KELVOR_ADDRESS_BYTES) {
            return refuse(status::buffer_too_small, "an address buffer is at least " +
                                                        std::to_string(KELVOR_ADDRESS_BYTES) +
                                                        " bytes and there is room for " +
                                                        std::to_string(p.destination_capacity));
        }
        std::uint64_t call = 0;
        auto taken = with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto farewell = state.media->poll_farewell();
            if (!farewell) return {};
            // A goodbye is one RTCP compound packet, far below a datagram buffer's least
            // size; one past it is dropped rather than cut.
            if (farewell->bytes.size() > p.capacity) return {};
            std::memcpy(p.data, farewell->bytes.data(), farewell->bytes.size());
            p.len = farewell->bytes.size();
            if (p.destination) {
                const std::string to = address_text(farewell->destination);
                // One byte is held back for the terminator, which destination_len does not count.
                // With a capacity of 64 and a text of 14 characters, n is 14, the zero goes to
                // index 14 and destination_len is 14.
                const std::size_t n = std::min(to.size(), p.destination_capacity - 1);
                std::memcpy(p.destination, to.data(), n);
                p.destination[n] = '\0';
                p.destination_len = n;
            }
            // The engine knows the call by its inner number, while the host knows it by a handle,
            // so the number is translated. 0 stands for no handle found.
            const auto inner = static_cast<std::uint32_t>(farewell->call.value);
            call = state.calls.find(inner).value_or(0);
            // A call that has ended may no longer be in the calls table, so the pairs of inner
            // number and handle in parted_calls are searched too. The search runs from the back,
            // so the latest entry wins if a number occurs twice, and it stops at the first handle
            // that is not 0.
            for (auto it = state.parted_calls.rbegin(); call == 0 && it != state.parted_calls.rend(); ++it) {
                if (it->first == inner) call = it->second;
            }
            return {};
        });
        if (!taken) return taken;
        *out_call = call;
        write_record(packet, packet->size, p);
        return {};
    });
}

uint32_t kelvor_stack_recording_start(uint64_t stack, const char* note, size_t note_len) {
    return boundary([&]() -> Checked<> {
        auto text = read_text("note", note, note_len);
        if (!text) return std::unexpected(std::move(text.error()));
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            // What read_text yields is itself optional, so a missing note is passed on as missing.
            state.agent->start_recording(*text);
            return {};
        });
    });
}

uint32_t kelvor_stack_recording_stop(uint64_t stack, char* buffer, size_t capacity, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            // The result has two layers: an empty outer one means there is no recording to stop,
            // and an error inside means one was stopped but could not be produced.
            auto stopped = state.agent->stop_recording();
            if (!stopped) return refuse(status::wrong_state, "no recording is running on this stack");
            // A failed recording is cleared at once, since there is no text to come back for. Its
            // message is copied first, so that the refusal does not depend on what the clearing
            // destroys.
            if (!*stopped) {
                const std::string why = stopped->error().message();
                state.agent->clear_stopped_recording();
                return refuse(status::wrong_state, "the recording could not be produced: " + why);
            }
            // A buffer too small keeps the stopped recording for the next call with room.
            auto written = write_text((*stopped)->to_text(), buffer, capacity, out_len);
            // Cleared only after the whole text has been delivered; clearing it earlier would lose
            // the recording when write_text fails.
            if (written) state.agent->clear_stopped_recording();
            return written;
        });
    });
}

// The stack handle and the last argument are ignored, so even a handle that names no stack gets
// the not_supported answer.
uint32_t kelvor_network_start(uint64_t, const kelvor_network_config_t* config, uint64_t) {
    return boundary([&]() -> Checked<> {
        if (auto read = network_config(config); !read) return read;
        return without_network();
    });
}

uint32_t kelvor_network_stop(uint64_t) {
    return boundary([&]() -> Checked<> { return without_network(); });
}

uint32_t kelvor_network_run(uint64_t, uint64_t, uint32_t) {
    return boundary([&]() -> Checked<> { return without_network(); });
}

// Only the configuration is looked at. The output buffer and its length are left untouched, so the
// caller must go by the status before reading them.
uint32_t kelvor_network_locate(const kelvor_network_config_t* config, const char*, size_t, uint32_t, char*, size_t,
                               size_t*) {
    return boundary([&]() -> Checked<> {
        if (auto read = network_config(config); !read) return read;
        return without_network();
    });
}

uint32_t kelvor_network_media_open(uint64_t, char*, size_t, size_t*) {
    return boundary([&]() -> Checked<> { return without_network(); });
}

// The address is parsed only to report a bad one as such; the result is not used, and neither are
// the handles.
uint32_t kelvor_network_media_attach(uint64_t, const char* address, size_t address_len, uint64_t, uint64_t) {
    return boundary([&]() -> Checked<> {
        auto read = read_address("address", address, address_len);
        if (!read) return std::unexpected(std::move(read.error()));
        return without_network();
    });
}

uint32_t kelvor_network_media_capture(uint64_t, uint64_t, uint64_t, const int16_t*, size_t) {
    return boundary([&]() -> Checked<> { return without_network(); });
}

uint32_t kelvor_network_media_close(uint64_t, const char* address, size_t address_len) {
    return boundary([&]() -> Checked<> {
        auto read = read_address("address", address, address_len);
        if (!read) return std::unexpected(std::move(read.error()));
        return without_network();
    });
}

}  // extern "C"
