#include "binding/media/media.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <thread>

#include "binding/statics/call_statics.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/stack/stack.hpp"

namespace Kelvor {

namespace {

// The first multiple of `period` on the monotonic clock at or after `t`: every call with the
// same frame length steps on one grid, so the calls a pump carries come due together, in
// one wake, rather than each at a moment of its own.
std::chrono::steady_clock::time_point onGrid(std::chrono::steady_clock::time_point t, std::chrono::nanoseconds period) {
    if (period.count() <= 0) return t;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto periods = (since.count() + period.count() - 1) / period.count();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * periods));
}

// How far ahead of its period a frame the host handed over may go: a host whose clock ticks
// at the edge of the call's period then costs one wake a frame, not a wake for the frame and
// another at the edge.
constexpr std::chrono::microseconds stepSlack{1000};

// Asks the core for the cache lines of [first, last) ahead of their use: a hint, which reads
// nothing (see Media::prefetchStep).
constexpr std::size_t cacheLine = 64;
void prefetchLines(const void* first, const void* last) noexcept {
    const auto end = reinterpret_cast<std::uintptr_t>(last);
    for (auto at = reinterpret_cast<std::uintptr_t>(first) & ~(cacheLine - 1); at < end; at += cacheLine)
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1, 3);
}

}  // namespace

// The thread that pumps every call's media. Calls join and leave through a short list the
// thread takes in at each wake; their sockets are in its epoll set under the media's own
// address, so a datagram wakes the thread for the call it is for. The thread keeps its calls
// in a heap ordered by when each next needs a look (its step's time, or when a frame queued
// ahead of its period may go), so a wake touches only the calls that are due: a call is put
// back in order after each look, and when its host hands it a frame, asks for a rate change
// or stops lending its frames to a conference (a nudge). The datagrams the steps of one turn
// send leave together after its last step, and the sockets one wake finds ready are read
// together before any datagram goes to its call: with many calls a turn costs the kernel one
// submission each way instead of a system call per datagram (see DatagramBatch).
class MediaPump {
public:
    using Clock = Media::Clock;
    // The pump a new call's media joins: there is one pump per core the process may run on
    // (at most `maxPumps`); a call joins the first that carries fewer than `mediaPerPump` media,
    // or else the least loaded. Calls share a pump until it is full rather than each waking
    // a core of its own: a pump that is awake for one call's frame finds the next call's
    // datagram already there instead of sleeping and waking again for it.
    static constexpr std::size_t maxPumps = 8;
    static constexpr std::size_t mediaPerPump = 128;
    // How soon a rate change the engine found busy is tried again.
    static constexpr std::chrono::microseconds busyRetry{1000};
    static MediaPump& next() {
        static const std::size_t count = [] {
            cpu_set_t cores;
            CPU_ZERO(&cores);
            const int n = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
            return std::clamp<std::size_t>(static_cast<std::size_t>(n), 1, maxPumps);
        }();
        // Never destroyed: their threads live for the process.
        static MediaPump* const* pumps = [] {
            auto** made = new MediaPump*[count];
            for (std::size_t i = 0; i < count; ++i) made[i] = new MediaPump;
            return made;
        }();
        MediaPump* least = pumps[0];
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t carried = pumps[i]->carried_.load(std::memory_order_relaxed);
            if (carried < mediaPerPump) return *pumps[i];
            if (carried < least->carried_.load(std::memory_order_relaxed)) least = pumps[i];
        }
        return *least;
    }

    void add(const std::shared_ptr<Media>& media) {
        // Read before the pump may have the media (its steps move the deadline on).
        const std::int64_t firstStep = media->deadline_.time_since_epoch().count();
        carried_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            joining_.push_back(media);
            // Room for every call's place in the heap, made here so that a wake allocates nothing.
            ++registered_;
            heapRoom_ = std::max(heapRoom_, registered_);
        }
        changes_.store(true);
        // The RTP socket at once, so the call's first datagram wakes the pump with its true
        // arrival; the RTCP socket, whose first report comes seconds in, at the pump's take-in.
        watch(*media, media->socketDescriptor(), false);
        // A pump already due to look before the new media's first step takes it in then;
        // its datagrams wake the pump through the epoll set meanwhile. Only a pump that
        // sleeps past that step (or without a limit) is woken for it.
        const std::int64_t look = nextLook_.load();
        if (look == awake || look > firstStep) wake();
    }

    // After this returns the pump no longer touches `media`: it is closed, and a pump in
    // the middle of a look at it is waited for (unless called from the pump's own thread).
    // The pump lets go of its hold at its next look, which the media's next step time
    // brings within a period: neither waited for nor woken for.
    void remove(Media& media, int descriptor, int rtcpDescriptor) {
        unwatch(descriptor);
        unwatch(rtcpDescriptor);
        carried_.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            --registered_;
            leaving_.push_back(&media);
        }
        changes_.store(true);
        if (onThread()) {
            finishBatch();
            return;
        }
        for (Media* at = inside_.load(); at == &media; at = inside_.load()) inside_.wait(at);
        // A read the pump was making as the media closed may have named the socket to the
        // ring after the forget above; the pump has left the media now, and enters it no more.
        batch_.forget(descriptor);
        settle(media);
    }

    // Until the batch of the turn under way holds nothing of `media`: what it holds runs
    // first, so the caller may give the media's socket back. On the pump's own thread the
    // batch runs now.
    void settle(Media& media) {
        if (onThread()) {
            finishBatch();
            return;
        }
        for (auto seen = batchesRun_.load(); media.inBatch_.load(); seen = batchesRun_.load()) batchesRun_.wait(seen);
    }

    // Whether the caller is this pump's thread in the part of its turn whose sends are batched.
    bool batchingHere() const { return batching == this; }
    // A datagram a step sends, queued in the turn's batch; false when the batch has no room
    // for it (the caller sends it itself).
    bool batchSend(Media& media, int fd, std::span<const std::uint8_t> bytes, const UDPSocket::Peer& to) {
        if (held_.size() == held_.capacity() || !batch_.send(fd, bytes, to.storage, to.length)) return false;
        hold(media);
        return true;
    }

    // `media` may need a look before the time it last gave: its host queued a frame, a rate
    // change waits, or its frames are its own again. Takes no lock and allocates nothing: the
    // media goes on a list of its own links, once until the pump takes it (the caller holds
    // the media meanwhile, and the pump holds one that left until its nudge is taken).
    void nudge(Media& media) {
        if (media.nudged_.exchange(true, std::memory_order_acq_rel)) return;
        Media* head = nudges_.load(std::memory_order_relaxed);
        do {
            media.nextNudged_ = head;
        } while (!nudges_.compare_exchange_weak(head, &media, std::memory_order_seq_cst, std::memory_order_relaxed));
        wake();
    }

    // A socket's entry names its media, the lowest bit set for the RTCP socket.
    void watch(Media& media, int descriptor, bool rtcp) {
        if (descriptor < 0) return;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = reinterpret_cast<std::uintptr_t>(&media) | (rtcp ? 1u : 0u);
        // Raised before the registration, read after each wait: see `run`.
        watched_.fetch_add(1, std::memory_order_release);
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &e);
        // The RTP socket's datagrams go through the batch, both ways; the socket is named to
        // the ring's table at its first read (see Media::queueRead), so a call whose media
        // never flows costs the ring no entry and no removal.
    }
    // Before the socket closes: the batch's table would hold it open.
    void unwatch(int descriptor) {
        if (descriptor < 0) return;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
        batch_.forget(descriptor);
    }

    // One wake stands until the thread looks at what the wakers left, however many ask
    // meanwhile: while the thread is awake, its next look takes their work in, and only the
    // first waker after a look writes the eventfd. The eventfd is watched edge-triggered:
    // every write is one event, so the thread never reads the count back (a read is a
    // system call each wake, and a wake's first system calls are its dearest); the count
    // only grows, by one a wake at most, and 2^64 wakes would fill it.
    void wake() noexcept {
        if (wakePending_.exchange(true)) return;
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

    MediaPump() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.u64 = 0;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &e);
        thread_ = std::thread([this] { run(); });
        // Named, so a profile or a benchmark can tell its time from the rest of the process.
        (void)::pthread_setname_np(thread_.native_handle(), "media pump");
        id_ = thread_.get_id();
        thread_.detach();
    }

    // Whether the caller is the pump's own thread (a detached thread no longer tells its id).
    bool onThread() const { return std::this_thread::get_id() == id_; }

