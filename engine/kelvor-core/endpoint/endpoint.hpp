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

#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/dialog/dialogs.hpp"
#include "kelvor-core/endpoint/auth_retry.hpp"
#include "kelvor-core/endpoint/cancels.hpp"
#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-core/endpoint/failover.hpp"
#include "kelvor-core/endpoint/held_responses.hpp"
#include "kelvor-core/endpoint/input.hpp"
#include "kelvor-base/hash_index.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-core/endpoint/prack.hpp"
#include "kelvor-core/endpoint/reinvites.hpp"
#include "kelvor-core/endpoint/timers.hpp"
#include "kelvor-core/endpoint/tokens.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-core/endpoint/transports.hpp"
#include "kelvor-base/hash_index.hpp"
#include "kelvor-core/transaction/store.hpp"

namespace kelvor {

struct KeyFields;

// Unsigned, saturating.
struct Counters {
    std::uint64_t requests_retransmitted = 0;
    std::uint64_t responses_retransmitted = 0;
    std::uint64_t transactions_timed_out = 0;
    std::uint64_t requests_refused_at_limit = 0;
    std::uint64_t unreadable_messages = 0;
};

// Driving it: hand every transport input to `receive` and every expiry of
// `poll_timeout` to `handle_timeout`, each with the caller's time; call commands
// (invite, request, respond...) as the user acts. After each of those, drain in
// this order: `poll_transmit` until empty (send each on its transport),
// `poll_event` until empty (events may ask for commands, which queue more
// transmits: drain again), then read `poll_timeout` afresh: any call above may
// have moved it. Getters change nothing.
//
// The public members are that face: getters, the two inputs (`receive`,
// `handle_timeout`) and `resolved`, the commands, and `poll_transmit`,
// `poll_event` and `poll_timeout`, drained in that order. The steps the endpoint
// takes on its own (applying machine outputs, opening and forgetting dialogs,
// arming timers, remembering tags, asking for look-ups and streams, keeping
// requests for fail-over and moving dialogs to their next target) are private;
// the dialog table is read through const getters only.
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
    std::string token() { return tokens_.token(); }
    std::string branch() { return tokens_.branch(); }
    // Draws a block from the master source, makes it the token source's key and returns it.
    std::array<std::uint8_t, 32> reseed();
    void set_message_hook(std::optional<MessageHook> hook) { hook_ = std::move(hook); }

    const EndpointConfig& config() const noexcept { return config_; }
    const Counters& counters() const noexcept { return counters_; }
private:
    Counters& counters_mut() noexcept { return counters_; }
    Tokens& tokens() noexcept { return tokens_; }
public:
    const Transactions& transactions() const noexcept { return transactions_; }
    // The latest instant the endpoint was given.
    std::optional<Instant> now() const noexcept { return records_.now(); }

    // ---- timers ----------------------------------------------------------------------
    const Timers& timers() const noexcept { return timers_; }
    // The earliest transaction deadline or deadline-map key.
    std::optional<Instant> poll_timeout() const;
    // Runs everything due at `now`.
    void handle_timeout(Instant now);
private:
    void count_retransmission(bool request, std::optional<AnyTransactionId> id);
    // Schedules the 408 a non-INVITE request gets when its user never answers it.
    void arm_answer_guard(NonInviteServerId id, Instant now);
    // The request was answered finally: its guard goes.
    void disarm_answer_guard(NonInviteServerId id);
    // A re-INVITE that a provisional answer took out of timer B's reach waits 64 T1 at
    // most for its final answer; the bound goes with its transaction.
    void arm_reinvite_bound(InviteClientId id, Instant now);
    void disarm_reinvite_bound(InviteClientId id);

    // ---- transactions: applying machine outputs and retiring ---------------------------
    // An INVITE this end sent ended without a dialog (timer B or a lost transport).
    void invite_gave_up(InviteClientId invite, std::optional<DialogId> dialog, FailureReason reason,
                        std::optional<std::string_view> call_id);
    // The To tag kept for a server transaction, in its entry.
    // An empty tag is not kept.
    void remember_tag(AnyTransactionId id, std::string tag) {
        if (!tag.empty()) transactions_.set_to_tag(id, std::move(tag));
    }
public:
    std::optional<std::string_view> tag_for(AnyTransactionId id) const;

    // ---- transports ------------------------------------------------------------------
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
private:
    void arm_keepalives(Instant now);
    // The transport is gone (reported through `receive` as closed, or found dead).
    void lose_transport(TransportId id);
    // The far end answered a ping: pongs are awaited from now on.
    void pong_received(TransportId id);
    // A request to `destination` waits for a stream the host is asked to open.
    void want_stream(const SocketAddr& destination) { streams_wanted_.push_back(destination); }

public:
    bool no_stream_coming();
    bool no_stream_coming_to(std::span<const SocketAddr> addresses);
    bool no_stream_will_come(const SocketAddr& destination) const;
    void tap_streams(bool on);
    std::vector<StreamMessage> take_stream_messages();
private:
    // Keeps a framed stream message while the tap is on, dropping the oldest past the limit.
    void tap(StreamMessage m);
public:

