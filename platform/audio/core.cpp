/*
 * Answers property reads from one process-wide device table, hands out change notices to
 * listeners, and implements the reference-counted values some properties return. A read collects
 * its result into a byte buffer under the table's lock, and the public getters then fit that
 * buffer to the caller's room. Changes enter a queue through notify_change, and a single detached
 * thread, started by the first successful listener registration, drains it and calls the listeners
 * with no lock held. The table and the notifier have a mutex each; a caller may queue a notice
 * while it holds the table's, so code here must not take the table's lock while holding the
 * notifier's.
 */
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "audio/internal.hpp"

namespace platform::audio {

// ---------------------------------------------------------------- values

struct Value {
    // A new value starts with one reference, which belongs to whoever called the make function.
    // Which of the payload fields below has meaning depends on the type; the others keep their
    // defaults.
    explicit Value(ValueType t) : type(t) {}
    ValueType type;
    std::atomic<int> references{1};
    std::string text;
    bool boolean = false;
    std::int32_t number = 0;
    std::string key;
    // Counted reference, dropped when this value dies.
    const Value* child = nullptr;
};

ValueType value_type(const Value* value) { return value->type; }

const Value* value_retain(const Value* value) {
    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // reach zero meanwhile.
    if (value) const_cast<Value*>(value)->references.fetch_add(1, std::memory_order_relaxed);
    return value;
}

void value_release(const Value* value) {
    if (!value) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier use of the value visible before it is
    // deleted.
    if (const_cast<Value*>(value)->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        value_release(value->child);
        delete value;
    }
}

// Leaves out the terminating NUL: "mic" gives 3, while text_get_utf8 needs a capacity of 4 for it.
std::size_t text_max_utf8_size(const Value* text) { return text->text.size(); }

bool text_get_utf8(const Value* text, char* buffer, std::size_t capacity) {
    if (text->type != ValueType::Text || capacity < text->text.size() + 1) return false;
    std::memcpy(buffer, text->text.data(), text->text.size());
    buffer[text->text.size()] = '\0';
    return true;
}

// A dictionary holds exactly one key, so the lookup is one comparison. The result is borrowed: it
// stays valid only as long as the dictionary does, unless the caller retains it.
const Value* dictionary_get(const Value* dictionary, std::string_view key) {
    if (!dictionary || dictionary->type != ValueType::Dictionary || dictionary->key != key) return nullptr;
    return dictionary->child;
}

bool boolean_value(const Value* boolean) { return boolean->boolean; }

bool number_i32(const Value* number, std::int32_t* out) {
    if (number->type != ValueType::Number) return false;
    *out = number->number;
    return true;
}

const Value* make_text(std::string_view utf8) {
    auto* v = new Value(ValueType::Text);
    v->text = utf8;
    return v;
}
const Value* make_boolean(bool value) {
    auto* v = new Value(ValueType::Boolean);
    v->boolean = value;
    return v;
}
const Value* make_number(std::int32_t value) {
    auto* v = new Value(ValueType::Number);
    v->number = value;
    return v;
}
const Value* make_dictionary(std::string_view key, const Value* value) {
    auto* v = new Value(ValueType::Dictionary);
    v->key = key;
    // The dictionary takes a reference of its own, so the caller still has to release the one it
    // passed in.
    v->child = value_retain(value);
    return v;
}

namespace detail {

// ---------------------------------------------------------------- state

Device* State::find(ObjectId id) {
    // A linear search; the pointer goes into the devices vector, so it holds only while the
    // table's lock is held and the vector is unchanged.
    for (Device& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

std::optional<Status> State::call_fault(virt::Call call, std::uint32_t property) const {
    // The first matching fault wins. A fault stored with property 0 matches every property of its
    // call, so with such an entry placed first, later and narrower ones are not reached.
    for (const CallFault& f : call_faults)
        if (f.call == call && (f.property == 0 || f.property == property)) return f.status;
    return std::nullopt;
}

State& state() {
    // Never destroyed: I/O and notification threads may outlive static destruction.
    static State* s = [] {
        auto* st = new State;
        const char* driver = std::getenv("TVP_AUDIO_DRIVER");
        // Only the exact text "virtual" selects the virtual driver; an unset variable or any other
        // spelling gives ALSA.
        st->kind = (driver && std::string_view(driver) == "virtual") ? DriverKind::Virtual : DriverKind::Alsa;
        if (st->kind == DriverKind::Alsa) {
            // No other thread can reach the state yet, but alsa_scan requires the lock to be held.
            std::lock_guard lock(st->mutex);
            alsa_scan(*st);
        }
        return st;
    }();
    return *s;
}

namespace {

// ---------------------------------------------------------------- notifications

struct Listener {
    ObjectId object;
    PropertyAddress address;
    ListenerProc proc;
    void* client;
};

// Everything here is guarded by the mutex. The one condition variable serves three kinds of
// waiter: the thread waiting for notices, a removal waiting for a call to end, and settle_notices.
// That is why changes wake all waiters and each checks its own predicate.
struct Notifier {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Listener> listeners;
    std::deque<std::pair<ObjectId, std::uint32_t>> pending;
    bool started = false;
    std::optional<Listener> calling;  // the call in flight, if any
    bool delivering = false;          // a batch taken from `pending` is being handed out
};

// A registration's identity is all of its parts, so the same proc with another client or scope is
// a different listener.
bool same(const Listener& a, const Listener& b) {
    return a.object == b.object && a.address.selector == b.address.selector && a.address.scope == b.address.scope &&
           a.address.element == b.address.element && a.proc == b.proc && a.client == b.client;
}
Notifier& notifier() {
    static Notifier* n = new Notifier;
    return *n;
}

// Pending notices kept while nobody listens are worthless; a burst is bounded.
constexpr std::size_t max_pending_notices = 256;

void notification_loop() {
    pthread_setname_np(pthread_self(), "tvp-audio-note");
    Notifier& n = notifier();
    // The driver is read under the table's lock: a switch to the virtual card may be under
    // way on another thread.
    const int hotplug = driver_kind() == DriverKind::Alsa ? alsa_hotplug_fd() : -1;
    for (;;) {
        if (hotplug >= 0) {
            pollfd p{hotplug, POLLIN, 0};
            // Done before the notifier's mutex is taken, because the rescan may queue notices and
            // notify_change locks that mutex itself.
            if (::poll(&p, 1, 0) > 0) alsa_hotplug_drain();
        }
        std::vector<std::pair<ObjectId, std::uint32_t>> batch;
        std::vector<Listener> listeners;
        {
            std::unique_lock lock(n.mutex);
            // Hot-plugged cards are looked for ten times a second; without that to look for,
            // the thread sleeps until a change is queued.
            if (hotplug >= 0) n.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !n.pending.empty(); });
            else n.cv.wait(lock, [&] { return !n.pending.empty(); });
            batch.assign(n.pending.begin(), n.pending.end());
            n.pending.clear();
            // Calls run from a copy, so a callback can add or remove listeners without upsetting
            // the loop. One added during a batch first hears of the next batch.
            listeners = n.listeners;
            // Set under the same lock that empties the queue, so no observer can see an empty
            // queue and an idle thread while the batch is still undelivered.
            n.delivering = true;
        }
        for (const auto& [object, selector] : batch) {
            for (const Listener& l : listeners) {
                // Notices carry no scope or element, so a listener hears of its selector whatever
                // scope it registered, and is passed back its own address.
                if (l.object != object || l.address.selector != selector) continue;
                {
                    // A listener removed since the snapshot is not called any more.
                    std::lock_guard lock(n.mutex);
                    if (std::ranges::none_of(n.listeners, [&](const Listener& r) { return same(r, l); })) continue;
                    // Marked under the same lock as the check above. A removal therefore either
                    // comes first and prevents the call, or finds it recorded here and can wait
                    // for it.
                    n.calling = l;
                }
                // The mutex is free here; holding it would deadlock a callback that adds or
                // removes a listener.
                l.proc(object, 1, &l.address, l.client);
                std::lock_guard lock(n.mutex);
                n.calling.reset();
                n.cv.notify_all();
            }
        }
        std::lock_guard lock(n.mutex);
        n.delivering = false;
        n.cv.notify_all();
    }
}

}  // namespace

Blocker& blocker() {
    static Blocker* b = new Blocker;
    return *b;
}

// One-shot: the armed call is cleared before waiting, so only the first matching call stops and
// later ones pass. Callers run this before taking the table's or the notifier's lock, so a blocked
// call does not hold up other threads.
void maybe_block(virt::Call call) {
    Blocker& b = blocker();
    std::unique_lock lock(b.mutex);
    if (b.armed != call) return;
    b.armed.reset();
    b.waiting = true;
    b.released = false;
    b.cv.notify_all();
    b.cv.wait(lock, [&] { return b.released; });
    b.waiting = false;
}

void notify_change(ObjectId object, std::uint32_t selector) {
    Notifier& n = notifier();
    std::lock_guard lock(n.mutex);
    // When the queue is full the new notice is dropped and the older ones stay.
    if (n.pending.size() >= max_pending_notices) return;
    n.pending.emplace_back(object, selector);
    n.cv.notify_all();
}

}  // namespace detail

namespace virt {

bool settle_notices(std::chrono::milliseconds timeout) {
    detail::Notifier& n = detail::notifier();
    std::unique_lock lock(n.mutex);
    // Nothing queued is delivered where no thread hands notices out yet.
    if (!n.started) return n.pending.empty();
    // An empty queue alone is not enough, since the last batch may still be in its callbacks.
    // False means the time ran out first.
    return n.cv.wait_for(lock, timeout, [&] { return n.pending.empty() && !n.delivering; });
}

}  // namespace virt

using namespace detail;

// ---------------------------------------------------------------- properties

namespace {

// Result of one property read, before it is fitted to the caller's buffer. If value is set, bytes
// holds that same pointer, and whoever finishes the read must either release it or pass it to the
// reader. The array flag allows a short buffer to receive part of the list.
struct Read {
    std::vector<std::uint8_t> bytes;
    const Value* value = nullptr;  // owned reference carried in bytes
    bool array = false;
};

void put_u32(Read& r, std::uint32_t v) {
    r.bytes.resize(4);
    std::memcpy(r.bytes.data(), &v, 4);
}

void put_ids(Read& r, const std::vector<ObjectId>& ids) {
    r.array = true;
    r.bytes.resize(ids.size() * 4);
    if (!ids.empty()) std::memcpy(r.bytes.data(), ids.data(), r.bytes.size());
}

void put_value(Read& r, const Value* v) {
    r.value = v;
    r.bytes.resize(sizeof(v));
    std::memcpy(r.bytes.data(), &v, sizeof(v));
}

// A setting the device does not have is reported as an unknown property, not as zero.
Status optional_u32(Read& r, const std::optional<std::uint32_t>& v) {
    if (!v) return kUnknownProperty;
    put_u32(r, *v);
    return kNoError;
}

// Needs the table's lock, since it walks the devices and reads their setup in place. The object is
// tried as the system object, then as a device, then as a stream of some device; an id that is
// none of these gives kBadObject, while a known object without the property gives
// kUnknownProperty.
Status read_property(State& s, ObjectId object, const PropertyAddress& a, Read& r) {
    if (object == kSystemObject) {
        switch (a.selector) {
            case kDevices: {
                std::vector<ObjectId> ids;
                for (const Device& d : s.devices) ids.push_back(d.id);
                put_ids(r, ids);
                return kNoError;
            }
            case kDefaultInputDevice: put_u32(r, s.default_input); return kNoError;
            case kDefaultOutputDevice: put_u32(r, s.default_output); return kNoError;
            default: return kUnknownProperty;
        }
    }
    const Device* device = s.find(object);
    if (!device) {
        for (const Device& d : s.devices) {
            const bool stream = std::ranges::count(d.input_streams, object) + std::ranges::count(d.output_streams, object);
            // A stream answers for its latency alone, and the value comes from the device that
            // owns it, the same for input and output streams.
            if (stream && a.selector == kLatency) return optional_u32(r, d.setup.stream_latency);
            if (stream) return kUnknownProperty;
        }
        return kBadObject;
    }
    const virt::DeviceSetup& setup = device->setup;
    // Every scope other than input, the global one included, reads the output side.
    const bool input = a.scope == kScopeInput;
    switch (a.selector) {
        case kName:
            if (!setup.name) return kUnknownProperty;
            put_value(r, make_text(*setup.name));
            return kNoError;
        case kDeviceUid:
            if (!setup.uid) return kUnknownProperty;
            put_value(r, make_text(*setup.uid));
            return kNoError;
        case kTransportType: put_u32(r, setup.transport); return kNoError;
        case kAggregateComposition:
            if (!setup.composition) return kUnknownProperty;
            // The setup keeps its own reference; the extra one taken here is for the reader to
            // release.
            put_value(r, value_retain(setup.composition));
            return kNoError;
        case kReferenceStreamEnabled: put_u32(r, setup.reference_stream ? 1 : 0); return kNoError;
        case kStreamConfiguration: {
            const auto& channels = input ? setup.input_buffers : setup.output_buffers;
            // Laid out as an AudioBufferList: the count, 4 bytes of padding, then 16 bytes per
            // buffer. Two buffers take 8 + 32 = 40 bytes, and none takes 8. Only the channel
            // counts are filled in; byte sizes and data pointers stay zero.
            r.bytes.assign(8 + 16 * channels.size(), 0);
            const auto count = static_cast<std::uint32_t>(channels.size());
            std::memcpy(r.bytes.data(), &count, 4);
            for (std::size_t i = 0; i < channels.size(); ++i) std::memcpy(&r.bytes[8 + 16 * i], &channels[i], 4);
            return kNoError;
        }
        case kLatency: return optional_u32(r, input ? setup.latency_input : setup.latency_output);
        case kStreams: put_ids(r, input ? device->input_streams : device->output_streams); return kNoError;
        case kSafetyOffset: return optional_u32(r, input ? setup.safety_input : setup.safety_output);
        case kBufferFrameSize: return optional_u32(r, setup.buffer_frames);
        case kNominalSampleRate:
            if (!setup.rate) return kUnknownProperty;
            r.bytes.resize(8);
            std::memcpy(r.bytes.data(), &*setup.rate, 8);
            return kNoError;
        case kDeviceIsAlive: put_u32(r, device->alive ? 1 : 0); return kNoError;
        default: return kUnknownProperty;
    }
}

// Reads under the lock, with the test's injected faults applied.
Status read_checked(ObjectId object, const PropertyAddress& a, Read& r, bool& wrong_size) {
    maybe_block(virt::Call::GetPropertyData);
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const State::PropertyFault& f : s.property_faults) {
        if (f.object != object || f.selector != a.selector) continue;
        // A fault with a status ends the read at once. Status 0 lets the real read go on and only
        // flags the result, so a later entry for the same property can still fail it.
        if (f.status != 0) return f.status;
        wrong_size = true;
    }
    return read_property(s, object, a, r);
}

}  // namespace

