#pragma once
// The user agent: the sans-I/O layer above the SIP endpoint that turns it into a
// telephone. Network input, the caller's `now` and operations go in; transmits,
// events and the next deadline come out.
//
// Poll order after every call: `poll_transmit` until none, `poll_event` until
// none, then `poll_timeout`.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/error.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/flows.hpp"
#include "kelvor-ua/handles.hpp"
#include "kelvor-ua/snapshot.hpp"
#include "kelvor-ua/place.hpp"
#include "kelvor-ua/redirect.hpp"
#include "kelvor-ua/recovery.hpp"
#include "kelvor-ua/refer_values.hpp"
#include "kelvor-ua/subscription.hpp"

namespace kelvor::stir {
struct Settings;
}
namespace kelvor {
struct Counters;
}
namespace kelvor::diag::record {
class Records;
}  // namespace kelvor::diag::record

namespace kelvor::replay::recording {
class Recording;
struct RecordError;
}  // namespace kelvor::replay::recording

namespace kelvor::ua {

namespace quality_report {
struct CallQuality;
}  // namespace quality_report
namespace screening {
class Screen;
struct Rate;
class Guard;
}  // namespace screening

// Why the host reports a transport failed.
enum class TransportFailure : std::uint8_t { Refused, Reset, Unreachable, TimedOut, Closed, Other };

// One network input from the host.
struct NetworkInput {
    struct Datagram {
        SocketAddr remote;
        SocketAddr local;
        TransportId transport;
        std::string_view bytes;
    };
    struct Stream {
        TransportId transport;
        std::string_view bytes;
    };
    struct Closed {
        TransportId transport;
    };
    struct Bound {
        TransportId transport;
        SocketAddr local;
        TransportProtocol protocol;
        std::optional<SocketAddr> remote;  // a connected stream's far end
    };
    struct Lost {
        TransportId transport;
        TransportFailure kind = TransportFailure::Other;
    };
    std::variant<Datagram, Stream, Closed, Bound, Lost> value;

    template <class T>
    NetworkInput(T v) : value(std::move(v)) {}  // NOLINT: any variant stands as an input
};

// The application's settings for the call a transfer places.
struct TransferOptions {
    std::vector<Extra> headers;            // in order; Referred-By and Replaces are the stack's
    std::optional<NextHop> destination;    // in place of the account's own route
    bool keep_all_forks = false;
};

class UserAgent {
public:
    // Fails only when the endpoint refuses the timer configuration.
    static std::expected<UserAgent, TimerConfigError> create(const EndpointConfig& config,
                                                             std::span<const std::uint8_t, 32> entropy);
    UserAgent(UserAgent&&) noexcept;
    UserAgent& operator=(UserAgent&&) noexcept;
    ~UserAgent();

    // ---- the poll cycle ----------------------------------------------------------------
    // The endpoint's verdict on the bytes; the drain runs either way.
    std::expected<void, ReceiveError> receive(const NetworkInput& input, Instant now);
    std::optional<UaEvent> poll_event();
    std::optional<Transmit> poll_transmit();
    std::optional<Instant> poll_timeout() const;
    void handle_timeout(Instant now);

    // ---- wire recording and cold start -------------------------------------------------
    void start_recording(std::optional<std::string_view> note = std::nullopt);
    // Nothing, the finished recording, or the error that ended it; kept until cleared.
    std::optional<std::expected<replay::recording::Recording, replay::recording::RecordError>> stop_recording();
    void clear_stopped_recording();
    void cold_start(Instant now);
    // The endpoint's per-call diagnostic records as one JSON text.
    std::string diagnostics_json() const;
    // The endpoint's health counters (retransmissions, timeouts, refusals at a limit).
    const kelvor::Counters& endpoint_counters() const;
    // Every message sent and received passes this hook first; none removes it.
    void set_message_hook(std::optional<MessageHook> hook);
    // The same records as they are kept, for a reader that prints them its own way.
    const diag::record::Records& diagnostic_records() const;
    std::optional<Duration> time_to_ready(AccountId id) const;

