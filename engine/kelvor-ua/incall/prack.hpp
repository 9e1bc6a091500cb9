#pragma once
// The answering side of reliable provisional responses (RFC 3262) for one call: an
// answer given while the offer/answer of a reliable 18x is open waits for that 18x's
// PRACK, and a PRACK is answered, including one that carries an offer.
//
// How the calls code drives a call's `ProvisionalWatch` (the endpoint sends, retransmits
// and matches; this only decides):
// - ringing sent a reliable 18x: `watch(provisional, with_sdp)`;
// - the application answers: `answer(body)`; `Now` sends the 200, `Deferred` reports
//   success and sends nothing;
// - a PRACK: `on_prack(acknowledged provisional, body, renegotiation, r)` says what to
//   answer it with (see `PrackStep`); after a `Confirm` was tried, and after a PRACK
//   offer was accepted or its transaction ended, call `acknowledged(provisional)`;
// - then `poll()`: `SendAnswer` (the deferred 200, to send now; its result goes to
//   `answer_went`), `AnswerFailed` (the application's answer did not go after all: tell
//   it, since `answer` had told it success).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvor-base/handles.hpp"
#include "kelvor-ua/error.hpp"
#include "kelvor-ua/incall/renegotiate.hpp"

namespace kelvor {
struct RawMessage;
}

namespace kelvor::ua::reliable {

// Whether an incoming call's provisional responses go reliably: its INVITE lists
// 100rel in Require or Supported. None (an outgoing call, no INVITE kept): false.
bool reliably(const RawMessage* invite);

struct Unacknowledged {
    ProvisionalResponseId provisional;
    bool with_sdp = false;
    // The body of a 200 the application gave before the PRACK came (empty: none).
    std::optional<std::string> deferred_answer;
};

// What to answer a PRACK with.
struct PrackStep {
    enum class Kind : std::uint8_t {
        Refuse481,  // no reliable provisional of this call matches it
        Confirm,    // 200 with Allow, and `body` as application/sdp when given
        Refuse,     // `status` (491; 500 with Retry-After; 488 with the unreadable Warning)
        HandOver,   // raise Reoffer: the media engine answers the offer on this PRACK
    };
    Kind kind = Kind::Confirm;
    std::uint16_t status = 200;
    std::optional<std::uint32_t> retry_after;
    bool warning = false;
    std::optional<sdp::SessionDescription> body;
    // Refuse: the provisional the PRACK acknowledges is released and retransmitted again.
    bool release_provisional = false;
    // Confirm: call `acknowledged(provisional)` once the 200 was tried.
    bool acknowledges = false;
    // Confirm with an automatic answer: the session changed (raise SessionChanged).
    bool session_changed = false;
};

struct SendAnswer {
    std::optional<std::string> body;  // application/sdp; none for an empty answer
};
struct AnswerFailed {
    // None: a later reliable provisional replaced the one the answer waited for.
    std::optional<UaError> error;
};
using WatchOutput = std::variant<SendAnswer, AnswerFailed>;

class ProvisionalWatch {
public:
    enum class Answer : std::uint8_t { Now, Deferred };

    void watch(ProvisionalResponseId provisional, bool with_sdp);
    Answer answer(std::string_view body);
    // `acknowledges`: the reliable provisional the endpoint matched the PRACK to (RAck),
    // none when it matched none.
    PrackStep on_prack(std::optional<ProvisionalResponseId> acknowledges, const renegotiate::OfferIn& body,
                       renegotiate::Renegotiation& exchange, std::uint32_t r);
    // A provisional's PRACK was answered (or an offer in it settled). Only the watched
    // provisional's ends the wait: the PRACK of an earlier one leaves it open.
    void acknowledged(ProvisionalResponseId provisional);
    // The deferred 200 was tried.
    void answer_went(const std::expected<void, UaError>& result);

    std::optional<WatchOutput> poll();
    const std::optional<Unacknowledged>& unacknowledged() const noexcept { return watch_; }

    // Outputs waiting at once: at most a send and a failure of an earlier answer.
    static constexpr std::size_t kMostOutputs = 4;

private:
    void push(WatchOutput out);

    std::optional<Unacknowledged> watch_;
    bool answer_in_flight_ = false;
    std::deque<WatchOutput> outputs_;
};

}  // namespace kelvor::ua::reliable
