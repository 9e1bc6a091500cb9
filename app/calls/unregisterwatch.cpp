// The un-REGISTER watch: the accounts whose un-REGISTER is still awaited, followed through
// their stacks' registration events, and the bounded wait for their answers.
#include "calls/unregisterwatch.hpp"

#include "binding/calls/account.hpp"
#include "binding/events/broadcast.hpp"
#include "binding/stack/stack.hpp"
#include "settings/log.hpp"

#include <QString>

#include <algorithm>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An account in any other state is left out of the watch, so nothing is awaited for it.
bool isWatchedRegistration(KelvorRegistrationState state) {
    switch (state) {
    case KelvorRegistrationState::registering:
    case KelvorRegistrationState::registered:
    case KelvorRegistrationState::refreshing:
    case KelvorRegistrationState::restored: return true;
    default: return false;
    }
}

// A time-out as the log writes it: a decimal number, two seconds as "2.0".
QString decimalSeconds(double seconds) {
    // Three decimals first, then trailing zeros go until one digit is left after the point: 2
    // gives "2.000" and ends as "2.0", 1.25 gives "1.250" and ends as "1.25".
    QString text = QString::number(seconds, 'f', 3);
    while (text.endsWith(u'0') && !text.endsWith(QStringLiteral(".0"))) text.chop(1);
    return text;
}

}  // namespace

std::shared_ptr<UnregisterWatch> watchUnregistration(const std::vector<std::shared_ptr<Kelvor::Account>>& engineAccounts,
                                                     const std::vector<std::shared_ptr<KelvorStack>>& engineStacks) {
    auto watch = std::make_shared<UnregisterWatch>();
    for (const auto& account : engineAccounts) {
        if (!account) continue;
        std::optional<KelvorRegistrationState> state;
        try {
            state = account->registrationState();
        } catch (const std::exception&) {
            // An account whose state cannot be read is passed over, so the others are still
            // watched.
            continue;
        }
        if (!state || !isWatchedRegistration(*state)) continue;
        watch->accounts.push_back(account);
        // The handle is the key that registration events carry in their `account` field.
        watch->waiting.insert(account->handle());
    }
    // With nothing to await no stream is opened, and `stillWaiting` gives 0 at once.
    if (watch->waiting.empty()) return watch;
    for (const auto& stack : engineStacks) {
        if (!stack) continue;
        // Shared, so that copies of the std::function read on from one position.
        auto reader = std::make_shared<Kelvor::Broadcast<KelvorEvent>::Reader>(stack->events());
        watch->streams.push_back([reader] { return reader->tryNext(); });
    }
    return watch;
}

// A successful send changes nothing here: the handle stays until `stillWaiting` reads its final
// event.
void UnregisterWatch::sent(const std::shared_ptr<Kelvor::Account>& account, bool ok) {
    if (ok || !account) return;
    std::lock_guard guard(lock);
    waiting.erase(account->handle());
}

std::size_t UnregisterWatch::stillWaiting() {
    // Held through the whole drain, because `sent` changes the same set and two callers must not
    // read one stream at once.
    std::lock_guard guard(lock);
    for (const auto& next : streams)
        while (const auto event = next()) {
            if (event->kind != KelvorEventKind::registrationChanged || !event->registrationData) continue;
            const auto state = event->registrationData->state;
            // A failed registration ends the wait too. Erasing a handle that is not in the set
            // does nothing.
            if (state == KelvorRegistrationState::unregistered || state == KelvorRegistrationState::failed)
                waiting.erase(event->account);
        }
    return waiting.size();
}

bool waitForUnregistration(UnregisterWatch& watch, double timeout, double minimum) {
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    };
    // With a timeout of 2 and a minimum of 3, the deadline is 3 s after the start.
    const auto deadline = start + seconds(std::max(timeout, minimum));
    while (std::chrono::steady_clock::now() < deadline) {
        // `stillWaiting` is called first, so the streams are drained on each pass even before the
        // minimum is over.
        if (watch.stillWaiting() == 0 && std::chrono::steady_clock::now() - start >= seconds(minimum)) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last read catches answers that came during the final sleep, and decides alone when both
    // times are zero.
    if (watch.stillWaiting() == 0) return true;
    tvplog::line(QStringLiteral("[SIP] Un-REGISTER not confirmed for every account within ") + decimalSeconds(timeout) +
                 u's');
    return false;
}
