#include "keychain/systemkeychain.hpp"

#include "keychain/secretservice.hpp"

#include <openssl/crypto.h>

namespace platform::keychain {
namespace {

void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Asked only to learn whether the service answers; it never holds a value.
constexpr std::string_view kProbeService = "TalvanePhone";
constexpr std::string_view kProbeAccount = "reachability-probe";

}  // namespace

SystemKeychain::SystemKeychain(std::unique_ptr<Keychain> secretService, std::shared_ptr<FileKeychain> fileStore)
    : secretService_(std::move(secretService)), fileStore_(std::move(fileStore)) {}

std::shared_ptr<SystemKeychain> SystemKeychain::createDefault() {
    std::unique_ptr<Keychain> service;
    if (SecretServiceKeychain::sessionBusPresent()) service = std::make_unique<SecretServiceKeychain>();
    return std::make_shared<SystemKeychain>(std::move(service),
                                            std::make_shared<FileKeychain>(FileKeychain::defaultFolder()));
}

void SystemKeychain::probe() const {
    if (reach_ != Reach::unknown) return;
    if (!secretService_ || !secretService_->reachable()) {
        reach_ = Reach::unreachable;
        return;
    }
    auto answer = secretService_->copyMatching(kProbeService, kProbeAccount);
    wipe(answer.value);
    // A locked or refusing service is still the one that holds the secrets: falling back to
    // the file store then would make a second key beside the real one.
    reach_ = answer.status == kStatusNotAvailable ? Reach::unreachable : Reach::reachable;
    if (reach_ == Reach::reachable && (answer.status == kStatusSuccess || answer.status == kStatusItemNotFound))
        moveFileItems();
}

void SystemKeychain::moveFileItems() const {
    for (const auto& [service, account] : fileStore_->items()) {
        Move move{service, account, kStatusSuccess};
        auto fromFile = fileStore_->copyMatching(service, account);
        if (fromFile.status != kStatusSuccess) {
            move.status = fromFile.status;  // unreadable: left where it is
            moves_.push_back(std::move(move));
            continue;
        }
        auto there = secretService_->copyMatching(service, account);
        if (there.status == kStatusItemNotFound) {
            move.status = secretService_->add(service, account, fromFile.value);
            if (move.status == kStatusSuccess) there = secretService_->copyMatching(service, account);
        } else if (there.status == kStatusSuccess && there.value != fromFile.value) {
            // Two different values: neither replaces the other; the file's stays in the file.
            move.status = kStatusDuplicateItem;
        } else if (there.status != kStatusSuccess) {
            move.status = there.status;
        }
        if (move.status == kStatusSuccess && there.status == kStatusSuccess && there.value == fromFile.value)
            fileStore_->remove(service, account);
        else if (move.status == kStatusSuccess)
            move.status = kStatusIO;  // written but not read back the same: the file keeps it
        wipe(fromFile.value);
        wipe(there.value);
        moves_.push_back(std::move(move));
    }
}

void SystemKeychain::retry() {
    if (secretService_) secretService_->retry();
    reach_ = Reach::unknown;
}

Trouble SystemKeychain::trouble() const {
    if (reach_ == Reach::unreachable) return Trouble::notRunning;
    return secretService_ ? secretService_->trouble() : Trouble::none;
}

Backend SystemKeychain::backend() const {
    probe();
    return reach_ == Reach::reachable ? Backend::secretService : Backend::fileStore;
}

ReadResult SystemKeychain::copyMatching(std::string_view service, std::string_view account) const {
    if (backend() == Backend::fileStore) return fileStore_->copyMatching(service, account);
    auto result = secretService_->copyMatching(service, account);
    if (result.status != kStatusItemNotFound) return result;
    // Not in the Secret Service: an item the move could not carry over is still in the file
    // store, and is better read from there than replaced by a new one.
    return fileStore_->copyMatching(service, account);
}

ReadResult SystemKeychain::copyLeftBehind(std::string_view service, std::string_view account) const {
    if (backend() == Backend::fileStore) return {};
    return fileStore_->copyMatching(service, account);
}

std::int32_t SystemKeychain::add(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> value) {
    if (backend() == Backend::fileStore) return fileStore_->add(service, account, value);
    return secretService_->add(service, account, value);
}

std::int32_t SystemKeychain::remove(std::string_view service, std::string_view account) {
    if (backend() == Backend::fileStore) return fileStore_->remove(service, account);
    const auto status = secretService_->remove(service, account);
    const auto fileStatus = fileStore_->remove(service, account);
    return status == kStatusItemNotFound ? fileStatus : status;
}

}  // namespace platform::keychain