    // ---- accounts ----------------------------------------------------------------------
    AccountId add_account(Account account);
    void remove_account(AccountId id);
    std::expected<void, UaError> retarget(AccountId id, const SocketAddr& address, Instant now);
    std::expected<void, UaError> set_access_token(AccountId id, std::optional<std::string_view> token);
    std::optional<RegistrationState> registration_state(AccountId id) const;
    const Account* account(AccountId id) const;
    // Ascending.
    std::vector<AccountId> accounts() const;
    // The account an incoming request is addressed to, for the arrival being handled.
    std::optional<AccountId> line_for(const RawMessage& message) const;
    // Gives up an account's registration and raises RegistrationFailed.
    void give_up(AccountId id, RegistrationFailure reason, std::optional<StatusCode> status,
                 std::optional<OwnedMessage> response);

    // ---- registration ------------------------------------------------------------------
    std::expected<void, UaError> send_register(AccountId id, bool removal, Instant now);
    std::expected<void, UaError> register_account(AccountId id, Instant now);
    std::expected<void, UaError> unregister(AccountId id, Instant now);
    // What the registrar taught the account, over its current flow when one is named.
    std::optional<RegistrarInfo> learned_for(AccountId id, std::optional<std::pair<TransportId, SocketAddr>> flow,
                                             Instant now) const;
    std::shared_ptr<const Credentials> credentials_for_challenge(std::optional<AccountId> owner,
                                                                 AnyTransactionId transaction);
    // The live binding as bytes to keep across a suspension, and its restoration.
    std::optional<std::vector<std::uint8_t>> freeze_registration(AccountId id, Instant now) const;
    std::expected<void, SnapshotError> thaw_registration(AccountId id, std::span<const std::uint8_t> bytes,
                                                         Duration slept, Instant now);
    std::optional<PushEcho> push_echo(AccountId id) const;
    // The host's DNS answer to a LookupWanted question.
    std::expected<void, UaError> looked_up(AccountId id, const Query& query, const LookupAnswer& answer, Instant now);
    // The located addresses, the one in use first.
    std::vector<SocketAddr> located_targets(AccountId id) const;
    // The host's answer to ResolveNeeded: a dialog's next hop as socket addresses, in the
    // host's order, and the protocol to reach them by when the host chose one. False when
    // the dialog is gone.
    bool resolved(DialogId dialog, std::span<const SocketAddr> addresses, std::optional<TransportProtocol> protocol);
    bool dialog_lives(DialogId dialog) const;
    // An OPTIONS to the account's server; ServerProbed tells how it went.
    std::expected<ProbeHandle, UaError> probe_server(AccountId id, Instant now);

    // ---- calls: contacts, GRUU, focus ---------------------------------------------------
    bool wants_gruu(CallHandle call) const;
    std::string current_contact(CallHandle call, Instant now) const;
    void fold_gruu(CallHandle call, std::vector<Extra>& headers) const;
    std::expected<void, UaError> set_focus(CallHandle call, bool on);
    std::optional<Uri> call_conference(CallHandle call) const;
    std::expected<void, UaError> check_advertised(CallHandle call, std::string_view contact,
                                                  std::optional<std::string_view> sdp) const;
    std::optional<CallState> call_state(CallHandle call) const;

    // ---- calls: placing and queries ----------------------------------------------------
    // Places a call from the account; a call that fails to start leaves no record behind.
    std::expected<CallHandle, UaError> call(AccountId account, const OutgoingCall& outgoing, Instant now);
    // Ascending.
    std::vector<CallHandle> calls() const;
    // The same handles, ascending, each handed to `each`, for a caller that keeps them in
    // storage of its own: the walk builds nothing.
    template <class Each>
    void each_call(Each each) const {
        walk_calls([](void* context, CallHandle h) { (*static_cast<Each*>(context))(h); }, &each);
    }
    std::optional<AccountId> call_account(CallHandle call) const;
    // True for a call the far end placed.
    std::optional<bool> call_direction(CallHandle call) const;
    // Where the call's signalling goes: the INVITE's sender, or the first hop it was sent to.
    std::optional<SocketAddr> call_far_address(CallHandle call) const;
    // A copy of who the call is with; an outgoing call's holds no caller evidence.
    std::optional<CallIdentity> call_identity(CallHandle call) const;
    // Whether the call's first hop is TLS or WSS; none when it cannot be told.
    std::optional<bool> placing_securely(AccountId account, const OutgoingCall& outgoing) const;

