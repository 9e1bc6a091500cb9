#pragma once
// Keeping a stack's registrations across a suspension without registering again: before
// the host sleeps each kept account's registration is written down (the engine's opaque
// snapshot, stamped with the time) in a store; when it wakes, or starts afresh after being
// ended asleep, each snapshot goes back to the engine with how long it slept. Nothing in
// the application creates these; they are offered to hosts of the binding.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/stack/stack.hpp"

namespace platform::keychain {
class Keychain;
}

namespace Kelvor {
class Account;
}

// Where the snapshots are kept. Both operations throw on a storage failure.
class KelvorSnapshotStore {
public:
    virtual ~KelvorSnapshotStore() = default;
    // None when there is no such item.
    virtual std::optional<std::vector<std::uint8_t>> read(std::string_view item) = 0;
    // Replaces the item's bytes; none deletes the item.
    virtual void write(std::optional<std::span<const std::uint8_t>> bytes, std::string_view item) = 0;
};

// A keychain's failed call, with its status.
struct KelvorSnapshotStoreError : std::exception {
    explicit KelvorSnapshotStoreError(std::int32_t s) : status(s) {}
    std::int32_t status;
    const char* what() const noexcept override { return "the keychain refused a snapshot item"; }
    friend bool operator==(const KelvorSnapshotStoreError& a, const KelvorSnapshotStoreError& b) {
        return a.status == b.status;
    }
};

// The snapshots as generic-password items of one service, the item name as the account.
class KeychainSnapshotStore final : public KelvorSnapshotStore {
public:
    KeychainSnapshotStore(platform::keychain::Keychain& keychain, std::string service)
        : keychain_(&keychain), service_(std::move(service)) {}
    std::optional<std::vector<std::uint8_t>> read(std::string_view item) override;
    void write(std::optional<std::span<const std::uint8_t>> bytes, std::string_view item) override;

private:
    platform::keychain::Keychain* keychain_;
    std::string service_;
};

class KelvorAppLifecycle {
public:
    using Clock = std::function<std::uint64_t()>;
    // The wall clock in milliseconds since 1970 (0 before it).
    static std::uint64_t unixMs();
    static constexpr std::string_view itemPrefix = "kelvor.registration.";

    // `clock` stamps each snapshot and measures the sleep on restore: the same clock both ways.
    KelvorAppLifecycle(KelvorSnapshotStore& store, Clock clock) : store_(&store), clock_(std::move(clock)) {}

    std::shared_ptr<KelvorStack> stack() const;
    void setStack(std::shared_ptr<KelvorStack> stack);
    // Told about every storage failure and refused snapshot; set it before use.
    std::function<void(const std::exception&)> storageFailed;

    // Sets the stack and tells it the process started cold; throws what that throws.
    void launched(const std::shared_ptr<KelvorStack>& stack);
    void keep(const std::shared_ptr<Kelvor::Account>& account, const std::string& key);
    // Stops keeping the key and deletes its item (a failed delete is not reported).
    void forget(const std::string& key);
    // Keeps the account and gives it its stored snapshot: true when the engine took it.
    bool restore(const std::shared_ptr<Kelvor::Account>& account, const std::string& key);
    // Writes every kept account's snapshot and tells the stack; none with no stack or
    // while a call is up (nothing is written then).
    std::optional<KelvorStack::Suspended> enteredBackground();
    void enteredForeground();

    // The stored value: the time, 8 bytes big-endian, then the snapshot.
    static std::vector<std::uint8_t> record(std::uint64_t writtenAt, std::span<const std::uint8_t> snapshot);
    struct Record {
        std::uint64_t writtenAt = 0;
        std::vector<std::uint8_t> snapshot;
    };
    // None for fewer than 9 bytes.
    static std::optional<Record> record(std::span<const std::uint8_t> from);

private:
    void failed(const std::exception& error) const {
        if (storageFailed) storageFailed(error);
    }
    void deleteQuietly(const std::string& key);

    KelvorSnapshotStore* store_;
    Clock clock_;
    mutable std::mutex state_;
    std::map<std::string, std::shared_ptr<Kelvor::Account>> kept_;
    std::shared_ptr<KelvorStack> stack_;
};
