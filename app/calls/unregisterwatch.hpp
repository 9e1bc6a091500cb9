#pragma once
// The accounts whose un-REGISTER is still awaited, and the stacks' event streams that report
// their ends (read before the un-REGISTERs leave, so no answer is missed). An account's own
// state reads "unregistered" as soon as its un-REGISTER leaves; only its registration event
// says the registrar answered.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "binding/events/event.hpp"

class KelvorStack;
namespace Kelvor {
class Account;
}

struct UnregisterWatch {
    std::mutex lock;
    std::vector<std::shared_ptr<Kelvor::Account>> accounts;
    std::set<std::uint64_t> waiting;
    // Each gives the stack's next event without waiting, none when there is none.
    std::vector<std::function<std::optional<KelvorEvent>()>> streams;
    // An un-REGISTER that could not be sent is not waited for.
    void sent(const std::shared_ptr<Kelvor::Account>& account, bool ok);
    // Reads what the streams hold and gives how many accounts are still awaited.
    std::size_t stillWaiting();
};

// Watches the accounts that are registering or registered now, through their stacks.
std::shared_ptr<UnregisterWatch> watchUnregistration(const std::vector<std::shared_ptr<Kelvor::Account>>& engineAccounts,
                                                     const std::vector<std::shared_ptr<KelvorStack>>& engineStacks);
// Blocks (off the main thread, or for a bounded drain) until every watched account is
// unregistered and `minimum` seconds passed, or max(timeout, minimum) seconds passed; true
// when confirmed.
bool waitForUnregistration(UnregisterWatch& watch, double timeout, double minimum);
