#pragma once
// A keychain of small generic-password items, addressed by (service, account). Every
// implementation answers with the status numbers of the keychain services the secure store
// was designed against, so callers branch on found / not found / duplicate / failure alike.
#include <cstdint>
#include <functional>
#include <memory>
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
// No keychain service can be reached at all.
inline constexpr std::int32_t kStatusNotAvailable = -25291;
// The keychain is there but refuses: locked, or access was denied.
inline constexpr std::int32_t kStatusAuthFailed = -25293;
inline constexpr std::int32_t kStatusInteractionNotAllowed = -25308;

// Items are small secrets; anything larger is not ours.
inline constexpr std::size_t kMaxItemSize = 64 * 1024;

struct ReadResult {
    std::int32_t status = kStatusItemNotFound;
    std::vector<std::uint8_t> value;  // filled only when status is kStatusSuccess
};

// Where the secrets are held: the desktop's Secret Service, or files protected only by
// their permissions.
enum class Backend { secretService, fileStore };

// Why the last question to the service behind a keychain got no usable answer, where its
// status alone does not tell: no service runs (none on the bus, and none the bus could start),
// one runs but did not answer in time, or it holds the item locked (or refused to give it).
enum class Trouble { none, notRunning, notAnswering, locked };

class Keychain {
public:
    virtual ~Keychain() = default;
    // Generic-password lookup of one (service, account) pair.
    virtual ReadResult copyMatching(std::string_view service, std::string_view account) const = 0;
    // Adds an item; an existing item is never replaced (kStatusDuplicateItem).
    virtual std::int32_t add(std::string_view service, std::string_view account,
                             std::span<const std::uint8_t> value) = 0;
    // Removes an item; kStatusItemNotFound when there was none.
    virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
    // A value of the item that copyMatching does not answer with: one the keychain kept where
    // it was because its service already held another value (the file store's copy beside the
    // Secret Service's). The caller picks which one fits; kStatusItemNotFound when none.
    virtual ReadResult copyLeftBehind(std::string_view service, std::string_view account) const {
        (void)service;
        (void)account;
        return {};
    }
    virtual Backend backend() const = 0;
    // Whether the service behind it can be asked at all (a file store always can).
    virtual bool reachable() const { return true; }
    // What stood in the way of the last call, when it failed (or found nothing) because its
    // service could not be asked; none for a file store.
    virtual Trouble trouble() const { return Trouble::none; }
    // A service that did not answer is not asked again in this launch (each question would
    // wait as long again); this forgets that, so the next call asks it once more.
    virtual void retry() {}
    // Whether a call may wait on another process (a service over the bus) for as long as its
    // timeout: such a keychain is never asked from the application's UI thread.
    virtual bool mayWait() const { return false; }
    // While the handle is held, `changed` is called (on the calling thread's event loop) when
    // the service behind the keychain may answer differently now: it came onto the bus, or
    // one of its keyrings was unlocked. None when nothing can change on its own.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

}  // namespace platform::keychain
