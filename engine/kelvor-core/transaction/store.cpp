/*
 * Keeps the live SIP transactions in four tables by kind, finds the one a message belongs to, and
 * tracks deadlines and load. Starting a transaction inserts its entry, fills the lookup indexes
 * and marks the entry unsettled. Queries on deadlines and counts first run settle(), which brings
 * the deadline queue, the per-source and per-dialog counts and the trimmed requests into line with
 * the machines. Time flows from earliest() to collect_due() to fire(), while remove() takes an
 * entry out of its table and indexes. An answered server transaction can leave a compact copy
 * behind through keep_answer(), which has to run while the entry still exists.
 */
#include "kelvor-core/transaction/store.hpp"

#include "kelvor-base/saturating.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/transaction/drained.hpp"

namespace kelvor {

namespace {

// A client without a flow yet counts as unreliable, so its machine arms the resend timer until
// set_out() puts a new machine in place.
bool reliable(const std::optional<Flow>& flow) { return flow && !flow->protocol.is_unreliable(); }

std::unexpected<StartError> refused(StartError::Kind k) { return std::unexpected(StartError{k, {}}); }
// Carries the header error along, because StartError::message() prints it for this kind.
std::unexpected<StartError> unkeyable(const HeaderError& e) {
    return std::unexpected(StartError{StartError::Kind::Key, e});
}

// The UAS dialog a request names: Call-ID, its To tag and its From tag, tags folded.
std::optional<std::string> dialog_scope_of(const RawMessage& request) {
    auto call_id = kelvor::call_id(request);
    if (!call_id) return std::nullopt;
    auto to = kelvor::to(request);
    if (!to) return std::nullopt;
    auto to_tag = to->tag();
    // Without a To tag the request names no dialog, so there is no scope to count it under.
    if (!to_tag) return std::nullopt;
    std::string scope(*call_id);
    scope += '\n';
    scope += ascii_lowered(to_tag->view());
    scope += '\n';
    // A missing From tag leaves the last part empty instead of failing. Call-ID "a1" with To tag
    // "X" and From tag "Y" gives "a1", "x" and "y" joined by line breaks.
    if (auto from = kelvor::from(request)) {
        if (auto from_tag = from->tag()) scope += ascii_lowered(from_tag->view());
    }
    return scope;
}

// Compares the parts of a key other than the method, since a CANCEL shares them with the request
// it cancels. Keys of the two different forms do not match each other.
bool same_but_method(const ServerKey& stored, const ServerKey& cancel) {
    if (auto* a = stored.rfc3261()) {
        auto* b = cancel.rfc3261();
        return b && a->branch == b->branch && a->sent_by == b->sent_by;
    }
    auto* a = stored.rfc2543();
    auto* b = cancel.rfc2543();
    return a && b && a->request_uri == b->request_uri && a->from_tag == b->from_tag && a->call_id == b->call_id &&
           a->cseq == b->cseq && a->top_via == b->top_via && a->to_tag == b->to_tag;
}

// The view points into the message's own bytes and must not outlive them; it is empty for a
// response.
std::string_view request_uri_text(const RawMessage& m) {
    auto* line = std::get_if<RequestLine>(&m.start_line);
    return line ? m.text(line->uri) : std::string_view();
}

// What an answered server transaction still needs of its request: the start line
// (method and Request-URI, spans kept as they were) and the fields that key, merge
// and answer it. A peer's large body or extra fields are not held for the lingering
// 64*T1 that answers retransmissions.
OwnedMessage answered_part(const OwnedMessage& request) {
    using K = HeaderName::Known;
    const RawMessage raw = request.raw();
    const std::size_t line_end = raw.bytes.find('\n');
    // With no line end there is no start line to cut after, so the request is kept whole.
    if (line_end == std::string_view::npos) return request;
    // Counts the start line with its line feed, plus two bytes for the closing empty line. A line
    // feed at offset 29 gives 32; a Via with a 3-byte name and a 20-byte value then adds 27, for
    // 59.
    std::size_t kept = line_end + 3;
    std::size_t slot_count = 0;
    auto wanted = [&](const HeaderSlot& slot) {
        for (K k : {K::Via, K::From, K::To, K::CallId, K::CSeq})
            if (kelvor::is_named(raw, slot, k)) return true;
        return false;
    };
    for (const HeaderSlot& slot : raw.slots)
        if (wanted(slot)) {
            // The 4 covers the ": " and the line end written around each kept field below.
            kept += raw.name(slot).size() + raw.value(slot).size() + 4;
            ++slot_count;
        }
    // A request that was trimmed before comes to exactly its own size and returns here, so
    // settling the same entry again does not rebuild it.
    if (kept >= raw.message_end) return request;  // nothing to gain

    std::string bytes;
    bytes.reserve(kept);
    // Copied to offset 0, as in the source, so the spans inside raw.start_line still point at the
    // right text when they are reused below.
    bytes.append(raw.bytes.substr(0, line_end + 1));
    std::vector<HeaderSlot> slots;
    slots.reserve(slot_count);
    // Appends the text and returns its offsets in the new buffer; the start has to be read before
    // the append.
    auto span_of = [&](std::string_view text) {
        const auto start = static_cast<std::uint32_t>(bytes.size());
        bytes.append(text);
        return Span{start, static_cast<std::uint32_t>(bytes.size())};
    };
    for (const HeaderSlot& slot : raw.slots) {
        if (!wanted(slot)) continue;
        // Starts from the old slot so that its other fields carry over; the name and value spans
        // are then pointed at the new bytes.
        HeaderSlot copy = slot;
        copy.name = span_of(raw.name(slot));
        bytes.append(": ");
        copy.value = span_of(raw.value(slot));
        bytes.append("\r\n");
        slots.push_back(copy);
    }
    bytes.append("\r\n");
    // Only a view over the local `bytes` and `slots`, so the owned copy must be made before they
    // go out of scope.
    RawMessage slim;
    slim.bytes = bytes;
    slim.slots = slots;
    slim.body_start = static_cast<std::uint32_t>(bytes.size());
    slim.message_end = slim.body_start;
    slim.start_line = raw.start_line;
    return slim.to_owned();
}

// Size used for the byte limits: the message text plus its header slots.
std::size_t bytes_of(const OwnedMessage& m) noexcept { return m.bytes().size() + m.slots().size() * sizeof(HeaderSlot); }

bool answered_finally(const InviteServerMachine& m) noexcept {
    using S = InviteServerMachine::State;
    // An INVITE stays in Proceeding through its provisionals and leaves it with the final
    // response, or when it is terminated.
    return m.state() != S::Proceeding;
}
bool answered_finally(const NonInviteServerMachine& m) noexcept {
    using S = NonInviteServerMachine::State;
    return m.state() == S::Completed || m.state() == S::Terminated;
}

}  // namespace

std::string StartError::message() const {
    switch (kind) {
        case Kind::Key: return "cannot key the transaction: " + header.message();
        case Kind::AtLimit: return "this end is at its limit on server transactions";
        case Kind::CancelPending: return "that INVITE is already being cancelled";
        case Kind::DialogInvitesFull: return "that dialog already has its INVITE transactions";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Starting

std::expected<std::pair<InviteClientId, Output>, HeaderError> Transactions::start_invite_client(
    OwnedMessage request, std::optional<Flow> flow, TimerConfig timers, Instant now) {
    // Keyed before anything is stored, so a request that can't be keyed leaves the store
    // unchanged.
    auto key = ClientKey::for_request(request.raw());
    if (!key) return std::unexpected(key.error());
    // Done before the output and the entry are made, so both come from the wiping copy.
    if (carries_credentials(request.raw())) request = request.wiping_copy();
    InviteClientMachine machine(timers, reliable(flow), now);
    // Taken before `request` moves into the entry.
    Output out = Output::send(request);
    const InviteClientId id(invite_clients_.insert(
        ClientEntry<InviteClientMachine>{std::move(request), *key, flow, std::move(machine), 0, std::nullopt, false}));
    // A later request with an equal key takes the mapping over. remove_entry() compares the id for
    // this reason, so ending the older transaction does not unmap the newer one.
    clients_.insert_or_assign(std::move(*key), AnyTransactionId(id));
    (void)unsettle(invite_clients_.get(id.raw), AnyTransactionId(id));
    return std::pair{id, std::move(out)};
}

std::expected<std::pair<NonInviteClientId, Output>, HeaderError> Transactions::start_non_invite_client(
    OwnedMessage request, std::optional<Flow> flow, TimerConfig timers, Instant now) {
    auto key = ClientKey::for_request(request.raw());
    if (!key) return std::unexpected(key.error());
    if (carries_credentials(request.raw())) request = request.wiping_copy();
    // Same order as for an INVITE: key, wiping copy, output, entry, mapping, and last the mark for
    // settle().
    NonInviteClientMachine machine(timers, reliable(flow), now);
    Output out = Output::send(request);
    const NonInviteClientId id(non_invite_clients_.insert(
        ClientEntry<NonInviteClientMachine>{std::move(request), *key, flow, std::move(machine), 0, std::nullopt, false}));
    clients_.insert_or_assign(std::move(*key), AnyTransactionId(id));
    (void)unsettle(non_invite_clients_.get(id.raw), AnyTransactionId(id));
    return std::pair{id, std::move(out)};
}

std::optional<Output> Transactions::set_out(AnyTransactionId id, OwnedMessage request, Flow flow,
                                            TimerConfig timers, Instant now) {
    // Gives a flow to a client transaction that was started without one. The key and its mapping
    // are not touched, so responses are still matched by what the first request was keyed on.
    auto restart = [&](auto* entry, auto machine) -> std::optional<Output> {
        using State = typename decltype(machine)::State;
        // Refused once a flow is set, so a second call can't restart a transaction that is already
        // on its way; one that has ended is refused too.
        if (entry == nullptr || entry->flow || entry->machine.state() == State::Terminated) return std::nullopt;
        if (carries_credentials(request.raw())) request = request.wiping_copy();
        entry->request = std::move(request);
        entry->flow = flow;
        // A new machine and not an adjusted one: its deadlines must run from this `now`, and
        // whether it resends depends on the flow that is known just now.
        entry->machine = std::move(machine);
        entry->retransmissions = 0;
        return Output::send(entry->request);
    };
    if (auto invite = id.as<InviteClient>())
        return restart(invite_client(*invite), InviteClientMachine(timers, reliable(flow), now));
    if (auto other = id.as<NonInviteClient>())
        return restart(non_invite_client(*other), NonInviteClientMachine(timers, reliable(flow), now));
    return std::nullopt;
}

// One field of either kind is enough; their values are not looked at.
bool Transactions::carries_credentials(const RawMessage& request) noexcept {
    for (const HeaderSlot& slot : request.slots)
        if (kelvor::is_named(request, slot, HeaderName::Known::Authorization) ||
            kelvor::is_named(request, slot, HeaderName::Known::ProxyAuthorization))
            return true;
    return false;
}

// Decides and changes no table, so the start methods call it before they insert anything.
std::optional<StartError> Transactions::admit(const RawMessage& request, ServerScope scope) const {
    const Method method = kelvor::method_or_empty(request);
    // A caller must always be able to stop a ringing call, so a CANCEL naming a live
    // INVITE passes the ceiling; one per INVITE keeps that bounded by the INVITEs.
    bool cancels_invite = false;
    if (method.is(Method::Known::Cancel)) {
        // A repeated CANCEL with a new key would otherwise open one more transaction
        // for the same INVITE each time.
        if (auto target = cancelled_by(request)) {
            // A CANCEL that names a non-INVITE transaction gets no exemption and counts against
            // the ceiling like other requests.
            if (auto invite = target->as<InviteServer>()) {
                if (cancel_of(*invite)) return StartError{StartError::Kind::CancelPending, {}};
                cancels_invite = true;
            }
        }
    }
    // A BYE inside a dialog passes as well, so a full table does not keep calls from being ended.
    const bool exempt = cancels_invite || (scope == ServerScope::InDialog && method.is(Method::Known::Bye));
    // With a limit of 100 the request that finds 100 live transactions is refused. Transactions
    // that just absorb copies are not in that number.
    if (!exempt && live_server_count() >= server_limit_) return StartError{StartError::Kind::AtLimit, {}};
    if (scope == ServerScope::InDialog && method.is(Method::Known::Invite)) {
        if (auto s = dialog_scope_of(request)) {
            // Answered re-INVITEs linger for their ACK (and 64*T1 after a 2xx) and
            // are held by the ceiling; only those still unanswered count here, or a
            // third re-INVITE within half a minute would be lost.
            auto it = dialog_invites_.find(*s);
            // The total of INVITEs in the dialog can't be below the number still unanswered, so
            // settling is needed only once the total has reached the limit.
            if (it != dialog_invites_.end() && it->second >= kInvitesPerDialog) {
                settle();
                auto u = dialog_unanswered_.find(*s);
                const std::size_t unanswered = u == dialog_unanswered_.end() ? 0 : u->second;
                if (unanswered >= kInvitesPerDialog) return StartError{StartError::Kind::DialogInvitesFull, {}};
            }
        }
    }
    return std::nullopt;
}

std::expected<std::pair<InviteServerId, Output>, StartError> Transactions::start_invite_server(
    const RawMessage& request, Flow flow, TimerConfig timers, ServerScope scope, const KeyFields* keyed) {
    auto method = kelvor::transaction_lookup_method(request);
    if (!method) return unkeyable(method.error());
    auto key = ServerKey::with_method(request, *method);
    if (!key) return unkeyable(key.error());
    // Checked after the key and before the first insert, so a refusal has nothing to undo.
    if (auto no = admit(request, scope)) return refused(no->kind);

    std::optional<OwnedMessage> trying;
    // If the 100 can't be built the transaction starts all the same; it then has nothing to send
    // now and nothing to repeat to an early copy of the INVITE.
    if (auto built = ResponseBuilder::for_request(request, StatusCode(100)).build()) trying = std::move(*built);
    Output out = trying ? Output::send(*trying) : Output::none();

    std::optional<std::string> dialog_scope;
    // An INVITE outside a dialog has no scope and stays out of both per-dialog counts.
    if (scope == ServerScope::InDialog) dialog_scope = dialog_scope_of(request);
    InviteServerMachine machine(timers, !flow.protocol.is_unreliable(), std::move(trying));
    const InviteServerId id(invite_servers_.insert(
        std::make_unique<ServerEntry<InviteServerMachine>>(ServerEntry<InviteServerMachine>{
        request.to_owned(), std::move(*key), flow, std::move(machine), 0, dialog_scope, std::nullopt, std::nullopt,
        false, false, 0, std::nullopt, IpAddr{}, false, std::nullopt, false, {}, 0, std::nullopt})));
    auto& entry = *held(invite_servers_.get(id.raw));
    map_server(entry, AnyTransactionId(id));
    remember_merge(entry, AnyTransactionId(id), request, keyed);
    // remove_entry() takes this off again by the scope stored in the entry, so the two must stay
    // in step.
    if (dialog_scope) ++dialog_invites_[*dialog_scope];
    (void)unsettle(&entry, AnyTransactionId(id));
    return std::pair{id, std::move(out)};
}

std::expected<NonInviteServerId, StartError> Transactions::start_non_invite_server(const RawMessage& request,
                                                                                   Flow flow, TimerConfig timers,
                                                                                   ServerScope scope,
                                                                                   const KeyFields* keyed) {
    auto method = kelvor::transaction_lookup_method(request);
    if (!method) return unkeyable(method.error());
    auto key = ServerKey::with_method(request, *method);
    if (!key) return unkeyable(key.error());
    if (auto no = admit(request, scope)) return refused(no->kind);

    // Looked up before the CANCEL gets its own entry. It stays empty when the target is not an
    // INVITE, and the CANCEL is then still accepted as an ordinary transaction.
    std::optional<InviteServerId> cancels;
    if (method->is(Method::Known::Cancel)) {
        if (auto target = cancelled_by(request)) cancels = target->as<InviteServer>();
    }
    NonInviteServerMachine machine(timers, !flow.protocol.is_unreliable());
    const NonInviteServerId id(non_invite_servers_.insert(
        std::make_unique<ServerEntry<NonInviteServerMachine>>(ServerEntry<NonInviteServerMachine>{
        request.to_owned(), std::move(*key), flow, std::move(machine), 0, std::nullopt, cancels, std::nullopt, false,
        false, 0, std::nullopt, IpAddr{}, false, std::nullopt, false, {}, 0, std::nullopt})));
    auto& entry = *held(non_invite_servers_.get(id.raw));
    map_server(entry, AnyTransactionId(id));
    // CANCELs stay out of the branch index because cancelled_by() searches it without the method
    // and would otherwise find a CANCEL as the target of another.
    if (!method->is(Method::Known::Cancel)) {
        entry.branch_hash = hash_without_method(entry.key);
        non_invite_by_branch_.insert(*entry.branch_hash, id);
    }
    remember_merge(entry, AnyTransactionId(id), request, keyed);
    // Lets cancel_of() find the CANCEL by its INVITE, which is how admit() refuses a second one.
    if (cancels) cancels_.insert_or_assign(cancels->raw, id);
    (void)unsettle(&entry, AnyTransactionId(id));
    return id;
}

// ---------------------------------------------------------------------------------------
// Removing

bool Transactions::absorbing(const ServerEntry<InviteServerMachine>& e) noexcept {
    // The INVITE is answered and acknowledged, so what is left is swallowing copies. Completed
    // does not count, since it is still waiting for its ACK.
    const auto s = e.machine.state();
    return s == InviteServerMachine::State::Confirmed ||
           (s == InviteServerMachine::State::Accepted && e.machine.ack_seen());
}

bool Transactions::absorbing(const ServerEntry<NonInviteServerMachine>& e) noexcept {
    // No ACK follows a non-INVITE answer, so absorbing starts with the final response.
    return e.machine.state() == NonInviteServerMachine::State::Completed;
}

std::size_t Transactions::live_server_count() const noexcept {
    // The absorbing count moves while settling, so without this a transaction answered a moment
    // ago would still be taken as live.
    settle();
    return server_count() - absorbing_;
}

std::size_t Transactions::absorbing_limit() const noexcept {
    // Tests by dividing, so the product can't wrap round to a small limit; a server limit too
    // large for it gives the largest value instead.
    return server_limit_ > std::numeric_limits<std::size_t>::max() / kAbsorbingPerLimit
               ? std::numeric_limits<std::size_t>::max()
               : server_limit_ * kAbsorbingPerLimit;
}

std::size_t Transactions::absorbing_byte_limit() const noexcept {
    // Zero means that no byte limit was set, and one is then derived from the count limit, with a
    // fixed minimum for small counts.
    if (absorbing_byte_limit_ != 0) return absorbing_byte_limit_;
    const std::size_t count = absorbing_limit();
    if (count > std::numeric_limits<std::size_t>::max() / kAbsorbingBytesEach)
        return std::numeric_limits<std::size_t>::max();
    return std::max(kAbsorbingBytes, count * kAbsorbingBytesEach);
}

Transactions::Held Transactions::absorbing_from(const IpAddr& source) const {
    settle();
    auto it = absorbing_from_.find(source);
    // A source without an entry holds nothing, so it reads as zero.
    return it == absorbing_from_.end() ? Held{} : it->second;
}

Transactions::Held Transactions::absorbing_total() const {
    settle();
    // Adds up the transactions still in their tables and the compact answers kept after theirs
    // were removed.
    return Held{absorbing_ + kept_count_, absorbing_bytes_ + kept_bytes_};
}

void Transactions::add_held(const IpAddr& source, std::size_t bytes) const {
    // Shared by absorbing transactions and kept answers, so one source's total covers both.
    Held& h = absorbing_from_[source];
    ++h.count;
    h.bytes += bytes;
}

void Transactions::drop_held(const IpAddr& source, std::size_t bytes) const {
    if (auto it = absorbing_from_.find(source); it != absorbing_from_.end()) {
        // Clamped so that the unsigned total can't wrap below zero. The source is erased with its
        // last item, which keeps the map down to sources that hold something.
        it->second.bytes -= std::min(it->second.bytes, bytes);
        if (--it->second.count == 0) absorbing_from_.erase(it);
    }
}

template <class E>
void Transactions::count_absorbing(const E& e, std::size_t bytes) const {
    // What was charged is written on the entry, so uncount_absorbing() takes off the same bytes
    // from the same source even if the request or the flow has changed by then.
    e.counted_absorbing = true;
    e.absorbing_bytes = bytes;
    e.absorbing_source = e.flow.destination.ip;
    ++absorbing_;
    absorbing_bytes_ += bytes;
    add_held(e.absorbing_source, bytes);
}

template <class E>
void Transactions::uncount_absorbing(const E& e) const {
    // The flag makes this harmless to call on an entry that is not counted, as settling and
    // removal both do.
    if (!e.counted_absorbing) return;
    --absorbing_;
    absorbing_bytes_ -= e.absorbing_bytes;
    drop_held(e.absorbing_source, e.absorbing_bytes);
    e.counted_absorbing = false;
    e.absorbing_bytes = 0;
}

// ---------------------------------------------------------------------------------------
// Kept answers

bool Transactions::keep_answer(AnyTransactionId id) {
    // Not settled first: the entry goes next, and trimming its request would be waste.
    std::optional<KeptAnswer> kept;
    // The entry is retired next; what stays of it is copied into the arena.
    auto make = [&](auto& e, const OwnedMessage* response) {
        const ServerKey::Rfc3261* k = e.key.rfc3261();
        // In the states accepted below a single timer is left, J or L, so the kept answer expires
        // when the transaction would have.
        const std::optional<Instant> until = e.machine.earliest();
        // The older keys are read from fields a response does not carry alike; they stay
        // with their transaction, as does anything over a reliable transport.
        if (k == nullptr || !until || !e.flow.protocol.is_unreliable()) return;
        // An answer in storage that wipes itself is not copied where nothing wipes it.
        if (response && response->wipes()) return;
        // One block holds the header slots first and the text after them, because the slots need
        // the alignment and the characters do not.
        const std::size_t slots = response ? response->slots().size() * sizeof(HeaderSlot) : 0;
        const std::size_t text = k->branch.size() + k->sent_by.size() + k->method.size() +
                                 (response ? response->bytes().size() : 0);
        const KeptArena::Place place = kept_arena_.place(slots + text, alignof(HeaderSlot));
        auto* slot_at = reinterpret_cast<HeaderSlot*>(place.at);
        char* at = place.at + slots;
        // Appends to the block and returns a view of the new place, so the kept answer refers to
        // the arena and not to the entry that is about to go.
        auto copy = [&](std::string_view v) {
            std::copy(v.begin(), v.end(), at);
            at += v.size();
            return std::string_view(at - v.size(), v.size());
        };
        // The chunk is recorded because the views above depend on it: expire_kept() uses it to
        // tell which chunks are no longer needed.
        KeptAnswer a{copy(k->branch), copy(k->sent_by), copy(k->method), k->cseq, std::nullopt,
                     e.flow.destination.ip, *until, e.key_hash, sizeof(KeptAnswer) + slots + text, place.chunk};
        if (response) {
            RawMessage r = response->raw();
            // The slots hold offsets into the message text, so they can be copied as they are; the
            // text is copied whole and its offsets stay right.
            std::uninitialized_copy(r.slots.begin(), r.slots.end(), slot_at);
            r.slots = std::span<const HeaderSlot>(slot_at, r.slots.size());
            r.bytes = copy(r.bytes);
            a.response = r;
        }
        kept = a;
    };
    if (auto nis = id.as<NonInviteServer>()) {
        auto* e = held(non_invite_servers_.get(nis->raw));
        if (e == nullptr || e->machine.state() != NonInviteServerMachine::State::Completed) return false;
        const std::optional<OwnedMessage>& last = e->machine.last_response();
        if (!last) return false;
        make(*e, &*last);
    } else if (auto ist = id.as<InviteServer>()) {
        auto* e = held(invite_servers_.get(ist->raw));
        // Acknowledged, the 2xx is the dialog's and is never sent again: copies of the
        // INVITE are only absorbed.
        if (e == nullptr || e->machine.state() != InviteServerMachine::State::Accepted || !e->machine.ack_seen())
            return false;
        make(*e, nullptr);
    }
    // Still empty when make() turned the entry down; nothing has been counted or indexed so far.
    if (!kept) return false;
    kept_bytes_ += kept->bytes;
    add_held(kept->source, kept->bytes);
    // The index stores a running number and not a ring position, so it stays right while the ring
    // moves. With first_kept_ at 40 and 3 answers kept the new one is 43; after two expire, 43 -
    // 42 gives position 1. It must be taken before kept_count_ goes up.
    kept_by_key_.insert(kept->key_hash, first_kept_ + kept_count_);
    if (kept_count_ == kept_ring_.size()) {
        // A full ring at least doubles, starting at 64, and is laid out again from its head so
        // that the new one begins at 0. With 64 slots and the head at 10, answer 60 is read from
        // slot 6.
        std::vector<std::optional<KeptAnswer>> grown(std::max<std::size_t>(64, 2 * kept_ring_.size()));
        for (std::size_t i = 0; i < kept_count_; ++i)
            grown[i] = std::move(kept_ring_[(kept_head_ + i) % kept_ring_.size()]);
        kept_ring_ = std::move(grown);
        kept_head_ = 0;
    }
    kept_ring_[(kept_head_ + kept_count_) % kept_ring_.size()] = std::move(*kept);
    ++kept_count_;
    return true;
}

const Transactions::KeptAnswer* Transactions::kept_for(const ServerKey& key, Instant now) const {
    // Keys of the older form are not kept by keep_answer(), so there is nothing to look for.
    if (kept_count_ == 0 || key.rfc3261() == nullptr) return nullptr;
    const KeptAnswer* found = nullptr;
    kept_by_key_.find_if(std::hash<ServerKey>{}(key), [&](const std::uint64_t& n) {
        // Rejects a number that lies outside the answers now in the ring, before it is turned into
        // a position.
        if (n < first_kept_ || n - first_kept_ >= kept_count_) return false;
        const KeptAnswer& k = kept_at(static_cast<std::size_t>(n - first_kept_));
        // An answer past its time can still sit in the ring, so its time is tested here. Equal
        // hashes do not prove equal keys, hence the comparison of the fields.
        if (k.until <= now || !k.answers(*key.rfc3261())) return false;
        found = &k;
        return true;
    });
    // Points into the ring, so it must be used before the next keep_answer() or expire_kept().
    return found;
}

const Transactions::KeptAnswer* Transactions::kept_for(const RawMessage& request, Instant now) const {
    // Gives nothing while a live transaction still matches the request, since that one answers
    // first.
    return match_server(request, now).kept;
}

void Transactions::expire_kept(Instant now) {
    // Answers leave from the front, in the order they were kept. One that runs out behind a
    // longer-lasting front waits its turn, and kept_for() skips it meanwhile.
    while (kept_count_ > 0 && kept_at(0).until <= now) {
        std::optional<KeptAnswer>& lead = kept_ring_[kept_head_];
        // Index and counts are undone before the reset below, as they need the hash, size and
        // source of the answer.
        kept_by_key_.erase(lead->key_hash, first_kept_);
        kept_bytes_ -= std::min(kept_bytes_, lead->bytes);
        drop_held(lead->source, lead->bytes);
        lead.reset();
        kept_head_ = (kept_head_ + 1) % kept_ring_.size();
        --kept_count_;
        // Not set back when the ring empties, so a running number is not given out a second time.
        ++first_kept_;
    }
    // Places are handed out in the order answers are kept, so chunks before the front's hold
    // nothing that is still in use.
    if (kept_count_ > 0) kept_arena_.release_before(kept_at(0).chunk);
    // The test on the ring keeps this from running again on calls that find everything already
    // released.
    if (kept_count_ == 0 && !kept_ring_.empty()) {
        kept_arena_.clear();
        // The ring and the index keep what a busy minute grew them to otherwise.
        kept_ring_ = {};
        kept_head_ = 0;
        kept_by_key_ = {};
        release_if_drained(absorbing_from_);
    }
}

std::size_t Transactions::IpAddrHash::operator()(const IpAddr& a) const noexcept {
    // The family goes in first, so that equal bytes in two address families start from different
    // values.
    std::size_t h = static_cast<std::size_t>(a.family) + 0x9e3779b97f4a7c15ull;
    for (const std::uint8_t b : a.bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::size_t Transactions::unacknowledged_from(const IpAddr& source) const {
    settle();
    auto it = unacknowledged_.find(source);
    return it == unacknowledged_.end() ? 0 : it->second;
}

std::size_t Transactions::unacknowledged_total() const {
    settle();
    return unacknowledged_total_;
}

std::optional<IpAddr> Transactions::unacknowledged_by(InviteServerId id) const {
    settle();
    const auto* e = invite_server(id);
    // The address this INVITE is charged to, or empty when it is not counted or no longer exists.
    return e ? e->counted_unacknowledged : std::nullopt;
}

std::optional<Fired> Transactions::give_up(InviteServerId id) {
    auto* e = invite_server(id);
    // Just steps the machine: the entry stays in the table, and the caller has to act on the
    // ending and remove it.
    return e ? e->machine.give_up() : std::nullopt;
}

void Transactions::count_unacknowledged(const ServerEntry<InviteServerMachine>& e) const {
    const auto state = e.machine.state();
    // An answer counts once it was sent again for want of its ACK: an ACK still in
    // flight does not make a source a flooder. Over a reliable transport nothing is
    // sent again, and the ACK has had the whole of the connection to come back on.
    const bool sent_again = e.machine.count() > 0 || e.machine.reliable();
    const bool first_2xx_waits =
        e.awaits_first_ack && state == InviteServerMachine::State::Accepted && !e.machine.ack_seen() && sent_again;
    // Over a reliable transport G is not armed and the count stays at 0, so a refusal is not held
    // against its source there.
    const bool refusal_waits = state == InviteServerMachine::State::Completed && e.machine.count() > 0;
    std::optional<IpAddr> against;
    if (first_2xx_waits || refusal_waits) against = e.flow.destination.ip;
    // Most looks change nothing and stop here. Otherwise the old charge is taken off before the
    // new one goes on, so an entry counts against one address at a time.
    if (against == e.counted_unacknowledged) return;
    uncount_unacknowledged(e);
    if (against) {
        ++unacknowledged_[*against];
        ++unacknowledged_total_;
    }
    e.counted_unacknowledged = against;
}

void Transactions::count_unanswered(const ServerEntry<InviteServerMachine>& e) const {
    const bool unanswered = e.dialog_scope && e.machine.state() == InviteServerMachine::State::Proceeding;
    // Past this line the entry has a scope in both branches: it is either unanswered now, which
    // needs one, or was counted earlier, which needed one too.
    if (unanswered == e.counted_unanswered) return;
    e.counted_unanswered = unanswered;
    if (unanswered) {
        ++dialog_unanswered_[*e.dialog_scope];
    } else if (auto it = dialog_unanswered_.find(*e.dialog_scope); it != dialog_unanswered_.end() && --it->second == 0) {
        dialog_unanswered_.erase(it);
    }
}

void Transactions::uncount_unacknowledged(const ServerEntry<InviteServerMachine>& e) const {
    if (!e.counted_unacknowledged) return;
    if (auto it = unacknowledged_.find(*e.counted_unacknowledged); it != unacknowledged_.end() && --it->second == 0)
        unacknowledged_.erase(it);
    --unacknowledged_total_;
    // Cleared so that a second call, such as the one on removal, takes nothing off twice.
    e.counted_unacknowledged.reset();
}

bool Transactions::remove(AnyTransactionId id) {
    const bool removed = remove_entry(id);
    // Runs after a successful removal only, since a failed one has emptied nothing.
    if (removed) {
        release_if_drained(clients_);
        release_if_drained(cancels_);
        release_if_drained(dialog_invites_);
        release_if_drained(dialog_unanswered_);
        release_if_drained(unacknowledged_);
        release_if_drained(absorbing_from_);
    }
    return removed;
}

bool Transactions::remove_entry(AnyTransactionId id) {
    auto drop_client = [&](const ClientKey& key) {
        auto it = clients_.find(key);
        // The mapping may have passed to a later transaction with the same key; then it belongs to
        // that one and stays.
        if (it != clients_.end() && it->second == id) clients_.erase(it);
    };
    auto drop_server = [&](const auto& e) {
        // Erased by hash and id together, so another transaction under the same hash keeps its
        // place.
        servers_.erase(e.key_hash, id);
        forget_merge(e.merge_hash, id);
    };
    switch (id.kind) {
        case TransactionKind::InviteClient: {
            auto e = invite_clients_.remove(id.raw);
            if (!e) return false;
            drop_client(e->key);
            return true;
        }
        case TransactionKind::NonInviteClient: {
            auto e = non_invite_clients_.remove(id.raw);
            if (!e) return false;
            drop_client(e->key);
            return true;
        }
        case TransactionKind::InviteServer: {
            auto removed = invite_servers_.remove(id.raw);
            if (!removed || !*removed) return false;
            // `removed` still owns the entry, which keeps this pointer good until the end of the
            // case.
            const auto* e = removed->get();
            drop_server(*e);
            uncount_absorbing(*e);
            uncount_unacknowledged(*e);
            if (e->dialog_scope) {
                auto it = dialog_invites_.find(*e->dialog_scope);
                if (it != dialog_invites_.end() && --it->second == 0) dialog_invites_.erase(it);
                // Goes by the flag and not by the machine's state: the state may have moved since
                // the last settle, while the flag says what was really counted.
                if (e->counted_unanswered)
                    if (auto u = dialog_unanswered_.find(*e->dialog_scope);
                        u != dialog_unanswered_.end() && --u->second == 0)
                        dialog_unanswered_.erase(u);
            }
            return true;
        }
        case TransactionKind::NonInviteServer: {
            auto removed = non_invite_servers_.remove(id.raw);
            if (!removed || !*removed) return false;
            const auto* e = removed->get();
            drop_server(*e);
            if (e->branch_hash) non_invite_by_branch_.erase(*e->branch_hash, NonInviteServerId(id.raw));
            uncount_absorbing(*e);
            if (e->cancels) {
                auto it = cancels_.find(e->cancels->raw);
                // Left alone when a later CANCEL has taken this INVITE's place in the map.
                if (it != cancels_.end() && AnyTransactionId(it->second) == id) cancels_.erase(it);
            }
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Reading

bool Transactions::is_live(AnyTransactionId id) const noexcept {
    switch (id.kind) {
        case TransactionKind::InviteClient: return invite_clients_.contains(id.raw);
        case TransactionKind::NonInviteClient: return non_invite_clients_.contains(id.raw);
        case TransactionKind::InviteServer: return invite_servers_.contains(id.raw);
        case TransactionKind::NonInviteServer: return non_invite_servers_.contains(id.raw);
    }
    return false;
}

std::uint8_t Transactions::state_of(AnyTransactionId id) const noexcept {
    switch (id.kind) {
        case TransactionKind::InviteClient:
            if (auto* e = invite_clients_.get(id.raw)) return static_cast<std::uint8_t>(e->machine.state());
            break;
        case TransactionKind::NonInviteClient:
            if (auto* e = non_invite_clients_.get(id.raw)) return static_cast<std::uint8_t>(e->machine.state());
            break;
        case TransactionKind::InviteServer:
            if (auto* e = held(invite_servers_.get(id.raw))) return static_cast<std::uint8_t>(e->machine.state());
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = held(non_invite_servers_.get(id.raw))) return static_cast<std::uint8_t>(e->machine.state());
            break;
    }
    // Lies outside the values of the four State enums, which end at 4, so it marks a transaction
    // that does not exist.
    return 255;
}

namespace {
// Runs `f` on the entry behind an id, whatever its kind. The return type is taken from the INVITE
// client case, so `f` must give the same type for all four. An id that is gone yields an empty
// value: nullopt, null or false.
template <class F>
auto with_entry(const Transactions& t, AnyTransactionId id, F&& f) -> decltype(f(*t.invite_client(InviteClientId{}))) {
    switch (id.kind) {
        case TransactionKind::InviteClient:
            if (auto* e = t.invite_client(InviteClientId(id.raw))) return f(*e);
            break;
        case TransactionKind::NonInviteClient:
            if (auto* e = t.non_invite_client(NonInviteClientId(id.raw))) return f(*e);
            break;
        case TransactionKind::InviteServer:
            if (auto* e = t.invite_server(InviteServerId(id.raw))) return f(*e);
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = t.non_invite_server(NonInviteServerId(id.raw))) return f(*e);
            break;
    }
    return {};
}
}  // namespace

std::optional<std::uint32_t> Transactions::retransmissions(AnyTransactionId id) const noexcept {
    return with_entry(*this, id, [](const auto& e) -> std::optional<std::uint32_t> { return e.retransmissions; });
}

void Transactions::count_retransmission(AnyTransactionId id) noexcept {
    // Stops at the largest value, so a long run of copies can't bring the count back to 0.
    auto bump = [](std::uint32_t& n) { saturating_inc(n); };
    switch (id.kind) {
        case TransactionKind::InviteClient:
            if (auto* e = invite_clients_.get(id.raw)) bump(e->retransmissions);
            break;
        case TransactionKind::NonInviteClient:
            if (auto* e = non_invite_clients_.get(id.raw)) bump(e->retransmissions);
            break;
        case TransactionKind::InviteServer:
            if (auto* e = held(invite_servers_.get(id.raw))) bump(e->retransmissions);
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = held(non_invite_servers_.get(id.raw))) bump(e->retransmissions);
            break;
    }
}

const OwnedMessage* Transactions::request_of(AnyTransactionId id) const {
    // Settling may replace an answered request by its trimmed form. Doing it first means the
    // caller sees the trimmed one, without body and extra fields, and views taken from it last
    // until the request is next replaced.
    settle();
    return with_entry(*this, id, [](const auto& e) -> const OwnedMessage* { return &e.request; });
}

std::optional<Flow> Transactions::flow_of(AnyTransactionId id) const noexcept {
    return with_entry(*this, id, [](const auto& e) -> std::optional<Flow> { return e.flow; });
}

// The tag changes no deadline or count: the entry is not handed out for change.
void Transactions::set_to_tag(AnyTransactionId id, std::string tag) {
    // Client ids fall through without effect, as a client entry has no tag to set.
    if (auto inv = id.as<InviteServer>()) {
        if (auto* e = held(invite_servers_.get(inv->raw))) e->to_tag = std::move(tag);
    } else if (auto nis = id.as<NonInviteServer>()) {
        if (auto* e = held(non_invite_servers_.get(nis->raw))) e->to_tag = std::move(tag);
    }
}

std::optional<std::string_view> Transactions::to_tag_of(AnyTransactionId id) const noexcept {
    const std::string* tag = nullptr;
    if (auto inv = id.as<InviteServer>()) {
        if (const auto* e = held(invite_servers_.get(inv->raw))) tag = &e->to_tag;
    } else if (auto nis = id.as<NonInviteServer>()) {
        if (const auto* e = held(non_invite_servers_.get(nis->raw))) tag = &e->to_tag;
    }
    // An empty string stands for "not set yet", so the caller is not handed an empty tag. The view
    // lasts until the tag is set again or the entry is removed.
    if (tag == nullptr || tag->empty()) return std::nullopt;
    return std::string_view(*tag);
}

std::size_t Transactions::len(TransactionKind kind) const noexcept {
    switch (kind) {
        case TransactionKind::InviteClient: return invite_clients_.len();
        case TransactionKind::NonInviteClient: return non_invite_clients_.len();
        case TransactionKind::InviteServer: return invite_servers_.len();
        case TransactionKind::NonInviteServer: return non_invite_servers_.len();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Matching

std::optional<AnyTransactionId> Transactions::find_client(const ClientKey& key) const {
    auto it = clients_.find(key);
    if (it == clients_.end()) return std::nullopt;
    // Gives the newest transaction for the key, since starting one overwrites the mapping.
    return it->second;
}

std::optional<AnyTransactionId> Transactions::find_server(const ServerKey& key) const {
    std::optional<AnyTransactionId> found;
    // The index holds hashes and ids but no keys, so each candidate's key is read from its entry
    // and compared; a shared hash alone is no match.
    servers_.find_if(std::hash<ServerKey>{}(key), [&](const AnyTransactionId& id) {
        const ServerKey* k = server_key(id);
        if (k == nullptr || !(*k == key)) return false;
        found = id;
        return true;
    });
    return found;
}

const ServerKey* Transactions::server_key(AnyTransactionId id) const noexcept {
    switch (id.kind) {
        case TransactionKind::InviteServer:
            if (auto* e = held(invite_servers_.get(id.raw))) return &e->key;
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = held(non_invite_servers_.get(id.raw))) return &e->key;
            break;
        // Clients are keyed in another way and have no server key to return.
        default: break;
    }
    return nullptr;
}

// A later transaction with an equal key takes the key over, as a map assignment would.
template <class E>
void Transactions::map_server(E& entry, AnyTransactionId id) {
    const std::size_t h = std::hash<ServerKey>{}(entry.key);
    // Remembered so that removal can find the index item without hashing the key again.
    entry.key_hash = h;
    // The lambda gets the stored id by reference and overwrites it in place. The earlier
    // transaction stays in its table with its timers but is no longer found by key.
    const bool taken_over = servers_.find_if(h, [&](AnyTransactionId& mapped) {
        const ServerKey* k = server_key(mapped);
        if (k == nullptr || !(*k == entry.key)) return false;
        mapped = id;
        return true;
    });
    if (!taken_over) servers_.insert(h, id);
}

std::optional<AnyTransactionId> Transactions::server_for(const RawMessage& request) const {
    auto method = kelvor::transaction_lookup_method(request);
    if (!method) return std::nullopt;
    auto key = ServerKey::with_method(request, *method);
    // A request that can't be keyed matches nothing; it is not reported as an error here.
    if (!key) return std::nullopt;
    return server_for(request, *key);
}

Transactions::ServerMatch Transactions::match_server(const RawMessage& request, Instant now) const {
    auto method = kelvor::transaction_lookup_method(request);
    if (!method) return {};
    auto key = ServerKey::with_method(request, *method);
    if (!key) return {};
    // A live transaction comes first. The kept answers are searched only when there is none, so a
    // match holds one or the other.
    if (auto found = server_for(request, *key)) return ServerMatch{found, nullptr};
    return ServerMatch{std::nullopt, kept_for(*key, now)};
}

std::optional<AnyTransactionId> Transactions::server_for(const RawMessage& request, const ServerKey& key) const {
    if (auto found = find_server(key)) return found;
    // An ACK for a re-INVITE from an RFC 2543 peer: the re-INVITE's key holds its
    // To tag, the ACK's first key does not.
    auto* k = key.rfc2543();
    // The second try is for an ACK under the older key form that has no To tag yet; other requests
    // end with the first lookup.
    if (!k || k->to_tag || !kelvor::method_or_empty(request).is(Method::Known::Ack)) return std::nullopt;
    auto to = kelvor::to(request);
    if (!to) return std::nullopt;
    auto tag = to->tag();
    if (!tag) return std::nullopt;
    // Changes a copy, since the caller's key is still in use.
    ServerKey again = key;
    again.rfc2543_mut()->to_tag = tag->to_string();
    return find_server(again);
}

bool Transactions::merged_with(const RawMessage& request) const {
    auto valid = [&]() -> std::optional<KeyFields> {
        auto call_id = kelvor::call_id(request);
        auto cseq = kelvor::cseq(request);
        auto from = kelvor::from(request);
        auto to = kelvor::to(request);
        // One field that can't be read is enough to treat the request as not merged.
        if (!call_id || !cseq || !from || !to) return std::nullopt;
        return KeyFields{*call_id, std::move(*cseq), std::move(*from), std::move(*to)};
    }();
    return valid && merged_with(request, *valid);
}

bool Transactions::merged_with(const RawMessage& request, const KeyFields& keyed) const {
    // Once the request's own transaction has started it is in merged_ too and would match itself,
    // so this has to be asked before the start.
    const auto hash = merge_hash_of(request, &keyed);
    if (!hash) return false;
    // Two layers: the outer is empty until the key has been read, the inner when the request has
    // no merge key. It is thus read at most once, however many candidates share the hash.
    std::optional<std::optional<MergeKey>> mine;  // read once a hash matches
    const std::string_view ruri = request_uri_text(request);
    std::optional<Uri> parsed;
    bool parsed_tried = false;
    return merged_.find_if(*hash, [&](const AnyTransactionId& id) {
        const OwnedMessage* kept_request = merge_request(*hash, id);
        if (kept_request == nullptr) return false;
        if (!mine) mine = merge_key(request);
        if (!*mine) return false;
        const RawMessage kept_raw = kept_request->raw();
        if (merge_key(kept_raw) != **mine) return false;  // another key under the same hash
        const std::string_view kept = request_uri_text(kept_raw);
        // Equal text settles it without parsing; URIs that are written differently may still be
        // equivalent and are compared below.
        if (kept == ruri) return true;
        // Remembers the attempt and not just the result, so a Request-URI that does not parse is
        // not tried again for the next candidate.
        if (!parsed_tried) {
            parsed_tried = true;
            if (auto u = Uri::parse(ruri)) parsed = std::move(*u);
        }
        if (!parsed) return false;
        auto other = Uri::parse(kept);
        return other && parsed->equivalent(*other);
    });
}

std::optional<AnyTransactionId> Transactions::cancelled_by(const RawMessage& cancel) const {
    // A CANCEL shares its key with the request it names except for the method, so the key is built
    // as if it were an INVITE and looked up directly.
    auto key = ServerKey::with_method(cancel, Method::Known::Invite);
    if (!key) return std::nullopt;
    if (auto found = find_server(*key)) return found;
    std::optional<AnyTransactionId> found;
    // No INVITE matched. The branch index is keyed without the method, so a non-INVITE transaction
    // can be found without knowing what its method was.
    non_invite_by_branch_.find_if(hash_without_method(*key), [&](const NonInviteServerId& id) {
        const auto* e = held(non_invite_servers_.get(id.raw));
        if (e == nullptr || !same_but_method(e->key, *key)) return false;
        found = AnyTransactionId(id);
        return true;
    });
    return found;
}

std::optional<NonInviteServerId> Transactions::cancel_of(InviteServerId invite) const {
    auto it = cancels_.find(invite.raw);
    // The mapping can outlast its CANCEL, so the id is checked against the table before it is
    // returned.
    if (it == cancels_.end() || !non_invite_servers_.contains(it->second.raw)) return std::nullopt;
    return it->second;
}

void Transactions::each_client_on(TransportId transport, std::vector<AnyTransactionId>& out) const {
    auto scan = [&](const auto& slab, TransactionKind kind) {
        slab.for_each([&](Raw raw, const auto& e) {
            // Clients that have no flow yet are on no transport and are passed over. Ids are added
            // to `out` without clearing it, and both client tables are walked in full.
            if (e.flow && e.flow->transport == transport) out.emplace_back(kind, raw);
        });
    };
    scan(invite_clients_, TransactionKind::InviteClient);
    scan(non_invite_clients_, TransactionKind::NonInviteClient);
}

// ---------------------------------------------------------------------------------------
// Timers

std::optional<Instant> Transactions::earliest_of(AnyTransactionId id) const {
    return with_entry(*this, id, [](const auto& e) -> std::optional<Instant> { return e.machine.earliest(); });
}

void Transactions::settle() const {
    auto look = [&](AnyTransactionId id, const auto* e) {
        if (e == nullptr) return;  // removed since
        e->unsettled = false;
        const std::optional<Instant> at = e->machine.earliest();
        // Queues only a changed deadline and leaves the old item where it is. When it moves from 5
        // to 9, item 9 is pushed and queued_at becomes 9; item 5 no longer equals queued_at and is
        // dropped when it reaches the top.
        if (at != e->queued_at) {
            e->queued_at = at;
            if (at) deadlines_.push(*at, id);
        }
        // Holds for server entries, which have the counting fields; for clients the deadline is
        // all there is to bring up to date.
        if constexpr (requires { e->counted_absorbing; }) {
            // Entries live in the store's own slabs and are never const objects; the
            // store only trims what the answered transaction no longer reads.
            auto& entry = const_cast<std::remove_cvref_t<decltype(*e)>&>(*e);
            // Trimmed before the size is taken below, so the source is charged for what is really
            // held.
            if (answered_finally(entry.machine)) entry.request = answered_part(entry.request);
            // An entry looked at again (a timer popped, a copy absorbed) mostly stays
            // counted as it was.
            if (absorbing(*e)) {
                const auto& last = e->machine.last_response();
                const std::size_t bytes = bytes_of(e->request) + (last ? bytes_of(*last) : 0);
                const bool moved = !(e->absorbing_source == e->flow.destination.ip);
                // A change in size or address is taken off in full and counted anew, which keeps
                // the totals equal to what the entry has recorded.
                if (!e->counted_absorbing || e->absorbing_bytes != bytes || moved) {
                    uncount_absorbing(*e);
                    count_absorbing(*e, bytes);
                }
            } else {
                uncount_absorbing(*e);
            }
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e->machine)>, InviteServerMachine>) {
                count_unacknowledged(*e);
                count_unanswered(*e);
            }
        }
    };
    for (const AnyTransactionId id : unsettled_) {
        switch (id.kind) {
            case TransactionKind::InviteClient: look(id, invite_clients_.get(id.raw)); break;
            case TransactionKind::NonInviteClient: look(id, non_invite_clients_.get(id.raw)); break;
            case TransactionKind::InviteServer: look(id, held(invite_servers_.get(id.raw))); break;
            case TransactionKind::NonInviteServer: look(id, held(non_invite_servers_.get(id.raw))); break;
        }
    }
    // Cleared after the loop; an id whose entry is gone was skipped and goes with the rest.
    unsettled_.clear();
    // Stale items are shed once they outnumber the live entries, so the queue stays
    // within a constant factor of the table.
    const std::size_t live = invite_clients_.len() + non_invite_clients_.len() + server_count();
    // With 10 live transactions the queue is compacted once it holds more than 84 items. The fixed
    // part keeps a small table from being compacted over and over.
    if (deadlines_.size() > 2 * live + 64)
        deadlines_.compact([&](Instant at, AnyTransactionId id) { return current(at, id); });
}

bool Transactions::current(Instant at, AnyTransactionId id) const noexcept {
    // False for a removed entry as well, so its items count as stale and removal does not have to
    // search the queue.
    return with_entry(*this, id, [&](const auto& e) { return e.queued_at == at; });
}

void Transactions::drop_stale_top() const {
    // Stale items are shed only at the top, which is enough to make the top item a real deadline.
    while (auto top = deadlines_.top()) {
        if (current(top->at, top->key)) return;
        deadlines_.pop();
    }
}

std::optional<Instant> Transactions::earliest() const {
    settle();
    drop_stale_top();
    std::optional<Instant> at;
    if (auto top = deadlines_.top()) at = top->at;
    // Kept answers are not in the queue, so the front one is compared here; otherwise nothing
    // would wake the caller to expire it.
    if (kept_count_ > 0 && (!at || kept_at(0).until < *at)) at = kept_at(0).until;
    return at;
}

void Transactions::collect_due(Instant now, std::vector<AnyTransactionId>& out) {
    // First, because changes since the last look may have moved deadlines that are not queued yet.
    settle();
    expire_kept(now);
    // Ids that the caller already had in `out` keep their place; the sort below covers the new
    // ones.
    const std::size_t first = out.size();
    for (;;) {
        drop_stale_top();
        auto top = deadlines_.top();
        if (!top || top->at > now) break;
        // The loop ends because a popped entry is not queued again before the next settle(), even
        // when more of its deadlines are due.
        deadlines_.pop();
        out.push_back(top->key);
        // Popped: the entry queues again whatever its deadline is next, fired or not.
        with_entry(*this, top->key, [&](const auto& e) {
            // Without the reset, settle() would find an unchanged deadline equal to queued_at and
            // not queue it again. It also keeps an id from being listed twice: a deadline that
            // went from 5 to 9 and back has two items at 5, and the second turns stale here.
            e.queued_at.reset();
            (void)unsettle(&e, top->key);
            return true;
        });
    }
    // The order callers have always seen: by kind, then by slot.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const AnyTransactionId& a, const AnyTransactionId& b) {
                  if (a.kind != b.kind) return a.kind < b.kind;
                  return a.raw.slot < b.raw.slot;
              });
}

// Fires at most one timer of the transaction. Clients are handed the stored request because that
// is what they resend; a server machine has its own last response. An ended transaction stays in
// the table until remove().
std::optional<Fired> Transactions::fire(AnyTransactionId id, Instant now) {
    switch (id.kind) {
        case TransactionKind::InviteClient:
            if (auto* e = invite_client(InviteClientId(id.raw))) return e->machine.fire(e->request, now);
            break;
        case TransactionKind::NonInviteClient:
            if (auto* e = non_invite_client(NonInviteClientId(id.raw))) return e->machine.fire(e->request, now);
            break;
        case TransactionKind::InviteServer:
            if (auto* e = invite_server(InviteServerId(id.raw))) return e->machine.fire(now);
            break;
        case TransactionKind::NonInviteServer:
            if (auto* e = non_invite_server(NonInviteServerId(id.raw))) return e->machine.fire(now);
            break;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Merged requests

// Only a request without a To tag is ever checked for a merge (RFC 3261 8.2.2.2),
// and an in-dialog request is never forked into two copies: its key is not kept.
std::optional<std::size_t> Transactions::merge_hash_of(const RawMessage& request, const KeyFields* keyed) {
    // Gives no hash for a request with a To tag or without a From tag, so it is neither remembered
    // nor found as merged.
    auto of = [](const NameAddrRef& to, const NameAddrRef& from, std::string_view call_id,
                 const CSeq& cseq) -> std::optional<std::size_t> {
        if (to.tag()) return std::nullopt;
        auto tag = from.tag();
        if (!tag) return std::nullopt;
        return merge_hash(tag->view(), call_id, cseq.number, cseq.method.as_str());
    };
    // Fields the caller has already read are used as they are, which saves reading the headers a
    // second time.
    if (keyed) return of(keyed->to, keyed->from, keyed->call_id, keyed->cseq);
    auto to = kelvor::to(request);
    // Tested before the other fields are read, so an in-dialog request costs no more than its To.
    if (!to || to->tag()) return std::nullopt;
    auto from = kelvor::from(request);
    auto call_id = kelvor::call_id(request);
    auto cseq = kelvor::cseq(request);
    if (!from || !call_id || !cseq) return std::nullopt;
    return of(*to, *from, *call_id, *cseq);
}

template <class E>
void Transactions::remember_merge(E& entry, AnyTransactionId id, const RawMessage& request, const KeyFields* keyed) {
    // Stored even when empty, so removal knows whether there is anything to take out of merged_.
    entry.merge_hash = merge_hash_of(request, keyed);
    if (entry.merge_hash) merged_.insert(*entry.merge_hash, id);
}

void Transactions::forget_merge(std::optional<std::size_t> hash, AnyTransactionId id) {
    if (!hash) return;
    merged_.erase(*hash, id);
}

const OwnedMessage* Transactions::merge_request(std::size_t hash, AnyTransactionId id) const {
    auto pick = [&](const auto* e) -> const OwnedMessage* {
        // The stored hash is compared as well, so an id whose entry was filed under another hash
        // is not taken for a candidate. The pointer refers to the entry's own request and lasts as
        // long as the entry keeps it.
        return e != nullptr && e->merge_hash == hash ? &e->request : nullptr;
    };
    if (auto inv = id.as<InviteServer>()) return pick(invite_server(*inv));
    if (auto nis = id.as<NonInviteServer>()) return pick(non_invite_server(*nis));
    return nullptr;
}

std::size_t Transactions::merge_elements(const MergeKey& key) const {
    const std::size_t hash = std::hash<MergeKey>{}(key);
    std::size_t n = 0;
    merged_.find_if(hash, [&](const AnyTransactionId& id) {
        const OwnedMessage* kept = merge_request(hash, id);
        if (kept != nullptr && merge_key(kept->raw()) == key) ++n;
        // Returning false keeps the search going, so all candidates under the hash are visited and
        // not just the first.
        return false;
    });
    return n;
}

}  // namespace kelvor
