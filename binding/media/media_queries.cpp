// What one call's media settled on and how it is protected and routed, read from the
// engine on the caller's thread, and the rate of the host's frames.
#include <algorithm>
#include <array>

#include "binding/c/ccall.hpp"
#include "binding/c/enums.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/c/utf8_text.hpp"

namespace Kelvor {

namespace {

// Turns a raw number from the engine into an enum case. A number that kelvor_enum_case does not
// map becomes the caller's fallback, so an unexpected value reads as unknown instead of failing
// the whole query.
template <class E>
E caseOr(std::uint32_t raw, E fallback) {
    return kelvor_enum_case<E>(raw).value_or(fallback);
}

// The first min(written, capacity) bytes, repaired where they are not UTF-8.
std::string addressText(const char* bytes, std::size_t written, std::size_t capacity) {
    // The reported length may exceed the buffer: with written 80 and capacity 64 only 64 bytes are
    // read, so the read never leaves the caller's array.
    return kelvor_repaired_utf8(bytes, std::min(written, capacity));
}

}  // namespace

kelvor_media_info_t Media::info() const { return mediaInfo(handle_); }

RtcpFeedback Media::rtcpFeedback() const {
    // One snapshot serves all three flags, so they describe the same moment.
    const auto i = info();
    return RtcpFeedback{i.feedback != 0, i.generic_nack != 0, i.reduced_size != 0};
}

// A query the engine refuses with an exception counts as no text, so callers need no handler of
// their own.
bool Media::hasText() const {
    try {
        return info().has_text != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<StreamProtection> Media::encryption() const {
    const auto count = mediaEncryptionCount(handle_);
    std::vector<StreamProtection> out;
    // A negative count is taken as zero here, because cast to size_t it would ask for an enormous
    // reservation; the loop then runs no turn either.
    out.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(count, 0)));
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const auto r = mediaEncryptionAt(handle_, i);
        StreamProtection p;
        p.media = r.media == 1 ? KelvorMediaKind::audio : KelvorMediaKind::unknown;
        p.encrypted = r.encrypted != 0;
        p.keyExchange = r.key_exchange == 1   ? KelvorKeyExchange::sdes
                        : r.key_exchange == 2 ? KelvorKeyExchange::dtls
                                              : KelvorKeyExchange::none;
        // Unlike the other numbers, an unmapped suite gets no fallback here; the result of the
        // lookup is kept as it is.
        p.suite = kelvor_enum_case<KelvorSrtpSuite>(r.suite);
        p.authenticated = r.authenticated != 0;
        p.awaitingKeys = r.awaiting_keys != 0;
        out.push_back(p);
    }
    return out;
}

std::vector<PathCandidate> Media::pathCandidates() const {
    const auto count = mediaPathCandidateCount(handle_);
    std::vector<PathCandidate> out;
    out.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(count, 0)));
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        // The engine writes the addresses into these two arrays through the pointers set in r, so
        // they must outlive the call below. They are copied into strings before the turn ends.
        std::array<char, 64> local{};
        std::array<char, 64> remote{};
        auto r = sized<kelvor_path_candidate_t>();
        r.local = local.data();
        r.local_capacity = local.size();
        r.remote = remote.data();
        r.remote_capacity = remote.size();
        mediaPathCandidateAt(handle_, i, r);
        PathCandidate c;
        c.kind = r.kind == 1 ? KelvorPathKind::pair : r.kind == 2 ? KelvorPathKind::relay : KelvorPathKind::unknown;
        c.outcome = caseOr(r.outcome, KelvorPathOutcome::unknown);
        c.code = r.code;
        c.localKind = caseOr(r.local_kind, KelvorCandidateKind::unknown);
        c.remoteKind = caseOr(r.remote_kind, KelvorCandidateKind::unknown);
        c.priority = r.priority;
        c.local = addressText(local.data(), r.local_len, local.size());
        c.remote = addressText(remote.data(), r.remote_len, remote.size());
        out.push_back(std::move(c));
    }
    return out;
}

bool Media::carriedByConference() const { return carriedByConference_.load(); }

void Media::setCarriedByConference(bool carried) {
    // Stored before nudge(), so that whatever the nudge sets going already reads the new value.
    carriedByConference_.store(carried);
    // Its own again: a frame its host queued meanwhile may go before the period's end.
    if (!carried) nudge();
}

}  // namespace Kelvor
