#pragma once
// Per-call diagnostic records: every decision the endpoint takes about a message,
// kept per Call-ID within fixed bounds and written out as compact JSON.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor::diag {

// Rewrites a peer's text (a Call-ID, a method, an address) before it is written into the
// JSON; the writer escapes what comes back, so a rewrite never breaks the document.
using TextFilter = std::function<std::string(std::string_view)>;

enum class Reason : std::uint8_t {
    TransportSelected,
    TransportPromotedSize,
    TransportRefusedSize,
    TransportKeptDatagram,
    TransportCompactedSize,
    TransportLost,
    TransportFlowDead,
    RequestSent,
    RequestRetransmitted,
    RequestRefusedOverload,
    RequestRefusedMalformed,
    RequestRefusedDialog,
    RequestRefusedUnreadable,
    MessageDroppedUnreadable,
    ResponseSent,
    ResponseRetransmitted,
    TransactionUnacknowledged,
    RequestAnsweredTimeout,
    DialogForkDropped,
    AuthChallengeReceived,
    AuthChallengeAnswered,
    AuthChallengeDeclined,
    DialogCreated,
    DialogDestroyed,
    FailureRefused,
    FailureTimeout,
    FailureTransport,
    RegistrationServiceRouteIgnored,
    RegistrationGruuIgnored,
    RegistrationAssociatedUriIgnored,
};
inline constexpr std::size_t kReasonCount = 30;

// "transport.selected", "request.sent", ...
std::string_view reason_text(Reason r) noexcept;

// One recorded decision.
struct Decision {
    struct Request {
        std::string method;
    };
    struct Response {
        std::uint16_t status = 0;
    };
    struct Size {
        std::uint64_t size = 0;
        std::uint32_t limit = 0;
    };

    Reason reason = Reason::TransportSelected;
    Duration at{};  // since the record's first decision, set when pushed
    std::optional<std::variant<Request, Response>> message;
    bool out = false;         // with a message only
    std::size_t bytes = 0;    // with a message only
    std::optional<SocketAddr> address;
    std::optional<TransportProtocol> protocol;
    std::optional<Size> size;

    static Decision plain(Reason r) {
        Decision d;
        d.reason = r;
        return d;
    }
    // A decision about a message: its method or status, direction and length.
    static Decision about(const RawMessage& m, Reason r, bool out);
};

namespace record {

// Peer text kept in a record (a method, a Call-ID) is cut to its first bytes, and
// all records together hold at most a budget of such text: a peer sending huge
// tokens cannot make the diagnostics grow with them.
inline constexpr std::size_t kMethodPrefix = 32;
inline constexpr std::size_t kCallIdPrefix = 128;
inline constexpr std::size_t kTextBudget = 256 * 1024;

// One call's record (or the anonymous one).
class Record {
public:
    Record(std::optional<std::string> call_id, std::size_t max)
        : call_id_(std::move(call_id)), max_(max), text_bytes_(call_id_ ? call_id_->size() : 0) {}

    void push(Instant now, Decision d);
    // Drops the oldest decision; false when there is none.
    bool shed();
    const std::deque<Decision>& decisions() const noexcept { return decisions_; }
    std::optional<std::string_view> call_id() const noexcept {
        if (call_id_) return std::string_view(*call_id_);
        return std::nullopt;
    }
    std::optional<Instant> origin() const noexcept { return origin_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    // The peer text held: the Call-ID and the methods of the decisions.
    std::size_t text_bytes() const noexcept { return text_bytes_; }

    void write_json(std::string& out, const TextFilter& filter = {}) const;
    std::string to_json(const TextFilter& filter = {}) const;

    // Member by member: moving a deque out allocates, swapping two does not.
    friend void swap(Record& a, Record& b) noexcept {
        a.decisions_.swap(b.decisions_);
        std::swap(a.origin_, b.origin_);
        std::swap(a.call_id_, b.call_id_);
        std::swap(a.max_, b.max_);
        std::swap(a.dropped_, b.dropped_);
        std::swap(a.text_bytes_, b.text_bytes_);
    }

private:
    std::deque<Decision> decisions_;
    std::optional<Instant> origin_;
    std::optional<std::string> call_id_;
    std::size_t max_;
    std::uint64_t dropped_ = 0;
    std::size_t text_bytes_ = 0;
};

// The endpoint's records: the anonymous one and the most recently noted calls.
class Records {
public:
    Records(std::size_t max_decisions, std::size_t max_records)
        : anonymous_(std::nullopt, max_decisions), max_decisions_(max_decisions), max_records_(max_records) {}

    std::optional<Instant> now() const noexcept { return now_; }
    void set_now(Instant now) noexcept { now_ = now; }

    // Under the Call-ID's record, or the anonymous one without a Call-ID; dropped
    // without an instant.
    void note(std::optional<std::string_view> call_id, Decision d);
    // Straight into the anonymous record, when there is an instant.
    void note_anonymous(Decision d);

    const Record& anonymous() const noexcept { return anonymous_; }
    const std::deque<Record>& calls() const noexcept { return calls_; }
    const Record* find(std::string_view call_id) const noexcept;
    std::uint64_t records_dropped() const noexcept { return records_dropped_; }
    // The peer text held by every record together; at most kTextBudget.
    std::size_t text_bytes() const noexcept;

    std::string to_json(const TextFilter& filter = {}) const;

private:
    Record anonymous_;
    std::deque<Record> calls_;  // least recently noted first
    std::optional<Instant> now_;
    std::size_t max_decisions_;
    std::size_t max_records_;
    std::uint64_t records_dropped_ = 0;
};

}  // namespace record

// The Call-ID a message is recorded under: its only Call-ID field, trimmed.
std::optional<std::string_view> call_key(const RawMessage& m);

namespace json {
// Appends `text` as a JSON string; `text` is UTF-8.
void string(std::string& out, std::string_view text);
// Appends bytes as a JSON string, each invalid UTF-8 sequence written as U+FFFD.
void lossy_string(std::string& out, std::string_view bytes);
// The same, with `filter` (when set) applied to the text once it is valid UTF-8.
void lossy_string(std::string& out, std::string_view bytes, const TextFilter& filter);
}  // namespace json

// a.b.c.d:port, or [v6%scope]:port with the scope only when it is not zero.
std::string socket_text(const SocketAddr& a);

}  // namespace kelvor::diag
