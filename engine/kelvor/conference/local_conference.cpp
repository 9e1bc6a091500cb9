/*
 * Mixes calls, and optionally this end, in 20 ms steps around one shared mixer. A tick pushes this
 * end's frame and the calls' decoded audio, mixes, then pulls what each call should hear and
 * encodes it; packets and changes wait in bounded queues until polled. Calls are held through weak
 * slots and visited under their own lock, so one can end between two visits and then loses its
 * seat. Nothing here locks the conference itself, so the caller must serialise tick, the polls and
 * the controls.
 */
#include "kelvor/conference/local_conference.hpp"

#include <algorithm>

#include "kelvor-base/saturating.hpp"

namespace kelvor::local_conference {
namespace {

using nway::mixer::Mixer;
using nway::mixer::MixerError;

// The mixer's index for a rate it mixes. A call at another rate would be mixed
// at the wrong speed, so it is not seated.
std::optional<std::uint8_t> mix_index(std::uint32_t hz) { return nway::mixer::rate_index_of(hz); }

// The call's frame as the mixer takes it: as it is when it divides 20 ms,
// else rounded up to whole 20 ms frames.
std::size_t mixer_frame(std::size_t frame, std::size_t f) {
    // The frame must not be zero, which both callers check first. At 8 kHz f is 160: a 10 ms frame
    // of 80 divides it and stays 80, while a 30 ms frame of 240 becomes (240 + 159) / 160 * 160 =
    // 320.
    if (f % frame == 0) return frame;
    return (frame + f - 1) / f * f;
}

MediaError join_refusal(const MixerError& e, std::uint32_t capacity, std::uint32_t rate, std::size_t frame) {
    if (e.kind == MixerError::Kind::Full) return MediaError::conference_full(capacity);
    return MediaError::conference_incompatible(rate, frame);
}

MediaError not_member() { return MediaError::of(MediaError::Kind::NotInConference); }

}  // namespace

std::expected<LocalConference, MediaError> LocalConference::create(std::uint32_t capacity,
                                                                   std::optional<std::uint32_t> local_rate,
                                                                   std::uint64_t seed) {
    auto mixer = Mixer::create(capacity);
    if (!mixer) return std::unexpected(MediaError::conference_full(capacity));
    LocalConference c(std::move(*mixer), seed);
    if (local_rate) {
        const auto index = mix_index(*local_rate);
        if (!index) return std::unexpected(MediaError::conference_incompatible(*local_rate, 0));
        // A rate over 50 is 20 ms of samples, so 16000 Hz joins with 320. This end joins the same
        // mixer as the calls and so uses one of its places.
        auto id = c.mixer_.join(*local_rate / 50, *index);
        if (!id) return std::unexpected(MediaError::conference_incompatible(*local_rate, 0));
        c.local_ = Local{*index, *id};
        c.record_rate_index_ = *index;
        c.queue(ConferenceChange{ConferenceChange::Joined{Member::this_end()}});
    }
    return c;
}

LocalConference::Seat* LocalConference::seat(CallHandle call) {
    auto it = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.call == call; });
    return it == seats_.end() ? nullptr : &*it;
}

bool LocalConference::contains(CallHandle call) const {
    return std::any_of(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.call == call; });
}

std::vector<Member> LocalConference::members() const {
    std::vector<Member> out;
    if (local_) out.push_back(Member::this_end());
    for (const auto& s : seats_) out.push_back(Member::call(s.call));
    return out;
}

void LocalConference::queue(ConferenceChange change) {
    // A full queue gives up its oldest entry. After the dropped count rises, the changes alone no
    // longer tell who is seated and members() has to be read again.
    if (changes_.size() >= max_changes) {
        changes_.pop_front();
        saturating_inc(dropped_changes_);
    }
    changes_.push_back(std::move(change));
}

std::optional<ConferenceChange> LocalConference::poll_change() {
    if (changes_.empty()) return std::nullopt;
    auto c = std::move(changes_.front());
    changes_.pop_front();
    return c;
}

std::optional<ConferencePacket> LocalConference::poll_transmit() {
    if (packets_.empty()) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
}