    // ---- diagnostics -----------------------------------------------------------------
    void note_arrival(const RawMessage& message, diag::Reason reason, Instant now);
private:
    void note_wire(const RawMessage& message, diag::Reason reason, bool out, const Flow& flow);
    void note_failure_for(const RawMessage& message);
    std::optional<std::string> call_of(AnyTransactionId id) const;
public:
    const diag::record::Record* call_record(std::string_view call_id) const { return records_.find(call_id); }
    const diag::record::Records& records() const noexcept { return records_; }
    std::string diagnostics_json() const { return records_.to_json(); }

    // ---- dialog table ------------------------------------------------------------------
    const Dialogs& dialogs() const noexcept { return dialogs_; }
    // A copy of the dialog for callers outside the endpoint; none for a stale id.
    std::optional<DialogSnapshot> dialog(DialogId id) const;
private:
    // Records (or overwrites) the dialog a transaction belongs to.
    void remember_dialog(AnyTransactionId transaction, DialogId dialog);
public:
    std::optional<DialogId> dialog_of(AnyTransactionId transaction) const;

    // ---- receiving, inbound requests and server-side answers ---------------------------
    // The one entry for transport input: datagrams, stream bytes, closed and bound
    // transports.
    std::expected<void, ReceiveError> receive(const TransportInput& input, Instant now);
    // Where the response to a received request goes (RFC 3261 18.2.2, RFC 3581).
    Flow flow_for(const RawMessage& request, TransportId transport, const SocketAddr& source,
                  std::optional<SocketAddr> local, TransportProtocol protocol) const;
private:
    // Every parsed request: validation, matching, limits and dispatch.
    void on_request(const RawMessage& request, const Flow& flow, Instant now);
    // True when the request was refused for load (and the refusal sent). `keyed`,
    // when given, is what validate_keyed read from it.
    bool refuse_when_full(const RawMessage& request, const Flow& flow, const KeyFields* keyed = nullptr);
    // An ACK that matched no transaction: the ACK for a 2xx this end sent, or nothing.
    void on_ack_for_2xx(const RawMessage& ack, const KeyFields* keyed = nullptr);
    // True when the in-dialog request was out of CSeq order and answered 500.
    bool reject_out_of_order(DialogId dialog, const RawMessage& request, AnyTransactionId transaction,
                             const Flow& flow, Instant now);
    // The early dialog this end's provisional responses made for the INVITE.
    std::optional<DialogId> early_dialog_of(InviteServerId invite) const;
    // Ends that early dialog unless something still keeps it alive: one whose
    // reliable provisional waits for its PRACK ends when that wait is over.
    void end_refused_early(InviteServerId invite, std::optional<DialogId> early);
    void settle_ending_early(DialogId early);
    // Bytes that did not parse: a stateless 400 or 513 when a request can still be
    // read from them, otherwise nothing. `arrival` is the flow they came on
    // (destination: where they came from; source: where they arrived).
    void answer_unreadable(std::string_view bytes, std::uint64_t total_bytes, const ParseError& error,
                           const Flow& arrival);

