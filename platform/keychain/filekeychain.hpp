#pragma once
// A keychain for one user, kept as files: each item is one 0600 file in a 0700 folder
// of its own. It answers with the status numbers of the keychain services the secure
// store was designed against, so callers branch on found / not found / duplicate /
// failure exactly as they would there.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace platform::keychain {

inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusItemNotFound = -25300;
inline constexpr std::int32_t kStatusDuplicateItem = -25299;
inline constexpr std::int32_t kStatusDecode = -26275;
inline constexpr std::int32_t kStatusIO = -36;
inline constexpr std::int32_t kStatusParam = -50;

// Items are small secrets; anything larger is not ours.
inline constexpr std::size_t kMaxItemSize = 64 * 1024;

struct ReadResult {
    std::int32_t status = kStatusItemNotFound;
    std::vector<std::uint8_t> value;  // filled only when status is kStatusSuccess
};

class FileKeychain {
public:
    explicit FileKeychain(std::filesystem::path folder);

    // $XDG_CONFIG_HOME/TalvanePhone-keychain, or ~/.config/TalvanePhone-keychain.
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return folder_; }

    // Generic-password lookup of one (service, account) pair.
    ReadResult copyMatching(std::string_view service, std::string_view account) const;

    // Adds an item; an existing item is never replaced (kStatusDuplicateItem).
    std::int32_t add(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> value);

    // Removes an item; kStatusItemNotFound when there was none.
    std::int32_t remove(std::string_view service, std::string_view account);

    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;

private:
    bool ensureFolder() const;

    std::filesystem::path folder_;
};

}  // namespace platform::keychain