std::expected<void, MediaError> LocalConference::add(CallHandle call, const std::shared_ptr<MemberSlot>& slot) {
    if (contains(call)) return std::unexpected(MediaError::of(MediaError::Kind::InConference));
    if (mixer_.participants() >= mixer_.capacity()) return std::unexpected(MediaError::conference_full(mixer_.capacity()));
    if (!slot) return std::unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
    std::uint32_t rate = 0;
    std::size_t frame = 0;
    {
        // The visit ends with this block, so the call's lock is released before the mixer is
        // joined.
        auto visit = slot->enter();
        if (!visit) return std::unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
        rate = visit.media->codec_rate();
        frame = visit.media->frame_samples();
    }
    const auto index = mix_index(rate);
    // A zero frame must be turned away here: mixer_frame divides by it, and the loops in tick
    // would not end.
    if (frame == 0 || !index) return std::unexpected(MediaError::conference_incompatible(rate, frame));
    auto id = mixer_.join(mixer_frame(frame, rate / 50), *index);
    if (!id) return std::unexpected(join_refusal(id.error(), mixer_.capacity(), rate, frame));
    seats_.push_back(Seat{call, slot, *id, rate, frame, 0, std::vector<std::int16_t>(frame), nullptr});
    queue(ConferenceChange{ConferenceChange::Joined{Member::call(call)}});
    return {};
}

std::expected<void, MediaError> LocalConference::remove(CallHandle call) {
    if (!depart(call, DepartureReason::Removed)) return std::unexpected(not_member());
    return {};
}

bool LocalConference::depart(CallHandle call, DepartureReason reason) {
    auto it = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.call == call; });
    if (it == seats_.end()) return false;
    (void)mixer_.leave(it->id);
    // Taken off the announced list too, so talkers() stops naming the call at once and the next
    // comparison in announce_talkers starts without it.
    std::erase(talkers_, Member::call(call));
    seats_.erase(it);
    queue(ConferenceChange{ConferenceChange::Left{call, reason}});
    return true;
}