    // Whether the final answer of a non-INVITE server transaction is kept for the copies
    // of its request until timer J: not one that the request alone decides and that ends
    // nothing (a 481 to a CANCEL naming nothing, a 405), which a copy gets afresh.
    enum class Keep : std::uint8_t { Yes, No };
    // Sends through a transaction and retires it when the output ended it; a non-INVITE
    // server transaction answered finally over UDP goes too, leaving its answer kept, or
    // nothing.
    void apply(const Output& out, const std::optional<Flow>& flow, AnyTransactionId id, Keep keep = Keep::Yes);
    // The endpoint's own answer on a non-INVITE server transaction (200 to CANCEL, 481, 482).
    void answer(NonInviteServerId id, const OwnedMessage& request, StatusCode status, Instant now,
                Keep keep = Keep::Yes);
    // Retires a server transaction that only absorbs copies, keeping its key and answer
    // for them (`Transactions::keep_answer`); one the store does not keep stays as it is.
    void keep_only_answer(AnyTransactionId id);
    // Opens, or finds, the dialog a 101-299 response to a received request makes.
    std::optional<DialogId> open_uas_dialog(const OwnedMessage& request, std::string_view local_tag,
                                            std::uint16_t status, const Flow& flow);

public:
    // The peer's INVITEs of new calls not yet answered finally; they count as calls.
    bool invite_pending(InviteServerId invite) const { return pending_invites_.contains(invite); }
private:
    void settle_invite(InviteServerId invite) { pending_invites_.erase(invite); }
public:
    // Dialogs, the peer's pending INVITEs and this end's INVITEs still without a
    // dialog, saturating.
    std::size_t calls() const;
    // One source (an IP address, any port) may hold at most max_dialogs / this (and
    // never fewer than two) INVITEs whose ACK has not come: calls answered 2xx, and
    // refusals, each once sent again for want of its ACK. A new INVITE from it past
    // that gets a stateless 503 as at the call limit.
    static constexpr std::size_t kUnacknowledgedShare = 8;
    std::size_t unacknowledged_share() const;
    // Every source but this end's registrars together hold at most max_dialogs / this
    // (never fewer than two). Past it a source already holding one is refused at once,
    // and an answer to a source that never acknowledged one that reaches its first
    // repetition unacknowledged is given up instead (its transaction ends as at its last
    // timer; a call's dialog ends with a BYE), so a flood from many addresses cannot fill
    // the tables either. A source that acknowledges answers keeps its calls' 2xx
    // repeating: only new work is refused, at the door.
    static constexpr std::size_t kStrangersShare = 4;
    std::size_t strangers_share() const;
    // A registrar of this end (an address that answered one of its REGISTERs 2xx)
    // carries every call the server routes here: it holds max_dialogs / this (never
    // fewer than two), is never refused for it, and only its answers past that share
    // are given up.
    static constexpr std::size_t kRegistrarShare = 2;
    std::size_t registrar_share() const;
    // The answered server transactions that absorb copies, and the answers kept for
    // copies once such a transaction has gone, are never ended early: past their budget
    // new work is refused at the door instead (a stateless 503). A source
    // other than the registrars may hold at most 1 / kAbsorbingSourceShare of the
    // budget (in count and in bytes), and all of them together at most
    // kAbsorbingStrangersShare / 4 of it, so a source flooding requests that are
    // answered at once neither locks the others out nor the registrars.
    static constexpr std::size_t kAbsorbingSourceShare = 2;
    static constexpr std::size_t kAbsorbingStrangersShare = 3;
    bool at_absorbing_budget(const IpAddr& source) const;
    // The registrars remembered, the latest last; at most this many.
    static constexpr std::size_t kRegistrars = 8;
    const std::vector<IpAddr>& registrars() const noexcept { return registrars_; }
    bool is_registrar(const IpAddr& address) const;
private:
    std::vector<IpAddr> registrars_;
    void note_registrar(const IpAddr& address);
    // The answers of every source but the registrars, counted as in `unacknowledged_from`.
    std::size_t strangers_unacknowledged() const;
    // Whether the transaction's unacknowledged answer, just sent again, is past its
    // registrar's share, or past the strangers' share when its source never
    // acknowledged an answer.
    bool past_unacknowledged_share(InviteServerId invite) const;
    // The addresses that acknowledged an answer of this end lately, the latest last.
    static constexpr std::size_t kAcknowledging = 64;
    std::vector<IpAddr> acknowledging_;
    bool acknowledges(const IpAddr& source) const;
    // The address the INVITE's answer went to has acknowledged it.
    void note_acknowledged(InviteServerId invite);
    // The dialog's 2xx to the INVITE with this CSeq number, sent by `invite`, waits for its ACK.
    void await_ack(DialogId dialog, std::uint32_t cseq, InviteServerId invite);
    // What a retired server transaction leaves behind in the call and dialog counts.
    void settle_retired(AnyTransactionId id);
    // A request of the peer's inside a dialog, answered finally, stops counting
    // against the dialog's open requests.
    void settle_answered(NonInviteServerId id);
    // ==== UAC side: outgoing assembly, datagram size, operations, inbound responses,
    // ==== cancelling and retirement ====================================================

    // ---- assembly ----------------------------------------------------------------------
    std::expected<OwnedMessage, SendError> assemble(const OutgoingRequest& request, TransportId transport,
                                                    TransportProtocol protocol, const SocketAddr& local,
                                                    const PreparedParts& parts);
public:
    // A request outside a dialog, fitted to its datagram or moved to a stream.
    std::expected<Assembled, SendError> build_request(const OutgoingRequest& request,
                                                      const Credentials* credentials = nullptr);
private:
    std::expected<OwnedMessage, SendError> assemble_in_dialog(const InDialogRequest& in_dialog, TransportId transport,
                                                              TransportProtocol protocol, const SocketAddr& local,
                                                              std::string_view branch,
                                                              const OutgoingInDialogRequest* request,
                                                              const std::optional<SharedBytes>& body);
public:
    // A request inside a dialog (the ACK for a 2xx included) with a fresh branch, or
    // with `branch` when one is given.
    std::expected<Assembled, SendError> build_in_dialog(const InDialogRequest& in_dialog, const Flow& destination,
                                                        const OutgoingInDialogRequest* request,
                                                        const std::optional<SharedBytes>& body,
                                                        std::optional<std::string_view> branch = std::nullopt);