private:
    // The pump whose turn is running its steps on this thread, if any: their datagrams
    // join that pump's batch.
    static thread_local MediaPump* batching;

    // `media` has an operation in the batch; it is let go of when the batch runs.
    void hold(Media& media) {
        if (!media.inBatch_.exchange(true)) held_.push_back(&media);
    }
    // Runs what the batch holds and lets go of the media it held, waking a close or a socket
    // swap that waits for one of them.
    void finishBatch() {
        batch_.run();
        if (held_.empty()) return;
        for (Media* media : held_) media->inBatch_.store(false);
        held_.clear();
        batchesRun_.fetch_add(1);
        batchesRun_.notify_all();
    }

    // The pump looks at `media` only between these two: a closed media is not entered, and
    // a close waits for a look under way (see `remove`).
    bool enter(Media& media) {
        inside_.store(&media);
        if (!media.closed_.load()) return true;
        leave();
        return false;
    }
    void leave() {
        inside_.store(nullptr);
        inside_.notify_all();
    }

    static constexpr std::size_t notInHeap = Media::notInHeap;
    struct Entry {
        Clock::time_point at;
        std::shared_ptr<Media> media;
    };

    // ---- the heap (pump only): the earliest `at` first; each media knows its slot.
    void put(std::size_t i, Entry entry) {
        entry.media->heapSlot_ = i;
        heap_[i] = std::move(entry);
    }
    void siftUp(std::size_t i) {
        Entry moving = std::move(heap_[i]);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (heap_[parent].at <= moving.at) break;
            put(i, std::move(heap_[parent]));
            i = parent;
        }
        put(i, std::move(moving));
    }
    void siftDown(std::size_t i) {
        Entry moving = std::move(heap_[i]);
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && heap_[child + 1].at < heap_[child].at) ++child;
            if (moving.at <= heap_[child].at) break;
            put(i, std::move(heap_[child]));
            i = child;
        }
        put(i, std::move(moving));
    }
    void insert(std::shared_ptr<Media> media, Clock::time_point at) {
        heap_.push_back(Entry{at, std::move(media)});
        siftUp(heap_.size() - 1);
    }
    // Moves the media at slot `i` to its place for `at`.
    void rekey(std::size_t i, Clock::time_point at) {
        const bool earlier = at < heap_[i].at;
        heap_[i].at = at;
        if (earlier) siftUp(i);
        else siftDown(i);
    }
    std::shared_ptr<Media> erase(std::size_t i) {
        std::shared_ptr<Media> out = std::move(heap_[i].media);
        out->heapSlot_ = notInHeap;
        Entry last = std::move(heap_.back());
        heap_.pop_back();
        if (i < heap_.size()) {
            const bool earlier = last.at < heap_[i].at;
            put(i, std::move(last));
            if (earlier) siftUp(i);
            else siftDown(i);
        }
        return out;
    }

    // The nudges, each of them due for a look now; joins and leaves when any were asked.
    void takeInChanges(Clock::time_point now) {
        // The whole list at once; each is free to be nudged again before it is looked at.
        for (Media* media = nudges_.exchange(nullptr); media != nullptr;) {
            Media* next = media->nextNudged_;
            if (media->parked_) {
                // Let go of: its nudge was the last thing that named it.
                media->parked_ = false;
                const auto it = std::find_if(parked_.begin(), parked_.end(),
                                             [&](const std::shared_ptr<Media>& m) { return m.get() == media; });
                if (it != parked_.end()) {
                    gone_.push_back(std::move(*it));
                    parked_.erase(it);
                }
            } else {
                media->nudged_.store(false, std::memory_order_release);
                if (media->heapSlot_ != notInHeap && heap_[media->heapSlot_].at > now) rekey(media->heapSlot_, now);
            }
            media = next;
        }
        if (!changes_.exchange(false)) return;
        std::lock_guard lock(mutex_);
        if (heap_.capacity() < heapRoom_) heap_.reserve(heapRoom_);
        // A turn's batch: a few datagrams a call's step, and a read of each socket a wake finds ready.
        batch_.reserve(2 * heapRoom_ + readyAtOnce);
        if (held_.capacity() < heapRoom_ + readyAtOnce) held_.reserve(heapRoom_ + readyAtOnce);
        joinedNow_.clear();
        if (joinedNow_.capacity() < heapRoom_) joinedNow_.reserve(heapRoom_);
        for (auto& media : joining_) {
            buffers_.fit(media->largestFrame());
            joinedNow_.push_back(media.get());
            insert(std::move(media), now);
        }
        joining_.clear();
        for (Media* gone : leaving_) {
            if (gone->heapSlot_ == notInHeap) continue;
            auto held = erase(gone->heapSlot_);
            // No nudge names it from now on; one already on its way keeps it until taken.
            if (held->nudged_.exchange(true, std::memory_order_acq_rel)) {
                held->parked_ = true;
                parked_.push_back(std::move(held));
            } else {
                // Dropped after the lock: the last hold may be this one.
                gone_.push_back(std::move(held));
            }
        }
        leaving_.clear();
        // The RTCP sockets of the media that joined and have not left already.
        for (Media* joined : joinedNow_)
            if (joined->heapSlot_ != notInHeap) joined->watchRtcp(*this);
        joinedNow_.clear();
    }

    void run() {
        std::array<epoll_event, readyAtOnce> ready{};
        for (;;) {
            // The latch goes before the look at what the wakers left: a waker after the look
            // finds it free and writes the eventfd, so the wait below returns at once. A frame
            // handed over is stepped at this wake, not at a later one, and the frames handed
            // over while the thread works ask for one eventfd write, not one wake each.
            wakePending_.store(false);
            nextLook_.store(awake);
            auto now = Clock::now();
            takeInChanges(now);
            gone_.clear();
            // Only the calls due are looked at; each goes back in order for its next look. The
            // datagrams their steps send leave together, after the last step.
            batching = this;
            while (!heap_.empty() && heap_.front().at <= now) {
                Media& media = *heap_.front().media;
                // The next to come is one of the two below: their lines come in while this step runs.
                if (heap_.size() > 1 && heap_[1].at <= now) heap_[1].media->prefetchStep();
                if (heap_.size() > 2 && heap_[2].at <= now) heap_[2].media->prefetchStep();
                Clock::time_point at = now + std::chrono::seconds(1);
                if (!enter(media)) {
                    // Closed: it waits in the heap, a second away, for its leave to be taken in.
                    rekey(0, at);
                    continue;
                }
                if (media.rateAsked_.load(std::memory_order_acquire)) media.serveRateChange(now);
                if (media.due(now, at)) {
                    Clock::time_point after;
                    try {
                        after = media.step(now, buffers_);
                    } catch (const std::exception&) {
                        // a step that failed (memory) is given up; the call's next one comes
                        after = Clock::now();
                    }
                    // Still due (a stall made it late): the next wake is at once.
                    if (media.due(after, at)) at = after;
                }
                // A rate change the engine found busy is tried again shortly.
                if (media.rateAsked_.load(std::memory_order_acquire)) at = std::min(at, now + busyRetry);
                leave();
                rekey(0, std::max(at, now + std::chrono::nanoseconds(1)));
            }
            batching = nullptr;
            finishBatch();
            batch_.clear();
            // A pump that carries no call sleeps until one joins.
            const bool idle = heap_.empty();
            const auto wait = idle ? std::chrono::nanoseconds(0)
                                   : std::max(std::chrono::nanoseconds(0), heap_.front().at - Clock::now());
            const timespec limit{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
            // Told before the wait: an add that finds the pump due before its media's first
            // step leaves it asleep. A change that came after the look above is taken in now.
            nextLook_.store(idle ? std::numeric_limits<std::int64_t>::max() : (Clock::now() + wait).time_since_epoch().count());
            if (changes_.load() || nudges_.load() != nullptr) {
                nextLook_.store(awake);
                continue;
            }
            const int n = ::epoll_pwait2(epoll_, ready.data(), static_cast<int>(ready.size()), idle ? nullptr : &limit, nullptr);
            // A datagram may name a media the pump has not taken in yet. The kernel orders its
            // making before the event; the count its watch raised says so in the program too,
            // where a race checker sees it.
            if (n > 0) (void)watched_.load(std::memory_order_acquire);
            // The datagrams: a media whose socket was ready is still held here (its leave, if
            // asked meanwhile, is taken in at the next look). The RTP sockets are read in one
            // batch, then each datagram goes to its call; RTCP on a port of its own, seldom,
            // is read by itself.
            std::size_t reads = 0;
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
                auto* media = reinterpret_cast<Media*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t{1}));
                // Every call found ready is read now: the lines the next one's read and its
                // datagram's delivery work in come in meanwhile.
                if (i + 1 < n) prefetchFor(ready[static_cast<std::size_t>(i) + 1].data.u64);
                // A wake (see `wake`): its work is taken in at the next look.
                if (media == nullptr || (tag & 1u) != 0) continue;
                if (!enter(*media)) continue;
                // One queued read a media: a second (its old and new socket, swapped between
                // two waits, both ready) is read by itself now, before the batch fills its buffer.
                const bool room = held_.size() < held_.capacity() && !media->inBatch_.load();
                const auto read = room ? media->queueRead(batch_) : std::nullopt;
                if (read) {
                    hold(*media);
                    readsQueued_[reads++] = QueuedRead{media, *read};
                } else {
                    receive(*media, false);
                }
                leave();
            }
            finishBatch();
            for (std::size_t k = 0; k < reads; ++k) {
                Media& media = *readsQueued_[k].media;
                if (!enter(media)) continue;
                try {
                    media.takeRead(batch_.result(readsQueued_[k].read));
                } catch (const std::exception&) {
                    // a datagram the engine could not take is dropped
                }
                leave();
            }
            batch_.clear();
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = ready[static_cast<std::size_t>(i)].data.u64;
                auto* media = reinterpret_cast<Media*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t{1}));
                if (media == nullptr || (tag & 1u) == 0 || !enter(*media)) continue;
                receive(*media, true);
                leave();
            }
        }
    }

    // The lines of a read for the media an epoll entry names; nothing for a wake or RTCP.
    static void prefetchFor(std::uint64_t tag) noexcept {
        auto* media = reinterpret_cast<const Media*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t{1}));
        if (media != nullptr && (tag & 1u) == 0) media->prefetchRead();
    }

    // One datagram read by itself, and handed to the engine.
    static void receive(Media& media, bool rtcp) {
        try {
            media.drainReceive(rtcp);
        } catch (const std::exception&) {
            // what could not be read waits for the next wake
        }
    }

    const int epoll_;
    const int wakeFd_;
    std::thread thread_;
    std::thread::id id_;
    std::atomic<bool> wakePending_{false};
    // When the pump looks next, on the media clock's count; `awake` while it looks now.
    static constexpr std::int64_t awake = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> nextLook_{awake};
    // The media the pump is looking at now, if any.
    std::atomic<Media*> inside_{nullptr};
    // A join or a leave waits under `mutex_`.
    std::atomic<bool> changes_{false};
    std::atomic<std::size_t> carried_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Media>> joining_;
    std::vector<Media*> leaving_;
    std::atomic<Media*> nudges_{nullptr};
    std::size_t registered_ = 0;
    std::size_t heapRoom_ = 0;
    // pump only
    static constexpr std::size_t readyAtOnce = 64;
    Media::StepBuffers buffers_;
    DatagramBatch batch_;
    // the media the batch holds an operation of, and the reads it queued this wake
    std::vector<Media*> held_;
    struct QueuedRead {
        Media* media = nullptr;
        std::size_t read = 0;
    };
    std::array<QueuedRead, readyAtOnce> readsQueued_{};
    // Counts the sockets ever watched (see `watch` and `run`).
    std::atomic<std::uint64_t> watched_{0};
    // Counts the batches that held a media; a close or a swap waits on it (see `settle`).
    std::atomic<std::uint64_t> batchesRun_{0};
    std::vector<Entry> heap_;
    std::vector<Media*> joinedNow_;
    std::vector<std::shared_ptr<Media>> gone_;
    std::vector<std::shared_ptr<Media>> parked_;
};

