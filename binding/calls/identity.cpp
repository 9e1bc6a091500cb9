/*
 * Builds the caller's identity and the answering wishes from two sources: the incoming event's
 * data, when there is any, and lists of texts read from the engine. IdentityReader::texts()
 * fetches a count and then one text per index, keeping a gap where a text is empty, so that
 * related lists still match by position. identity() and answering() join those lists into records
 * and drop entries whose main text is absent. ProtocolText::read serves other engine texts,
 * growing its buffer when the engine reports it too small.
 */
#include "binding/calls/identity.hpp"

#include <algorithm>
#include <array>

#include "binding/c/utf8_text.hpp"

namespace {

constexpr std::uint32_t bufferTooSmall = 5;

// The text in a buffer the engine filled, `needed` counting its NUL; 0 or 1 is no text.
std::optional<std::string> text_in(const std::vector<char>& buffer, std::size_t needed) {
    if (needed <= 1) return std::nullopt;
    // The length leaves out the NUL and is capped at the buffer: needed = 6 gives 5 bytes, while
    // needed = 300 with a 256-byte buffer gives 256 and never reads past the end.
    const std::size_t n = std::min(needed - 1, buffer.size());
    return kelvor_repaired_utf8(buffer.data(), n);
}

// An index past the end counts as an absent text, so a shorter companion list can be paired with a
// longer one.
std::optional<std::string> at(const std::vector<std::optional<std::string>>& list, std::size_t i) {
    return i < list.size() ? list[i] : std::nullopt;
}

std::vector<Kelvor::Party> parties(const std::vector<std::optional<std::string>>& uris,
                                   const std::vector<std::optional<std::string>>& displays) {
    std::vector<Kelvor::Party> out;
    for (std::size_t i = 0; i < uris.size(); ++i) {
        // Skipping happens after indexing, which keeps the pairs right: URIs {a, none, b} with
        // displays {x, y} give a with x and b with no display name.
        if (uris[i]) out.push_back({*uris[i], at(displays, i)});
    }
    return out;
}

}  // namespace

std::uint32_t Kelvor::callIdentityCount(std::uint64_t stack, std::uint64_t call, std::uint32_t which) {
    std::uint32_t count = 0;
    Kelvor::call(kelvor_call_identity_count, stack, call, which, &count);
    return count;
}

std::vector<std::optional<std::string>> IdentityReader::texts(std::uint64_t stack, std::uint64_t call,
                                                              KelvorIdentityText which, Kelvor::RetryPacing& pacing) {
    const std::uint32_t kind = kelvor_raw_value(which);
    const std::uint32_t count =
        Kelvor::retryingBusy([&] { return Kelvor::callIdentityCount(stack, call, kind); }, pacing);
    std::vector<std::optional<std::string>> out;
    // The reservation is capped so that a large count from the engine does not allocate everything
    // up front; the vector still grows past 64 when needed.
    out.reserve(std::min<std::uint32_t>(count, 64));
    for (std::size_t index = 0; index < count; ++index) {
        std::vector<char> buffer(256, '\0');
        std::size_t needed = 0;
        // One read into `buffer`; a buffer too small is answered, not thrown, the first time.
        auto read = [&](bool may_grow) {
            return Kelvor::retryingBusy(
                [&] {
                    // The engine function is called directly because its raw status is needed, so
                    // the interface check has to be made here.
                    Kelvor::requireInterface();
                    // A retry or second read starts from a cleared buffer and length, so nothing
                    // from an earlier attempt can end up in the text.
                    std::fill(buffer.begin(), buffer.end(), '\0');
                    needed = 0;
                    const std::uint32_t status = kelvor_call_identity_text(stack, call, index, kind, buffer.data(),
                                                                           buffer.size(), &needed);
                    // Thrown inside the retried body, so that a busy refusal reaches
                    // retryingBusy() and is tried again.
                    if (status != 0 && !(may_grow && status == bufferTooSmall)) Kelvor::throwRefusal(status);
                    return status;
                },
                pacing);
        };
        if (read(true) == bufferTooSmall) {
            // A text needing 300 bytes fails in the first 256, and `needed` then sizes the second
            // buffer to 300. The second read does not accept "too small" again: it throws.
            buffer.assign(needed, '\0');
            read(false);
        }
        // An empty text is pushed as none instead of being left out, since callers match lists by
        // index.
        out.push_back(text_in(buffer, needed));
    }
    return out;
}