    // ---- datagram size -----------------------------------------------------------------
    // The largest request that fits a datagram; none when no size fits.
    std::optional<std::uint32_t> datagram_limit() const noexcept;
    bool fits_datagram(std::size_t size) const noexcept;
private:
    std::expected<OwnedMessage, SendError> written_for_the_datagram(OwnedMessage message,
                                                                    const DestinationRecord& destination);
    // None: the request stays where it is; a record: it moves to that stream.
    std::expected<std::optional<DestinationRecord>, SendError> promote_if_too_big(
        const DestinationRecord& destination, std::size_t size, std::optional<std::string_view> call_id);
    bool keep_on_datagram(const SocketAddr& destination, std::size_t size, std::optional<std::string_view> call_id);
    std::expected<TransportId, SendError> stream_to(const SocketAddr& destination, std::size_t size,
                                                    std::optional<std::string_view> call_id);
    void note_promotion(std::optional<std::string_view> call_id, const DestinationRecord& destination,
                        std::size_t size);
    // Where a kept ACK goes again; none when it cannot go anywhere.
    std::optional<Flow> flow_for_kept_ack(const Flow& kept, const Flow& invite, const OwnedMessage& ack);

public:

    // ---- request and response operations ---------------------------------------------
    std::expected<InviteClientId, SendError> send_invite(const OutgoingRequest& request,
                                                         const Credentials* credentials, Instant now);
    std::expected<InviteClientId, SendError> invite(const OutgoingRequest& request, Instant now) {
        return send_invite(request, nullptr, now);
    }
    std::expected<NonInviteClientId, SendError> send_request(const OutgoingRequest& request,
                                                             const Credentials* credentials, Instant now);
    std::expected<NonInviteClientId, SendError> request(const OutgoingRequest& request, Instant now) {
        return send_request(request, nullptr, now);
    }
    std::expected<NonInviteClientId, SendError> request_with_credentials(const OutgoingRequest& request,
                                                                         const Credentials& credentials,
                                                                         Instant now) {
        return send_request(request, &credentials, now);
    }
    std::expected<NonInviteClientId, SendError> request_in_dialog(DialogId dialog,
                                                                  const OutgoingInDialogRequest& request, Instant now);
    std::expected<NonInviteClientId, SendError> bye_with(DialogId dialog, const OutgoingInDialogRequest& request,
                                                         Instant now);
    std::expected<InviteClientId, SendError> reinvite(DialogId dialog, const OutgoingInDialogRequest& request,
                                                      Instant now);
    std::expected<void, AckError> ack_2xx(DialogId dialog, std::optional<SharedBytes> body, Instant now);
    void close_dialog(DialogId dialog);
    std::expected<void, RespondError> respond(NonInviteServerId transaction, const OutgoingResponse& response,
                                              Instant now);
    // The dialog the response created or confirmed (101 to 299), else none.
    std::expected<std::optional<DialogId>, RespondError> respond_invite(InviteServerId transaction,
                                                                        const OutgoingResponse& response, Instant now);
    // A request that arrived with a To tag opens a dialog on this side; with
    // `raise_cseq` the dialog's next request numbers on from `cseq`.
    std::optional<DialogId> open_dialog(NonInviteServerId transaction, bool raise_cseq, std::uint32_t cseq);
    // A request without a To tag that this end is about to answer with a 2xx.
    std::optional<DialogId> open_dialog_answering(NonInviteServerId transaction);
    // The calls held at once, as the dialog limit counts them.
    std::size_t calls_held() const noexcept;
    // Where a dialog's requests go once its next hop is located (`locating`).
    std::optional<Flow> dialog_flow(DialogId dialog) const;
    // Whether an INVITE this end sent in the dialog is still without a final answer.
    bool invite_outstanding(DialogId dialog) const;
    // The dialog a re-INVITE this end sent belongs to; none for an initial INVITE.
    std::optional<DialogId> reinvite_dialog(InviteClientId invite) const;

    // ---- cancelling and retirement -----------------------------------------------------
    std::expected<void, RespondError> cancel(InviteClientId invite, Instant now);
    std::expected<void, RespondError> cancel_with_reason(InviteClientId invite, std::string_view reason, Instant now);
    std::expected<void, RespondError> send_cancel(InviteClientId invite, Instant now);
    bool was_cancelled(InviteClientId invite) const { return cancels_.was_sent(invite); }
private:
    void end_branches(DialogSetId set, DialogEndReason reason);
    void forget_dialog(DialogId dialog, DialogEndReason reason);
    // The 2xx to the dialog's INVITE was never acknowledged: a BYE of the endpoint's
    // own (on the dialog's flow, else the INVITE's), then the dialog ends (Failed)
    // and leaves the table.
    void end_unacknowledged(DialogId dialog, const std::optional<Flow>& invite_flow, Instant now);
    // A BYE of the endpoint's own on a dialog still in the table, to its remote target
    // through its route set, on the dialog's flow (else `fallback`); nothing when the
    // flow would carry a secure dialog in clear. The dialog is left for the caller to end.
    void send_own_bye(DialogId dialog, const std::optional<Flow>& fallback, Instant now);

