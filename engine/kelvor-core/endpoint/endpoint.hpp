#pragma once
// The SIP endpoint without input or output: received transport input, the
// caller's time and look-up answers in; messages to send, events and the next
// deadline out. It never opens a socket, reads a clock or starts a thread.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/dialog/dialogs.hpp"
#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-core/endpoint/instant.hpp"
#include "kelvor-core/endpoint/timers.hpp"
#include "kelvor-core/endpoint/tokens.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-core/endpoint/transports.hpp"
#include "kelvor-core/transaction/store.hpp"

namespace kelvor {

// Unsigned, saturating.
struct Counters {
    std::uint64_t requests_retransmitted = 0;
    std::uint64_t responses_retransmitted = 0;
    std::uint64_t transactions_timed_out = 0;
    std::uint64_t requests_refused_at_limit = 0;
    std::uint64_t unreadable_messages = 0;
};

class Endpoint {
public:
    static constexpr std::size_t kStreamTapLimit = 1024;
    static constexpr Duration kPongWait{10, 0};

    // Checks the timers, seeds both key sources from the 32 entropy bytes and
    // creates every table empty.
    static std::expected<Endpoint, TimerConfigError> create(const EndpointConfig& config,
                                                            std::span<const std::uint8_t, 32> entropy);

    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&&) noexcept = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // ---- driving ---------------------------------------------------------------------
    std::optional<Event> poll_event();
    // The oldest transmit after the message hook's verdict.
    std::optional<Transmit> poll_transmit();
    void push(Event e) { events_.push_back(std::move(e)); }
    void queue(Transmit t) { transmits_.push_back(std::move(t)); }
    std::string token() { return tokens_.token(); }
    std::string branch() { return tokens_.branch(); }
    // Draws a block from the master source, makes it the token source's key and returns it.
    std::array<std::uint8_t, 32> reseed();
    void set_message_hook(std::optional<MessageHook> hook) { hook_ = std::move(hook); }

    const EndpointConfig& config() const noexcept { return config_; }
    const Counters& counters() const noexcept { return counters_; }
    Counters& counters_mut() noexcept { return counters_; }
    Tokens& tokens() noexcept { return tokens_; }
    Transactions& transactions() noexcept { return transactions_; }
    const Transactions& transactions() const noexcept { return transactions_; }
    // The latest instant the endpoint was given.
    std::optional<Instant> now() const noexcept { return records_.now(); }
    void stamp(Instant now) { records_.set_now(now); }

    // ---- timers ----------------------------------------------------------------------
    TimerHandle schedule(Instant at, Deadline what);
    std::optional<Deadline> cancel_timer(TimerHandle handle);
    const Timers& timers() const noexcept { return timers_; }
    // The earliest transaction deadline or deadline-map key.
    std::optional<Instant> poll_timeout() const;
    // Runs everything due at `now`.
    void handle_timeout(Instant now);
    void count_retransmission(bool request, std::optional<AnyTransactionId> id);
    // Schedules the 408 a non-INVITE request gets when its user never answers it.
    void arm_answer_guard(NonInviteServerId id, Instant now);

    // ---- transactions: applying machine outputs and retiring ---------------------------
    // Sends the output's message on the flow, recording it; gives the end reason
    // when the output ended the transaction. Nothing is sent without a flow.
    std::optional<TerminationReason> apply_deferred(const Output& out, const std::optional<Flow>& flow,
                                                    AnyTransactionId id, bool retransmission);
    // Removes a live transaction and what is kept for it, then queues
    // TransactionTerminated. A stale id changes nothing and queues nothing.
    bool retire(AnyTransactionId id, TerminationReason reason);
    // An INVITE this end sent ended without a dialog (timer B or a lost transport).
    void invite_gave_up(InviteClientId invite, std::optional<DialogId> dialog, FailureReason reason,
                        std::optional<std::string_view> call_id);
    // The To tag kept for a server transaction.
    void remember_tag(AnyTransactionId id, std::string tag) { tags_[id] = std::move(tag); }
    std::optional<std::string_view> tag_for(AnyTransactionId id) const;
    std::string tag_or_mint(AnyTransactionId id);

    // ---- transports ------------------------------------------------------------------
    // The host reports a bound transport; binding an id again replaces its record.
    void bind_transport(TransportId id, Bound record, Instant now);
    const Transports& transports() const noexcept { return transports_; }
    std::optional<TransportId> transport_to(TransportProtocol protocol, const SocketAddr& destination,
                                            std::optional<std::string_view> name = std::nullopt) const {
        return transports_.speaking_to(protocol, destination, name);
    }
    std::optional<std::pair<SocketAddr, TransportProtocol>> bound_transport(TransportId id) const;
    std::optional<SocketAddr> any_bound_address() const;
    std::optional<TransportProtocol> signalling_protocol(std::optional<DialogId> dialog,
                                                         std::optional<AnyTransactionId> transaction) const;
    std::optional<Flow> flow_of(AnyTransactionId id) const { return transactions_.flow_of(id); }
    bool advertise_name(TransportId id, std::string_view name);
    std::string via_on(TransportId id, TransportProtocol protocol, const SocketAddr& address,
                       std::string_view branch) const;
    std::expected<void, TimerConfigError> keep_stream_alive(TransportId id, std::optional<Duration> interval,
                                                            Instant now);
    void arm_keepalives(Instant now);
    void lose_transport(TransportId id);
    // The far end answered a ping: pongs are awaited from now on.
    void pong_received(TransportId id);
    void want_stream(const SocketAddr& destination) { streams_wanted_.push_back(destination); }
    bool no_stream_coming();
    bool no_stream_coming_to(std::span<const SocketAddr> addresses);
    bool no_stream_will_come(const SocketAddr& destination) const;
    void tap_streams(bool on);
    void tap(StreamMessage m);
    std::vector<StreamMessage> take_stream_messages();

