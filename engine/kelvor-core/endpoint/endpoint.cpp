/*
 * Creates the endpoint, lets the host drain its two queues and carries out what the transaction
 * machines put out. apply_deferred turns an output into a queued Transmit and only reports the end
 * reason; retire then clears the side tables and queues the closing event. The message hook acts
 * in poll_transmit, as a payload leaves the queue. Diagnostics go to records_ along the way, filed
 * under the message's call key.
 */
#include "kelvor-core/endpoint/endpoint.hpp"

#include <algorithm>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/drained.hpp"

namespace kelvor {

namespace {

bool is_zero(Duration d) noexcept { return d.seconds == 0 && d.nanos == 0; }

// Hashes a label followed by the entropy, so the master source starts from a different value than
// tokens_, which is given the same 32 bytes directly.
KeySource::Block master_seed(std::span<const std::uint8_t, 32> entropy) {
    std::vector<std::uint8_t> input(KeySource::kMasterLabel.begin(), KeySource::kMasterLabel.end());
    input.insert(input.end(), entropy.begin(), entropy.end());
    auto digest = crypto::sha256(input);
    KeySource::Block out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    // Both buffers hold secret material, and freeing a vector does not clear its memory.
    crypto::secure_wipe(input.data(), input.size());
    crypto::secure_wipe(digest.data(), digest.size());
    return out;
}

// True for an empty payload too; "\r\n\r\n" passes, while one other character anywhere makes it
// false.
bool keepalive_bytes_only(std::string_view payload) noexcept {
    return std::all_of(payload.begin(), payload.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and driving

std::expected<Endpoint, TimerConfigError> Endpoint::create(const EndpointConfig& config,
                                                           std::span<const std::uint8_t, 32> entropy) {
    if (is_zero(config.timers.t1) || is_zero(config.timers.t2))
        return std::unexpected(TimerConfigError{TimerConfigError::Kind::ZeroTimer});
    // An absent interval is accepted; only one that is present and zero is refused.
    if (config.keepalive_interval && is_zero(*config.keepalive_interval))
        return std::unexpected(TimerConfigError{TimerConfigError::Kind::ZeroKeepalive});
    return Endpoint(config, entropy);
}

Endpoint::Endpoint(const EndpointConfig& config, std::span<const std::uint8_t, 32> entropy)
    : config_(config),
      master_([&] {
          // The lambda gives the seed a scope inside the initialiser list, so it can be wiped once
          // the key source is built from it.
          KeySource::Block seed = master_seed(entropy);
          KeySource k(seed);
          crypto::secure_wipe(seed.data(), seed.size());
          return k;
      }()),
      tokens_(entropy),
      records_(config.diagnostic_decisions, config.diagnostic_records) {
    transactions_.set_server_limit(config_.max_server_transactions);
}

std::optional<Event> Endpoint::poll_event() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<Transmit> Endpoint::poll_transmit() {
    // A dropped message leads on to the next one, so an empty result means the queue is drained,
    // not that the hook refused something.
    while (!transmits_.empty()) {
        Transmit t = std::move(transmits_.front());
        transmits_.pop_front();
        // Empty payloads and bare CR/LF keep-alives go out without the hook seeing them.
        if (!hook_ || t.payload.empty() || keepalive_bytes_only(t.payload.bytes())) return t;
        Verdict v = (*hook_)(HookedMessage{t.destination, t.payload.bytes(), false, t.protocol});
        if (std::holds_alternative<Verdict::Keep>(v.value)) return t;
        if (auto* r = std::get_if<Verdict::Replace>(&v.value)) return std::move(t).with_payload(Payload::copy_of(r->bytes));
        // Drop: go on with the next one.
    }
    return std::nullopt;
}

std::array<std::uint8_t, 32> Endpoint::reseed() {
    KeySource::Block b = master_.block();
    tokens_.rekey(b);
    return b;
}

// ---------------------------------------------------------------------------------------
// Applying outputs and retiring

std::optional<TerminationReason> Endpoint::apply_deferred(const Output& out, const std::optional<Flow>& flow,
                                                          AnyTransactionId id, bool retransmission) {
    if (out.message && flow) {
        const bool client = id.kind == TransactionKind::InviteClient || id.kind == TransactionKind::NonInviteClient;
        // Only responses on stream transports are checked here; client requests and datagram flows
        // go straight on.
        if (!client && !flow->protocol.is_unreliable() && !transports_.get(flow->transport)) {
            // The stream the request came on is gone: never queue onto it.
            Flow moved = *flow;
            // False means the response has nowhere to go and the transaction ends. On true, either
            // `moved` names another stream and the whole step runs again on it, or the transport
            // is unchanged and nothing is queued here, because the response waits for a new
            // connection.
            if (!send_on_lost_stream(*out.message, moved, id)) return TerminationReason::TransportFailed;
            if (moved.transport != flow->transport) return apply_deferred(out, moved, id, retransmission);
            return out.ended;
        }
        diag::Reason reason;
        if (client) {
            reason = retransmission ? diag::Reason::RequestRetransmitted : diag::Reason::RequestSent;
        } else {
            reason = retransmission ? diag::Reason::ResponseRetransmitted : diag::Reason::ResponseSent;
        }
        if (retransmission) count_retransmission(client, id);
        // The ACK of a refusal is written like the INVITE it acknowledges: compact where that was.
        std::optional<OwnedMessage> shortened;
        if (client && out.message->bytes().starts_with("ACK ")) {
            const Bound* bound = transports_.get(flow->transport);
            // Client flows skipped the lost-stream check above, so the transport may be gone and
            // the local address is then left empty.
            const DestinationRecord where{flow->destination, flow->transport, flow->protocol,
                                          bound != nullptr ? bound->local : SocketAddr{}};
            // If the rewrite fails, the ACK goes out as it was first written.
            if (auto written = written_for_the_datagram(*out.message, where)) shortened = std::move(*written);
        }
        const OwnedMessage& message = shortened ? *shortened : *out.message;
        // Notes the form actually queued, the shortened one if there is one. This comes before the
        // hook, so a message the hook later drops or replaces is still recorded as sent.
        note_wire(message.raw(), reason, true, *flow);
        queue(Transmit::on(*flow, Payload::of_message(message)));
    }
    return out.ended;
}

bool Endpoint::retire(AnyTransactionId id, TerminationReason reason) {
    const bool own = is_own_bye(id);  // known only until retire_client_parts forgets it
    retire_client_parts(id);  // fork sets, re-INVITE records
    cancels_.handle_transaction_ended(id);
    reinvites_.handle_transaction_ended(id);  // this end's re-INVITE, its ACK, the peer's in progress
    challenges_.forget_carried(id);  // a retry count ends with the transaction that carries it
    settle_retired(id);
    forget_transaction_dialog(id);  // a retired transaction belongs to no dialog
    if (auto ist = id.as<InviteServer>()) drop_reliables_of(*ist);
    // An id that is no longer live stops here, so a second call queues no second
    // TransactionTerminated.
    if (!transactions_.remove(id)) return false;
    if (auto nis = id.as<NonInviteServer>()) disarm_answer_guard(*nis);
    if (auto ict = id.as<InviteClient>()) disarm_reinvite_bound(*ict);
    release_if_drained(answer_guards_);
    release_if_drained(reinvite_bounds_);
    // The user never started the endpoint's own BYEs, so their end raises no event.
    if (!own) push(Event::TransactionTerminated{id, reason});
    return true;
}

// With a dialog the INVITE was a re-INVITE, and its failure ends that dialog; without one only the
// call attempt fails.
void Endpoint::invite_gave_up(InviteClientId invite, std::optional<DialogId> dialog, FailureReason reason,
                              std::optional<std::string_view> call_id) {
    // Every reason other than Timeout is recorded as a transport failure.
    records_.note(call_id, diag::Decision::plain(reason == FailureReason::Timeout ? diag::Reason::FailureTimeout
                                                                                 : diag::Reason::FailureTransport));
    if (dialog) {
        // Queued before forget_dialog, so the host reads the failure ahead of anything queued when
        // the dialog ends.
        push(Event::ReinviteFailed{invite, *dialog, std::nullopt, reason, std::nullopt});
        // A re-INVITE that got no answer leaves nothing to trust about the dialog.
        if (Dialog* d = dialogs_.get_mut(*dialog)) d->state = DialogState::Terminated;
        forget_dialog(*dialog, DialogEndReason::Gone);
    } else {
        push(Event::Failed{invite, std::nullopt, reason, std::nullopt});
    }
}

std::optional<std::string_view> Endpoint::tag_for(AnyTransactionId id) const { return transactions_.to_tag_of(id); }

// Keeps one To tag per transaction: if a 180 mints it, the later 200 finds the same tag and both
// belong to one dialog.
std::string Endpoint::tag_or_mint(AnyTransactionId id) {
    if (auto t = tag_for(id)) return std::string(*t);
    std::string tag = tokens_.token();
    transactions_.set_to_tag(id, tag);
    return tag;
}

// ---------------------------------------------------------------------------------------
// Diagnostics

void Endpoint::note_arrival(const RawMessage& message, diag::Reason reason, Instant now) {
    // The records hold the endpoint's clock, so this also moves what now() returns; it comes first
    // so that the note falls under the new time.
    records_.set_now(now);
    records_.note(diag::call_key(message), diag::Decision::about(message, reason, false));
}

void Endpoint::note_wire(const RawMessage& message, diag::Reason reason, bool out, const Flow& flow) {
    diag::Decision d = diag::Decision::about(message, reason, out);
    // The decision is made from the message alone, so the far address and protocol are filled in
    // from the flow.
    d.address = flow.destination;
    d.protocol = flow.protocol;
    records_.note(diag::call_key(message), std::move(d));
}

void Endpoint::note_failure_for(const RawMessage& message) {
    diag::Decision d = diag::Decision::about(message, diag::Reason::FailureRefused, false);
    // For a request only the decision is kept, without the message; a response keeps its message.
    if (message.is_request()) d.message.reset();
    records_.note(diag::call_key(message), std::move(d));
}

// Empty when the store has no request for the id or the request yields no call key. The result is
// an owned string, so it stays usable after the transaction is retired.
std::optional<std::string> Endpoint::call_of(AnyTransactionId id) const {
    const OwnedMessage* request = transactions_.request_of(id);
    if (!request) return std::nullopt;
    auto key = diag::call_key(request->raw());
    if (!key) return std::nullopt;
    return std::string(*key);
}

}  // namespace kelvor