    // The call's dialog, early or confirmed; none before it has one. In-dialog requests
    // find their call through it.
    std::optional<DialogId> call_dialog(CallHandle call) const;
    // True once this end offered or answered on the call.
    bool has_described(CallHandle call) const;
    std::vector<Extra> application_headers(CallHandle call) const;
    // Whether the call's signalling travels over TLS or WSS; none when it cannot be told.
    std::optional<bool> call_signalling_secure(CallHandle call) const;
    // Replaces the fields the call's own responses, BYE and re-offers carry.
    std::expected<void, UaError> respond_with_headers(CallHandle call,
                                                      const std::vector<std::pair<HeaderName, std::string>>& fields);

    // ---- calls: ringing, answering, refusing, redirecting, ending ----------------------
    // 180, or 183 with early SDP.
    std::expected<void, UaError> ring(CallHandle call, std::optional<std::string_view> sdp, Instant now);
    // 200 with the answer, or with an offer when the INVITE carried none (the ACK answers).
    std::expected<void, UaError> answer(CallHandle call, std::optional<std::string_view> sdp, Instant now);
    std::expected<void, UaError> refuse(CallHandle call, std::uint16_t status, const std::vector<Extra>& fields,
                                        Instant now);
    // `refuse` with the call's application fields; the call ends as refused.
    std::expected<void, UaError> reject(CallHandle call, std::uint16_t status, Instant now);
    std::expected<void, UaError> redirect(CallHandle call, const redirect::Redirect& to, Instant now);
    // CANCEL, 486, or BYE as the call's state calls for; nothing for a call already ending.
    std::expected<void, UaError> end_call(CallHandle call, const std::vector<Extra>& fields,
                                          const std::vector<Reason>& reasons, Instant now);
    std::expected<void, UaError> hangup(CallHandle call, Instant now);
    std::expected<void, UaError> hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now);
    // The answer to an offer the far end made in its reliable provisional (sent in the PRACK)
    // or in the 2xx to an INVITE without offer (sent in the ACK): the events that raised
    // `answer_wanted` are waiting for it.
    std::expected<void, UaError> answer_late_offer(CallHandle call, std::string_view sdp, Instant now);
    // ---- calls: in-call changes (incall_control.cpp) -------------------------------------
    // This end's new offer, or one whose section directions it decides (codec change, new
    // address); the answer raises SessionChanged or SessionChangeFailed.
    std::expected<void, UaError> reoffer(CallHandle call, std::string_view sdp, Instant now);
    std::expected<void, UaError> change_formats(CallHandle call, std::string_view sdp, Instant now);
    // A hold or resume asked while another change runs waits for it; asking back cancels it.
    std::expected<void, UaError> hold(CallHandle call, Instant now);
    std::expected<void, UaError> resume(CallHandle call, Instant now);
    std::optional<Hold> hold_state(CallHandle call) const;
    // Answers or refuses the far end's offer a Reoffer event handed over.
    std::expected<void, UaError> accept_reoffer(CallHandle call, std::string_view sdp, Instant now);
    std::expected<void, UaError> reject_reoffer(CallHandle call, std::uint16_t status, Instant now);
    // Keys sent by INFO, one in flight at a time; `plain` sends application/dtmf, else
    // application/dtmf-relay; 0 ms is the default duration.
    std::expected<void, UaError> send_dtmf_info(CallHandle call, std::string_view digits, bool plain,
                                                std::uint32_t duration_ms, Instant now);
    // A recording session offered again with a new metadata document.
    std::expected<void, UaError> update_recording_metadata(CallHandle call, std::string_view metadata, Instant now);
    // The end-of-call PUBLISH to the account's collector: true when it went, false when
    // there is nothing to send or nowhere to send it.
    std::expected<bool, UaError> send_quality_report(CallHandle call, const quality_report::CallQuality& measured,
                                                     Instant now);
    // Whether this incoming call's provisional responses go reliably.
    bool reliably(CallHandle call) const;