thread_local MediaPump* MediaPump::batching = nullptr;

Media::Media(Made, KelvorStack& stack, UDPSocket& socket, bool pumpsFrames, UDPSocket* textSocket)
    : stack_(stack),
      pumpsFrames_(pumpsFrames),
      frameBroadcast_(Broadcast<Frame>::make("org.kelvor.media.frames", frameBuffer)),
      socket_(&socket),
      textSocket_(textSocket) {
    noteLocal();
}

Media::~Media() = default;

std::shared_ptr<Media> Media::create(KelvorStack& stack, std::uint64_t callHandle, UDPSocket& socket,
                                     bool pumpsFrames, UDPSocket* textSocket) {
    auto media = std::make_shared<Media>(Made(), stack, socket, pumpsFrames, textSocket);
    media->handle_ = retryingBusy([&] { return callMedia(stack.handle(), callHandle); });
    const auto info = mediaInfo(media->handle_);
    media->sampleRate_ = info.sample_rate;
    media->frameSamples_ = static_cast<std::size_t>(info.frame_samples);
    media->period_ = std::chrono::milliseconds(std::max<std::uint32_t>(info.frame_ms, 1));
    media->outgoing_ = std::make_unique<SampleFifo>(std::max<std::size_t>(info.sample_rate, 1) * maxQueuedMs / 1000);
    media->rtcpSeparate_ = info.rtcp == KELVOR_RTCP_SEPARATE;
    media->asksRetransmission_ = info.generic_nack != 0;
    media->deadline_ = onGrid(Clock::now() + media->period_, media->period_);
    media->pump_ = &MediaPump::next();
    media->pump_->add(media);
    return media;
}

