#include <mutex>
#include <vector>

#include "kelvor-io-coreaudio/hal/hal.hpp"

namespace kelvor::hal {

namespace pa = platform::audio;

void keep_forever(std::shared_ptr<void> memory) {
    static std::mutex* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(memory));
}

pa::Status changed(std::uint32_t, std::uint32_t count, const PropertyAddress* addresses, void* client) {
    auto* watch = static_cast<Watch*>(client);
    if (!watch || !watch->gate.try_enter()) return 0;
    for (std::uint32_t i = 0; addresses && i < count; ++i) {
        switch (addresses[i].selector) {
            case pa::kDefaultInputDevice: watch->pending.fetch_or(Watch::default_input_bit); break;
            case pa::kDefaultOutputDevice: watch->pending.fetch_or(Watch::default_output_bit); break;
            case pa::kDevices: watch->pending.fetch_or(Watch::devices_bit); break;
            default: break;
        }
    }
    watch->gate.leave();
    return 0;
}

std::expected<DeviceMonitor, status::Error> DeviceMonitor::create() {
    DeviceMonitor monitor;
    for (std::uint32_t selector : {pa::kDevices, pa::kDefaultInputDevice, pa::kDefaultOutputDevice}) {
        const PropertyAddress address{selector, pa::kScopeGlobal, pa::kElementMain};
        if (pa::Status st = pa::add_property_listener(pa::kSystemObject, address, changed, monitor.watch_.get())) {
            (void)monitor.teardown();
            return std::unexpected(status::Error::platform("AudioObjectAddPropertyListener", st));
        }
        monitor.registered_.push_back(address);
    }
    return monitor;
}

DeviceMonitor::DeviceMonitor(DeviceMonitor&& other) noexcept
    : registered_(std::move(other.registered_)), watch_(std::move(other.watch_)), leaked_(other.leaked_) {
    other.registered_.clear();
    other.leaked_ = false;
}

DeviceMonitor::~DeviceMonitor() {
    (void)teardown();
    if (leaked_ && watch_) keep_forever(watch_);
}

std::optional<Change> DeviceMonitor::poll() {
    if (!watch_) return std::nullopt;
    std::uint32_t bits = watch_->pending.load(std::memory_order_acquire);
    for (;;) {
        if (bits == 0) return std::nullopt;
        const std::uint32_t lowest = bits & (~bits + 1);
        if (watch_->pending.compare_exchange_weak(bits, bits & ~lowest, std::memory_order_acq_rel)) {
            if (lowest == Watch::devices_bit) return Change::Devices;
            if (lowest == Watch::default_input_bit) return Change::DefaultInput;
            return Change::DefaultOutput;
        }
    }
}

std::expected<void, status::Error> DeviceMonitor::teardown() {
    if (registered_.empty()) return {};
    watch_->gate.close();
    pa::Status first_failure = pa::kNoError;
    for (const PropertyAddress& address : registered_) {
        const pa::Status st = pa::remove_property_listener(pa::kSystemObject, address, changed, watch_.get());
        if (st != pa::kNoError && first_failure == pa::kNoError) first_failure = st;
    }
    registered_.clear();
    if (!watch_->gate.drained(gate::Gate::teardown_timeout)) {
        leaked_ = true;
        return std::unexpected(status::Error::callback_stuck(2000));
    }
    if (first_failure != pa::kNoError) {
        // A listener that could not be removed may still be called, and its client
        // data is the watch: the closed gate turns such calls away, so the watch
        // must outlive them.
        keep_forever(watch_);
        return std::unexpected(status::Error::platform("AudioObjectRemovePropertyListener", first_failure));
    }
    return {};
}

}  // namespace kelvor::hal