Status get_property_data_size(ObjectId object, const PropertyAddress& address, std::uint32_t* size) {
    Read r;
    bool wrong_size = false;
    const Status status = read_checked(object, address, r, wrong_size);
    // Only the size is wanted, but the read has already made or retained a value, and that
    // reference must be dropped here.
    value_release(r.value);
    if (status != kNoError) return status;
    *size = static_cast<std::uint32_t>(r.bytes.size());
    return kNoError;
}

Status get_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t* io_size, void* out) {
    if (!io_size || !out) return kInvalidParameter;
    Read r;
    bool wrong_size = false;
    const Status status = read_checked(object, address, r, wrong_size);
    if (status != kNoError) return status;
    std::size_t n = r.bytes.size();
    if (wrong_size) {
        value_release(r.value);  // the reader never sees the pointer
        r.value = nullptr;
        // Half the true size, filled with zeros: a 4-byte property comes back as 2 bytes, with
        // success as the status.
        n = n / 2;
        std::memset(out, 0, std::min<std::size_t>(*io_size, n));
        *io_size = static_cast<std::uint32_t>(std::min<std::size_t>(*io_size, n));
        return kNoError;
    }
    if (*io_size < n) {
        if (!r.array) {
            value_release(r.value);
            return kBadPropertySize;
        }
        // A list is cut to the whole ids that fit and still succeeds. With room for 10 bytes and
        // three ids (12 bytes), 10 / 4 * 4 = 8, so two ids are written. Other properties must fit
        // completely.
        n = *io_size / 4 * 4;
    }
    // For a text or a composition these bytes are the pointer itself, so the reference passes to
    // the reader with this copy.
    std::memcpy(out, r.bytes.data(), n);
    *io_size = static_cast<std::uint32_t>(n);
    return kNoError;
}

