// An account told that a push announced an incoming call.
#include "binding/calls/account.hpp"
#include "binding/c/ccall.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {

// The arguments choose one of three engine calls, and each runs as a single stack command. Both
// outputs start at zero, so a handle the engine leaves unset can be told from one it wrote.
Account::Announced Account::announce(const std::optional<std::string>& caller,
                                     const std::optional<std::string>& callId) {
    return stack_.command([&] {
        std::uint64_t announcement = 0;
        std::uint64_t callHandle = 0;
        const std::string who = caller.value_or("");
        if (callId && caller) {
            call(kelvor_account_announce_call, stack_.handle(), handle_, lent(who), who.size(), lent(*callId),
                 callId->size(), &announcement, &callHandle, stack_.nowMs());
        } else if (callId) {
            // Without a caller but with a call id, the announcement goes out by the id alone;
            // `who` is empty here and is not passed.
            call(kelvor_account_announce_any, stack_.handle(), handle_, lent(*callId), callId->size(), &announcement,
                 &callHandle, stack_.nowMs());
        } else {
            call(kelvor_account_announce, stack_.handle(), handle_, lent(who), who.size(), &announcement, &callHandle,
                 stack_.nowMs());
        }
        // Zero means no handle: an announcement of 7 with a call handle of 0 returns 7 and
        // nullopt.
        return Announced{announcement ? std::optional(announcement) : std::nullopt,
                         callHandle ? std::optional(callHandle) : std::nullopt};
    });
}

}  // namespace Kelvor