std::expected<void, MediaError> LocalConference::tick(std::span<const std::int16_t> local, Instant now) {
    if (local_) {
        const std::size_t expected = nway::mixer::rates[local_->rate_index] / 50;
        // Checked before anything is touched, so a frame of the wrong length fails the tick with
        // no call played and no mix made. At 16000 Hz exactly 320 samples are wanted.
        if (local.size() != expected) return std::unexpected(MediaError::local_frame(expected, local.size()));
        (void)mixer_.push(local_->id, local);
    }

    struct Change {
        CallHandle call;
        std::uint32_t rate;
        std::size_t frame;
    };
    std::vector<Change> changed;
    gone_.clear();
    for (auto& s : seats_) {
        // owed counts the samples the call has yet to supply. With 240-sample frames at 8 kHz it
        // reaches 160 (nothing played), 320 (one frame, 80 left) and 240 (one frame, 0 left), so
        // three ticks take two frames; an 80-sample codec gives two frames per tick.
        s.owed = saturating_add(s.owed, s.rate / 50);
        // slot is declared before visit so that visit is destroyed first and the lock is let go
        // while the slot is still alive.
        auto slot = s.slot.lock();
        auto visit = slot ? slot->enter() : MemberVisit{};
        if (!visit) {
            gone_.push_back(s.call);
            continue;
        }
        const std::uint32_t rate = visit.media->codec_rate();
        const std::size_t frame = visit.media->frame_samples();
        // The new format is only noted here, because reseating can erase from seats_ while this
        // loop walks it. The call adds no audio to this tick.
        if (rate != s.rate || frame != s.frame) {
            changed.push_back(Change{s.call, rate, frame});
            continue;
        }
        while (s.owed >= s.frame) {
            // A playback error becomes silence, so the mixer still gets its frame and the count
            // stays in step. The filter runs before the push, so its result is what enters the
            // mix.
            if (!visit.media->playback(s.buffer)) std::fill(s.buffer.begin(), s.buffer.end(), std::int16_t{0});
            if (s.filter) s.filter->said(s.buffer, s.rate);
            (void)mixer_.push(s.id, s.buffer);
            s.owed -= s.frame;
        }
    }
    for (auto call : gone_) depart(call, DepartureReason::MediaEnded);

    for (const auto& c : changed) {
        Seat* s = seat(c.call);
        if (s == nullptr) continue;
        // Controls are looked up by participant id and the reseated call gets a new one, so they
        // are read before leave and written back after the join. Leaving first also frees the
        // place, which lets a full conference reseat the call.
        const auto kept = mixer_.controls(s->id);
        (void)mixer_.leave(s->id);
        std::erase(talkers_, Member::call(c.call));
        const auto index = mix_index(c.rate);
        std::optional<nway::mixer::ParticipantId> id;
        if (index && c.frame != 0) {
            if (auto joined = mixer_.join(mixer_frame(c.frame, c.rate / 50), *index)) id = *joined;
        }
        if (!id) {
            auto it = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& x) { return x.call == c.call; });
            seats_.erase(it);
            // The call has already left the mixer, so its seat goes with it. A successful reseat
            // queues no change.
            queue(ConferenceChange{ConferenceChange::Left{c.call, DepartureReason::CodecChanged}});
            continue;
        }
        if (kept) {
            (void)mixer_.set_gain_in(*id, kept->gain_in);
            (void)mixer_.set_gain_out(*id, kept->gain_out);
            (void)mixer_.set_mute_in(*id, kept->mute_in);
            (void)mixer_.set_mute_out(*id, kept->mute_out);
        }
        s->id = *id;
        s->rate = c.rate;
        s->frame = c.frame;
        s->buffer.assign(c.frame, 0);
        // Samples owed at the old rate mean nothing at the new one, so the count restarts.
        s->owed = 0;
    }

    mixer_.mix();

    // The locks were released after the first pass, so media may have ended since then and is
    // looked for again.
    gone_.clear();
    for (auto& s : seats_) {
        auto slot = s.slot.lock();
        auto visit = slot ? slot->enter() : MemberVisit{};
        if (!visit) {
            gone_.push_back(s.call);
            continue;
        }
        // Encoding needs a whole codec frame, so a call with 30 ms frames may pull nothing in some
        // ticks. An id the mixer does not know counts as having nothing available.
        while (mixer_.available(s.id).value_or(0) >= s.frame) {
            (void)mixer_.pull(s.id, s.buffer);
            if (s.filter) s.filter->heard(s.buffer, s.rate);
            captured_.clear();
            if (!visit.media->capture(s.buffer, now, captured_)) continue;  // a capture error is dropped
            for (auto& p : captured_) {
                if (packets_.size() >= max_packets) {
                    packets_.pop_front();
                    saturating_inc(dropped_packets_);
                }
                packets_.push_back(ConferencePacket{s.call, std::move(p)});
            }
        }
    }
    for (auto call : gone_) depart(call, DepartureReason::MediaEnded);

    record_tick();
    announce_talkers();
    return {};
}

void LocalConference::record_tick() {
    if (!recorder_) return;
    const std::size_t n = mixer_.read_recording(record_frame_);
    const std::span<const std::int16_t> frame(record_frame_.data(), n);
    // The one mix is written as both sides of the pair. A write error ends the recording in the
    // recorder and the mixer and is reported as a change, while the tick still succeeds.
    if (auto r = recorder_->write_pair(frame, frame); !r) {
        recorder_.reset();
        mixer_.stop_recording();
        queue(ConferenceChange{ConferenceChange::RecordingFailed{r.error()}});
    }
}

void LocalConference::announce_talkers() {
    std::vector<Member> now;
    for (const auto id : mixer_.talkers()) {
        if (local_ && local_->id == id) {
            now.push_back(Member::this_end());
            continue;
        }
        auto it = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.id == id; });
        if (it != seats_.end()) now.push_back(Member::call(it->call));
    }
    // Order counts in the comparison, so the same talkers in a new order are announced too. The
    // change carries no list; readers fetch talkers().
    if (now != talkers_) {
        talkers_ = std::move(now);
        queue(ConferenceChange{ConferenceChange::TalkersChanged{}});
    }
}

