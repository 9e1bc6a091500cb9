#pragma once
// The user agent's private state, shared by the files that each handle one of its jobs
// (dispatch, calls, keep-alives). Not part of the public interface.

#include <algorithm>
#include <concepts>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/replay/recording.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-stir/stir.hpp"
#include "kelvor-ua/caller_verification.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/announce.hpp"
#include "kelvor-ua/call_incall.hpp"
#include "kelvor-ua/call_table.hpp"
#include "kelvor-ua/calls.hpp"
#include "kelvor-ua/redirect.hpp"
#include "kelvor-ua/outside.hpp"
#include "kelvor-ua/flows.hpp"
#include "kelvor-ua/parked.hpp"
#include "kelvor-ua/recovery.hpp"
#include "kelvor-ua/websocket.hpp"
#include "kelvor-ua/registration.hpp"
#include "kelvor-ua/screening.hpp"
#include "kelvor-ua/subscription.hpp"
#include "kelvor-ua/publication.hpp"
#include "kelvor-ua/transfer.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

namespace rec = replay::recording;

using renegotiate::kAllow;
constexpr Duration kAnnouncementWait{20, 0};

inline std::optional<Uri> uri_of(std::string_view text) {
    auto u = Uri::parse(text);
    if (!u) return std::nullopt;
    return *u;
}

// The user part of a sip or sips URI.
inline std::optional<std::string_view> user_of(const Uri& u) {
    auto sip = u.sip();
    if (!sip || !sip->user) return std::nullopt;
    // The view borrows the Uri's shared text, which outlives the caller's use.
    return *sip->user;
}

// A call as far as admission, line matching and contacts need it.
struct Call {
    std::optional<AccountId> account;
    CallState state = CallState::Incoming;
    std::string contact;
    std::string contact_params;
    std::optional<TransportId> flow;
    bool temp_gruu = false;
    std::optional<SocketAddr> advertise;  // the peer a supplied Contact and SDP must reach
    std::optional<Uri> focus;
    std::optional<InviteServerId> invite;
    OwnedMessage request;
    // ---- placed calls ----
    bool incoming = false;
    std::optional<InviteClientId> invite_client;
    std::optional<NextHop> route;
    std::string from_value;
    std::string call_id;
    bool anonymous = false;
    bool trickle = false;
    std::optional<SocketAddr> far_address;
    std::shared_ptr<const CallIdentity> identity;
    std::string placed_target;  // an outgoing call's target
    // A signed call's Identity value and, unless the application gave a Date, its Date.
    std::optional<std::string> signed_identity;
    std::optional<std::string> signed_date;
    // ---- dialogs, answers, forks and endings (call_events.cpp, call_control.cpp) ----
    std::optional<DialogId> dialog;
    // Every key this call was given in the dialog and INVITE look-ups, so its end takes out
    // its own entries instead of walking the tables.
    std::vector<DialogId> dialog_keys;
    std::optional<InviteServerId> server_key;
    std::optional<InviteServerId> answered_in;  // the 2xx sent whose ACK is awaited
    std::optional<OutgoingCall> placed;         // kept for retries and fork siblings
    redirect::Redirection redirection;
    std::vector<Extra> extra_headers;
    std::optional<CallHandle> forked_from;
    std::optional<CallHandle> replaces;
    std::optional<ProvisionalResponseId> prack_waiting;  // a provisional's offer awaits our answer
    std::optional<Duration> session_interval;
    std::optional<SharedBytes> local_description;   // what this end offered or answered
    std::optional<SharedBytes> remote_description;  // the far end's offer or answer
    std::optional<OwnedMessage> ending_request;
    std::vector<Reason> ending_causes;
    std::uint32_t cseq = 1;
    bool answered = false;
    bool cancelled = false;
    bool keep_forks = false;
    bool hang_up_when_acked = false;  // hung up between our 2xx and its ACK
    std::vector<Extra> deferred_bye;  // the fields (Reason included) that BYE goes with
    // Hung up while the dialog's connection was down: the BYE waits for the connection the
    // host opens again, until then at the latest; the call ends here without it after that.
    std::optional<Instant> bye_owed_until;
    bool answer_in_ack = false;       // our 2xx carried the offer; the ACK brings the answer
    // The far end's re-offer waiting for the application; answered 487 if the call ends first.
    std::optional<AnyTransactionId> waiting_offer;
    // Session, re-offers, reliable provisionals, keypad INFOs and session timer (call_incall.cpp).
    std::optional<InCall> incall;
    bool far_end_update = false;  // the far end's Allow listed UPDATE before the call was confirmed
    // Transfers sent and received, and trickle-ICE fragments sent (transfer_flow.cpp).
    transfer::CallTransfer transfer;
    trickle::Queue trickling;
    bool trickle_seeded = false;  // an incoming call's INVITE was read for its Recv-Info
};

