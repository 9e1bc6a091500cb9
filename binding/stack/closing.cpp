// The ordered close: calls are hung up and registrations withdrawn while the loop still
// runs, and the loop keeps sending until everything queued has left (or a second passed),
// so the BYEs and un-REGISTERs reach the server before the stack stops sending.
#include <chrono>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/stack/stack.hpp"

void KelvorStack::unregisterAll() {
    auto accounts = movingQueue_.sync([&] { return accounts_; });
    for (auto& [handle, account] : accounts) {
        if (!account->wantsRegistration()) continue;
        try {
            account->unregister();
        } catch (const std::exception&) {
        }
    }
}

void KelvorStack::drainBeforeClose() {
    // A turn that begins after the requests above and runs its queue dry has sent them all.
    const std::uint64_t after = turnsStarted_.load();
    wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeDrainMs);
    while (dryTurn_.load() <= after && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
