#include "calls/arrivalringing.hpp"

#include <algorithm>
#include <utility>

void ArrivalRinging::replace(ArrivalRefusals refusals) {
    std::lock_guard guard(lock_);
    refusals_ = std::move(refusals);
}

bool ArrivalRinging::mayRefuse(std::uint64_t account, const QString& number) const {
    std::lock_guard guard(lock_);
    const ArrivalRefusals& r = refusals_;
    if (r.all) return true;
    if (r.accounts.contains(account) ? r.quietAccounts.contains(account) : r.anyQuiet) return true;
    return std::any_of(r.blocked.begin(), r.blocked.end(), [&](const BlockedNumber& b) { return b.matches(number); });
}
