#pragma once
// Who is calling and how the caller would like the call answered. The incoming-call event
// carries the first values; the full lists are read from the engine one text at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binding/c/ccall.hpp"
#include "binding/events/event.hpp"

namespace Kelvor {

struct Party {
    std::string uri;
    std::optional<std::string> displayName;
    friend bool operator==(const Party&, const Party&) = default;
};

struct Diversion {
    std::string uri;
    std::optional<std::string> displayName;
    std::optional<std::string> reason;
    friend bool operator==(const Diversion&, const Diversion&) = default;
};

struct HistoryEntry {
    std::string uri;
    std::optional<std::string> index;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct AlertInfo {
    std::string uri;
    std::optional<std::string> name;
    friend bool operator==(const AlertInfo&, const AlertInfo&) = default;
};

struct IsupCaller {
    std::optional<std::string> calling;
    std::vector<std::string> additionalCalling;
    std::optional<std::string> originalCalled;
    std::optional<std::string> redirecting;
    friend bool operator==(const IsupCaller&, const IsupCaller&) = default;
};

struct CallerIdentity {
    bool trusted = false;
    std::optional<Party> asserted;
    std::vector<Party> assertedParties;
    std::vector<Party> remoteParties;
    KelvorVerstat verstat = KelvorVerstat::none;
    Privacy privacy;
    std::vector<Diversion> diversions;
    std::vector<HistoryEntry> history;
    std::optional<IsupCaller> isup;
    friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

struct Answering {
    KelvorAnswerMode mode = KelvorAnswerMode::none;
    bool modeRequired = false;
    KelvorAnswerMode privMode = KelvorAnswerMode::none;
    bool privModeRequired = false;
    std::optional<std::uint64_t> answerAfterMs;
    KelvorRingSource ringSource = KelvorRingSource::unknown;
    std::vector<AlertInfo> alertInfo;
    friend bool operator==(const Answering&, const Answering&) = default;
};

// How many texts of kind `which` the call carried: one engine call, no retry.
std::uint32_t callIdentityCount(std::uint64_t stack, std::uint64_t call, std::uint32_t which);

}  // namespace Kelvor

// Reads a call's identity texts from the engine. Every engine call, the per-index reads
// included, passes the busy retry: the poll loop holds the stack's lock while it runs, so a
// read from another thread may be refused as busy for a moment. `stack` is the engine's
// stack handle. Any other refusal is thrown and fails the whole read.
struct IdentityReader {
    // All texts of one kind, in index order; an empty text is none.
    static std::vector<std::optional<std::string>> texts(std::uint64_t stack, std::uint64_t call,
                                                         KelvorIdentityText which,
                                                         Kelvor::RetryPacing& pacing = Kelvor::RetryPacing::system());
    static Kelvor::CallerIdentity identity(std::uint64_t stack, std::uint64_t call,
                                           const std::optional<CallEventData>& data,
                                           Kelvor::RetryPacing& pacing = Kelvor::RetryPacing::system());
    static Kelvor::Answering answering(std::uint64_t stack, std::uint64_t call,
                                       const std::optional<CallEventData>& data,
                                       Kelvor::RetryPacing& pacing = Kelvor::RetryPacing::system());
};

// A text an engine call writes into the caller's buffer, read into 1,024 bytes and, when
// that is too small, into 65,536. `body` fills the zeroed buffer it is given and returns the
// bytes the text needs with its terminating NUL, or throws.
namespace ProtocolText {
std::string read(const std::function<std::size_t(char* buffer, std::size_t capacity)>& body);
}