    // ==== authentication retries ========================================================
    // A 401 or 407 to a request this end sent: learned, raised as events and kept.
    void on_challenge(AnyTransactionId id, const RawMessage& response, const RawMessage& request, const Flow& flow);
public:
    std::expected<AnyTransactionId, RetryError> retry_with_credentials(AnyTransactionId id,
                                                                       const Credentials& credentials, Instant now);
private:
    std::expected<AnyTransactionId, SendError> start_retry(bool invite, OwnedMessage request, const Flow& flow,
                                                           std::optional<DialogId> dialog, Instant now);
    void spend_answer(std::string_view identity, const Answered& answer);
public:
    std::optional<BearerChallenge> token_wanted(AnyTransactionId id, const Credentials* credentials) const;
    struct ChallengeOrigin {
        std::vector<std::string> realms;
        SocketAddr destination;
        bool proxy = false;
    };
    std::optional<ChallengeOrigin> challenge_origin(AnyTransactionId id) const;
    std::optional<SocketAddr> challenge_destination(AnyTransactionId id) const;
    bool abandon_challenge(AnyTransactionId id) { return challenges_.take(id).has_value(); }
    // A request its sender has replaced with a newer one (a REGISTER sent again
    // with a higher CSeq): its transaction ends now, so it is not retransmitted
    // behind its successor, and what is kept for a retry of it goes. False when
    // `id` is no live non-INVITE client transaction.
    bool abandon_request(AnyTransactionId id);
    bool decline_challenge(AnyTransactionId id);
    const Challenges& challenges() const noexcept { return challenges_; }
    // Puts `request` in place of the request kept for the challenged transaction, so
    // that the retry sends it; false when nothing is kept for it.
    bool replace_challenged_request(AnyTransactionId id, OwnedMessage request);
    const std::vector<Known>& known() const noexcept { return known_; }
    // New credentials for `identity` (an address of record): what its challenges refused
    // is tried again with them.
    void forgive_refusals(const Uri& identity);
    static constexpr std::size_t kKnownLimit = 32;

    // ==== reliable provisional responses and PRACK ======================================
    std::expected<ProvisionalResponseId, RespondError> respond_reliable(InviteServerId invite,
                                                                        const OutgoingResponse& response, Instant now);
private:
    // Arms the entry's next retransmission, never later than its give-up.
    void arm_reliable(Raw entry, Instant now);
    // The INVITE was answered finally: its reliable provisionals stop retransmitting.
    void quiet_reliable(InviteServerId invite);
    void stop_reliable(Raw entry);
    void on_prack(NonInviteServerId id, std::optional<DialogId> dialog, const RawMessage& prack, Instant now);
public:
    std::expected<void, RespondError> refuse_prack(NonInviteServerId id, ProvisionalResponseId provisional,
                                                   const OutgoingResponse& response, Instant now);
private:
    std::optional<KeptReliable> keep_reliable_provisional(InviteClientId invite, DialogId dialog,
                                                          const RawMessage& response,
                                                          const Flow& destination);
    void on_reliable_provisional(InviteClientId invite, DialogId dialog, const RawMessage& response,
                                 const Flow& destination);
public:
    std::expected<NonInviteClientId, AckError> prack(ProvisionalResponseId provisional,
                                                     std::optional<SharedBytes> body, Instant now);
    const Reliables& reliables() const noexcept { return reliables_; }

private:
    void fire_reliable(Raw entry, Instant now);
    void drop_reliables_of(DialogId dialog);
    void drop_reliables_of(InviteServerId invite);
    Reliables reliables_;
    // ==== end of reliable provisional responses ========================================

    // ==== re-INVITE and UPDATE bookkeeping ==============================================
public:
    // The ACK for the 2xx to a re-INVITE this end sent; kept for every repeat of that 2xx.
    std::expected<void, AckError> ack_reinvite(InviteClientId invite, std::optional<SharedBytes> body, Instant now);
    // Answers a server transaction that is still going; a response that cannot be
    // built leaves it to its timers.
    void refuse(AnyTransactionId id, const OutgoingResponse& response, const Flow& flow, Instant now);
private:
    // A 500 with a Retry-After of 0 to 10 seconds, drawn.
    OutgoingResponse too_soon();
    bool refuse_crossing_update(DialogId dialog, NonInviteServerId update, const Flow& flow, Instant now);
    // Records the peer's UPDATE; gives the one recorded before, if any.
    std::optional<NonInviteServerId> receive_update(DialogId dialog, NonInviteServerId update);
    // A final answer (or the end) of the peer's re-INVITE or UPDATE.
    void answered_theirs(AnyTransactionId id);

    // True when the peer's re-INVITE or UPDATE crossed one in progress and was refused.
    bool glare_refused(DialogId dialog, const RawMessage& request, AnyTransactionId id, const Flow& flow,
                       Instant now);
    void resend_reinvite_ack(InviteClientId invite);
    Reinvites reinvites_;
    // ==== end of re-INVITE and UPDATE bookkeeping =======================================

