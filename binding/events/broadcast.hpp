#pragma once
// One producer, any number of readers, each with a buffer of its own that keeps the newest
// N values: a slow reader loses its oldest values and never holds up the producer or the
// other readers. `finish` ends every reader after an optional final value, which readers
// that join later still receive.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Kelvor {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
    // A reader's newest `keep` values in a ring whose room stays from one value to the
    // next: a send moves its value into a slot and allocates nothing once the ring has grown
    // to what the reader holds at once. The room doubles as a backlog needs it, up to `keep`;
    // a ring that grew past `keptRoom` for a backlog lets that room go when it is read empty.
    class Ring {
    public:
        static constexpr std::size_t keptRoom = 64;

        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        // The oldest value makes way when `keep` are held.
        template <class V>
        void push(V&& value, std::size_t keep) {
            if (count_ == keep) {
                slots_[head_] = std::forward<V>(value);
                head_ = (head_ + 1) % slots_.size();
                return;
            }
            if (count_ == slots_.size()) grow(keep);
            slots_[(head_ + count_) % slots_.size()].emplace(std::forward<V>(value));
            ++count_;
        }
        // The oldest value, moved once: from its slot into what the reader gets.
        std::optional<T> pop() {
            std::optional<T> value(std::move(slots_[head_]));
            slots_[head_].reset();
            head_ = (head_ + 1) % slots_.size();
            if (--count_ == 0) {
                head_ = 0;
                if (slots_.size() > keptRoom) slots_ = {};
            }
            return value;
        }

    private:
        void grow(std::size_t keep) {
            std::vector<std::optional<T>> room(std::min(keep, std::max<std::size_t>(slots_.size() * 2, 4)));
            for (std::size_t i = 0; i < count_; ++i) room[i] = std::move(slots_[(head_ + i) % slots_.size()]);
            slots_ = std::move(room);
            head_ = 0;
        }

        std::vector<std::optional<T>> slots_;
        std::size_t head_ = 0;  // the oldest value's slot
        std::size_t count_ = 0;
    };

    struct Buffer {
        explicit Buffer(std::size_t keep) : keep(keep) {}
        std::mutex mutex;
        std::condition_variable ready;
        Ring values;
        std::size_t keep;
        unsigned waiting = 0;  // readers inside a wait on `ready`: only they are told
        bool ended = false;
        bool woken = false;  // a waker ended the current wait
        bool unannounced = false;  // values came under a hold and no waiter was told yet

        void yield(const T& value, bool announce = true) { put(value, announce); }
        void yield(T&& value, bool announce = true) { put(std::move(value), announce); }
        template <class V>
        void put(V&& value, bool announce) {
            {
                std::lock_guard lock(mutex);
                if (ended) return;
                values.push(std::forward<V>(value), keep);
                if (!announce) {
                    unannounced = true;
                    return;
                }
                unannounced = false;
                if (waiting == 0) return;
            }
            ready.notify_all();
        }
        void announce() {
            {
                std::lock_guard lock(mutex);
                if (!unannounced) return;
                unannounced = false;
                if (waiting == 0) return;
            }
            ready.notify_all();
        }
        void end() {
            {
                std::lock_guard lock(mutex);
                ended = true;
            }
            ready.notify_all();
        }
    };

