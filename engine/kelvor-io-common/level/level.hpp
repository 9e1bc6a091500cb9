#pragma once
// Gain, mute and peak meter of one direction of device audio. The callback thread
// applies it; any engine thread may set gain and mute or read the meter without a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvor::level {

struct Gain {
    static constexpr std::uint16_t unity = 256;
    static constexpr std::uint16_t max = 1024;
    // Nearest 1/256 step, halves away from zero; negative and NaN give 0; at most max.
    static std::uint16_t from_ratio(float ratio);
};

class Channel {
public:
    explicit Channel(std::uint32_t window);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Callback side: gain and mute in place on `samples`; the meter advances by
    // `frames`, which may be more than samples.size() when the rest was silence.
    void apply(std::span<std::int16_t> samples, std::uint64_t frames);

    // Peak of the running window or the last completed one, whichever is larger:
    // 0 … 32,768 (a full-scale negative sample reads 32,768).
    std::uint16_t level() const;
    void quiet();
    void set_window(std::uint32_t frames);

    std::uint16_t gain() const { return gain_.load(std::memory_order_relaxed); }
    void set_gain(std::uint16_t gain) { gain_.store(gain, std::memory_order_relaxed); }
    bool is_muted() const { return muted_.load(std::memory_order_relaxed); }
    void set_muted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
    std::uint64_t clipped() const { return clipped_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> clipped_{0};
    std::atomic<std::uint32_t> window_;
    std::uint32_t counted_ = 0;  // callback thread only
    std::atomic<std::uint16_t> gain_{Gain::unity};
    std::atomic<std::uint16_t> peak_{0};
    std::atomic<std::uint16_t> level_{0};
    std::atomic<bool> muted_{false};
};

// The shared handle: the device callback holds one, the engine another.
class Controls {
public:
    explicit Controls(std::uint32_t window) : channel_(std::make_shared<Channel>(window)) {}
    explicit Controls(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

    // The engine's reading, which the C interface passes on as 0 … 32,767: a
    // full-scale negative peak is reported as the largest positive one.
    std::uint16_t level() const;
    void set_gain(std::uint16_t gain) { channel_->set_gain(gain); }
    void set_muted(bool muted) { channel_->set_muted(muted); }

    Channel& channel() const { return *channel_; }
    const std::shared_ptr<Channel>& shared() const { return channel_; }

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace kelvor::level
