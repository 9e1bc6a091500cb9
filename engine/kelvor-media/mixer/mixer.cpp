#include "kelvor-media/mixer/mixer.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-base/saturating.hpp"
#include "kelvor-media/mixer/mix.hpp"

namespace kelvor::nway::mixer {
namespace {

constexpr std::int64_t i32_lo = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_hi = std::numeric_limits<std::int32_t>::max();
// Mean squares of the talking hysteresis: an RMS of about 328 to start, 164 to stop.
constexpr std::int64_t start_level = 107'583;
constexpr std::int64_t stop_level = 26'896;
constexpr std::uint32_t start_rounds = 2;
constexpr std::uint32_t stop_rounds = 20;
constexpr std::int64_t attack = 48;
constexpr std::int64_t release = 3840;

std::int32_t clamp32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, i32_lo, i32_hi)); }

// The rate converter's filter rings past its input on a hard transient, so a
// limited frame can leave it at full scale; hold it to the limiter's ceiling.
void below_full_scale(std::span<std::int16_t> frame) {
    for (auto& v : frame) v = std::clamp<std::int16_t>(v, -32766, 32766);
}

}  // namespace

std::optional<std::uint32_t> rate_hz(std::uint8_t rate_index) {
    if (rate_index > 3) return std::nullopt;
    return rates[rate_index];
}

std::optional<std::uint8_t> rate_index_of(std::uint32_t hz) {
    for (std::uint8_t i = 0; i < 4; ++i)
        if (rates[i] == hz) return i;
    return std::nullopt;
}

std::string MixerError::message() const {
    switch (kind) {
        case Kind::Capacity:
            return "a mixer holds 1 to 1024 participants, and " + std::to_string(first) + " were asked for";
        case Kind::Frame:
            return "a frame of " + std::to_string(first) + " samples does not fit 20 ms rounds at rate index " +
                   std::to_string(second);
        case Kind::Full: return "the mixer holds " + std::to_string(first) + " participants and has no free slot";
        case Kind::UnknownId:
            return "no participant is in slot " + std::to_string(first) + " with generation " + std::to_string(second);
        case Kind::Converter: return "the mixer cannot convert this rate: " + converter;
    }
    return {};
}

std::uint64_t Ring::push(std::span<const std::int16_t> samples) {
    const std::size_t cap = data_.size();
    std::uint64_t dropped = 0;
    if (samples.size() > cap) {
        dropped = samples.size() - cap + count_;
        samples = samples.subspan(samples.size() - cap);
        start_ = count_ = 0;
    }
    if (count_ + samples.size() > cap) {
        const std::size_t over = count_ + samples.size() - cap;
        start_ = (start_ + over) % cap;
        count_ -= over;
        dropped += over;
    }
    std::size_t at = (start_ + count_) % (cap == 0 ? 1 : cap);
    for (std::int16_t s : samples) {
        data_[at] = s;
        if (++at == cap) at = 0;
    }
    count_ += samples.size();
    return dropped;
}

std::size_t Ring::pop(std::span<std::int16_t> out) {
    const std::size_t n = std::min(out.size(), count_);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = data_[start_];
        if (++start_ == data_.size()) start_ = 0;
    }
    count_ -= n;
    return n;
}

Mixer::Mixer(std::uint32_t capacity)
    : slots_(capacity), acc_(round_samples), tap_frame_(round_samples), frame_(round_samples), wide_(round_samples) {
    talkers_.reserve(capacity);
}

std::expected<Mixer, MixerError> Mixer::create(std::uint32_t capacity) {
    if (capacity == 0 || capacity > max_capacity) return std::unexpected(MixerError::of(MixerError::Kind::Capacity, capacity));
    return Mixer(capacity);
}

std::expected<Mixer::Participant*, MixerError> Mixer::find(ParticipantId id) {
    if (id.slot < slots_.size() && slots_[id.slot].p && slots_[id.slot].generation == id.generation)
        return &*slots_[id.slot].p;
    return std::unexpected(MixerError::of(MixerError::Kind::UnknownId, id.slot, id.generation));
}

