#pragma once
// One direction of device audio between a real-time callback and an engine thread:
// exactly one producer and one consumer, neither ever blocks or allocates.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvor::ring {

class Ring {
public:
    static constexpr std::uint64_t max_capacity = std::uint64_t{1} << 22;

    // Power of two covering the request, at least 2, at most max_capacity.
    static std::uint64_t capacity_for(std::uint64_t requested);

    explicit Ring(std::uint64_t requested);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Producer side.
    std::size_t write(std::span<const std::int16_t> samples);
    bool write_frame(std::span<const std::int16_t> samples);
    std::uint64_t free() const;

    // Consumer side.
    std::size_t read(std::span<std::int16_t> destination);
    bool read_frame(std::span<std::int16_t> destination);

    std::uint64_t capacity() const { return capacity_; }

private:
    void copy_in(std::uint64_t position, std::span<const std::int16_t> samples);
    void copy_out(std::uint64_t position, std::span<std::int16_t> destination) const;

    std::uint64_t capacity_;
    std::uint64_t mask_;
    std::unique_ptr<std::int16_t[]> buffer_;
    // Apart so the two threads do not fight over one cache line.
    alignas(64) std::atomic<std::uint64_t> write_position_{0};
    alignas(64) std::atomic<std::uint64_t> read_position_{0};
};

}  // namespace kelvor::ring