std::uint32_t Media::sampleRate() const { return sampleRate_.load(); }

std::size_t Media::frameSamples() const { return frameSamples_.load(); }

Broadcast<Media::Frame>::Reader Media::frames(std::size_t bufferingNewest) {
    return frameBroadcast_->stream(bufferingNewest);
}

void Media::sendAudio(std::span<const std::int16_t> samples) {
    if (!pumpsFrames_ || samples.empty() || !outgoing_) return;
    (void)outgoing_->push(samples);
    // A whole frame waits: the loop captures it now rather than at the period's end. One
    // wake stands until the loop takes it.
    if (pump_ != nullptr && outgoing_->size() >= frameSamples_.load(std::memory_order_relaxed)) nudge();
}

void Media::playTo(const void* owner, Played played) {
    // The one before goes after the lock: it may hold the last reference to its owner.
    std::lock_guard lock(playedMutex_);
    if (!played && owner != playedOwner_) return;
    std::swap(playedTo_, played);
    playedOwner_ = playedTo_ ? owner : nullptr;
}

void Media::nudge() {
    if (pump_ != nullptr) pump_->nudge(*this);
}

std::uint64_t Media::droppedSamples() const { return outgoing_ ? outgoing_->dropped() : 0; }

std::optional<std::string> Media::remoteAddress() const {
    std::lock_guard lock(stateMutex_);
    return remoteAddress_;
}