Kelvor::CallerIdentity IdentityReader::identity(std::uint64_t stack, std::uint64_t call,
                                                const std::optional<CallEventData>& data,
                                                Kelvor::RetryPacing& pacing) {
    using K = KelvorIdentityText;
    auto read = [&](K which) { return texts(stack, call, which, pacing); };
    // In this order: the first read that fails fails the whole identity.
    const auto diversions = read(K::diversion);
    const auto diversionDisplays = read(K::diversionDisplay);
    const auto diversionReasons = read(K::diversionReason);
    const auto history = read(K::history);
    const auto historyIndexes = read(K::historyIndex);
    const auto isupCalling = read(K::isupCalling);
    const auto isupAdditional = read(K::isupAdditionalCalling);
    const auto isupOriginal = read(K::isupOriginalCalled);
    const auto isupRedirecting = read(K::isupRedirecting);
    const auto asserted = read(K::asserted);
    const auto assertedDisplays = read(K::assertedDisplay);
    const auto remote = read(K::remoteParty);
    const auto remoteDisplays = read(K::remotePartyDisplay);

    Kelvor::CallerIdentity id;
    // These fields come only from the event. The asserted display name is used only together with
    // an asserted URI, and the engine's own asserted list goes separately into assertedParties.
    if (data) {
        id.trusted = data->identityTrusted;
        if (data->assertedUri) id.asserted = Kelvor::Party{*data->assertedUri, data->assertedDisplay};
        id.verstat = data->verstat.value_or(KelvorVerstat::none);
        id.privacy = data->privacy;
    }
    id.assertedParties = parties(asserted, assertedDisplays);
    id.remoteParties = parties(remote, remoteDisplays);
    for (std::size_t i = 0; i < diversions.size(); ++i) {
        if (diversions[i]) id.diversions.push_back({*diversions[i], at(diversionDisplays, i), at(diversionReasons, i)});
    }
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (history[i]) id.history.push_back({*history[i], at(historyIndexes, i)});
    }
    Kelvor::IsupCaller isup;
    isup.calling = at(isupCalling, 0);
    for (const auto& number : isupAdditional) {
        if (number) isup.additionalCalling.push_back(*number);
    }
    isup.originalCalled = at(isupOriginal, 0);
    isup.redirecting = at(isupRedirecting, 0);
    // Set only when at least one number was found, so an empty `isup` tells the caller that none
    // of the four kinds was present.
    if (isup.calling || isup.originalCalled || isup.redirecting || !isup.additionalCalling.empty()) {
        id.isup = std::move(isup);
    }
    return id;
}

Kelvor::Answering IdentityReader::answering(std::uint64_t stack, std::uint64_t call,
                                            const std::optional<CallEventData>& data, Kelvor::RetryPacing& pacing) {
    // Both lists are read before the event's data is looked at, so a refusal here fails the whole
    // answer even when that data is at hand.
    const auto uris = texts(stack, call, KelvorIdentityText::alertInfo, pacing);
    const auto names = texts(stack, call, KelvorIdentityText::alertName, pacing);
    Kelvor::Answering a;
    for (std::size_t i = 0; i < uris.size(); ++i) {
        if (uris[i]) a.alertInfo.push_back({*uris[i], at(names, i)});
    }
    if (data) {
        a.mode = data->answerMode.value_or(KelvorAnswerMode::none);
        a.modeRequired = data->answerModeRequired;
        a.privMode = data->privAnswerMode.value_or(KelvorAnswerMode::none);
        a.privModeRequired = data->privAnswerModeRequired;
        a.answerAfterMs = data->answerAfterMs;
        a.ringSource = data->ringSource.value_or(KelvorRingSource::unknown);
    }
    return a;
}

std::string ProtocolText::read(const std::function<std::size_t(char* buffer, std::size_t capacity)>& body) {
    constexpr std::array<std::size_t, 2> sizes{1024, 65536};
    for (std::size_t size : sizes) {
        std::vector<char> buffer(size, '\0');
        std::size_t needed = 0;
        try {
            needed = body(buffer.data(), buffer.size());
        } catch (const KelvorError& e) {
            // Only the 1,024-byte round may move on; the same refusal at 65,536 bytes is rethrown.
            // The body can therefore run twice and must be repeatable.
            if (e.status() == KelvorStatus::bufferTooSmall && size < sizes.back()) continue;
            throw;
        }
        // A needed length of 0 or 1 holds no characters and comes back as an empty string, not as
        // an error.
        return text_in(buffer, needed).value_or(std::string());
    }
    return {};  // not reached: the last size either returns or throws
}
