#pragma once
// A keychain for one user, kept as files: each item is one 0600 file in a 0700 folder
// of its own, outside the application folder. Only file permissions protect it: it is
// what holds secrets when no Secret Service can be reached.
#include "keychain/keychain.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace platform::keychain {

class FileKeychain : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path folder);

    // $XDG_CONFIG_HOME/TalvanePhone-keychain, or ~/.config/TalvanePhone-keychain.
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return folder_; }

    // Generic-password lookup of one (service, account) pair.
    ReadResult copyMatching(std::string_view service, std::string_view account) const override;

    // Adds an item; an existing item is never replaced (kStatusDuplicateItem).
    std::int32_t add(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> value) override;

    // Removes an item; kStatusItemNotFound when there was none.
    std::int32_t remove(std::string_view service, std::string_view account) override;

    Backend backend() const override { return Backend::fileStore; }

    // The (service, account) pairs of the items held, read from the item names.
    std::vector<std::pair<std::string, std::string>> items() const;

    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

private:
    bool ensureFolder() const;

    std::filesystem::path folder_;
};

}  // namespace platform::keychain