std::string Media::localAddress() const {
    std::lock_guard lock(ioMutex_);
    return socket_->localAddress();
}

void Media::noteLocal() {
    const std::string& text = socket_->localAddress();
    localLength_ = std::min(text.size(), localText_.size());
    std::memcpy(localText_.data(), text.data(), localLength_);
}

std::size_t Media::local(std::array<char, 64>& out) const {
    std::lock_guard lock(ioMutex_);
    std::memcpy(out.data(), localText_.data(), localLength_);
    return localLength_;
}

int Media::socketDescriptor() const {
    std::lock_guard lock(ioMutex_);
    return socketClosed_ ? -1 : socket_->fd();
}

void Media::watchRtcp(MediaPump& pump) {
    std::lock_guard lock(ioMutex_);
    // A close that began before this look lets go of no RTCP watch: none is made for it.
    if (closed_.load() || socketClosed_ || rtcpWatchDue_) return;
    rtcpWatchDue_ = true;
    if (socket_->rtcp() == nullptr) return;
    rtcpWatched_ = socket_->rtcp()->fd();
    pump.watch(*this, rtcpWatched_, true);
}

int Media::unwatchedRtcp() {
    std::lock_guard lock(ioMutex_);
    rtcpWatchDue_ = false;
    return std::exchange(rtcpWatched_, -1);
}

void Media::replaceSocket(UDPSocket& socket) {
    {
        std::lock_guard lock(ioMutex_);
        if (pump_ != nullptr && !socketClosed_) {
            pump_->unwatch(socket_->fd());
            if (rtcpWatched_ >= 0) pump_->unwatch(std::exchange(rtcpWatched_, -1));
            pump_->watch(*this, socket.fd(), false);
            // Before the pump's take-in the new RTCP socket waits for it, as the old one did.
            if (rtcpWatchDue_ && socket.rtcp() != nullptr) {
                rtcpWatched_ = socket.rtcp()->fd();
                pump_->watch(*this, rtcpWatched_, true);
            }
        }
        socket_ = &socket;
        noteLocal();
        rtpDestination_ = UDPSocket::KeptPeer{};
        rtcpDestination_ = UDPSocket::KeptPeer{};
    }
    // A datagram or a read the pump's batch still holds for the old socket runs before the
    // caller gives that socket back.
    if (pump_ != nullptr) pump_->settle(*this);
}

void Media::sendDatagram(std::span<const std::uint8_t> bytes, std::string_view to) {
    std::lock_guard lock(ioMutex_);
    if (socketClosed_) return;
    // Sent by a step of the pump's turn: it leaves with the turn's other datagrams.
    if (pump_ != nullptr && pump_->batchingHere()) {
        const UDPSocket::Peer* peer = socket_->peerFor(to, rtpDestination_);
        if (peer == nullptr || pump_->batchSend(*this, socket_->fd(), bytes, *peer)) return;
    }
    (void)socket_->sendTo(bytes, to, rtpDestination_);
}

void Media::sendRtcp(std::span<const std::uint8_t> bytes, std::string_view to) {
    std::lock_guard lock(ioMutex_);
    if (socketClosed_) return;
    if (rtcpSeparate_.load(std::memory_order_relaxed) && socket_->rtcp() != nullptr) {
        (void)socket_->rtcp()->sendTo(bytes, to, rtcpDestination_);
    } else {
        (void)socket_->sendTo(bytes, to, rtpDestination_);
    }
}

void Media::noteRtcpArrangement() {
    try {
        const auto info = mediaInfo(handle_);
        rtcpSeparate_ = info.rtcp == KELVOR_RTCP_SEPARATE;
        asksRetransmission_ = info.generic_nack != 0;
    } catch (const std::exception&) {
        // a media the engine no longer has, or a busy moment: the arrangement stays
    }
}

void Media::ended(const StreamStatistics& statistics) {
    std::lock_guard lock(stateMutex_);
    finalRecord_ = statistics;
}

kelvor_stream_stats_t Media::statistics() {
    try {
        return mediaStatistics(handle_, stack_.nowMs());
    } catch (const KelvorError& error) {
        // Only a media the engine no longer has is answered from the final record; a busy
        // or any other refusal says nothing about whether the call's media ended.
        if (error.status() != KelvorStatus::wrongState) throw;
        std::lock_guard lock(stateMutex_);
        if (!finalRecord_) throw;
        auto record = sized<kelvor_stream_stats_t>();
        std::memcpy(&record, finalRecord_->bytes.data(),
                    std::min<std::size_t>({sizeof record, finalRecord_->bytes.size(), finalRecord_->size()}));
        return record;
    }
}

bool Media::closed() const { return closed_.load(); }

Media::PumpTiming Media::pumpTiming() const {
    PumpTiming t;
    t.turns = turns_.load(std::memory_order_relaxed);
    if (t.turns > 0) t.meanDeviationUs = static_cast<double>(deviationSumNs_.load(std::memory_order_relaxed)) / 1000.0 / static_cast<double>(t.turns);
    t.maxDeviationUs = static_cast<double>(deviationMaxNs_.load(std::memory_order_relaxed)) / 1000.0;
    return t;
}

// ---- the rate of the frames

void Media::applyRate(RateChange& change) {
    mediaSetAppRate(handle_, change.hz);
    const auto i = mediaInfo(handle_);
    const auto n = static_cast<std::size_t>(i.frame_samples);
    sampleRate_ = i.sample_rate;
    frameSamples_ = n;
    // Audio queued at the old rate would play at the wrong pitch: it goes.
    outgoing_->clear();
}