std::expected<const Mixer::Participant*, MixerError> Mixer::find(ParticipantId id) const {
    if (id.slot < slots_.size() && slots_[id.slot].p && slots_[id.slot].generation == id.generation)
        return &*slots_[id.slot].p;
    return std::unexpected(MixerError::of(MixerError::Kind::UnknownId, id.slot, id.generation));
}

std::expected<ParticipantId, MixerError> Mixer::join(std::size_t frame, std::uint8_t rate_index) {
    const auto hz = rate_hz(rate_index);
    const std::size_t f = hz ? *hz / 50 : 0;
    const bool fits = hz && frame > 0 && (f % frame == 0 || frame == 2 * f || frame == 3 * f);
    if (!fits) return std::unexpected(MixerError::of(MixerError::Kind::Frame, frame, rate_index));
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.p; });
    if (free == slots_.end()) return std::unexpected(MixerError::of(MixerError::Kind::Full, slots_.size()));
    auto in = convert::Converter::create(*hz, 48000, f);
    if (!in) return std::unexpected(MixerError::converter_failed(in.error().message()));
    auto out = convert::Converter::create(48000, *hz, round_samples);
    if (!out) return std::unexpected(MixerError::converter_failed(out.error().message()));
    const std::size_t ring = f + std::max(frame, f);
    free->p.emplace(Participant{.rate_index = rate_index,
                                .f = f,
                                .input = Ring(ring),
                                .output = Ring(ring),
                                .in_conv = std::move(*in),
                                .out_conv = std::move(*out),
                                .contribution = std::vector<std::int32_t>(round_samples),
                                .controls = {},
                                .counters = {}});
    ++free->generation;
    ++present_;
    return ParticipantId{static_cast<std::uint32_t>(free - slots_.begin()), free->generation};
}

std::expected<void, MixerError> Mixer::leave(ParticipantId id) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    slots_[id.slot].p.reset();
    --present_;
    std::erase(talkers_, id);
    return {};
}

std::expected<void, MixerError> Mixer::push(ParticipantId id, std::span<const std::int16_t> said) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    (*p)->counters.input_dropped = saturating_add((*p)->counters.input_dropped, (*p)->input.push(said));
    (*p)->pushed = true;
    return {};
}

std::expected<std::size_t, MixerError> Mixer::pull(ParticipantId id, std::span<std::int16_t> heard) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    return (*p)->output.pop(heard);
}

std::expected<std::size_t, MixerError> Mixer::available(ParticipantId id) const {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    return (*p)->output.size();
}

std::expected<bool, MixerError> Mixer::is_talking(ParticipantId id) const {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    return (*p)->talking;
}

std::expected<Controls, MixerError> Mixer::controls(ParticipantId id) const {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    return (*p)->controls;
}

std::expected<Counters, MixerError> Mixer::counters(ParticipantId id) const {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    return (*p)->counters;
}

std::expected<void, MixerError> Mixer::set_gain_in(ParticipantId id, std::uint32_t q15) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    (*p)->controls.gain_in = q15;
    return {};
}
std::expected<void, MixerError> Mixer::set_gain_out(ParticipantId id, std::uint32_t q15) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    (*p)->controls.gain_out = q15;
    return {};
}
std::expected<void, MixerError> Mixer::set_mute_in(ParticipantId id, bool muted) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    (*p)->controls.mute_in = muted;
    return {};
}
std::expected<void, MixerError> Mixer::set_mute_out(ParticipantId id, bool muted) {
    auto p = find(id);
    if (!p) return std::unexpected(p.error());
    (*p)->controls.mute_out = muted;
    return {};
}