    // The kept To tag, or a fresh one kept from now on.
    std::string tag_or_mint(AnyTransactionId id);
    // The host reported a bound transport (through receive); binding an id again
    // replaces its record.
    void bind_transport(TransportId id, Bound record, Instant now);
    TimerHandle schedule(Instant at, Deadline what);
    std::optional<Deadline> cancel_timer(TimerHandle handle);
    void stamp(Instant now) { records_.set_now(now); }
    // Sends the first copy of a request a client transaction started with.
    void apply_client(const std::optional<OwnedMessage>& first, const Flow& flow);
    // Hands a built response to a server transaction's machine and applies the output.
    void respond_raw(AnyTransactionId id, const OwnedMessage& response, const Flow& flow, Instant now,
                     Keep keep = Keep::Yes);
    // Sends a client transaction's first copy on its flow.
    void apply_client(const std::optional<OwnedMessage>& first, const std::optional<Flow>& flow);
    Known& known_for(std::string_view identity);
    Known* find_known(std::string_view identity);
    const Known* find_known(std::string_view identity) const;
    std::vector<Known> known_;  // oldest first
    Challenges challenges_;

    Endpoint(const EndpointConfig& config, std::span<const std::uint8_t, 32> entropy);

    void push(Event e) { events_.push_back(std::move(e)); }
    void queue(Transmit t) { transmits_.push_back(std::move(t)); }
    // Sends the output's message on the flow, recording it; gives the end reason
    // when the output ended the transaction. Nothing is sent without a flow.
    std::optional<TerminationReason> apply_deferred(const Output& out, const std::optional<Flow>& flow,
                                                    AnyTransactionId id, bool retransmission);
    // Removes a live transaction and what is kept for it, then queues
    // TransactionTerminated. A stale id changes nothing and queues nothing.
    bool retire(AnyTransactionId id, TerminationReason reason);
    void on_response(const RawMessage& response, TransportId transport, TransportProtocol protocol,
                     const SocketAddr& local, Instant now);

    void fire_deadline(const Deadline& d, Instant now);
    void fire_keepalive(TransportId id, Instant now);
    void fire_pong_wait(TransportId id);
    void fire_answer_guard(NonInviteServerId id, Instant now);
    void fire_reinvite_bound(InviteClientId id, Instant now);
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
    std::unordered_map<Raw, TimerHandle> reinvite_bounds_;  // by InviteClientId
    std::deque<Event> events_;
    std::deque<Transmit> transmits_;
    std::optional<MessageHook> hook_;
    diag::record::Records records_;
    Counters counters_;
    std::vector<AnyTransactionId> due_;

    // ---- dialog table ------------------------------------------------------------------
    Dialogs dialogs_;
    // The dialog of each transaction that has one, by the transaction's hash. Answered
    // transactions linger in it 32 s under load, so it is a flat index rather than a
    // node per entry.
    struct TransactionDialog {
        AnyTransactionId transaction;
        DialogId dialog;
    };
    HashIndex<TransactionDialog> transaction_dialogs_;
    void forget_transaction_dialog(AnyTransactionId transaction);

    // ---- receiving, inbound requests and server-side answers ---------------------------
    struct AckAwait {
        std::optional<std::uint32_t> awaiting;      // CSeq number of the INVITE whose 2xx waits
        std::optional<std::uint32_t> last_accepted;  // CSeq number of the last ACK taken
        std::optional<InviteServerId> invite;        // the transaction that sent the 2xx
    };
    void handle_message(const RawMessage& message, TransportId transport, const SocketAddr& remote,
                        std::optional<SocketAddr> local, TransportProtocol protocol, Instant now);
    std::expected<void, ReceiveError> receive_datagram(const TransportInput::Datagram& d, Instant now);
    std::expected<void, ReceiveError> receive_stream(const TransportInput::Stream& s, Instant now);
    void on_cancel(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now);
    void on_non_invite(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now);
    void on_invite(const RawMessage& request, const KeyFields& keyed, const Flow& flow, Instant now);
    void matched(AnyTransactionId id, const RawMessage& request, const Flow& flow, Instant now);
    // A stateless 503 with an optional Retry-After; nothing without the five fields.
    void refuse_statelessly(const RawMessage& request, const Flow& flow, std::optional<std::uint32_t> retry_after);
    bool refuse_overload(const RawMessage& request, const Flow& flow, bool retry_after);
    // The source's INVITEs answered 2xx, or refused and sent again, never acknowledged.
    std::size_t unacknowledged_from(const IpAddr& source) const;
    // Marks (or clears) the transaction as the one whose 2xx opened its dialog and
    // still waits for the first ACK.
    void mark_first_ack(InviteServerId invite, bool awaited);
    // The dialog's wait no longer names its transaction: the index and the mark go.
    void release_ack_invite(DialogId dialog, const AckAwait& w);
    // The dialog whose ACK wait names the transaction.
    std::optional<DialogId> awaiting_ack_of(InviteServerId invite) const;
    // A response whose stream is gone: another stream to the same far end takes it,
    // a new TCP connection is asked for, or the transaction fails.
    bool send_on_lost_stream(const OwnedMessage& message, Flow& flow, AnyTransactionId id);
    void release_held_responses(TransportId transport);