void Media::serveRateChange(Clock::time_point now) {
    RateChange* change = nullptr;
    {
        std::lock_guard lock(rateMutex_);
        change = rateChange_;
        if (change == nullptr) return;
        if (!change->taken) {
            change->taken = true;
            change->busyUntil = now + busyRetryWindow;
        }
        change->inPump = true;
    }
    // The asker waits while `inPump` is set, so `change` stays.
    std::exception_ptr error;
    bool again = false;
    try {
        applyRate(*change);
    } catch (const KelvorError& e) {
        // Another thread inside the call's media: asked again at the next turn, for the
        // same half second the other calls retry.
        again = retriesOn(e) && Clock::now() < change->busyUntil;
        if (!again) error = std::current_exception();
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(rateMutex_);
        change->inPump = false;
        if (!again) {
            change->error = error;
            change->done = true;
            rateChange_ = nullptr;
            rateAsked_.store(false, std::memory_order_release);
        }
    }
    rateChanged_.notify_all();
}

void Media::setAppRate(std::uint32_t hz) {
    RateChange change;
    change.hz = hz;
    bool made = false;
    if (pump_ != nullptr && !pump_->onThread()) {
        std::unique_lock lock(rateMutex_);
        // One change at a time.
        rateChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return rateChange_ == nullptr || closed_.load(); });
        if (rateChange_ != nullptr) throw KelvorError(KelvorStatus::busy, "another rate change of this call is under way");
        if (!closed_.load()) {
            rateChange_ = &change;
            rateAsked_.store(true, std::memory_order_release);
            lock.unlock();
            nudge();
            lock.lock();
            rateChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return change.done || closed_.load(); });
            // Never left while the pump works on it.
            rateChanged_.wait(lock, [&] { return !change.inPump; });
            if (!change.done) {
                rateChange_ = nullptr;
                rateAsked_.store(false, std::memory_order_release);
                if (!closed_.load()) throw KelvorError(KelvorStatus::busy, "the media pump did not come to the rate change");
            } else {
                if (change.error) std::rethrow_exception(change.error);
                made = true;
            }
        }
    }
    if (!made) {
        // No pump steps this media (it closed, or this is the pump): made here.
        retryingBusy([&] { applyRate(change); });
    }
    // The queue's bound follows the new rate (it allocates, so here and not on the pump).
    outgoing_->reset(std::max<std::size_t>(sampleRate_.load(), 1) * maxQueuedMs / 1000);
}

// ---- the loop

std::size_t Media::largestFrame() const {
    // 48 kHz is the highest rate a call's frames cross at.
    const auto periodMs = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(period_).count());
    return std::max<std::size_t>(48 * std::max<std::size_t>(periodMs, 1), frameSamples_.load());
}

kelvor_media_packet_t& Media::StepBuffers::freshPacket() {
    packet = sized<kelvor_media_packet_t>();
    packet.data = packetData.data();
    packet.capacity = packetData.size();
    packet.destination = packetDestination.data();
    packet.destination_capacity = packetDestination.size();
    return packet;
}

std::span<const std::uint8_t> Media::StepBuffers::bytes() const {
    return std::span<const std::uint8_t>(packetData.data(), std::min(packet.len, packetData.size()));
}

std::string_view Media::StepBuffers::destination() const {
    return std::string_view(packetDestination.data(), std::min(packet.destination_len, packetDestination.size()));
}

void Media::prefetchStep() const noexcept {
    prefetchLines(this, &nudged_);
    prefetchLines(&ioMutex_, &rtpDestination_.text[cacheLine]);
    prefetchLines(&playedMutex_, &playedOwner_ + 1);
}

void Media::prefetchRead() const noexcept {
    prefetchLines(this, &nudged_);
    prefetchLines(&ioMutex_, &rtpDestination_);
    prefetchLines(&lastFromLength_, received_.data() + 3 * cacheLine);
}

void Media::StepBuffers::fit(std::size_t frame) {
    if (played.size() < frame) played.resize(frame);
    if (captured.size() < frame) captured.resize(frame);
}

bool Media::due(Clock::time_point now, Clock::time_point& next) {
    catchingUp_ = false;
    if (closed_.load()) return false;
    const bool early = pumpsFrames_ && alive_ && !carriedByConference_.load() &&
                       outgoing_->size() >= frameSamples_.load(std::memory_order_relaxed);
    if (now >= deadline_) {
        // While the host feeds the call, its frame for this period may come a moment after
        // the period's end (its clock's jitter): the step waits for
        // it (a quarter period at most) rather than sending silence now and every later frame a
        // period late.
        const auto grace = deadline_ + period_ / 4;
        if (feeding_ && !early && now < grace) {
            next = grace;
            return false;
        }
        return true;
    }
    // A frame the host queued ahead of its period waits for the period to open, less the
    // slack, unless the frames before it waited so, step after step: then the steps lag the
    // host's frames by a period, and this one goes at once to catch up. While the host feeds
    // the call, the next look is at the grace's end: at the period's end its frame would only
    // be waited for.
    const auto opens = deadline_ - period_ - stepSlack;
    if (early && now >= opens) return true;
    if (early) {
        queuedAhead_ = true;
        if (waitedSteps_ >= standingLeadSteps) {
            catchingUp_ = true;
            return true;
        }
    }
    next = early ? opens : feeding_ ? deadline_ + period_ / 4 : deadline_;
    return false;
}

