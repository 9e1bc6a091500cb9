#pragma once
// One published state at an event state compositor (RFC 3903): its entity tag, expiry,
// the one change queued behind the request in flight, the requests waiting to leave and
// the events waiting to be reported. Sans-I/O: the user agent sends and answers.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/handles.hpp"

namespace kelvor::ua::publication {

// A state to publish; no body: a removal.
struct Document {
    std::string content_type;
    std::optional<SharedBytes> body;
};

enum class PublishKind : std::uint8_t { Initial, Refresh, Modify, Remove };

struct PublishRequest {
    PublishKind kind = PublishKind::Initial;
    std::string event;
    Duration expires;
    std::optional<std::string> if_match;
    std::optional<Document> body;

    // Event, Expires, SIP-If-Match and the body, in that order.
    void apply(OutgoingRequest& request) const;
};

// The most events one publication keeps before a pump; the oldest go first.
inline constexpr std::size_t kMaxEvents = 64;
// The longest entity tag taken from a server.
inline constexpr std::size_t kMaxEntityTag = 128;

// The SIP-ETag of a response: trimmed, at most 128 token characters; else none.
std::optional<std::string> entity_tag(const RawMessage& response);

class Publication {
public:
    Publication(AccountId account, std::string presentity, std::string event, bool presence)
        : account_(account), presentity_(std::move(presentity)), event_(std::move(event)), presence_(presence) {}

    AccountId account() const noexcept { return account_; }
    const std::string& presentity() const noexcept { return presentity_; }
    bool is_presence() const noexcept { return presence_; }
    bool in_flight() const noexcept { return in_flight_.has_value(); }
    const std::optional<std::string>& etag() const noexcept { return etag_; }
    Duration requested_expiry() const noexcept { return expires_; }

    // A new state (or, without a body, a removal): sent now, or queued behind the request
    // in flight, replacing an older queued change.
    void dispatch(Document document);
    void publish(std::string_view content_type, SharedBytes body);
    void handle_response(const RawMessage& response, Instant now);
    // The request in flight ended without a final answer, or waited for a stream in vain.
    void unanswered(std::optional<StatusCode> status);
    // A 401 or 407 nobody answered with credentials.
    void challenge_unanswered(StatusCode status);
    void handle_timeout(Instant now);
    std::optional<Instant> deadline() const noexcept;

    std::optional<PublishRequest> next_request();
    std::deque<PublishEvent> take_events();

    // The answer to a challenge, kept by the endpoint until a stream transport can carry it.
    struct StreamWait {
        AnyTransactionId request;
        StatusCode challenge;  // the 401 or 407 it answers
    };
    const std::optional<StreamWait>& stream_wait() const noexcept { return stream_wait_; }
    void wait_for_stream(StreamWait wait) { stream_wait_ = wait; }
    void stop_waiting() noexcept { stream_wait_.reset(); }

private:
    void send(PublishKind kind, std::optional<std::string> if_match, std::optional<Document> body);
    void after_answer();
    void report(PublishEvent e);
    void forget_tag();

    AccountId account_;
    std::string presentity_;
    std::string event_;
    bool presence_ = false;
    Duration expires_{3600, 0};
    std::optional<std::string> etag_;
    std::optional<Document> current_;
    std::optional<Document> queued_;
    std::optional<PublishRequest> in_flight_;
    std::deque<PublishRequest> outbox_;
    std::optional<Instant> refresh_at_;
    std::optional<Instant> lapse_at_;
    std::deque<PublishEvent> events_;
    std::optional<StreamWait> stream_wait_;
};

}  // namespace kelvor::ua::publication