struct KeepalivePlan {
    Instant next;
    Duration interval;
};

struct TransportView {
    SocketAddr local;
    TransportProtocol protocol;
    std::optional<SocketAddr> peer;
};

// Where the input being handled came from.
struct ArrivalContext {
    std::optional<SocketAddr> sender;
    std::optional<SocketAddr> local;
    std::optional<TransportId> transport;
    TransportProtocol protocol{TransportProtocol::Udp};
    bool stream = false;
};

struct UserAgent::State {
    explicit State(Endpoint ep) : endpoint(std::move(ep)) {}

    Endpoint endpoint;
    std::deque<UaEvent> events;
    // Ordered maps: every walk over them is in key order, so a recorded run replays alike.
    std::map<AccountId, Account> accounts;
    std::map<AccountId, Registration> registrations;
    CallTable<Call> calls;
    // When each call's in-call timers, owed BYE and refer subscription are next due, read
    // again for the calls `calls` saw reached for writing (`settle_deadlines`).
    CallDeadlines call_deadlines;
    // The keys requests and answers find calls by, read again with the deadlines: every
    // look-up through them settles first.
    CallKeys call_keys;
    // The calls that have declared trickle ICE, the only ones whose fragments wait to be
    // sent; a handle stays until the settle after its call is gone.
    std::set<CallHandle> trickle_calls;
    std::unordered_map<InviteServerId, CallHandle> server_calls;
    std::unordered_map<InviteClientId, CallHandle> client_calls;
    calls::EndedCalls ended_calls;  // for quality reports; bounded
    // ---- call transaction maps (call_events.cpp) ----
    std::unordered_map<DialogId, CallHandle> dialog_calls;
    std::unordered_map<InviteClientId, calls::KeptBranch> kept_branches;
    std::unordered_map<InviteClientId, calls::Refusal> refusals;
    std::unordered_map<AnyTransactionId, std::pair<CallHandle, Method>> call_requests;
    std::unordered_map<AnyTransactionId, AccountId> request_accounts;
    std::unordered_map<AnyTransactionId, AccountId> register_transactions;
    std::unordered_set<AnyTransactionId> quiet_challenges;
    std::optional<std::pair<std::size_t, std::uint32_t>> last_oversize;
    std::map<AccountId, Instant> flows_wanted;
    std::set<AccountId> flows_asked;
    std::vector<AccountId> flows_lost;
    std::map<TransportId, Checked> checked_flows;
    std::deque<Transmit> keepalive_queue;
    std::optional<Duration> registrar_keepalive;
    std::map<AccountId, KeepalivePlan> datagram_keepalives;
    std::map<TransportId, Duration> stream_keepalives;
    std::set<AccountId> stream_kept_accounts;
    std::set<AccountId> nat_accounts;
    LifecycleState lifecycle = LifecycleState::Running;
    ParkedList parked;
    WebSockets websockets;
    // ---- recovery ----
    std::vector<Rung> ladder;
    std::size_t rung_index = 0;
    std::optional<Instant> rung_deadline;
    bool target_arrived = false;
    Duration rung_wait{32, 0};  // 64 x T1
    std::vector<AccountId> recovery_lookups;
    bool recovery_address_arrived = false;  // a look-up of `recovery_lookups` named an address
    std::uint64_t recovery_generation = 0;  // every report starts a new climb
    std::unordered_map<AnyTransactionId, Instant> stream_waits;
    std::optional<Instant> stream_deadline;
    std::unordered_map<AnyTransactionId, held::RequestRefusal> request_refusals;
    std::unordered_map<AnyTransactionId, held::ParkedOffer> parked_offers;
    std::map<CallHandle, Instant> flow_calls;  // placed calls whose INVITE waits for the account's flow
    std::set<std::pair<Instant, CallHandle>> flow_call_order;  // the same, by when each gives up
    std::deque<Announcement> announcements;
    Duration announcement_wait = kAnnouncementWait;
    std::map<CallHandle, Arrival> arrivals;  // at most announce::kArrivalLimit
    std::set<std::pair<Instant, CallHandle>> arrival_order;  // the same, oldest first
    std::vector<CallHandle> arrivals_gone;  // arrivals whose calls ended, let go at the next poll
    std::uint32_t next_announcement = 0;
    screening::Guard guard;
    std::map<TransportId, TransportView> transports;
    ArrivalContext arrival;
    std::optional<rec::Recorder> recorder;
    std::optional<std::expected<rec::Recording, rec::RecordError>> stopped_recording;
    std::optional<Instant> cold_start_at;
    sdp::SdpLimits sdp_limits;
    Duration transaction_timeout;
    std::uint32_t next_account = 0;
    std::uint32_t next_call = 0;
    bool referrals = false;
    outside::Referrals held_referrals;  // REFERs outside calls awaiting the application
    bool trickle_ice = false;
    std::optional<stir::WallClock> wall_clock;  // for signing placed calls and verifying callers
    stir::Service caller_checks;                // incoming calls held for their certificate

