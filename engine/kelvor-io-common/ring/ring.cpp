/*
 * Moves samples between one producer and one consumer through a power-of-two buffer without locks.
 * Both positions only grow; their difference is the fill, and the mask turns a position into a
 * slot. Each side stores its own position only after copying, with release, and loads the other's
 * with acquire. The producer therefore sees slots as free only after they were read, and the
 * consumer sees samples only after they were written.
 */
#include "kelvor-io-common/ring/ring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvor::ring {

std::uint64_t Ring::capacity_for(std::uint64_t requested) {
    std::uint64_t n = requested < 3 ? 2 : requested;
    // Clamped before rounding up: 100 gives 128, and a huge request gives max_capacity, itself a
    // power of two, so bit_ceil cannot overflow.
    n = std::min(n, max_capacity);
    return std::bit_ceil(n);
}

Ring::Ring(std::uint64_t requested)
    : capacity_(capacity_for(requested)),
      mask_(capacity_ - 1),
      buffer_(new std::int16_t[capacity_]()) {}

// Copies in two parts when the span crosses the end. With capacity 8, position 14 and 5 samples,
// the slot is 6: two samples fill slots 6 and 7, three go to slots 0 to 2. The caller must have
// checked that the span fits.
void Ring::copy_in(std::uint64_t position, std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    const std::uint64_t slot = position & mask_;
    const std::size_t first = std::min<std::uint64_t>(samples.size(), capacity_ - slot);
    std::memcpy(buffer_.get() + slot, samples.data(), first * sizeof(std::int16_t));
    std::memcpy(buffer_.get(), samples.data() + first, (samples.size() - first) * sizeof(std::int16_t));
}

void Ring::copy_out(std::uint64_t position, std::span<std::int16_t> destination) const {
    if (destination.empty()) return;
    const std::uint64_t slot = position & mask_;
    const std::size_t first = std::min<std::uint64_t>(destination.size(), capacity_ - slot);
    std::memcpy(destination.data(), buffer_.get() + slot, first * sizeof(std::int16_t));
    std::memcpy(destination.data() + first, buffer_.get(), (destination.size() - first) * sizeof(std::int16_t));
}

// For the producer this is a lower bound, as the consumer can only free more meanwhile.
std::uint64_t Ring::free() const {
    const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_position_.load(std::memory_order_acquire);
    return capacity_ - (w - r);
}

std::size_t Ring::write(std::span<const std::int16_t> samples) {
    const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_position_.load(std::memory_order_acquire);
    const std::size_t count = std::min<std::uint64_t>(samples.size(), capacity_ - (w - r));
    copy_in(w, samples.first(count));
    write_position_.store(w + count, std::memory_order_release);
    return count;
}

// All or nothing: a frame that does not fit whole leaves the ring unchanged, where write() would
// take a part.
bool Ring::write_frame(std::span<const std::int16_t> samples) {
    const std::uint64_t w = write_position_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_position_.load(std::memory_order_acquire);
    if (capacity_ - (w - r) < samples.size()) return false;
    copy_in(w, samples);
    write_position_.store(w + samples.size(), std::memory_order_release);
    return true;
}

std::size_t Ring::read(std::span<std::int16_t> destination) {
    const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_position_.load(std::memory_order_acquire);
    // An empty ring gives a count of 0; the rest of the destination is left as it was, not zeroed.
    const std::size_t count = std::min<std::uint64_t>(destination.size(), w - r);
    copy_out(r, destination.first(count));
    read_position_.store(r + count, std::memory_order_release);
    return count;
}

bool Ring::read_frame(std::span<std::int16_t> destination) {
    const std::uint64_t r = read_position_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_position_.load(std::memory_order_acquire);
    if (w - r < destination.size()) return false;
    copy_out(r, destination);
    read_position_.store(r + destination.size(), std::memory_order_release);
    return true;
}

}  // namespace kelvor::ring
