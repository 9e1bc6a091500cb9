#pragma once
// The user's keychain as the application sees it: the desktop's Secret Service when one can
// be reached, else the file store. Once the Secret Service answers, items still in the file
// store move into it: each is removed from the file store only after the Secret Service has
// given the same value back, so none is lost on the way.
#include "keychain/filekeychain.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::keychain {

class SystemKeychain : public Keychain {
public:
    // secretService may be null (no session bus): the file store is used.
    SystemKeychain(std::unique_ptr<Keychain> secretService, std::shared_ptr<FileKeychain> fileStore);

    // The Secret Service when a session bus is present, and the file store in its usual folder.
    static std::shared_ptr<SystemKeychain> createDefault();

    ReadResult copyMatching(std::string_view service, std::string_view account) const override;
    std::int32_t add(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> value) override;
    std::int32_t remove(std::string_view service, std::string_view account) override;
    // While the Secret Service answers, the file store's value of an item it holds too (a
    // move that found a different value there leaves the file's where it is).
    ReadResult copyLeftBehind(std::string_view service, std::string_view account) const override;
    // Which one holds the secrets (asks the Secret Service the first time).
    Backend backend() const override;
    // Asks again whether the Secret Service is there, and forgets that it did not answer.
    void retry() override;
    bool mayWait() const override { return secretService_ && secretService_->mayWait(); }
    // The Secret Service not reachable (so the file store answered) counts as not running.
    Trouble trouble() const override;
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        return secretService_ ? secretService_->watch(std::move(changed)) : nullptr;
    }

    struct Move {
        std::string service, account;
        std::int32_t status = kStatusSuccess;  // kStatusDuplicateItem: a different value was already there
    };
    // Items of the file store that were moved, or could not be, in this launch.
    const std::vector<Move>& moves() const { return moves_; }

private:
    enum class Reach { unknown, reachable, unreachable };
    void probe() const;
    void moveFileItems() const;

    std::unique_ptr<Keychain> secretService_;
    std::shared_ptr<FileKeychain> fileStore_;
    mutable Reach reach_ = Reach::unknown;
    mutable std::vector<Move> moves_;
};

}  // namespace platform::keychain