    // ---- registration ----------------------------------------------------------------
    std::map<AccountId, registration::Location> locations;
    std::unordered_map<AnyTransactionId, registration::Probe> probes;
    std::uint32_t next_probe = 0;
    registration::Desk desk() {
        registration::Desk d{endpoint, accounts, registrations, register_transactions, events, locations,
                             arrival.sender, cold_start_at, [this](const Account& a) { return lookup_flow(a); },
                             &probes, &next_probe,
                             [this](AccountId id, Instant now) { return account_flow(id, now); }};
        d.bound_again = [this](Instant now) { recovered(now); };
        d.quiet_challenges = &quiet_challenges;
        d.recovery_lookups = &recovery_lookups;
        d.recovery_address_arrived = &recovery_address_arrived;
        return d;
    }
    // The local flow a look-up for the account is for.
    std::optional<std::pair<TransportProtocol, SocketAddr>> lookup_flow(const Account& a) const {
        if (auto t = transports.find(a.transport); t != transports.end())
            return std::pair{a.stream_protocol.value_or(t->second.protocol), t->second.local};
        if (!a.stream_protocol) return std::nullopt;
        for (const auto& [id, view] : transports)
            if (view.protocol == *a.stream_protocol) return std::pair{*a.stream_protocol, view.local};
        return std::nullopt;
    }

    void raise(UaEvent e) { events.push_back(std::move(e)); }
    // A call event that leaves its state to the agent takes the call's state as it stands
    // now, when the event is raised.
    template <class E>
        requires is_alternative_v<E, UaEvent::Variant> && std::same_as<decltype(E::state), std::optional<CallState>>
    void raise(E e) {
        if (auto c = calls.find(e.call); c != calls.end()) e.state = c->second.state;
        events.push_back(UaEvent(std::move(e)));
    }

    // ---- input ---------------------------------------------------------------------
    std::expected<void, ReceiveError> take(const NetworkInput& input, Instant now);
    void record(const NetworkInput& input, Instant now);
    // What is being taken in came from `account`'s server: its address, or its stream.
    bool from_server_of(const Account& account) const {
        return (arrival.sender && *arrival.sender == account.registrar_address) ||
               (arrival.stream && arrival.transport && *arrival.transport == account.transport);
    }
    // ... from any account's server, or from a peer an account trusts.
    bool vouched_arrival() const {
        for (const auto& [id, account] : accounts) {
            if (from_server_of(account)) return true;
            if (arrival.sender && std::find(account.trusted_peers.begin(), account.trusted_peers.end(),
                                            arrival.sender->ip) != account.trusted_peers.end())
                return true;
        }
        return false;
    }