    // ---- calls: transfer by REFER (transfer_flow.cpp) ----------------------------------
    // One transfer at a time per call, until a NOTIFY tells its final status.
    std::expected<void, UaError> refer(CallHandle call, std::string_view refer_to, Instant now);
    std::expected<void, UaError> transfer(CallHandle call, const Uri& target, Instant now);
    std::expected<CallHandle, UaError> consult(CallHandle call, const OutgoingCall& outgoing, Instant now);
    // Attended: the call's far end is asked to replace the consultation's dialog.
    std::expected<void, UaError> transfer_to(CallHandle call, CallHandle consultation, Instant now);
    // The REFER a call or a referral holds: answered 202 and the referred call placed.
    std::expected<CallHandle, UaError> accept_transfer(CallHandle handle, std::optional<std::string_view> offer,
                                                       const TransferOptions& options, Instant now);
    std::expected<void, UaError> reject_transfer(CallHandle handle, std::uint16_t status, Instant now);
    // The REFER a call holds, accepted for a call the application placed itself.
    std::expected<void, UaError> accept_transfer_placed(CallHandle call, CallHandle placed, Instant now);
    // The media engine's newest candidate fragment; sent by INFO when the far end takes it.
    std::expected<void, UaError> trickle_ice(CallHandle call, std::string_view fragment, Instant now);

    // The Contact a referral's answers and NOTIFYs carry; empty for an unknown account.
    std::string referral_contact(AccountId account, Instant now) const;
    // Whether the handle names a referral outside any call that still waits for the
    // application's decision.
    bool referral_waiting(CallHandle handle) const;

    // ---- subscriptions (subscription.cpp) -----------------------------------------------
    // Sends the initial SUBSCRIBE; a subscription that cannot start ends with
    // SubscriptionEnded. Values holding CR, LF or NUL are refused.
    std::expected<SubscriptionHandle, UaError> subscribe(AccountId account, const Subscribe& request, Instant now);
    // With a dialog: a SUBSCRIBE with Expires 0, and the end on the notifier's terminating
    // NOTIFY; without: the end at once. Never subscribes again.
    std::expected<void, UaError> unsubscribe(SubscriptionHandle subscription, Instant now);
    std::optional<SubscriptionState> subscription_state(SubscriptionHandle subscription) const;
    // The busy-lamp table while the subscription is Pending or Active; none otherwise.
    std::shared_ptr<const DialogInfoTable> dialog_info(SubscriptionHandle subscription) const;
    // The conference event package at the focus; a call's focus, when its far end said it is one.
    std::expected<SubscriptionHandle, UaError> subscribe_conference(AccountId account, const Uri& focus, Instant now);
    std::expected<SubscriptionHandle, UaError> subscribe_call_conference(CallHandle call, Instant now);
    // The conference a pending or active subscription keeps, once a full or deleted document
    // named it; valid until the next call into the agent.
    const Conference* conference(SubscriptionHandle subscription) const;

    // ---- pager-mode MESSAGE (message.cpp) -----------------------------------------------
    // One MESSAGE outside any dialog; MessageSent tells its final outcome. A body over
    // 1,300 bytes needs an account whose own connection is a stream; one MESSAGE per
    // target waits at a time.
    std::expected<MessageHandle, UaError> message(AccountId account, const Uri& target, std::string_view content_type,
                                                  std::string_view body, Instant now);

    // ---- presence publication (publication.cpp) ------------------------------------------
    // The account's presence state, published with PUBLISH; Publication events follow.
    std::expected<PublicationHandle, UaError> publish_presence(AccountId account, const Presence& presence,
                                                               Instant now);
    std::expected<void, UaError> unpublish(PublicationHandle publication, Instant now);
    std::optional<PublicationHandle> presence_publication(AccountId account) const;

