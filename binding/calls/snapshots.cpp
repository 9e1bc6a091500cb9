/*
 * Carries accounts across the time the app spends in the background. On entering it, each kept
 * account is frozen by the engine, stamped with the wall-clock time and written to the keychain,
 * and after that the stack is told it is being suspended. restore() goes the other way: it reads
 * the stored record, works out how long the account slept and thaws it. The lifecycle's stack and
 * account map are shared under state_, and are copied out or changed there before any engine or
 * keychain work starts.
 */
#include "binding/calls/snapshots.hpp"

#include <chrono>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "platform/keychain/keychain.hpp"

// ---- the engine's side

namespace Kelvor {

std::vector<std::uint8_t> Account::freeze() {
    // The size query and the real read are retried as one unit, so a busy refusal of the second
    // asks for the size again.
    return retryingBusy([&] {
        // Asked for its size first: the engine writes the length it needs before refusing.
        requireInterface();
        std::size_t needed = 0;
        const auto status = kelvor_account_freeze(stack_.handle(), handle_, nullptr, 0, &needed, stack_.nowMs());
        // With no buffer given, "too small" is the expected answer and leaves the size in
        // `needed`; other refusals are thrown.
        if (status != 0 && status != static_cast<std::uint32_t>(KelvorStatus::bufferTooSmall)) throwRefusal(status);
        std::vector<std::uint8_t> snapshot(needed);
        std::size_t written = 0;
        call(kelvor_account_freeze, stack_.handle(), handle_, snapshot.data(), snapshot.size(), &written,
             stack_.nowMs());
        // Trims the buffer to what was written. The cap means the resize can only shrink it, never
        // pad it with zeros.
        snapshot.resize(std::min(written, snapshot.size()));
        return snapshot;
    });
}

void Account::thaw(std::span<const std::uint8_t> snapshot, std::uint64_t asleepMs) {
    retryingBusy([&] {
        call(kelvor_account_thaw, stack_.handle(), handle_, snapshot.data(), snapshot.size(), asleepMs,
             stack_.nowMs());
    });
}

}  // namespace Kelvor

std::size_t KelvorStack::callsUp() {
    // The table is copied on its queue and counted afterwards, so each call's own lock, taken by
    // ended(), is not waited for while the queue is held.
    const auto calls = callsQueue_.sync([&] { return calls_; });
    std::size_t up = 0;
    for (const auto& [handle, call] : calls) {
        if (!call->ended()) ++up;
    }
    return up;
}

// ---- the keychain store

namespace keychain = platform::keychain;

std::optional<std::vector<std::uint8_t>> KeychainSnapshotStore::read(std::string_view item) {
    auto found = keychain_->copyMatching(service_, item);
    // A missing item is a normal outcome and returns nothing; any other failure is thrown with its
    // status.
    if (found.status == keychain::kStatusItemNotFound) return std::nullopt;
    if (found.status != keychain::kStatusSuccess) throw KelvorSnapshotStoreError(found.status);
    return std::move(found.value);
}

void KeychainSnapshotStore::write(std::optional<std::span<const std::uint8_t>> bytes, std::string_view item) {
    // Replacing is a removal followed by an add, so the add does not meet the old item. A missing
    // item is fine here, which also makes deleting twice harmless.
    const auto removed = keychain_->remove(service_, item);
    if (removed != keychain::kStatusSuccess && removed != keychain::kStatusItemNotFound)
        throw KelvorSnapshotStoreError(removed);
    // No bytes means delete, and the removal above has already done it.
    if (!bytes) return;
    const auto added = keychain_->add(service_, item, *bytes);
    if (added != keychain::kStatusSuccess) throw KelvorSnapshotStoreError(added);
}

// ---- the bookkeeping

namespace {

std::string itemOf(const std::string& key) { return std::string(KelvorAppLifecycle::itemPrefix) + key; }

}  // namespace

std::uint64_t KelvorAppLifecycle::unixMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // made unsigned.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::uint8_t> KelvorAppLifecycle::record(std::uint64_t writtenAt, std::span<const std::uint8_t> snapshot) {
    std::vector<std::uint8_t> out(8);
    // The time goes in front as eight bytes, highest first: 258 is stored as six zeros, then 1,
    // then 2. The reading overload below relies on this layout.
    for (int i = 7; i >= 0; --i, writtenAt >>= 8) out[static_cast<std::size_t>(i)] = writtenAt & 0xff;
    out.insert(out.end(), snapshot.begin(), snapshot.end());
    return out;
}