public:
    // A reader's end of the stream; dropping it takes the reader out of the broadcast.
    class Reader {
    public:
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;
        ~Reader() {
            if (auto owner = owner_.lock(); owner && buffer_) owner->forget(id_);
        }

        // The next value, waiting at most `limit`; none when the stream has ended and is
        // empty, or when the wait ran out (see `ended`).
        std::optional<T> next(std::chrono::nanoseconds limit) {
            std::unique_lock lock(buffer_->mutex);
            // A look that may not wait (`tryNext`) takes what is there: a wait on the condition
            // with no time left still costs a clock read and a system call when nothing is.
            const auto arrived = [&] { return !buffer_->values.empty() || buffer_->ended || buffer_->woken; };
            if (limit > std::chrono::nanoseconds(0) && !arrived()) {
                ++buffer_->waiting;
                buffer_->ready.wait_for(lock, limit, arrived);
                --buffer_->waiting;
            }
            buffer_->woken = false;
            if (buffer_->values.empty()) return std::nullopt;
            return buffer_->values.pop();
        }
        std::optional<T> tryNext() { return next(std::chrono::nanoseconds(0)); }
        // What another thread calls to end this reader's wait in `next` at once, with no value
        // (a wake before the wait ends the next one): a reader may then wait without a limit
        // and still be stopped.
        std::function<void()> waker() const {
            return [weak = std::weak_ptr<Buffer>(buffer_)] {
                if (auto buffer = weak.lock()) {
                    {
                        std::lock_guard lock(buffer->mutex);
                        buffer->woken = true;
                        if (buffer->waiting == 0) return;
                    }
                    buffer->ready.notify_all();
                }
            };
        }
        // The stream ended and every value was read.
        bool ended() const {
            std::lock_guard lock(buffer_->mutex);
            return buffer_->ended && buffer_->values.empty();
        }
        std::size_t buffered() const {
            std::lock_guard lock(buffer_->mutex);
            return buffer_->values.size();
        }
        std::uint64_t id() const { return id_; }

    private:
        friend class Broadcast;
        Reader(std::weak_ptr<Broadcast> owner, std::uint64_t id, std::shared_ptr<Buffer> buffer)
            : owner_(std::move(owner)), id_(id), buffer_(std::move(buffer)) {}
        std::weak_ptr<Broadcast> owner_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Buffer> buffer_;
    };

    // One allocation for the broadcast and its count: a call makes three of them. The label
    // is a name written in the code, held as it is rather than copied for each broadcast.
    template <std::size_t N>
    static std::shared_ptr<Broadcast> make(const char (&label)[N], std::size_t keepNewest) {
        return std::make_shared<Broadcast>(Made(), std::string_view(label, N - 1), keepNewest);
    }

    std::string_view label() const { return label_; }
    std::size_t policy() const { return keep_; }

    // A new reader, registered before this returns.
    Reader stream() { return stream(keep_); }
    // A new reader that keeps its own newest max(keep, 1) values.
    Reader stream(std::size_t keep) {
        auto buffer = std::make_shared<Buffer>(keep < 1 ? 1 : keep);
        std::optional<T> finalValue;
        bool registered = false;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++lastReader_;
            if (!finished_) {
                readers_.emplace(id, buffer);
                noteReaders();
                registered = true;
            } else {
                finalValue = finalElement_;
            }
        }
        if (!registered) {
            if (finalValue) buffer->yield(*finalValue);
            buffer->end();
        }
        return Reader(this->weak_from_this(), id, std::move(buffer));
    }

    void send(const T& value) {
        const auto readers = current();
        if (!readers) return;
        // The holder's values wait in the buffers, untold, until its hold ends; every other
        // thread's are told at once.
        const bool announce = holder_.load(std::memory_order_relaxed) != std::this_thread::get_id();
        for (const auto& buffer : *readers) buffer->yield(value, announce);
    }
    // The same, the last reader's copy moved in rather than copied: a sender done with the
    // value (a decoded event, kilobytes of it) makes one copy fewer.
    void send(T&& value) {
        const auto readers = current();
        if (!readers) return;
        const bool announce = holder_.load(std::memory_order_relaxed) != std::this_thread::get_id();
        for (std::size_t i = 0; i + 1 < readers->size(); ++i) (*readers)[i]->yield(value, announce);
        readers->back()->yield(std::move(value), announce);
    }

    // While the calling thread holds the broadcast, what it sends wakes no waiting reader;
    // the end of the hold wakes each reader that got something meanwhile, once. A producer
    // that sends a burst in one go (a poll loop's turn) so costs its readers one wake, not
    // one a value. One holder at a time; holds do not nest.
    class Hold {
    public:
        explicit Hold(Broadcast& broadcast) : broadcast_(broadcast) {
            broadcast_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Hold() {
            broadcast_.holder_.store(std::thread::id(), std::memory_order_relaxed);
            if (const auto readers = broadcast_.current())
                for (const auto& buffer : *readers) buffer->announce();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Broadcast& broadcast_;
    };

    void finish(std::optional<T> after = std::nullopt) {
        std::vector<std::shared_ptr<Buffer>> taken;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            // Kept for the readers that join later; the readers now get copies of it. Set
            // once, before the lock is let go, and never written again.
            finalElement_ = std::move(after);
            for (auto& [id, buffer] : readers_) taken.push_back(buffer);
            readers_.clear();
            noteReaders();
        }
        for (auto& buffer : taken) {
            if (finalElement_) buffer->yield(*finalElement_);
            buffer->end();
        }
    }

    // Takes no lock: a producer asks before each value whether anyone reads.
    std::size_t readerCount() const { return readerCount_.load(std::memory_order_acquire); }

    // What only `make` can pass: a broadcast is always held by a shared_ptr.
    class Made {
        friend class Broadcast;
        Made() = default;
    };
    Broadcast(Made, std::string_view label, std::size_t keepNewest) : label_(label), keep_(keepNewest) {}

private:

    using Readers = std::vector<std::shared_ptr<Buffer>>;
    // The readers as the latest join or leave left them: a send takes the list as it is
    // and builds none.
    std::shared_ptr<const Readers> current() {
        std::lock_guard lock(mutex_);
        return readerList_;
    }
    // Under `mutex_`, after the readers changed; none while there is no reader.
    void noteReaders() {
        readerCount_.store(readers_.size(), std::memory_order_release);
        if (readers_.empty()) {
            readerList_.reset();
            return;
        }
        auto list = std::make_shared<Readers>();
        list->reserve(readers_.size());
        for (auto& [id, buffer] : readers_) list->push_back(buffer);
        readerList_ = std::move(list);
    }
    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (readers_.erase(id) != 0) noteReaders();
    }

    const std::string_view label_;
    const std::size_t keep_;
    std::atomic<std::thread::id> holder_{};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Buffer>> readers_;
    std::shared_ptr<const Readers> readerList_;
    std::atomic<std::size_t> readerCount_{0};
    std::uint64_t lastReader_ = 0;
    bool finished_ = false;
    std::optional<T> finalElement_;
};

}  // namespace Kelvor
