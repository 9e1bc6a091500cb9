// TURN relays over a connection the host opens: the host reports each media socket's
// TCP or TLS connection to the TURN server opened, closed, or carrying bytes. Over UDP
// none of this is used: TURN datagrams go through kelvor_stack_poll_stun and
// kelvor_stack_receive_stun like STUN's.
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor/engine/media_engine.hpp"

using namespace kelvor;
using namespace kelvor::ffi;

namespace {

// Built in one place because the test inside on_turn covers connected, closed and receive alike.
// It is a wrong_state refusal rather than an invalid argument: the call may be well formed, but
// the stack has no `nat` to hand it to.
Refusal relays_nat_off() {
    return Refusal{status::wrong_state,
                   "this stack asks no STUN server: it was created with nat other than KELVOR_NAT_STUN"};
}

// The socket and the stack's component, each checked; then the work.
template <class Work>
Checked<> on_turn(std::uint64_t stack, const char* local, std::size_t local_len, std::uint64_t now_ms, Work&& work) {
    // The address is parsed before with_stack runs, so malformed text is refused whatever the
    // stack's state. Inside, the test of `s.nat` has to precede the dereference below it; `work`
    // can then take its Nat by reference and need not test it again.
    auto socket = read_address("local", local, local_len);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
        if (!s.nat) return std::unexpected(relays_nat_off());
        return work(s, *s.nat, *socket, now);
    });
}

}  // namespace

extern "C" {

uint32_t kelvor_stack_turn_connected(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return on_turn(stack, local, local_len, now_ms,
                       [&](StackState&, Nat& nat, const SocketAddr& socket, Instant now) -> Checked<> {
            // A connection is taken only for a socket that is waiting for one, so a report naming
            // another socket is refused and turn_connected does not run for it.
            if (!nat.stream_waiting(socket)) {
                return invalid("no connection to the TURN server was asked for " + address_text(socket) +
                               ": KELVOR_EVENT_KIND_TURN_STREAM says which, and only on a stack whose turn_transport "
                               "is TCP or TLS");
            }
            nat.turn_connected(socket, now);
            return {};
        });
    });
}

uint32_t kelvor_stack_turn_closed(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return on_turn(stack, local, local_len, now_ms,
                       [&](StackState& state, Nat& nat, const SocketAddr& socket, Instant now) -> Checked<> {
            // Read before turn_closed, which may change the answer. The media engine hears of the
            // close only if the stream was open; a close reported for any other socket still goes
            // to `nat` and succeeds.
            const bool open = nat.stream_open(socket);
            nat.turn_closed(socket, now);
            if (open && state.media) state.media->stream_closed(socket, now);
            return {};
        });
    });
}

uint32_t kelvor_stack_turn_receive(uint64_t stack, const char* local, size_t local_len, const uint8_t* data,
                                   size_t data_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        // Pointer and length are checked before they are wrapped as `bytes` further down. A read
        // of 0 bytes is refused too, so the end of a stream has to be reported through
        // kelvor_stack_turn_closed.
        if (data == nullptr) return invalid("the bytes are null");
        if (data_len < 1 || data_len > 65535) {
            return invalid("the bytes say they are " + std::to_string(data_len) + " bytes, and a read is 1 to 65535");
        }
        return on_turn(stack, local, local_len, now_ms,
                       [&](StackState& state, Nat& nat, const SocketAddr& socket, Instant now) -> Checked<> {
            // Bytes count only between a connected and a closed report; a socket that is merely
            // waiting is refused here as well.
            if (!nat.stream_open(socket)) {
                return invalid(address_text(socket) +
                               " has no open connection to the TURN server: none was asked for, it was never said to "
                               "be connected, or it has closed");
            }
            const nat::stun::Bytes bytes(data, data_len);
            auto taken = nat.turn_receive(socket, bytes, now);
            // Three outcomes: an error means the bytes could not be read as TURN, true means `nat`
            // took them, and false means they are for somebody else and are offered to the media
            // engine.
            if (taken && !*taken && state.media) {
                // Not the stack's own: the calls whose relay runs over this connection.
                if (auto routed = state.media->receive_stream(socket, bytes, now); !routed) {
                    // The media engine found the fault, so `nat` has to be told. Overwriting
                    // `taken` with the error then sends this case through the same refusal as a
                    // fault that `nat` found itself.
                    nat.turn_broken(socket, now);
                    taken = std::unexpected(routed.error().message());
                }
            }
            // Both kinds of fault meet here. The media engine is told that the stream is gone, and
            // the host gets a status of its own, distinct from an invalid argument, because it has
            // to act on it by closing the connection.
            if (!taken) {
                if (state.media) state.media->stream_closed(socket, now);
                return refuse(KELVOR_STATUS_STREAM_BROKEN, "the connection from " + address_text(socket) +
                                                               " to the TURN server carried " + taken.error() +
                                                               ", and no TURN message starts that way: close it; its "
                                                               "relay is lost");
            }
            return {};
        });
    });
}

}  // extern "C"
