// Per-call listening settings (consent beep, in-band digits, call progress) and the
// join table. Settings live in the call's record so a session started later picks
// them up, and reach a running session at once.
#include "kelvor/conference/local_conference.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using K = MediaError::Kind;

// The rate a codec decodes at, which two joined calls must share.
std::uint32_t decoding_rate(codec::Codec c) { return codec::sample_rate(c); }

}  // namespace

// The tone is checked before the call is looked up, so a bad tone is reported even for an unknown
// call and leaves the record as it was. An empty `tone` skips the check and clears the setting.
std::expected<void, MediaError> MediaEngine::set_consent_tone(CallHandle call, std::optional<inband::ConsentTone> tone) {
    if (tone) {
        if (auto checked = tone->check(); !checked) {
            // Only a leading match is cut: "consent tone: too short" becomes "too short", while a
            // reason without the prefix passes whole.
            constexpr std::string_view prefix = "consent tone: ";
            std::string reason = checked.error().message();
            if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
            return std::unexpected(MediaError::consent_tone(std::move(reason)));
        }
    }
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    r->config.consent_tone = tone;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        // A slot with no session, or a session with no media, still counts as success. Unlike the
        // two setters below, this one returns the session's own answer, and by then the record
        // already holds the tone.
        if (MediaSession* s = slot->session ? slot->session->media() : nullptr) return s->set_consent_tone(tone);
    }
    return {};
}

std::expected<void, MediaError> MediaEngine::set_dtmf_detection(CallHandle call, inband::DtmfDetection mode) {
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    r->config.dtmf_detection = mode;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        if (MediaSession* s = slot->session ? slot->session->media() : nullptr) s->set_dtmf_detection(mode);
    }
    return {};
}

std::expected<void, MediaError> MediaEngine::detect_progress(CallHandle call,
                                                             std::optional<inband::ProgressSettings> settings) {
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    // Copied here because the session below takes `settings` by move; storing it after that would
    // record a moved-from value.
    r->config.progress = settings;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        if (MediaSession* s = slot->session ? slot->session->media() : nullptr) s->detect_progress(std::move(settings));
    }
    return {};
}

// Joining only records the pair, and a call belongs to one pair at most. The table is consulted
// before the calls are looked up, so a handle already in it gives AlreadyJoined.
std::expected<void, MediaError> MediaEngine::join(CallHandle a, CallHandle b) {
    if (a == b) return std::unexpected(MediaError::of(K::SameCall));
    if (joins_.contains(a) || joins_.contains(b)) return std::unexpected(MediaError::of(K::AlreadyJoined));
    auto slot_a = share(a);
    if (!slot_a) return std::unexpected(MediaError::of(K::NoSuchCall));
    auto slot_b = share(b);
    if (!slot_b) return std::unexpected(MediaError::of(K::NoSuchCall));
    // Declared outside the block so that both locks are released before the table is written.
    bool compatible = false;
    {
        // The one place two slot locks are held: always in argument order.
        std::lock_guard lock_a(slot_a->mutex);
        std::lock_guard lock_b(slot_b->mutex);
        MediaSession* sa = slot_a->session ? slot_a->session->media() : nullptr;
        MediaSession* sb = slot_b->session ? slot_b->session->media() : nullptr;
        // The null tests come first because the rest dereferences both sessions. Equal rates are
        // not enough: at 8000 Hz, 160-sample and 240-sample frames are refused. A call without
        // running media fails the same way.
        compatible = sa != nullptr && sb != nullptr && decoding_rate(sa->codec()) == decoding_rate(sb->codec()) &&
                     sa->frame_samples() == sb->frame_samples();
    }
    if (!compatible) return std::unexpected(MediaError::of(K::JoinIncompatible));
    // Written in both directions so that either handle finds its partner; `leave` relies on this
    // to remove both entries.
    joins_[a] = b;
    joins_[b] = a;
    return {};
}

std::expected<CallHandle, MediaError> MediaEngine::leave(CallHandle call) {
    auto it = joins_.find(call);
    if (it == joins_.end()) return std::unexpected(MediaError::of(K::NotJoined));
    // Copied before the erase, which invalidates `it`.
    const CallHandle partner = it->second;
    joins_.erase(it);
    joins_.erase(partner);
    return partner;
}

// An unknown call and an unjoined one both give an empty result.
std::optional<CallHandle> MediaEngine::joined_with(CallHandle call) const {
    auto it = joins_.find(call);
    if (it == joins_.end()) return std::nullopt;
    return it->second;
}

std::expected<local_conference::LocalConference, MediaError> MediaEngine::local_conference(
    std::uint32_t capacity, std::optional<std::uint32_t> local_rate) {
    // Each conference draws its own block, so two conferences never share a sequence.
    auto block = keys_.block();
    std::uint64_t seed = 0;
    // The first byte ends up highest: 00 00 00 00 00 00 01 02 gives 258. Eight passes fill the 64
    // bits exactly.
    for (std::size_t i = 0; i < 8; ++i) seed = seed << 8 | block[i];
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    return local_conference::LocalConference::create(capacity, local_rate, seed);
}

}  // namespace kelvor