    std::vector<HeaderSlot> slots_;          // lent to the parser for each received message
    std::vector<HeaderSlot> salvage_slots_;  // lent to the forgiving reader of unreadable bytes
    std::unordered_set<InviteServerId> pending_invites_;
    std::unordered_map<DialogId, AckAwait> acks_;
    // The dialog of each ACK wait, by the transaction it names.
    std::unordered_map<InviteServerId, DialogId> acks_by_invite_;
    // Refused early dialogs kept until their reliable provisionals are acknowledged
    // or given up, with the INVITE that refused them.
    std::unordered_map<DialogId, InviteServerId> ending_early_;
    // Responses waiting for a new connection to the peer that lost its stream.
    HeldResponses held_responses_;
    // ==== UAC side: state ==============================================================
    // What a client transaction leaves behind that the UAC side keeps; called first
    // when any transaction retires.
    void retire_client_parts(AnyTransactionId id);
    void on_non_invite_response(NonInviteClientId id, const RawMessage& response, Instant now);
    void on_invite_response(InviteClientId id, const RawMessage& response, Instant now);
    bool unusable_answer(InviteClientId id, const RawMessage& response) const;
    void deliver_initial(InviteClientId id, const RawMessage& response, const OwnedMessage& invite,
                         const std::optional<Flow>& flow, Instant now);
    void deliver_reinvite(InviteClientId id, const RawMessage& response, Instant now);
    // A 2xx from a further branch that the dialog limit leaves no room for.
    void end_dropped_branch(InviteClientId id, const RawMessage& response, const OwnedMessage& invite,
                            const std::optional<Flow>& flow, Instant now);
    void resend_ack(const OwnedMessage& ack, const Flow& kept, const std::optional<Flow>& invite, InviteClientId id);
    // Makes and keeps the ACK for this end's re-INVITE in `dialog` still without a final
    // answer, so that a 2xx coming after the dialog ended is acknowledged.
    void keep_ack_past_dialog(DialogId dialog);
    // Whether a re-INVITE from the peer in the dialog is still being answered.
    bool answering_reinvite(DialogId dialog) const;
    // Refuses a request of a secure dialog on a flow that is not TLS or WSS.
    std::optional<SendError> insecure_for(DialogId dialog, const Flow& flow) const;

    // A branch ended for want of room: the ACK sent for its 2xx, sent again for every copy.
    struct DroppedBranch {
        OwnedMessage ack;
        Flow flow;
    };
    std::unordered_map<DialogId, Flow> dialog_flows_;
    Cancels cancels_;
    // By the branch's remote tag, lower-cased.
    std::unordered_map<InviteClientId, std::unordered_map<std::string, DroppedBranch>> dropped_branches_;
    std::size_t dropped_total_ = 0;

public:
    // The most dropped branches given an ACK and a BYE, per INVITE and in all.
    static constexpr std::size_t kDroppedBranchesPerInvite = 16;
    static constexpr std::size_t kDroppedBranchesTotal = 256;

private:
    // BYEs the endpoint sent on its own; their responses concern no caller.
    // BYEs the endpoint sent itself for branches it dropped: the user agent never
    // started them, so nothing about them reaches it.
    std::unordered_set<NonInviteClientId> own_byes_;
    bool is_own_bye(AnyTransactionId id) const {
        auto nic = id.as<NonInviteClient>();
        return nic && own_byes_.contains(*nic);
    }

    // ---- dialog target location (resolve.cpp) ------------------------------------------
public:
    // The addresses the last look-up answer gave beyond the one in use, in the host's order.
    std::span<const SocketAddr> remaining_targets(DialogId dialog) const;
    // The host's answer to ResolveNeeded: the flow moves to the first address a bound
    // transport reaches; the addresses after it are kept for fail-over. A sips dialog
    // never moves off TLS. Once every look-up the dialog asked for is answered, the
    // requests it kept meanwhile leave on its flow. No address at all is the host saying
    // the name has none: the dialog ends (Failed), as it does when no answer comes
    // within 64 T1 of its last question.
    void resolved(DialogId dialog, std::span<const SocketAddr> addresses,
                  std::optional<TransportProtocol> protocol);
    // Whether the dialog's requests wait for the host to locate its next hop: from the
    // ResolveNeeded for a host name until the answer. Its ACK, BYE and every other
    // request it makes meanwhile are kept (their transactions start without a flow) and
    // leave, in the order made, to where the answer says.
    bool locating(DialogId dialog) const { return locating_.contains(dialog); }
    // The requests one dialog keeps while it is located; past it a further one is refused.
    static constexpr std::size_t kHeldPerDialog = 16;

private:
    // Raises ResolveNeeded for the dialog's next hop (first route, else remote target)
    // unless it already names the flow's destination. An address moves the flow there
    // at once; for a host name the dialog's requests wait from then on for the answer.
    void ask_to_resolve(DialogId dialog);
    // Asks again when a target refresh changed the dialog's remote target.
    void resolve_if_target_moved(DialogId dialog, std::string_view previous_remote_target);
    // Moves the dialog's flow to the first of `addresses` a transport of `protocol` (none:
    // the flow's own) reaches, keeping the rest for fail-over; false when none does.
    bool move_flow(DialogId dialog, std::span<const SocketAddr> addresses, std::optional<TransportProtocol> protocol);
    // The dialog's next hop asks for a protocol other than that of `flow` (TCP or TLS
    // named, or a sips URI) that the requests must not leave on.
    bool hop_wants_other_protocol(const Dialog& dialog, const Flow& flow) const;
    // Some transport of `protocol` is of the address family of `to` (or serves both).
    bool any_of_family(TransportProtocol protocol, const SocketAddr& to) const;
    // A stream just bound may be the one a dialog's requests wait for.
    void release_for_stream(Instant now);
    // The transport a dialog's request may take to `to`: a connected TLS or WSS
    // stream only when it was verified for the host name of the dialog's next hop.
    std::optional<TransportId> dialog_transport_to(const Dialog& dialog, TransportProtocol protocol,
                                                   const SocketAddr& to) const;
    std::unordered_map<DialogId, std::vector<SocketAddr>> remaining_targets_;