    // ---- dispatch ------------------------------------------------------------------
    void drain(Instant now);
    bool early(Event& e, Instant now);
    bool admit(Event& e, Instant now);
    bool fail_over(Event& e, Instant now);
    bool on_call_event(Event& e, Instant now);
    bool last_answer(Event& e, Instant now);
    void hand_over(Event e);
    void take_outside(NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    void take_referral(NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    void lapse_referrals(Instant now);
    // ---- push announcements --------------------------------------------------------
    std::optional<Instant> announcement_deadline() const;
    void pair_arrivals(std::size_t first, Instant now);
    void remember(CallHandle call, Arrival arrival);
    void expire_announcements(Instant now);
    void forget_arrival(CallHandle call);
    std::expected<void, UaError> refresh_binding(AccountId id, Instant now);
    // True when a REGISTER went; the caller drains.
    std::expected<bool, UaError> refresh_binding_undrained(AccountId id, Instant now);
    void refresh_owed_on(TransportId transport, Instant now);
    void settle(Instant now);
    void respond(NonInviteServerId id, const OutgoingResponse& r, Instant now) { (void)endpoint.respond(id, r, now); }
    void respond_invite(InviteServerId id, const OutgoingResponse& r, Instant now) {
        (void)endpoint.respond_invite(id, r, now);
    }
    // ---- calls (call_flow.cpp, call_events.cpp, call_control.cpp) ------------------
    // The one way a call ends: CallEndReason, causes, CallEnded, and every map cleared.
    void finish(CallHandle h, CallEndReason reason, Instant now, std::optional<StatusCode> status = std::nullopt,
                std::optional<OwnedMessage> response = std::nullopt);
    void ended_because(CallHandle h, const OwnedMessage& request);
    std::optional<std::uint16_t> incoming_refusal(const RawMessage& raw, std::optional<CallHandle>& replaced);
    bool on_incoming(Event& e, Instant now);
    // ---- caller verification (caller_verification.cpp) ------------------------------
    void announce_or_verify(CallHandle h, std::optional<AccountId> line, const OwnedMessage& request,
                            std::shared_ptr<const CallIdentity> identity, Instant now);
    void release_held(CallHandle h, stir::Held held, CallerVerification verification, Instant now);
    void certificate_waits_due(Instant now);
    std::optional<Instant> certificate_wait_deadline() const;
    void on_progress(CallHandle h, StatusCode status, const OwnedMessage& response, bool answer_wanted);
    void on_answered(CallHandle h, DialogId dialog, const OwnedMessage& response, Instant now);
    void note_session(CallHandle h, const OwnedMessage& response);
    std::optional<CallHandle> branch(InviteClientId invite, std::optional<DialogId> dialog);
    void keep_branch(CallHandle h, InviteClientId invite, DialogId dialog, bool offered);
    void end_branches(InviteClientId invite, CallEndReason reason, std::optional<StatusCode> status,
                      const std::optional<OwnedMessage>& response, Instant now);
    void remember_request(CallHandle h, AnyTransactionId transaction, Method method);
    void call_retry_went(CallHandle h, AnyTransactionId old, InviteClientId fresh);
    // Sends the call's INVITE again (after a 422 or to a redirection target).
    std::expected<InviteClientId, UaError> dial(CallHandle h, Instant now);
    // A BYE this end sends on its own, outside the application's hang-up.
    void bye_by_itself(DialogId dialog, std::optional<Reason> reason, Instant now);
    void hang_up_by_itself(CallHandle h, Instant now);
    bool follow_redirect(CallHandle h, InviteClientId invite, const OwnedMessage& response, Instant now);
    bool retry_422(CallHandle h, const OwnedMessage& response, Instant now);
    void settle_calls(Instant now);
    // The call an in-dialog request belongs to, for the handlers of requests inside dialogs.
    std::optional<CallHandle> call_of_dialog(DialogId dialog) const;
    // The Contact the call's messages carry: the registrar's GRUU when taught, else the account's.
    std::string contact_of(CallHandle call) const;
    std::optional<CallIdentity> identity_of(const Call& call) const;
    // ---- requests inside a call's dialog and its in-call changes (call_incall.cpp) ----
    // This end's offers and keypad INFOs in flight, each at most one per call.
    std::unordered_map<AnyTransactionId, CallHandle> offer_transactions;
    std::unordered_map<AnyTransactionId, CallHandle> dtmf_transactions;
    // The far end's offers handed to the application, by transaction: the call each waits in
    // (an entry whose call moved on is checked against the call and dropped).
    std::unordered_map<AnyTransactionId, CallHandle> waiting_offer_calls;
    void wait_for_offer(CallHandle h, AnyTransactionId transaction);
    // Enters `dialog` as `h`'s in the dialog look-up and in the call's own keys.
    void index_dialog(Call& call, CallHandle h, DialogId dialog);
    bool in_call(Event& e, Instant now);
    InCall& incall_of(CallHandle h);
    void offer_in(CallHandle h, AnyTransactionId transaction, const OwnedMessage& request, Instant now);
    void on_prack(CallHandle h, NonInviteServerId transaction, ProvisionalResponseId provisional,
                  const OwnedMessage& request, Instant now);
    void info_in(std::optional<CallHandle> h, NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    bool offer_answered(AnyTransactionId transaction, std::optional<StatusCode> status,
                        const std::optional<OwnedMessage>& response, bool glare, Instant now);
    std::expected<void, UaError> send_offer(CallHandle h, const renegotiate::Outgoing& offer, Instant now);
    std::expected<void, UaError> change_hold(CallHandle h, bool hold, Instant now);
    void send_waiting_holds(Instant now);
    std::expected<void, UaError> send_one_dtmf_info(CallHandle h, const dtmf::QueuedKey& key, Instant now);
    void dtmf_answered(AnyTransactionId transaction, std::uint16_t status, Instant now);
    void report_session(CallHandle h);
    // The ACK of a 2xx that carried this end's offer brings the answer; `reported`: the
    // first answer's SessionChanged was already raised.
    void ack_in_call(CallHandle h, const OwnedMessage& ack, bool reported, Instant now);
    // The 200 to the call's INVITE (call_control.cpp); `answer` or a deferred answer sends it.
    std::expected<void, UaError> send_answer(CallHandle call, std::optional<std::string> sdp, Instant now);
    // After the call's 200 went: the call its INVITE's Replaces named is ended, with CallReplaced.
    void shut_down_replaced(CallHandle call, Instant now);
    // CANCEL, 486 or BYE as the call's state calls for (call_control.cpp).
    std::expected<void, UaError> end_call(CallHandle call, const std::vector<Extra>& fields,
                                          const std::vector<Reason>& reasons, Instant now);
    std::expected<void, UaError> refuse(CallHandle call, std::uint16_t status, const std::vector<Extra>& fields,
                                        CallEndReason why, Instant now);
    void run_watch(CallHandle h, Instant now);
    // `retried`: the refresh goes again after a glare, and a second glare ends it.
    void send_refresh(CallHandle h, timers::Due due, bool retried, Instant now);
    // Reads again the deadlines of the calls reached for writing since the last time.
    void settle_deadlines();
    // Through `call_keys`, settled first: the call waiting for `provisional`'s PRACK, and
    // the calls whose branches came from `invite` (handle order).
    std::optional<CallHandle> call_watching(const ProvisionalResponseId& provisional);
    std::vector<CallHandle> branches_of(InviteClientId invite);
    std::optional<Instant> incall_deadline();
    void incall_due(Instant now);
    void incall_due_for(CallHandle h, Instant now);
    std::uint32_t draw();

    // ---- timers --------------------------------------------------------------------
    void settle_keepalives(Instant now);
    void send_datagram_keepalives(Instant now);
    Duration jittered(Duration interval);

    // ---- flows (flows.cpp) -----------------------------------------------------------
    // The protocol and far end of a bound transport; a datagram socket has no far end.
    std::optional<std::pair<TransportProtocol, std::optional<SocketAddr>>> bound_far_end(TransportId id) const;
    std::optional<TransportId> flow_for(AccountId id, TransportProtocol protocol, const SocketAddr& address) const;
    FlowCheck account_flow(AccountId id, Instant now);
    void stream_opening(TransportId id, TransportProtocol protocol, const SocketAddr& destination,
                        StreamIdentity identity);
    std::vector<StreamIdentity> stream_identities_wanted(TransportProtocol protocol,
                                                         const SocketAddr& destination) const;
    void flow_unavailable(Instant now);
    void flow_unavailable_on(TransportId id, Instant now);
    void settle_flows(Instant now);
    // After a transport-bound input: waiting accounts look for their flow again.
    void flows_bound(Instant now);
    // After a transport closed or failed.
    void flow_lost(TransportId id);
    bool register_waits(AccountId id) const;

    // ---- WebSocket links (websocket_flow.cpp) ----------------------------------------
    // None when the input is not the links'; else the result of the last message delivered.
    std::optional<std::expected<void, ReceiveError>> websocket_input(const NetworkInput& input, Instant now);
    void websocket_over(TransportId id, std::string text, TransportFailure kind, Instant now);
    void fire_websockets(Instant now);
    void rewrite_contacts_for(const StreamRoute& route, std::string_view name);

    // ---- network change recovery (recovery.cpp) -------------------------------------
    void recover(lifecycle::RecoveryKind kind, Instant now);
    void climb(Instant now);
    lifecycle::SuspendCounts distrust(Instant now);
    // Starts again every retrying subscription with nothing in flight; whether any went.
    bool restart_subscriptions(Instant now);
    lifecycle::SuspendCounts suspending(Instant now);
    lifecycle::RecoveryKind network_changed(const lifecycle::Network& before, const lifecycle::Network& after,
                                            Instant now);
    void address_found(Instant now);
    // A REGISTER was granted: the network works again, so the ladder ends.
    void recovered(Instant now);
    bool rebind(AccountId id, TransportId transport, const SocketAddr& server, const Uri& contact, Instant now);
    // Lists an earlier Contact of the account for removal by its next REGISTER (at most four;
    // the oldest goes first), unless it is listed already or equals the new one.
    void note_stale_contact(AccountId id, const std::string& old, std::string_view fresh);
    void readdress(TransportId transport, const std::vector<SocketAddr>& old_locals, const SocketAddr& public_address,
                   Instant now);

    // ---- parked and held requests (parked.cpp, held.cpp) --------------------------------
    void park(Parked p);
    // The ACK of a 2xx, a PRACK and the ACK of a re-INVITE's 2xx, parked when only a
    // stream transport can carry them.
    Sending ack_by_itself(DialogId dialog, std::optional<SharedBytes> body, Instant now);
    Sending prack_by_itself(CallHandle call, DialogId dialog, ProvisionalResponseId provisional,
                            std::optional<SharedBytes> body, Instant now);
    void ack_reinvite_by_itself(DialogId dialog, InviteClientId invite, Instant now);
    bool ack_parked(DialogId dialog) const;
    void notify_by_itself(CallHandle call, DialogId dialog, std::string event, OutgoingInDialogRequest request,
                          Instant now);
    void bye_by_itself_for(DialogId dialog, const std::vector<Reason>& reasons, Instant now);
    void resend_parked(Instant now);
    std::vector<AnyTransactionId> stream_waiting() const;
    std::vector<AnyTransactionId> invites_waiting() const;
    bool waiting_for_a_stream() const;
    bool wants_a_stream() const;
    void update_stream_clock(Instant now);
    void resume_what_waited_for_a_stream(Instant now);
    void give_up_on_a_stream(std::optional<std::vector<AnyTransactionId>> selected, Instant now);
    void stream_unavailable(Instant now);
    // Held requests whose 10 s are over.
    void streams_due(Instant now);
    void send_register_or_retry(AccountId id, bool removal, Instant now);
    // ---- calls and their requests held for a stream (held_calls.cpp) ----------------
    bool held_challenge(Event& e, Instant now);
    void settle_held_challenges(Instant now);
    void request_retry_went(AnyTransactionId old, AnyTransactionId fresh);
    void offer_retry_went(CallHandle h, AnyTransactionId old, AnyTransactionId fresh);
    // The challenged request sent again with the credentials of its call's account; none without them.
    std::optional<std::expected<AnyTransactionId, RetryError>> retry_for_call(AnyTransactionId tx, CallHandle h,
                                                                              Instant now);
    void release_request(AnyTransactionId transaction, std::optional<StatusCode> status, Instant now);
    void offer_failed(CallHandle h, AnyTransactionId transaction, std::optional<StatusCode> status,
                      std::optional<OwnedMessage> response, Instant now);
    // A retried offer that could not go: parked when it waits for a stream, else failed.
    void offer_unsent(CallHandle h, const renegotiate::Outgoing& offer, const UaError& error);
    void retry_offer(CallHandle h, Instant now);
    bool shrink_waiting_invite(InviteClientId invite, Instant now);
    // A placed call waits when its account's flow is not up yet.
    bool waits_for_flow(CallHandle h, Instant now);
    void dial_flow_calls(Instant now);
    std::optional<Instant> flow_call_deadline() const;
    void wait_for_flow(CallHandle h, Instant until);
    bool stop_waiting_for_flow(CallHandle h);
    void flow_calls_due(Instant now);
    // BYEs of calls hung up while their connection was down (call_control.cpp).
    std::expected<NonInviteClientId, SendError> send_bye(CallHandle call, const std::vector<Extra>& fields,
                                                         Instant now);
    void send_owed_byes(Instant now);
    std::optional<Instant> owed_bye_deadline();
    void owed_byes_due(Instant now);
    void give_up_flow_call(CallHandle h, Instant now);
    // The host cannot open the flow these accounts wait for.
    void give_up_flow_calls_of(const std::vector<AccountId>& accounts_given_up, Instant now);
    // A call hung up while its INVITE waits (for a flow or a stream) ends here.
    bool ended_while_held(CallHandle h, Instant now);
    void note_far_end(CallHandle h, const RawMessage& message);

    std::optional<AccountId> line_for(const RawMessage& message) const;
    bool better(AccountId a, AccountId b, const std::optional<Uri>& ruri) const;

    // ---- subscriptions this end makes (subscription.cpp) --------------------------------
    std::map<SubscriptionHandle, subscription::Record> subscriptions;
    // The SUBSCRIBE in flight of each subscription, at most one each.
    std::unordered_map<AnyTransactionId, SubscriptionHandle> subscribe_transactions;
    std::uint32_t next_subscription = 0;
    SubscriptionHandle mint_subscription(AccountId account, const Subscribe& request);
    void start_subscription(SubscriptionHandle h, Instant now);
    std::expected<void, UaError> send_in_dialog(SubscriptionHandle h, Duration expires, Instant now);
    Duration endpoint_timeout() const;
    // Closes the dialog unless another subscription (a fork sharing it) still uses it.
    void forget_subscription_dialog(SubscriptionHandle h, DialogId dialog);
    void refresh_subscription(SubscriptionHandle subscription, Instant now);
    void ask_for_full_state(SubscriptionHandle h, Instant now);
    std::uint64_t subscription_backoff(subscription::Record& r, std::optional<std::uint32_t> retry_after);
    void retry_subscription(SubscriptionHandle h, SubscriptionEnd reason, std::optional<StatusCode> status,
                            std::optional<OwnedMessage> response, std::optional<std::uint32_t> retry_after, Instant now);
    void try_again_before_it_lapses(SubscriptionHandle h, std::optional<std::uint32_t> retry_after, Instant now);
    void end_subscription(SubscriptionHandle h, SubscriptionEnd reason, std::optional<StatusCode> status,
                          std::optional<OwnedMessage> response);
    void subscribe_retry_went(SubscriptionHandle h, AnyTransactionId old, AnyTransactionId fresh);
    void subscriptions_due(Instant now);
    std::optional<Instant> subscription_deadline() const;
    void settle_subscription_challenges();
    void on_subscribe_answer(SubscriptionHandle h, AnyTransactionId tx, StatusCode status, const OwnedMessage& response,
                             Instant now);
    void on_subscribe_unanswered(SubscriptionHandle h, Instant now);
    bool subscription_event(Event& e, Instant now);
    void refuse_notify(NonInviteServerId transaction, std::uint16_t status, Instant now);
    std::optional<SubscriptionHandle> fork_subscription(SubscriptionHandle h);
    void take_notify_outside(NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    void on_known_notify(bool matched, SubscriptionHandle h, NonInviteServerId transaction, const OwnedMessage& request,
                         Instant now);
    // The NOTIFY's body, by its type, to the subscription's documents; Notified and what follows.
    void take_notify_body(SubscriptionHandle h, const OwnedMessage& request, Instant now);
    bool package_is(SubscriptionHandle h, std::string_view package) const;
    void unsubscribe_now(SubscriptionHandle h, Instant now);
    // A message-summary NOTIFY nobody subscribed to, from the account's own server.
    bool take_unsolicited_summary(NonInviteServerId transaction, const OwnedMessage& request, Instant now);

    // ---- pager-mode MESSAGE (message.cpp) ------------------------------------------------
    // One sent MESSAGE until its final outcome.
    struct SentMessage {
        AccountId account;
        std::string to;  // "<" target ">": one waits per target
        std::optional<OwnedMessage> challenge;
        AnyTransactionId challenge_tx;
        std::optional<AnyTransactionId> parked_retry;
    };
    static constexpr std::size_t kMessageCeiling = 1300;
    static constexpr std::size_t kMessageReceiveLimit = 32768;
    std::map<MessageHandle, SentMessage> sent_messages;
    std::unordered_map<AnyTransactionId, MessageHandle> message_transactions;
    std::uint32_t next_message = 0;
    void finish_message(MessageHandle h, StatusCode status, std::optional<OwnedMessage> response);
    void message_retry_went(MessageHandle h, AnyTransactionId old, AnyTransactionId fresh);
    bool message_event(Event& e, Instant now);
    void settle_message_challenges();
    void on_incoming_message(std::optional<CallHandle> call, NonInviteServerId transaction, const OwnedMessage& request,
                             Instant now);

    // ---- presence publication (publication.cpp) ------------------------------------------
    std::map<PublicationHandle, publication::Publication> publications;
    std::unordered_map<AnyTransactionId, PublicationHandle> publish_transactions;
    // Challenged PUBLISHes whose retry has not left yet, with the challenge's status.
    std::unordered_map<AnyTransactionId, std::pair<PublicationHandle, StatusCode>> publish_challenges;
    std::uint32_t next_publication = 0;
    void forget_publication(PublicationHandle h);
    void pump_publication(PublicationHandle h, Instant now);
    bool publication_event(Event& e, Instant now);
    void settle_publish_challenges(Instant now);
    // The publications whose challenged request waits for a stream transport, in handle order.
    std::vector<std::pair<PublicationHandle, AnyTransactionId>> publications_waiting() const;
    void publish_retry_went(PublicationHandle h, AnyTransactionId old, AnyTransactionId fresh);
    void publications_due(Instant now);
    std::optional<Instant> publication_deadline() const;

    // ---- transfer and trickle ICE (transfer_flow.cpp) ----------------------------------
    std::map<CallHandle, transfer::Accepted> accepted_referrals;  // with held_referrals, at most 16
    std::unordered_map<AnyTransactionId, CallHandle> refer_transactions;
    // The REFERs handed to the application and not yet decided on, by transaction: the call
    // each waits in (an entry whose call decided since is checked and dropped at its end).
    std::unordered_map<AnyTransactionId, CallHandle> pending_referrals;
    std::unordered_map<AnyTransactionId, CallHandle> notify_transactions;  // bounded
    std::unordered_map<AnyTransactionId, CallHandle> trickle_transactions;
    bool transfer_event(Event& e, Instant now);
    std::expected<void, UaError> refer(CallHandle h, std::string_view refer_to, Instant now);
    void refer_over(AnyTransactionId tx, std::uint16_t status, bool no_subscription = false);
    // A challenged REFER sent again with credentials: the transfer goes on under the retry.
    void refer_retry_went(AnyTransactionId old, AnyTransactionId fresh);
    void on_notify(CallHandle h, NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    void transfer_refer_in(CallHandle h, NonInviteServerId transaction, const OwnedMessage& request, Instant now);
    void refer_subscribe(std::optional<CallHandle> call, DialogId dialog, NonInviteServerId transaction,
                         const OwnedMessage& request, Instant now);
    transfer::Referred* referred_mut(CallHandle key);
    // A REFER the call holds that can no longer be answered is dropped.
    void drop_unanswerable_refer(CallHandle h);
    std::string referral_contact_of(AccountId account, Instant now);
    std::optional<std::pair<DialogId, std::string>> notifier_of(CallHandle key, Instant now);
    void notify(CallHandle key, std::string_view body, std::string_view state, Instant now);
    void report_transfer(CallHandle call, std::uint16_t status, Instant now);
    void close_subscription(CallHandle key, std::uint16_t status, std::string_view state, Instant now);
    void release_finished_referral(CallHandle key);
    void subscribed(CallHandle key, bool no_subscription, Instant now);
    void transfer_call_ended(CallHandle h, std::optional<StatusCode> status, CallEndReason reason, Instant now);
    std::optional<Instant> transfer_deadline();
    void transfer_due(Instant now);
    void trickle_heard(CallHandle h, const RawMessage& response, bool has_dialog);
    std::expected<void, UaError> send_trickle(CallHandle h, Instant now);
    void trickle_over(AnyTransactionId tx, std::uint16_t status, Instant now);
    void trickle_settle(Instant now);
    // The Recv-Info field a response to the call's INVITE carries, if any.
    std::vector<std::pair<HeaderName, std::string>> trickle_for_response(CallHandle h, std::optional<std::string_view> sdp,
                                                                         bool reliable_or_final);
};


}  // namespace kelvor::ua