Media::Clock::time_point Media::step(Clock::time_point now, StepBuffers& buffers) {
    // The datagram that came since the last step goes in before this step's frame is played.
    deliverWaiting();
    if (lastTurn_) {
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *lastTurn_ - period_).count();
        const auto deviation = static_cast<std::uint64_t>(gap < 0 ? -gap : gap);
        deviationSumNs_.fetch_add(deviation, std::memory_order_relaxed);
        if (deviation > deviationMaxNs_.load(std::memory_order_relaxed))
            deviationMaxNs_.store(deviation, std::memory_order_relaxed);
        turns_.fetch_add(1, std::memory_order_relaxed);
    }
    lastTurn_ = now;
    if (alive_) {
        // A conference that carries the call moves its frames; the pump only watches that
        // the media is still there.
        if (!pumpsFrames_ || carriedByConference_.load()) {
            alive_ = mediaStillThere();
            if (!alive_) finishFrames();
        } else {
            frameStep(alive_, buffers);
        }
        if (queuesDue()) {
            drainQueued(true, buffers);
            drainQueued(false, buffers);
        }
        pumpText(buffers);
        pumpRecording(buffers);
    }
    // The steps keep the call's clock: a step late by a moment of scheduling is made up at
    // once, so no frame is lost to it. One later than `maxLateTurns` periods starts a new
    // schedule instead, so a stall never turns into a burst. A step that catches up a lag
    // is one beyond the schedule: the period it ran in keeps its deadline.
    if (catchingUp_) {
        catchingUp_ = false;
        waitedSteps_ = 0;
    } else {
        deadline_ += period_;
    }
    const auto after = Clock::now();
    if (after - deadline_ > maxLateTurns * period_) deadline_ = onGrid(after, period_);
    return after;
}

bool Media::queuesDue() {
    const int everySteps = std::max(1, static_cast<int>(std::chrono::milliseconds(queuePollMs) / period_));
    if (queuesWanted_ || !mediaFlows_ || asksRetransmission_.load(std::memory_order_relaxed) ||
        --stepsUntilQueues_ <= 0) {
        queuesWanted_ = false;
        stepsUntilQueues_ = everySteps;
        return true;
    }
    return false;
}

void Media::drainReceive(bool rtcp) {
    // One datagram a wake: the socket stays ready while more wait, and the usual single
    // datagram costs no second read that finds nothing.
    deliverWaiting();
    std::size_t fromLength = 0;
    std::size_t n = 0;
    std::array<char, 64> at{};
    std::size_t atLength = 0;
    {
        std::lock_guard lock(ioMutex_);
        if (socketClosed_) return;
        UDPSocket* from = rtcp ? socket_->rtcp() : socket_;
        if (from == nullptr) return;
        n = from->receiveInto(received_, receivedFrom_, fromLength);
        atLength = localLength_;
        std::memcpy(at.data(), localText_.data(), atLength);
    }
    if (n > 0) deliver(n, fromLength, std::string_view(at.data(), atLength), rtcp, stack_.nowMs());
}

std::optional<std::size_t> Media::queueRead(DatagramBatch& batch) {
    // The batch reads into received_: what waits there goes to the engine first.
    deliverWaiting();
    std::lock_guard lock(ioMutex_);
    if (socketClosed_) return std::nullopt;
    // Datagrams come to the socket: from now on the ring names it by its place in its table.
    // A swap of the socket (under this lock) forgets the old one; a close forgets it once
    // the pump has left this media.
    const int fd = socket_->fd();
    if (!batch.enrolled(fd)) batch.enroll(fd);
    return batch.read(fd, received_);
}

void Media::takeRead(const DatagramBatch::Received& read) {
    if (read.bytes == 0) return;
    const std::size_t n = std::min(read.bytes, received_.size());
    // RTP (version 2, and no RTCP packet type) while the pump plays this call's frames waits
    // for the call's next step, which comes within a period and plays the frame it may be
    // needed for only after handing it over: the engine then takes it, with the time it
    // came, while the lines that step works in are in the cache, instead of reaching them
    // cold a second time each frame. Its place in the jitter buffer and the frames played
    // are as if it had been handed over at once. Everything else (RTCP, an ICE check,
    // DTLS, a server's answer) goes now, as does RTP whose frames another player takes.
    const bool rtp = n >= 12 && (received_[0] & 0xC0) == 0x80 && (received_[1] < 192 || received_[1] > 223);
    const bool waits = rtp && pumpsFrames_ && alive_ && !carriedByConference_.load(std::memory_order_relaxed);
    std::size_t fromLength = 0;
    std::array<char, 64> at{};
    std::size_t atLength = 0;
    {
        std::lock_guard lock(ioMutex_);
        if (socketClosed_ || !socket_->sourceText(read.source, read.sourceLength, receivedFrom_, fromLength)) return;
        // The socket's own address is only for what goes now.
        if (!waits) {
            atLength = localLength_;
            std::memcpy(at.data(), localText_.data(), atLength);
        }
    }
    const std::uint64_t now = stack_.nowMs();
    if (waits) {
        rtpWaiting_ = true;
        waitingBytes_ = n;
        waitingFromLength_ = fromLength;
        waitingAtMs_ = now;
        return;
    }
    deliver(n, fromLength, std::string_view(at.data(), atLength), false, now);
}

void Media::deliverWaiting() {
    if (!rtpWaiting_) return;
    rtpWaiting_ = false;
    // Only RTP is held, which never needs the socket's own address.
    try {
        deliver(waitingBytes_, waitingFromLength_, {}, false, waitingAtMs_);
    } catch (const std::exception&) {
        // a datagram the engine could not take is dropped
    }
}

void Media::deliver(std::size_t n, std::size_t fromLength, std::string_view at, bool rtcp, std::uint64_t now) {
    const std::string_view from(receivedFrom_.data(), fromLength);
    if (rtcp) {
        // The far end's reports and goodbye; the engine tells RTCP from RTP by its bytes.
        try {
            noteArrival(mediaReceive(handle_, std::span<const std::uint8_t>(received_.data(), n), from, now));
        } catch (const std::exception&) {
            queuesWanted_ = true;
        }
        return;
    }
    // What the STUN or TURN server sends to this socket is the stack's first: a mapping's
    // answer, or the refresh of a relay the call did not keep. The rest, a relay lent to
    // the call included, is the call's. RTP and RTCP (version 2: a first byte from 0x80)
    // are never a server's, so the usual datagram skips the look-up.
    if (received_[0] < 0x80 && stack_.isNatServer(from) &&
        stack_.receiveOnMediaSocket(std::span<const std::uint8_t>(received_.data(), n), from, at)) {
        queuesWanted_ = true;
        return;
    }
    if (from != std::string_view(lastFrom_.data(), lastFromLength_)) {
        // Only a new source is written (and allocates); the usual one costs a compare.
        std::lock_guard lock(stateMutex_);
        remoteAddress_ = std::string(from);
        lastFromLength_ = std::min(from.size(), lastFrom_.size());
        std::memcpy(lastFrom_.data(), from.data(), lastFromLength_);
    }
    try {
        noteArrival(mediaReceive(handle_, std::span<const std::uint8_t>(received_.data(), n), from, now));
    } catch (const std::exception&) {
        // a refused datagram is dropped; reading goes on
        queuesWanted_ = true;
    }
}

