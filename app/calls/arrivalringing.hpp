#pragma once
// Ringing a call as it arrives. A stack's loop rings each arriving call (180 Ringing) the
// moment the engine reports it, instead of waiting for the main thread, which may still be
// busy with the calls before it (their pop-ups, history, look-ups). A call the main thread
// refuses (new calls refused, its account on do-not-disturb, its caller blocked) gets its
// 486 without a 180 first, so the loops read a copy of what those refusals look at: the
// adapter writes it on the main thread whenever any of it changes. A call the copy cannot
// clear (on an account the adapter did not hold when it wrote it, while an account is on
// do-not-disturb) is left to the main thread, which refuses it or rings it then.
#include <cstdint>
#include <mutex>
#include <set>

#include <QList>
#include <QString>

#include "settings/models/dialrules.hpp"

// One complete copy, replaced whole.
struct ArrivalRefusals {
    // New calls are refused (a forced update is pending).
    bool all = false;
    // The engine's handles of the accounts the adapter holds, and those of them whose account
    // is on do-not-disturb.
    std::set<std::uint64_t> accounts;
    std::set<std::uint64_t> quietAccounts;
    // Some configured account is on do-not-disturb: a call on a handle the adapter does not
    // hold may be counted to it.
    bool anyQuiet = false;
    QList<BlockedNumber> blocked;
};

class ArrivalRinging {
public:
    void replace(ArrivalRefusals refusals);
    // Whether the main thread may refuse a call that arrives on engine account `account` from
    // `number` (the caller's number as the call shows it). Any thread.
    bool mayRefuse(std::uint64_t account, const QString& number) const;

private:
    mutable std::mutex lock_;
    ArrivalRefusals refusals_;
};