    // ---- diagnostics -----------------------------------------------------------------
    void note_arrival(const RawMessage& message, diag::Reason reason, Instant now);
    void note_wire(const RawMessage& message, diag::Reason reason, bool out, const Flow& flow);
    void note_failure_for(const RawMessage& message);
    std::optional<std::string> call_of(AnyTransactionId id) const;
    const diag::record::Record* call_record(std::string_view call_id) const { return records_.find(call_id); }
    diag::record::Records& records() noexcept { return records_; }
    std::string diagnostics_json() const { return records_.to_json(); }

    // ---- dialog table ------------------------------------------------------------------
    Dialogs& dialogs() noexcept { return dialogs_; }
    const Dialogs& dialogs() const noexcept { return dialogs_; }
    // A copy of the dialog for callers outside the endpoint; none for a stale id.
    std::optional<DialogSnapshot> dialog(DialogId id) const;
    // Records (or overwrites) the dialog a transaction belongs to.
    void remember_dialog(AnyTransactionId transaction, DialogId dialog);
    std::optional<DialogId> dialog_of(AnyTransactionId transaction) const;

private:
    Endpoint(const EndpointConfig& config, std::span<const std::uint8_t, 32> entropy);

    void fire_deadline(const Deadline& d, Instant now);
    void fire_keepalive(TransportId id, Instant now);
    void fire_pong_wait(TransportId id);
    void fire_answer_guard(NonInviteServerId id, Instant now);
    void fire_transaction(AnyTransactionId id, const Fired& fired, Instant now);
    // The first keep-alive delay: 80 % to 100 % of the interval, by a drawn jitter.
    Duration keepalive_delay(Duration interval);
    std::optional<Duration> keepalive_interval_of(TransportId id) const;

    EndpointConfig config_;
    KeySource master_;
    Tokens tokens_;
    Transactions transactions_;
    Transports transports_;
    std::map<TransportId, Duration> keepalive_overrides_;
    std::vector<SocketAddr> streams_wanted_;
    std::vector<SocketAddr> no_stream_coming_;
    std::optional<std::deque<StreamMessage>> tap_;
    Timers timers_;
    std::uint64_t timer_sequence_ = 0;
    std::unordered_map<Raw, TimerHandle> answer_guards_;
    std::unordered_map<AnyTransactionId, std::string> tags_;
    std::deque<Event> events_;
    std::deque<Transmit> transmits_;
    std::optional<MessageHook> hook_;
    diag::record::Records records_;
    Counters counters_;
    std::vector<AnyTransactionId> due_;

    // ---- dialog table ------------------------------------------------------------------
    Dialogs dialogs_;
    std::unordered_map<AnyTransactionId, DialogId> transaction_dialogs_;

    // ---- dialog flows and target location (resolve.cpp) ----------------------------------
public:
    // How a dialog's requests travel; none for a stale id or while the next hop is still
    // being located.
    std::optional<Flow> dialog_flow(DialogId dialog) const;
    // Sets (or, with none, clears) a live dialog's flow; a stale id changes nothing.
    void set_dialog_flow(DialogId dialog, std::optional<Flow> flow);
    // The addresses the last look-up answer gave beyond the one in use, in the host's order.
    std::span<const SocketAddr> remaining_targets(DialogId dialog) const;
    // Raises ResolveNeeded for the dialog's next hop (first route, else remote target)
    // unless it already names the flow's destination.
    void ask_to_resolve(DialogId dialog);
    // Asks again when a target refresh changed the dialog's remote target.
    void resolve_if_target_moved(DialogId dialog, std::string_view previous_remote_target);
    // The host's answer to ResolveNeeded: the flow moves to the first address a bound
    // transport reaches; the addresses after it are kept for fail-over. A sips dialog
    // never moves off TLS.
    void resolved(DialogId dialog, std::span<const SocketAddr> addresses,
                  std::optional<TransportProtocol> protocol);

private:
    struct DialogFlow {
        std::optional<Flow> flow;
        std::vector<SocketAddr> remaining_targets;
    };
    const DialogFlow* dialog_flow_entry(DialogId dialog) const;
    std::unordered_map<DialogId, DialogFlow> dialog_flows_;
};

}  // namespace kelvor
