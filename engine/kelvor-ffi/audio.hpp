#pragma once
// Device audio of a stack: the device engine behind its own lock, the clock its pump
// shares with the poll call, and the calls' audio waiting for the run step to hand it over.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvor.h"
#include "kelvor-base/time.hpp"
#include "kelvor-ffi/status.hpp"

namespace kelvor {
struct MediaEvent;
namespace call {
class CallAudio;
}
namespace engine {
class Guarded;
}
}  // namespace kelvor

namespace kelvor::ffi {
struct Delivery;
struct StackState;
}  // namespace kelvor::ffi

namespace kelvor::ffi::audio {

// The stack's time as the pump sees it: the latest poll's reading, running on at the
// platform clock's rate until the next poll snaps it back.
class Clock {
public:
    explicit Clock(Instant origin) : origin_(origin), handed_(origin) {}
    void set(std::uint64_t now_ms, Instant read);
    Instant now() const;

private:
    const Instant origin_;
    mutable std::mutex mutex_;
    std::uint64_t now_ms_ = 0;
    Instant handed_;
};

// A change to a call's audio the drain saw, applied by the run step in order.
struct Pending {
    enum class Kind : std::uint8_t { Attach, Detach };
    Kind kind = Kind::Attach;
    std::uint64_t call = 0;  // the call's handle
    std::unique_ptr<call::CallAudio> audio;
};

struct Device {
    std::shared_ptr<Clock> clock;
    std::unique_ptr<engine::Guarded> engine;
    // Under the stack lock: filled by the drain, emptied by the run step.
    std::vector<Pending> pending;
    // The handle each attached call had, by the user agent's call number.
    std::map<std::uint32_t, std::uint64_t> attached;

    Device();
    ~Device();
};

// Whether this build can make the platform's audio backend.
bool backend_available() noexcept;

// The device engine a configuration asks for: none in application mode.
Checked<std::shared_ptr<Device>> configured(const kelvor_stack_config_t& config, Instant origin);

// A media event of a call: its audio joins the pump as its media starts and leaves as it ends.
void note_media(Device& device, StackState& state, std::uint32_t call, std::uint64_t handle, const MediaEvent& event);

// The run step's turn: tries the engine lock, applies what is pending, runs the engine's
// housekeeping and turns its events into deliveries. True when the engine wants to be
// polled again within 20 ms.
bool run_step(Device& device, std::uint64_t stack, std::vector<Delivery>& deliveries);

// The calling thread is inside an audio transmit callback.
bool inside_transmit_callback() noexcept;

}  // namespace kelvor::ffi::audio
