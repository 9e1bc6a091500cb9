/*
 * Passes values and completion signals between threads. Channel::make() builds one shared State,
 * and the Sender and Receiver it returns both hold it, so it lives until the last of them lets go.
 * Each end records its own departure there, senders by a count and the receiver by a flag. A send
 * therefore fails once the receiver is gone, and a receiver sees Closed only when the queue is
 * drained and no sender remains.
 */
#pragma once
// The small synchronisation pieces between the device engine and its threads: a set-once
// flag with bounded waits, and an unbounded channel whose receiver can tell an empty
// queue from a sender that went away.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvor::pump {

// A deadline `timeout` from now; one that cannot be represented waits without end.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Compares against the room left before the clock's maximum, because adding first would
    // overflow for a time-out such as nanoseconds::max().
    if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + timeout;
}

class Done {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        // Every waiter is woken, and only after the lock is released, so none wakes just to block
        // on the mutex.
        cv_.notify_all();
    }
    // Returns when set or when the time-out has passed; the answer says which.
    bool wait(std::chrono::nanoseconds timeout) {
        return wait_until(deadline_after(timeout));
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate covers a flag set before the wait began as well as spurious wake-ups.
        return cv_.wait_until(lock, deadline, [&] { return done_; });
    }
    bool is_set() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> queue;
        // Starts at one for the sender that make() returns; constructing a Sender from a state
        // does not count it, copying one does.
        std::uint32_t senders = 1;
        bool receiver = true;
    };

public:
    enum class Outcome : std::uint8_t { Value, Empty, Closed };

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        // The count stays as it is: the source is left without a state, so its destructor does
        // nothing.
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        // The parameter is already a counted copy or a moved-in sender; after the swap it carries
        // the old state away and its destructor uncounts it.
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }
        void reset() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            // A receiver in recv_until must wake to notice that the last sender left.
            state_->cv.notify_all();
            state_.reset();
        }
        // Nobody receiving: the value is dropped here, on the sender's thread.
        bool send(T value) {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver) return false;
                state_->queue.push_back(std::move(value));
            }
            state_->cv.notify_one();
            return true;
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            reset();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Receiver() { reset(); }
        // Drops what was queued, on this thread.
        void reset() {
            if (!state_) return;
            // Declared outside the locked block so the values are destroyed after the mutex is
            // released.
            std::deque<T> left;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver = false;
                left.swap(state_->queue);
            }
            state_.reset();
        }
        Outcome try_recv(std::optional<T>& out) {
            if (!state_) return Outcome::Closed;
            std::lock_guard lock(state_->mutex);
            return take(out);
        }
        // Value, Closed, or Empty once the deadline passed.
        Outcome recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
            if (!state_) return Outcome::Closed;
            std::unique_lock lock(state_->mutex);
            state_->cv.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
            return take(out);
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        // Needs the mutex held. The queue is looked at before the count, so values outlive their
        // sender: two queued values and no sender give Value, Value, then Closed.
        Outcome take(std::optional<T>& out) {
            if (!state_->queue.empty()) {
                out.emplace(std::move(state_->queue.front()));
                state_->queue.pop_front();
                return Outcome::Value;
            }
            return state_->senders == 0 ? Outcome::Closed : Outcome::Empty;
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kelvor::pump