    // A request of a dialog kept while its next hop is located, with what builds it
    // again for the flow the answer gives, under the branch its transaction is keyed by.
    struct HeldRequest {
        enum class Kind : std::uint8_t { Request, Ack, ReinviteAck };
        Kind kind = Kind::Request;
        // The client transaction that waits without a flow (Request), or the re-INVITE
        // acknowledged (ReinviteAck).
        AnyTransactionId transaction;
        InDialogRequest in_dialog;
        std::optional<OutgoingInDialogRequest> request;
        std::optional<SharedBytes> body;
        std::string branch;
    };
    struct Locating {
        std::uint32_t asked = 0;  // look-ups asked and not yet answered
        bool answered = false;    // an answer named addresses since the dialog began to wait
        std::optional<TimerHandle> deadline;
        std::vector<HeldRequest> held;  // in the order made, at most kHeldPerDialog
        // A BYE of this end is among the held: the dialog ends once it has gone.
        std::optional<DialogEndReason> ending;
        // The answer named addresses only a stream of `stream_protocol` reaches and none
        // was there yet: the requests leave once one is bound, never on the old flow.
        std::vector<SocketAddr> stream_to;
        std::optional<TransportProtocol> stream_protocol;
    };
    std::unordered_map<DialogId, Locating> locating_;
    // The dialog's requests wait (again) for the answer to one more question.
    void start_locating(DialogId dialog);
    // Keeps a request of a locating dialog: for one that is a transaction, starts it
    // without a flow and gives its id.
    struct Kept {
        OwnedMessage placeholder;  // the request as it would go on the flow the dialog has now
        Flow flow;
        std::optional<AnyTransactionId> transaction;
    };
    std::expected<Kept, SendError> hold(DialogId dialog, HeldRequest::Kind kind, const InDialogRequest& in_dialog,
                                        const OutgoingInDialogRequest* request, std::optional<SharedBytes> body,
                                        std::optional<InviteClientId> reinvite, Instant now);
    // Whether the ACK of this 2xx (the dialog's first, or a re-INVITE's) is kept unsent.
    bool ack_held(DialogId dialog, std::optional<InviteClientId> reinvite) const;
    // Every question answered: the kept requests leave on the dialog's flow.
    void release_held(DialogId dialog, Instant now);
    // The dialog's next hop cannot be located: what it kept fails and the dialog ends.
    void give_up_locating(DialogId dialog);
    // A kept request's transaction fails, as on a lost transport.
    void fail_held(AnyTransactionId transaction);
    void fire_locating(DialogId dialog, Instant now);
    // When a dialog that waits to be located ends.
    void forget_locating(DialogId dialog);

    // ---- fail-over to further targets (failover.cpp) -----------------------------------
public:
    static constexpr std::size_t kUnreachedLimit = 32;
    std::optional<UnreachedRequest> unreached(AnyTransactionId transaction) const;
    bool forget_unreached(AnyTransactionId transaction);
    // Sends the kept request again as a new client transaction with a new branch,
    // the same CSeq number and no credentials, to `destination`. The kept entry is
    // used up whatever the outcome.
    std::expected<AnyTransactionId, SendError> send_elsewhere(AnyTransactionId transaction,
                                                              const SocketAddr& destination, Instant now);

private:
    // Keeps a client request that got a 503 or no answer. Requests of a dialog are
    // not kept: they fail over with their dialog.
    void keep_unreached(AnyTransactionId transaction, OwnedMessage request, const Flow& flow);
    // Moves the dialog from the flow that failed to the next of its remaining
    // targets that a transport reaches. A dialog already elsewhere stays put.
    void failover(DialogId dialog, const Flow& failed);
    // Keeps the request of a live INVITE or non-INVITE client transaction as
    // `keep_unreached` does; any other id is ignored.
    void keep_unreached_in_flight(AnyTransactionId transaction, const Flow& flow);
    std::vector<Unreached> unreached_;  // oldest first
};

}  // namespace kelvor
