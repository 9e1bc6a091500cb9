#pragma once
// Dialog-info documents (RFC 4235) of the "dialog" event package, and the table a
// busy-lamp subscription keeps from them: versions, full and partial state, at most 512
// dialogs, and the one phase the lamp shows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/xml/reader.hpp"

namespace kelvor::ua {

enum class DialogPhase : std::uint8_t { Trying, Proceeding, Early, Confirmed, Terminated, Unknown };
enum class DialogEnded : std::uint8_t { Cancelled, Rejected, Replaced, LocalBye, RemoteBye, Error, Timeout };
// Who started the dialog: the watched entity (`Locally`) or its peer (`Remotely`).
enum class Initiated : std::uint8_t { Locally, Remotely };

struct Participant {
    std::optional<std::string> identity;  // the identity element's content
    std::optional<std::string> display;   // its "display" attribute
    std::optional<std::string> target;    // the target element's "uri"
    friend bool operator==(const Participant&, const Participant&) = default;
};

struct WatchedDialog {
    std::string id{};
    std::optional<std::string> call_id{};
    std::optional<std::string> local_tag{};
    std::optional<std::string> remote_tag{};
    std::optional<Initiated> direction{};
    DialogPhase phase = DialogPhase::Unknown;
    std::optional<DialogEnded> ended{};
    std::optional<std::uint16_t> code{};  // 100 to 699
    std::optional<std::uint64_t> duration{};  // whole seconds
    Participant local{};
    Participant remote{};
    friend bool operator==(const WatchedDialog&, const WatchedDialog&) = default;
};

struct DialogInfo {
    struct Limits {
        static constexpr std::size_t document = 65'536;  // bytes
        static constexpr std::size_t tokens = 8'192;     // the token that reaches this fails
        static constexpr std::size_t depth = 8;          // elements open at once
        static constexpr std::size_t dialogs = 512;
    };

    std::uint32_t version = 0;
    bool full = true;
    std::optional<std::string> entity;
    std::vector<WatchedDialog> dialogs;  // in document order

    static std::expected<DialogInfo, PresenceError> parse(std::string_view body);
};

// What applying a document did to the table.
enum class DialogInfoUpdate : std::uint8_t {
    Dropped,       // older than the table: nothing changed, the document is not passed on
    Applied,
    AskFullState,  // applied, but a partial document after a gap: ask the notifier for full state
};

// The dialogs of one dialog subscription as the notifier has told them so far.
class DialogInfoTable {
public:
    DialogInfoUpdate apply(const DialogInfo& document);
    // The lamp: the highest-ranked phase among the entries (Confirmed over Early over
    // Proceeding over Trying; the later entry among equals), none when no entry is in one.
    std::optional<DialogPhase> phase() const noexcept;

    std::optional<std::uint32_t> version() const noexcept { return version_; }
    const std::vector<WatchedDialog>& dialogs() const noexcept { return dialogs_; }
    // Back to no version and no entries, as when the subscription starts (over).
    void clear() noexcept {
        version_.reset();
        dialogs_.clear();
    }

private:
    std::optional<std::uint32_t> version_;
    std::vector<WatchedDialog> dialogs_;
};

}  // namespace kelvor::ua
