#pragma once
// The engine state text: a snapshot of accounts, calls, running sessions and the
// health counters, rendered as lines, redacted as a whole and cut to a length.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/engine/media_engine.hpp"

namespace kelvor::state {

struct AccountRow {
    std::string address_of_record;
    AccountId id;
    std::optional<RegistrationState> state;
};

struct CallRow {
    CallHandle call;
    std::optional<CallState> state;
    std::optional<SocketAddr> media;
};

struct SessionRow {
    struct Running {
        codec::Codec codec;
        SocketAddr destination;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t lost = 0;
    };
    CallHandle call;
    // None: the session's lock was held elsewhere and was not waited for.
    std::optional<Running> running;
};

using Redactor = std::function<std::string(std::string_view)>;

// Rows shown of each section; the rest are counted.
inline constexpr std::size_t kRowsShown = 32;

struct EngineState {
    std::vector<AccountRow> accounts;
    std::vector<CallRow> calls;
    std::vector<SessionRow> sessions;
    // How many calls and sessions there are, when more than the rows taken (only the
    // first `kRowsShown` of each are read, so a busy engine's snapshot stays cheap).
    std::size_t calls_total = 0;
    std::size_t sessions_total = 0;
    engine::Counters counters;
    // Every live call's handle as last read, the rows' source: kept with the snapshot so
    // one read into again reuses its room.
    std::vector<CallHandle> handles;

    std::string render(std::string_view appendix, const Redactor& redact, std::size_t limit) const;
};

std::string_view name_of(RegistrationState state);
std::string_view name_of(CallState state);
// Within the limit as it is; otherwise its first (limit - 13) bytes, backed off to a
// UTF-8 character boundary, and "\n[truncated]\n". Below 13 bytes: empty.
std::string truncate(std::string text, std::size_t limit);

}  // namespace kelvor::state