void Media::noteArrival(std::uint32_t arrival) {
    // RTP and RTCP ask for nothing back; anything else (an ICE check or its answer, a DTLS
    // record, a packet before the keys) may have queued an answer for the next step.
    if (arrival == KELVOR_ARRIVAL_QUEUED) {
        mediaFlows_ = true;
    } else if (arrival != KELVOR_ARRIVAL_CONTROL) {
        queuesWanted_ = true;
    }
}

bool Media::mediaStillThere() {
    try {
        (void)mediaInfo(handle_);
    } catch (const KelvorError& error) {
        return error.status() == KelvorStatus::busy;
    } catch (const std::exception&) {
    }
    return true;
}

void Media::frameStep(bool& alive, StepBuffers& buffers) {
    auto& frame = buffers.played;
    const std::size_t n = std::min({frameSamples_.load(), frame.size(), buffers.captured.size()});
    std::fill_n(frame.begin(), n, std::int16_t{0});
    try {
        const auto played = mediaPlayback(handle_, std::span(frame.data(), n));
        const auto written = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(played.written, 0)), n);
        if (written > 0) {
            {
                std::lock_guard lock(playedMutex_);
                if (playedTo_) playedTo_(std::span<const std::int16_t>(frame.data(), written));
            }
            if (frameBroadcast_->readerCount() > 0)
                frameBroadcast_->send(Frame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written)));
        }
    } catch (const KelvorError& error) {
        if (error.status() != KelvorStatus::busy) {
            alive = false;
            finishFrames();
        }
    } catch (const std::exception&) {
    }
    chunk(n, buffers);
    // Whether this step's frame, the host's, had waited for its period to open.
    waitedSteps_ = feeding_ && queuedAhead_ ? waitedSteps_ + 1 : 0;
    queuedAhead_ = false;
    captureOne(n, buffers);
    // A whole frame still waiting after this step, step after step (the host handed its
    // audio over while the pump was held up, or its own stall ended in a burst): each step
    // sends one frame more until none is left over, so the delay of a stall does not stay
    // for the rest of the call. A host that hands over blocks of a few frames runs out
    // within each block, and keeps its pace.
    if (n > 0 && outgoing_->size() >= n) {
        if (++standingLead_ >= standingLeadSteps) {
            chunk(n, buffers);
            captureOne(n, buffers);
        }
    } else {
        standingLead_ = 0;
    }
}

void Media::captureOne(std::size_t n, StepBuffers& buffers) {
    kelvor_media_packet_t& packet = buffers.freshPacket();
    try {
        mediaCapture(handle_, stack_.nowMs(), std::span<const std::int16_t>(buffers.captured.data(), n), packet);
    } catch (const std::exception&) {
        return;
    }
    if (packet.len > 0) dispatchPacket(false, buffers);
}

void Media::chunk(std::size_t n, StepBuffers& buffers) {
    // A gap in the host's audio is a whole frame of silence; a part frame waits for more.
    feeding_ = outgoing_->pullFrame(std::span<std::int16_t>(buffers.captured.data(), n));
}

void Media::drainQueued(bool rtcp, StepBuffers& buffers) {
    for (;;) {
        kelvor_media_packet_t& packet = buffers.freshPacket();
        try {
            if (rtcp) {
                mediaPollRtcp(handle_, stack_.nowMs(), packet);
            } else {
                mediaPollTransmit(handle_, stack_.nowMs(), packet);
            }
        } catch (const std::exception&) {
            return;
        }
        if (packet.len < 1) return;
        dispatchPacket(rtcp, buffers);
    }
}

void Media::dispatchPacket(bool rtcp, StepBuffers& buffers) {
    // TCP and TLS (2, 3): bytes for the TURN link of this socket, never a datagram; dropped
    // when it has none.
    if (buffers.packet.protocol == 2 || buffers.packet.protocol == 3) {
        std::array<char, 64> at{};
        const std::size_t atLength = local(at);
        stack_.writeTurn(std::string_view(at.data(), atLength), buffers.bytes());
        return;
    }
    if (rtcp) {
        sendRtcp(buffers.bytes(), buffers.destination());
    } else {
        sendDatagram(buffers.bytes(), buffers.destination());
    }
}

void Media::finishFrames() { frameBroadcast_->finish(); }

void Media::close() {
    {
        std::lock_guard lock(closeMutex_);
        if (closeDone_) return;
        closeDone_ = true;
    }
    closed_.store(true);
    // The pump lets go of this media before its handle and sockets do.
    // closed_ goes first: a take-in after this makes no RTCP watch (see watchRtcp).
    if (pump_ != nullptr) pump_->remove(*this, socketDescriptor(), unwatchedRtcp());
    try {
        mediaRelease(handle_);
    } catch (const std::exception&) {
    }
    std::unique_ptr<UDPSocket> thisEnd;
    std::unique_ptr<UDPSocket> farEnd;
    {
        std::lock_guard lock(ioMutex_);
        socketClosed_ = true;
        thisEnd = std::move(recordingThisEnd_);
        farEnd = std::move(recordingFarEnd_);
        copyingRecording_.store(false);
    }
    if (thisEnd) thisEnd->close();
    if (farEnd) farEnd->close();
    finishFrames();
    {
        // A rate change still waiting is given up by its caller.
        std::lock_guard lock(rateMutex_);
    }
    rateChanged_.notify_all();
}

}  // namespace Kelvor
