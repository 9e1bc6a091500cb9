/*
 * Puts one gate in front of the engine: the outcome of a single interface check is stored for the
 * process, and requireInterface throws it again on later calls if it failed. A refused status
 * becomes a KelvorError whose sentence is fetched at once on the same thread. Engine strings are
 * copied into std::string with their UTF-8 repaired, so callers hold no engine pointers.
 */
#include "binding/c/ccall.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include "binding/c/constants.hpp"
#include "binding/c/text.hpp"
#include "binding/c/utf8_text.hpp"

namespace Kelvor {
namespace {

// Uses the raw reader because this also runs inside the interface check, where lastErrorMessage
// would re-enter requireInterface while its static is still being initialised.
KelvorError refusal(std::uint32_t status) {
    // The sentence is read before anything else reaches the engine on this thread: the
    // next call would replace it.
    return KelvorError(static_cast<std::int32_t>(status), rawLastErrorMessage());
}

// The outcome of the one interface check of the process: none when it passed.
const std::optional<KelvorError>& interfaceOutcome() {
    // A local static is initialised once even under concurrent first calls, and a failure is kept
    // for good: the check is not tried again.
    static const std::optional<KelvorError> outcome = []() -> std::optional<KelvorError> {
        const std::uint32_t status = kelvor_abi_check(abiVersionMajor, abiVersionMinor);
        if (status == 0) return std::nullopt;
        return refusal(status);
    }();
    return outcome;
}

std::optional<std::string> copiedName(const char* name) {
    if (name == nullptr) return std::nullopt;
    return kelvor_repaired_utf8(name, std::strlen(name));
}

class SystemPacing final : public RetryPacing {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void pause() override { std::this_thread::sleep_for(busyRetryPause); }
};

}  // namespace

void requireInterface() {
    if (const auto& failed = interfaceOutcome()) [[unlikely]]
        throw *failed;
}

void throwRefusal(std::uint32_t status) { throw refusal(status); }

std::string rawLastErrorMessage() noexcept {
    try {
        // Stays 0 if the engine writes no length, which then reads as no sentence.
        std::size_t needed = 0;
        // The length query is refused as too small by design; only `needed` matters.
        (void)kelvor_last_error_message(nullptr, 0, &needed);
        // A length of 1 has room for the terminator alone.
        if (needed <= 1) return {};
        std::vector<char> buffer(needed, '\0');
        if (kelvor_last_error_message(buffer.data(), buffer.size(), nullptr) != 0) return {};
        const std::string_view text(buffer.data(), buffer.size());
        // Without a zero byte, find gives npos and substr keeps the whole buffer.
        const auto sentence = text.substr(0, text.find('\0'));
        return kelvor_repaired_utf8(sentence.data(), sentence.size());
    } catch (...) {
        // An allocation failure ends here, since leaving a noexcept function by exception would
        // terminate the process.
        return {};
    }
}

std::string lastErrorMessage() {
    requireInterface();
    return rawLastErrorMessage();
}

RetryPacing& RetryPacing::system() {
    static SystemPacing pacing;
    return pacing;
}

bool retriesOn(const KelvorError& error) noexcept {
    return error.status() == KelvorStatus::busy || error.status() == KelvorStatus::clockBehind;
}

std::optional<std::string> statusName(std::int32_t status) {
    requireInterface();
    return copiedName(kelvor_status_name(static_cast<std::uint32_t>(status)));
}

std::optional<std::string> codecName(std::uint32_t codec) {
    requireInterface();
    return copiedName(kelvor_codec_name(codec));
}

std::optional<std::string> eventKindName(std::uint32_t kind) {
    requireInterface();
    return copiedName(kelvor_event_kind_name(kind));
}

kelvor_abi_version_t abiVersion() {
    auto version = sized<kelvor_abi_version_t>();
    call(kelvor_abi_version, &version);
    return version;
}

// If the binding's own version already failed the check, that stored failure is thrown and the
// pair asked for is not tried.
void abiCheck(std::uint32_t major, std::uint32_t minor) { call(kelvor_abi_check, major, minor); }

std::size_t abiStructSize(std::string_view name) {
    std::size_t size = 0;
    // The length travels with the pointer, so the view needs no terminator.
    call(kelvor_abi_struct_size, lent(name), name.size(), &size);
    return size;
}

std::size_t abiVersionedCount() {
    std::size_t count = 0;
    call(kelvor_abi_versioned_count, &count);
    return count;
}

}  // namespace Kelvor
