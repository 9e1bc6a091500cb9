#pragma once
// The state of a conference as its focus has told it through the NOTIFY requests of one
// "conference" subscription: versioned full documents replace it, partial ones are merged
// element by element by key, and anything out of order or over the bounds makes the
// subscriber ask for a full state again. The outcome of each document is returned for
// the subscription's owner to act on; this object sends nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-ua/documents/conference_info.hpp"

namespace kelvor {
struct RawMessage;
}

namespace kelvor::ua {

enum class ConferenceUpdate : std::uint8_t {
    Applied,            // the document changed the kept state
    Stale,              // its version is not newer than the last applied; nothing changed
    Resubscribe,        // ask the notifier for a full state; nothing changed
    AwaitingFullState,  // a partial document while a full state is awaited; ignored
    Ended,              // the document deleted the conference: end the subscription
};

class Conference {
public:
    // The bounds of the kept state, checked after a partial document is merged.
    struct Limits {
        static constexpr std::size_t entries = 32;  // each URI list, the available media
        static constexpr std::size_t users = 1'024;
        static constexpr std::size_t endpoints = 16;
        static constexpr std::size_t media = 16;
        static constexpr std::uint64_t weight = 262'144;
    };

    // A received NOTIFY: nothing when it has no body, else the outcome of its document,
    // or why the body was refused (the kept state is then unchanged).
    std::expected<std::optional<ConferenceUpdate>, PresenceError> apply_notify(const RawMessage& notify);
    ConferenceUpdate apply(ConferenceInfo&& document);
    // Merges the document's sections without any version or bound check.
    void merge(const ConferenceInfo& document);
    // The memory measure of the kept state the bounds hold to 262,144.
    std::uint64_t weigh() const noexcept;
    // Back to empty, as when the subscription sends a new initial SUBSCRIBE.
    void clear() { *this = Conference{}; }

    const std::vector<conference::User>& users() const noexcept { return users_; }
    const std::optional<ConferenceDescription>& description() const noexcept { return description_; }
    const std::optional<HostInfo>& host() const noexcept { return host_; }
    const std::optional<ConferenceState>& conference_state() const noexcept { return conference_state_; }
    std::optional<std::uint32_t> version() const noexcept { return version_; }
    const std::optional<std::string>& entity() const noexcept { return entity_; }
    bool awaiting_full_state() const noexcept { return awaiting_full_state_; }

private:
    bool within_bounds() const noexcept;

    std::vector<conference::User> users_;
    std::optional<ConferenceDescription> description_;
    std::optional<HostInfo> host_;
    std::optional<std::uint32_t> version_;
    std::optional<std::string> entity_;
    std::optional<ConferenceState> conference_state_;
    bool awaiting_full_state_ = false;
};

}  // namespace kelvor::ua
