// The ordered close's drain: the loop keeps sending until everything queued has left (or a
// second passed), so the BYEs and un-REGISTERs reach the server before the stack stops sending.
// The close that hangs the calls up and withdraws the registrations is in calls/.
#include <chrono>
#include <thread>

#include "binding/stack/stack.hpp"

void KelvorStack::drainBeforeClose() {
    // A turn that begins after the requests above and runs its queue dry has sent them all.
    const std::uint64_t after = turnsStarted_.load();
    wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeDrainMs);
    while (dryTurn_.load() <= after && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