Status add_property_listener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* client) {
    if (!proc) return kInvalidParameter;
    maybe_block(virt::Call::AddListener);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::AddListener)) return *fault;
        // Listeners can be attached to the system object and to devices; a stream's id is refused.
        if (object != kSystemObject && !s.find(object)) return kBadObject;
    }
    Notifier& n = notifier();
    std::lock_guard lock(n.mutex);
    // Duplicates are not filtered: a listener registered twice is called twice per change and has
    // to be removed twice.
    n.listeners.push_back({object, address, proc, client});
    if (!n.started) {
        n.started = true;
        // Detached and never joined, as its loop has no exit; the notifier it uses is therefore
        // never destroyed. Notices queued before this point are delivered once the thread runs.
        std::thread(notification_loop).detach();
    }
    return kNoError;
}

Status remove_property_listener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* client) {
    maybe_block(virt::Call::RemoveListener);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (auto fault = s.call_fault(virt::Call::RemoveListener)) return *fault;
    }
    Notifier& n = notifier();
    std::unique_lock lock(n.mutex);
    const Listener removed{object, address, proc, client};
    auto it = std::ranges::find_if(n.listeners, [&](const Listener& l) { return same(l, removed); });
    // Removing a listener that is not registered, or was already removed, is an error for the
    // caller to see.
    if (it == n.listeners.end()) return kIllegalOperation;
    n.listeners.erase(it);
    // A call of this very listener that is just starting gets a moment to reach the
    // caller's own fence; one that is stuck there is the caller's to detect, so the
    // wait is short and another listener's call is never waited for.
    n.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !n.calling || !same(*n.calling, removed); });
    return kNoError;
}

// Takes the table's lock, so it must not be called by code that already holds it.
DriverKind driver_kind() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.kind;
}

std::uint32_t voice_unit_limit() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.kind == DriverKind::Virtual ? s.voice_units : 1;
}

}  // namespace platform::audio