std::optional<KelvorAppLifecycle::Record> KelvorAppLifecycle::record(std::span<const std::uint8_t> from) {
    // Eight bytes of time plus at least one of snapshot: a record with an empty snapshot is 8
    // bytes long and is not accepted.
    if (from.size() < 9) return std::nullopt;
    Record r;
    for (std::size_t i = 0; i < 8; ++i) r.writtenAt = (r.writtenAt << 8) | from[i];
    r.snapshot.assign(from.begin() + 8, from.end());
    return r;
}

std::shared_ptr<KelvorStack> KelvorAppLifecycle::stack() const {
    std::lock_guard lock(state_);
    return stack_;
}

void KelvorAppLifecycle::setStack(std::shared_ptr<KelvorStack> stack) {
    std::lock_guard lock(state_);
    stack_ = std::move(stack);
}

void KelvorAppLifecycle::launched(const std::shared_ptr<KelvorStack>& stack) {
    // Stored before the cold start, so the lifecycle already knows the stack if coldStart()
    // throws.
    setStack(stack);
    stack->coldStart();
}

void KelvorAppLifecycle::keep(const std::shared_ptr<Kelvor::Account>& account, const std::string& key) {
    std::lock_guard lock(state_);
    // Keeping a second account under the same key replaces the first.
    kept_[key] = account;
}

void KelvorAppLifecycle::deleteQuietly(const std::string& key) {
    try {
        store_->write(std::nullopt, itemOf(key));
    } catch (const std::exception&) {
    }
}

void KelvorAppLifecycle::forget(const std::string& key) {
    {
        // The lock covers only the map; the keychain is called after it is released.
        std::lock_guard lock(state_);
        kept_.erase(key);
    }
    deleteQuietly(key);
}

bool KelvorAppLifecycle::restore(const std::shared_ptr<Kelvor::Account>& account, const std::string& key) {
    // Registered before anything can fail, so the account is frozen on the next move to the
    // background even when there is nothing to restore.
    keep(account, key);
    std::optional<std::vector<std::uint8_t>> stored;
    try {
        stored = store_->read(itemOf(key));
    } catch (const std::exception& error) {
        failed(error);
        return false;
    }
    if (!stored) return false;
    const auto r = record(*stored);
    if (!r) return false;  // not ours to judge: left as it is
    const auto now = clock_();
    // Written at 1,000 and read at 61,000 gives 60,000 ms asleep. If the clock was set back in
    // between, the result is 0 instead of an unsigned wrap-around.
    const auto asleep = now > r->writtenAt ? now - r->writtenAt : 0;
    try {
        account->thaw(r->snapshot, asleep);
        return true;
    } catch (const std::exception& error) {
        // The engine will not take it again: it is not offered again.
        failed(error);
        deleteQuietly(key);
        return false;
    }
}

std::optional<KelvorStack::Suspended> KelvorAppLifecycle::enteredBackground() {
    std::shared_ptr<KelvorStack> stack;
    std::map<std::string, std::shared_ptr<Kelvor::Account>> kept;
    {
        std::lock_guard lock(state_);
        stack = stack_;
        // The copied map shares ownership of the accounts, so they stay alive through the loop
        // even if forget() runs meanwhile.
        kept = kept_;
    }
    if (!stack) return std::nullopt;
    // A call that is up keeps the process awake: nothing to write down, nobody to tell.
    if (stack->callsUp() > 0) return std::nullopt;
    // Read once, so all records of this pass carry the same time.
    const auto now = clock_();
    for (const auto& [key, account] : kept) {
        std::vector<std::uint8_t> snapshot;
        try {
            snapshot = account->freeze();
        } catch (const KelvorError& error) {
            // Nothing worth keeping: an older note must not be offered on waking either.
            if (error.status() == KelvorStatus::wrongState) {
                deleteQuietly(key);
            } else {
                failed(error);
            }
            // One account's refusal does not stop the others from being written.
            continue;
        }
        try {
            const auto value = record(now, snapshot);
            store_->write(std::span<const std::uint8_t>(value), itemOf(key));
        } catch (const std::exception& error) {
            // A failed write is reported and the loop goes on to the next account.
            failed(error);
        }
    }
    try {
        // Comes after the loop, so the accounts are frozen before the stack is told to suspend.
        return stack->suspending();
    } catch (const std::exception& error) {
        failed(error);
        return std::nullopt;
    }
}

void KelvorAppLifecycle::enteredForeground() {
    // The local pointer keeps the stack alive through resumed(), even if setStack() replaces it
    // meanwhile.
    if (const auto s = stack()) {
        try {
            s->resumed();
        } catch (const std::exception&) {
        }
    }
}