void Mixer::take_in(Participant& p, std::size_t) {
    const std::span<std::int16_t> frame(frame_.data(), p.f);
    const std::size_t got = p.input.pop(frame);
    if (got < p.f) {
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), std::int16_t{0});
        if (p.pushed) saturating_inc(p.counters.short_rounds);
    }

    std::int64_t energy = 0;
    for (std::int16_t s : frame) {
        const std::int64_t v = mix::scale_q15(s, p.controls.gain_in);
        energy += v * v;
    }
    const std::int64_t mean_square = energy / static_cast<std::int64_t>(p.f);
    p.loudness += (mean_square - p.loudness) / 4;

    const bool toward = p.talking ? mean_square < stop_level : mean_square > start_level;
    if (toward) {
        ++p.hysteresis;
        if (p.hysteresis >= (p.talking ? stop_rounds : start_rounds)) {
            p.talking = !p.talking;
            p.hysteresis = 0;
            p.changed_round = rounds_;
        }
    } else {
        p.hysteresis = 0;
    }

    if (p.controls.mute_in) {
        std::fill(p.contribution.begin(), p.contribution.end(), 0);
        if (p.in_history) p.in_conv.reset();
        p.in_history = false;
        return;
    }
    p.in_conv.run(frame, wide_);
    p.in_history = true;
    for (std::size_t i = 0; i < round_samples; ++i) {
        const std::int32_t c = clamp32(mix::scale_q15(wide_[i], p.controls.gain_in));
        p.contribution[i] = c;
        acc_[i] = clamp32(std::int64_t{acc_[i]} + c);
    }
}

void Mixer::give_out(Participant& p) {
    const std::span<std::int16_t> frame(frame_.data(), p.f);
    if (p.controls.mute_out) {
        std::fill(frame.begin(), frame.end(), std::int16_t{0});
        if (p.out_history) p.out_conv.reset();
        p.out_history = false;
    } else {
        for (std::size_t i = 0; i < round_samples; ++i) {
            const std::int64_t d = clamp32(std::int64_t{acc_[i]} - p.contribution[i]);
            const std::int32_t scaled = clamp32(mix::scale_q15(d, p.controls.gain_out));
            wide_[i] = limiter::limit(p.envelope, attack, release, scaled);
        }
        p.out_conv.run(wide_, frame);
        below_full_scale(frame);
        p.out_history = true;
    }
    p.counters.output_dropped = saturating_add(p.counters.output_dropped, p.output.push(frame));
}

void Mixer::mix() {
    std::fill(acc_.begin(), acc_.end(), 0);
    for (std::size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].p) take_in(*slots_[s].p, s);

    talkers_.clear();
    for (std::size_t s = 0; s < slots_.size(); ++s) {
        const auto& p = slots_[s].p;
        if (p && p->talking && !p->controls.mute_in)
            talkers_.push_back(ParticipantId{static_cast<std::uint32_t>(s), slots_[s].generation});
    }
    std::sort(talkers_.begin(), talkers_.end(), [this](ParticipantId a, ParticipantId b) {
        const auto& pa = *slots_[a.slot].p;
        const auto& pb = *slots_[b.slot].p;
        if (pa.loudness != pb.loudness) return pa.loudness > pb.loudness;
        if (pa.changed_round != pb.changed_round) return pa.changed_round < pb.changed_round;
        if (a.slot != b.slot) return a.slot < b.slot;
        return a.generation < b.generation;
    });

    if (recording_) {
        for (std::size_t i = 0; i < round_samples; ++i) tap_frame_[i] = recording_->limiter.process(acc_[i]);
        const std::size_t n = rates[recording_->rate_index] / 50;
        const std::span<std::int16_t> out(frame_.data(), n);
        recording_->conv.run(tap_frame_, out);
        below_full_scale(out);
        recording_->dropped = saturating_add(recording_->dropped, recording_->ring.push(out));
    }

    for (auto& slot : slots_)
        if (slot.p) give_out(*slot.p);
    ++rounds_;
}

std::expected<void, MixerError> Mixer::start_recording(std::uint8_t rate_index) {
    const auto hz = rate_hz(rate_index);
    if (!hz) return std::unexpected(MixerError::converter_failed("no such rate"));
    auto conv = convert::Converter::create(48000, *hz, round_samples);
    if (!conv) return std::unexpected(MixerError::converter_failed(conv.error().message()));
    recording_.emplace(Recording{.conv = std::move(*conv), .ring = Ring(*hz / 10), .limiter = limiter::Limiter(0, attack, release), .rate_index = rate_index});
    return {};
}

std::size_t Mixer::read_recording(std::span<std::int16_t> out) {
    if (!recording_) return 0;
    return recording_->ring.pop(out);
}

}  // namespace kelvor::nway::mixer
