#include "kelvor-core/sdp/secret_text.hpp"

#include <atomic>

namespace kelvor::sdp::plan {
namespace {
std::atomic<ReleaseObserver> release_observer{nullptr};
}  // namespace

void set_release_observer(ReleaseObserver observer) noexcept {
    release_observer.store(observer, std::memory_order_relaxed);
}

namespace detail {
void wipe_and_report(std::span<std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return;
    crypto::secure_wipe(bytes.data(), bytes.size());
    if (ReleaseObserver observer = release_observer.load(std::memory_order_relaxed)) observer(bytes);
}
}  // namespace detail

}  // namespace kelvor::sdp::plan
