#pragma once
// Trickle ICE declarations in header fields and SDP, and the queue of candidate
// fragments a call sends by INFO (RFC 8840).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kelvor-base/handles.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor::sdp {
struct SessionDescription;
}

namespace kelvor::ua::trickle {

// Whether a field of that name lists "trickle-ice" (parameters after ';' ignored).
bool lists(const RawMessage& message, const HeaderName& name);
// Whether the session or a media section has ice-options naming "trickle".
bool declares_trickle(const sdp::SessionDescription& description);

inline constexpr std::string_view kFragmentType = "application/trickle-ice-sdpfrag";

// A call's outgoing candidate fragments: one waits (the newest wins), one INFO is in
// flight at most, and a 469 from the far end stops them for good.
class Queue {
public:
    // The media engine's newest fragment; an older unsent one is dropped.
    void offer(std::string fragment) {
        pending_ = std::move(fragment);
        ++generation_;
    }
    // The far end's Recv-Info, from its INVITE or a response; absent leaves it as it was.
    void heard(bool accepts) { accepted_ = accepts; }
    bool accepted() const noexcept { return accepted_; }
    // The dialog is far enough for INFO.
    void ready() { ready_ = true; }
    bool is_ready() const noexcept { return ready_; }
    bool refused() const noexcept { return refused_; }
    bool in_flight() const noexcept { return info_.has_value(); }
    const std::optional<std::string>& pending() const noexcept { return pending_; }

    // The fragment to send when every condition holds; it leaves the queue.
    std::optional<std::string> take(bool has_dialog) {
        if (!accepted_ || !ready_ || refused_ || info_ || !pending_ || !has_dialog) return std::nullopt;
        taken_at_ = generation_;
        return std::exchange(pending_, std::nullopt);
    }
    void sent(AnyTransactionId info) { info_ = info; }
    // The fragment could not go: it waits again unless a newer one came meanwhile.
    void send_failed(std::string fragment) {
        if (!pending_ && generation_ == taken_at_) pending_ = std::move(fragment);
    }
    // The final answer to the INFO in flight (0 when it failed without one); true when
    // the next fragment may be tried.
    bool answered(AnyTransactionId info, std::uint16_t status) {
        if (info_ != info) return false;
        info_.reset();
        if (status == 469) {
            refused_ = true;
            pending_.reset();
            return false;
        }
        return true;
    }
    bool owns(AnyTransactionId info) const noexcept { return info_ == info; }

private:
    std::optional<std::string> pending_;
    std::optional<AnyTransactionId> info_;
    std::uint64_t generation_ = 0;
    std::uint64_t taken_at_ = 0;
    bool accepted_ = false;
    bool ready_ = false;
    bool refused_ = false;
};

}  // namespace kelvor::ua::trickle
