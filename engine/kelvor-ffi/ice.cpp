// Per-call ICE through the C interface: restarting a call's ICE.
#include <cstdint>
#include <optional>

#include "kelvor.h"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

const char* const no_agent =
    "this call runs no ICE agent to restart: its policy offered none, or the far end answered without it";

}  // namespace

// The handle is resolved first, then the call has to be in `described_calls`; one that is not is
// refused before the media engine is asked. The engine gets the agent's port along with the call
// to carry the restart out.
uint32_t kelvor_call_restart_ice(uint64_t stack, uint64_t call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            if (!state.described_calls.contains(*id)) return refuse(status::wrong_state, application_described);
            auto done = state.media->restart_ice(*state.port, kelvor::CallHandle{*id}, now);
            if (!done) {
                // The absence of an ICE agent is reported as a wrong state with its own sentence;
                // the engine's other errors go through `media_failed`.
                if (done.error().kind == kelvor::error::MediaError::Kind::NoIce) {
                    return refuse(status::wrong_state, no_agent);
                }
                return std::unexpected(media_failed(done.error()));
            }
            return {};
        });
    });
}