std::size_t LocalConference::speaker(std::span<std::int16_t> out) {
    std::size_t n = 0;
    if (local_) n = mixer_.pull(local_->id, out).value_or(0);
    // Without this end n stays 0 and the whole span becomes silence.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
    return n;
}

std::expected<nway::mixer::ParticipantId, MediaError> LocalConference::participant(Member m) const {
    if (m.kind == MemberKind::ThisEnd) {
        if (!local_) return std::unexpected(not_member());
        return local_->id;
    }
    for (const auto& s : seats_)
        if (s.call == m.handle) return s.id;
    return std::unexpected(not_member());
}

std::expected<std::uint32_t, MediaError> LocalConference::gain(Member m, Direction d) const {
    auto id = participant(m);
    if (!id) return std::unexpected(id.error());
    // controls holds a value here because participant returns only the ids of seated members, and
    // a seat and its mixer participant begin and end together.
    const auto c = *mixer_.controls(*id);
    return d == Direction::In ? c.gain_in : c.gain_out;
}

std::expected<void, MediaError> LocalConference::set_gain(Member m, Direction d, std::uint32_t q15) {
    auto id = participant(m);
    if (!id) return std::unexpected(id.error());
    (void)(d == Direction::In ? mixer_.set_gain_in(*id, q15) : mixer_.set_gain_out(*id, q15));
    return {};
}

std::expected<bool, MediaError> LocalConference::muted(Member m, Direction d) const {
    auto id = participant(m);
    if (!id) return std::unexpected(id.error());
    const auto c = *mixer_.controls(*id);
    return d == Direction::In ? c.mute_in : c.mute_out;
}

std::expected<void, MediaError> LocalConference::set_muted(Member m, Direction d, bool muted) {
    auto id = participant(m);
    if (!id) return std::unexpected(id.error());
    (void)(d == Direction::In ? mixer_.set_mute_in(*id, muted) : mixer_.set_mute_out(*id, muted));
    return {};
}

std::expected<bool, MediaError> LocalConference::is_talking(Member m) const {
    auto id = participant(m);
    if (!id) return std::unexpected(id.error());
    return *mixer_.is_talking(*id);
}

std::expected<void, MediaError> LocalConference::filter(CallHandle call, std::unique_ptr<MemberFilter> f) {
    Seat* s = seat(call);
    if (s == nullptr) return std::unexpected(not_member());
    // A null f takes the filter off, since tick tests the pointer. The filter lives with the seat:
    // it survives a reseat after a codec change and is destroyed on departure.
    s->filter = std::move(f);
    return {};
}

std::uint32_t LocalConference::next_serial() {
    // SplitMix64; the serial is the upper half of its output.
    generator_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = generator_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z >> 32);
}

std::expected<void, MediaError> LocalConference::start_recording(std::unique_ptr<record::RecordingSink> sink,
                                                                 const record::RecordingOptions& options) {
    if (recorder_) return std::unexpected(MediaError::of(MediaError::Kind::AlreadyRecording));
    if (options.layout == record::Layout::Stereo)
        return std::unexpected(MediaError::of(MediaError::Kind::ConferenceStereo));
    const std::uint32_t rate = nway::mixer::rates[record_rate_index_];
    auto r = record::Recorder::start(std::move(sink), options, rate, next_serial());
    if (!r) return std::unexpected(r.error());
    // recorder_ is set only after this succeeds, so a set recorder_ means the mixer is recording
    // too. On failure the new recorder is destroyed on return.
    if (!mixer_.start_recording(record_rate_index_)) return std::unexpected(MediaError::recording_rate(rate));
    recorder_.emplace(std::move(*r));
    record_frame_.assign(rate / 50, 0);
    return {};
}

std::expected<void, MediaError> LocalConference::stop_recording() {
    if (!recorder_) return std::unexpected(MediaError::of(MediaError::Kind::NotRecording));
    mixer_.stop_recording();
    // The result of closing outlives the reset, so a failed close is reported yet leaves the
    // conference free to record again.
    auto closed = recorder_->close();
    recorder_.reset();
    return closed;
}

std::optional<Duration> LocalConference::recorded() const {
    if (!recorder_) return std::nullopt;
    return recorder_->duration();
}

}  // namespace kelvor::local_conference