    // ---- push announcements --------------------------------------------------------------
    // (true, the call's handle) when the call already arrived; else (false, the waiting
    // announcement's id). Either way the account's binding is refreshed.
    std::expected<std::pair<bool, std::uint32_t>, UaError> announce_by(AccountId account, std::optional<Uri> caller,
                                                                       std::optional<std::string_view> call_id,
                                                                       Instant now);
    std::expected<std::pair<bool, std::uint32_t>, UaError> announce_any(AccountId account,
                                                                        std::optional<std::string_view> call_id,
                                                                        Instant now);
    std::expected<std::pair<bool, std::uint32_t>, UaError> announce_call(AccountId account, const Uri& caller,
                                                                         std::optional<std::string_view> call_id,
                                                                         Instant now);
    std::expected<void, UaError> refresh_binding(AccountId account, Instant now);
    bool forget_announcement(AnnouncementId id);
    // ---- flows and keep-alives ---------------------------------------------------------
    // The host says which identity the connection it is opening was checked against.
    void stream_opening(TransportId id, TransportProtocol protocol, const SocketAddr& destination,
                        StreamIdentity identity);
    std::optional<TransportId> flow_for(AccountId id, TransportProtocol protocol, const SocketAddr& address) const;
    FlowCheck account_flow(AccountId id, Instant now);
    // One entry per distinct identity the waiting accounts need, longest wait first.
    std::vector<StreamIdentity> stream_identities_wanted(TransportProtocol protocol,
                                                         const SocketAddr& destination) const;
    // The host could not open a wanted stream, naming no known transport or naming one.
    void flow_unavailable(Instant now);
    void flow_unavailable_on(TransportId id, Instant now);
    // The stack-wide keep-alive of UDP flows behind a NAT; none turns it off.
    std::expected<void, UaError> keep_registrar_flows_alive(std::optional<Duration> interval, Instant now);

    // ---- requests held for a stream transport -------------------------------------------
    bool waiting_for_a_stream() const;
    // Also true while requests the user agent sent on its own are parked.
    bool wants_a_stream() const;
    void resume_what_waited_for_a_stream(Instant now);
    // Gives up the listed waits, or every one, with 513.
    void give_up_on_a_stream(std::optional<std::vector<AnyTransactionId>> transactions, Instant now);
    // The host cannot open a stream: everything held and parked is given up.
    void stream_unavailable(Instant now);

    // ---- network change recovery ----------------------------------------------------
    lifecycle::SuspendCounts suspending(Instant now);
    void resumed(Instant now);
    void interface_lost(Instant now);
    void name_resolution_lost(Instant now);
    lifecycle::RecoveryKind network_changed(const lifecycle::Network& before, const lifecycle::Network& after,
                                            Instant now);
    void address_found(Instant now);
    // False when there is no such account.
    bool rebind(AccountId id, TransportId transport, const SocketAddr& server, const Uri& contact, Instant now);
    // A Contact an earlier run of the host registered for the account, which may still be
    // bound at the registrar: the next REGISTER withdraws it first (";expires=0"), as it does
    // the old Contact after a rebind. The account's own Contact is never withdrawn so. False
    // when there is no such account.
    bool withdraw(AccountId id, const Uri& contact);
    // The transport's Contacts move from its old local addresses to the public one.
    void readdress(TransportId transport, const std::vector<SocketAddr>& old_locals, const SocketAddr& public_address,
                   Instant now);
    LifecycleState lifecycle_state() const;

    // Why the last WebSocket link on the transport ended, if one did.
    std::optional<std::pair<TransportFailure, std::string>> websocket_failure(TransportId id) const;

    // ---- settings ----------------------------------------------------------------------
    void set_referrals(bool on);
    void set_trickle_ice(bool on);
    // The wall clock a signed call's PASSporT and Date carry, and verified callers are
    // checked against: a Unix second and the instant it was read at.
    void set_stir(std::uint64_t unix_seconds, Instant read_at);
    // The caller-verification settings. Refused without trust anchors while an account
    // refuses unverified callers. The replay cache survives an unchanged capacity.
    std::expected<void, UaError> set_stir(stir::Settings settings);
    // The certificate material the host fetched for a held call (none when it could not),
    // which finishes the call's verification and releases or refuses it.
    std::expected<void, UaError> stir_certificate(CallHandle call,
                                                  std::optional<std::span<const std::uint8_t>> material, Instant now);
    void screen_with(std::unique_ptr<screening::Screen> policy);
    void unscreen();
    void set_screening_rate(const screening::Rate& rate);
    const screening::Guard& guard() const;

    struct State;

private:
    explicit UserAgent(std::unique_ptr<State> state);
    void walk_calls(void (*visit)(void* context, CallHandle call), void* context) const;
    std::expected<CallHandle, UaError> place_referred(CallHandle key, AccountId account, transfer::ReferTo refer_to,
                                                      std::optional<std::string_view> offer,
                                                      const TransferOptions& options, Instant now);
    std::unique_ptr<State> s_;
};

}  // namespace kelvor::ua
