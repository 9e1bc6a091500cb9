#pragma once
// The N-way minus-own mixer: every participant hears everyone but itself, each at
// its own rate and frame length, mixed at 48 kHz in rounds of 20 ms.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvor-media/mixer/limiter.hpp"
#include "kelvor-media/nway/convert.hpp"

namespace kelvor::nway::mixer {

inline constexpr std::uint32_t max_capacity = 1024;
inline constexpr std::size_t round_samples = 960;  // 20 ms at 48 kHz
inline constexpr std::uint32_t rates[4] = {8000, 16000, 32000, 48000};

// Rate index → hertz and 20 ms frame, none for an index past 3.
std::optional<std::uint32_t> rate_hz(std::uint8_t rate_index);
// Hertz → rate index, none for a rate the mixer does not take.
std::optional<std::uint8_t> rate_index_of(std::uint32_t hz);

struct ParticipantId {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    friend bool operator==(const ParticipantId&, const ParticipantId&) = default;
};

struct MixerError {
    enum class Kind : std::uint8_t { Capacity, Frame, Full, UnknownId, Converter };
    Kind kind;
    std::uint64_t first = 0;   // capacity, frame, slot
    std::uint64_t second = 0;  // rate index, generation
    std::string converter;     // the resampler's sentence

    static MixerError of(Kind kind, std::uint64_t first, std::uint64_t second = 0) {
        return MixerError{kind, first, second, {}};
    }
    static MixerError converter_failed(std::string why) { return MixerError{Kind::Converter, 0, 0, std::move(why)}; }

    std::string message() const;
    friend bool operator==(const MixerError&, const MixerError&) = default;
};

struct Controls {
    std::uint32_t gain_in = 32768;
    std::uint32_t gain_out = 32768;
    bool mute_in = false;
    bool mute_out = false;
    friend bool operator==(const Controls&, const Controls&) = default;
};

// What a participant lost, for diagnostics.
struct Counters {
    std::uint64_t short_rounds = 0;
    std::uint64_t input_dropped = 0;
    std::uint64_t output_dropped = 0;
};

// A fixed ring of samples; a push that does not fit drops the oldest and counts them.
class Ring {
public:
    explicit Ring(std::size_t capacity = 0) : data_(capacity) {}
    std::uint64_t push(std::span<const std::int16_t> samples);
    std::size_t pop(std::span<std::int16_t> out);
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return data_.size(); }
    void clear() { start_ = count_ = 0; }

private:
    std::vector<std::int16_t> data_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

class Mixer {
public:
    static std::expected<Mixer, MixerError> create(std::uint32_t capacity);

    std::expected<ParticipantId, MixerError> join(std::size_t frame, std::uint8_t rate_index);
    std::expected<void, MixerError> leave(ParticipantId id);

    std::expected<void, MixerError> push(ParticipantId id, std::span<const std::int16_t> said);
    std::expected<std::size_t, MixerError> pull(ParticipantId id, std::span<std::int16_t> heard);
    std::expected<std::size_t, MixerError> available(ParticipantId id) const;
    std::expected<bool, MixerError> is_talking(ParticipantId id) const;

    std::expected<void, MixerError> set_gain_in(ParticipantId id, std::uint32_t q15);
    std::expected<void, MixerError> set_gain_out(ParticipantId id, std::uint32_t q15);
    std::expected<void, MixerError> set_mute_in(ParticipantId id, bool muted);
    std::expected<void, MixerError> set_mute_out(ParticipantId id, bool muted);
    std::expected<Controls, MixerError> controls(ParticipantId id) const;
    std::expected<Counters, MixerError> counters(ParticipantId id) const;

    void mix();

    std::expected<void, MixerError> start_recording(std::uint8_t rate_index);
    void stop_recording() { recording_.reset(); }
    std::size_t read_recording(std::span<std::int16_t> out);
    bool recording() const { return recording_.has_value(); }

    // Talking, not muted in, loudest first.
    std::span<const ParticipantId> talkers() const { return talkers_; }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(slots_.size()); }
    std::uint32_t participants() const { return present_; }
    std::uint64_t rounds() const { return rounds_; }

private:
    struct Participant {
        std::uint8_t rate_index;
        std::size_t f;
        Ring input;
        Ring output;
        convert::Converter in_conv;
        convert::Converter out_conv;
        bool in_history = false;
        bool out_history = false;
        std::vector<std::int32_t> contribution;
        std::int64_t loudness = 0;
        std::uint64_t changed_round = 0;
        std::uint32_t hysteresis = 0;
        bool talking = false;
        Controls controls;
        std::int64_t envelope = 0;
        Counters counters;
        bool pushed = false;
    };
    struct Slot {
        std::uint32_t generation = 0;
        std::optional<Participant> p;
    };
    struct Recording {
        convert::Converter conv;
        Ring ring;
        limiter::Limiter limiter;
        std::uint8_t rate_index;
        std::uint64_t dropped = 0;
    };

    explicit Mixer(std::uint32_t capacity);
    std::expected<Participant*, MixerError> find(ParticipantId id);
    std::expected<const Participant*, MixerError> find(ParticipantId id) const;
    void take_in(Participant& p, std::size_t slot);
    void give_out(Participant& p);

    std::vector<Slot> slots_;
    std::vector<std::int32_t> acc_;
    std::vector<std::int16_t> tap_frame_;
    std::vector<std::int16_t> frame_;
    std::vector<std::int16_t> wide_;
    std::vector<ParticipantId> talkers_;
    std::optional<Recording> recording_;
    std::uint32_t present_ = 0;
    std::uint64_t rounds_ = 0;
};

}  // namespace kelvor::nway::mixer
