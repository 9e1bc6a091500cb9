#pragma once
// Static engine calls the application's adapter makes by handle: the INVITE screen of a
// stack, and ringing or hanging up a call it holds no call object for. Each is one C call
// through the C-call layer; none retries on its own.
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "binding/c_interface.hpp"
#include "binding/error.hpp"

namespace Kelvor {

// Installs (or, with no callback, removes) the stack's INVITE screening callback. It runs
// on the thread inside the stack's engine call (the poll loop) with the stack locked.
void stackScreen(std::uint64_t stack, KelvorScreenCallback callback, void* userData);
// Sends 180 Ringing on an incoming call; `earlyMediaSdp` empty for none.
void callRing(std::uint64_t stack, std::uint64_t call, std::span<const std::uint8_t> earlyMediaSdp,
              std::uint64_t nowMs);
void callHangup(std::uint64_t stack, std::uint64_t call, std::uint64_t nowMs);

// The adapter's retry around a static: again every 1 ms while the engine answers busy (and
// nothing else), for at most 0.5 s; then the last refusal is thrown. Never on the main thread.
template <class Attempt>
void retryingStackBusy(Attempt&& attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        try {
            attempt();
            return;
        } catch (const KelvorError& error) {
            if (error.status() != KelvorStatus::busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace Kelvor
