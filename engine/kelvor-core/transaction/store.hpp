#pragma once
// Every live transaction, in four generational slabs, with the maps that find a
// transaction from a message and the memory of merged requests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvor-base/deadline_queue.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-base/hash_index.hpp"
#include "kelvor-base/reasons.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/transaction/kept_arena.hpp"
#include "kelvor-core/transaction/keys.hpp"
#include "kelvor-core/transaction/machines.hpp"

namespace kelvor {

struct KeyFields;

template <class M>
struct ClientEntry {
    OwnedMessage request;
    ClientKey key;
    std::optional<Flow> flow;  // absent while the destination is being located
    M machine;
    std::uint32_t retransmissions = 0;
    // The store's deadline bookkeeping: the deadline last queued, and whether the
    // entry was handed out for change since the queue last looked at it.
    mutable std::optional<Instant> queued_at;
    mutable bool unsettled = false;
};

template <class M>
struct ServerEntry {
    // The request as received; once the transaction has answered finally, only its
    // start line and the fields that key and answer it (Via, From, To, Call-ID, CSeq).
    OwnedMessage request;
    ServerKey key;
    Flow flow;
    M machine;
    std::uint32_t retransmissions = 0;
    // The dialog an in-dialog INVITE was received in, for the per-dialog bound.
    std::optional<std::string> dialog_scope;
    // For a CANCEL: the INVITE server transaction it cancels.
    std::optional<InviteServerId> cancels;
    // The store's bookkeeping, as for a client entry, and whether the entry is
    // counted among the absorbing ones.
    mutable std::optional<Instant> queued_at;
    mutable bool unsettled = false;
    mutable bool counted_absorbing = false;
    // The bytes the entry holds while it is counted among the absorbing ones.
    mutable std::size_t absorbing_bytes = 0;
    // The hash the request is remembered under for merged copies; none when it is not.
    std::optional<std::size_t> merge_hash;
    // The address the entry is counted against while it absorbs.
    mutable IpAddr absorbing_source;
    // Set by the endpoint on an INVITE transaction that sent its dialog's first 2xx,
    // while that 2xx waits for its ACK: until the ACK comes (or the transaction ends)
    // it counts against the address it answered.
    bool awaits_first_ack = false;
    // The address it is counted against, while it is.
    mutable std::optional<IpAddr> counted_unacknowledged;
    // An in-dialog INVITE counted among its dialog's unanswered ones.
    mutable bool counted_unanswered = false;
    // The To tag the endpoint answers with, once it has one: kept in the entry, it
    // costs no table of its own and goes when the transaction does.
    std::string to_tag;
    // The hashes the entry is filed under in the store's indexes (by key, and for a
    // non-INVITE request other than CANCEL by key without the method), so ending it
    // reads no key again.
    std::size_t key_hash = 0;
    std::optional<std::size_t> branch_hash;
};

// Where a received request stands for the limits.
enum class ServerScope : std::uint8_t { OutOfDialog, InDialog };

// Why the store would not start a server transaction.
struct StartError {
    enum class Kind : std::uint8_t {
        Key,                // the request cannot be keyed; `header` says why
        AtLimit,            // the server-transaction ceiling is reached
        CancelPending,      // the INVITE already has a CANCEL transaction
        DialogInvitesFull,  // the dialog already has its INVITE server transactions
    };
    Kind kind = Kind::Key;
    HeaderError header;

    std::string message() const;
    friend bool operator==(const StartError&, const StartError&) = default;
};

class Transactions {
public:
    // Unanswered INVITE server transactions one dialog may hold at once: the
    // re-INVITE being answered and one the endpoint is refusing.
    static constexpr std::size_t kInvitesPerDialog = 2;

    // Server transactions at once; in-dialog BYEs are exempt, so a call can always end.
    void set_server_limit(std::size_t n) noexcept { server_limit_ = n; }
    std::size_t server_limit() const noexcept { return server_limit_; }

    // A client request that carries credentials is kept (and sent, and resent) as a
    // wiping copy: its bytes are overwritten once the transaction and every transmit
    // of it have let go.
    static bool carries_credentials(const RawMessage& request) noexcept;
    std::expected<std::pair<InviteClientId, Output>, HeaderError> start_invite_client(OwnedMessage request,
                                                                                       std::optional<Flow> flow,
                                                                                       TimerConfig timers,
                                                                                       Instant now);
    std::expected<std::pair<NonInviteClientId, Output>, HeaderError> start_non_invite_client(
        OwnedMessage request, std::optional<Flow> flow, TimerConfig timers, Instant now);
    // A client transaction started without a flow (its request waited for its
    // destination to be located) sets out: it takes the request as it goes, with the
    // same branch and method, and the flow, and its machine starts again at `now`, so
    // its timers count from the copy that really leaves. The output is that copy; none
    // for a stale id, a server id, one that has a flow already or one that has ended.
    std::optional<Output> set_out(AnyTransactionId id, OwnedMessage request, Flow flow, TimerConfig timers,
                                  Instant now);
    // `keyed`, when given, is what validate_keyed read from the request.
    std::expected<std::pair<InviteServerId, Output>, StartError> start_invite_server(
        const RawMessage& request, Flow flow, TimerConfig timers, ServerScope scope = ServerScope::OutOfDialog,
        const KeyFields* keyed = nullptr);
    std::expected<NonInviteServerId, StartError> start_non_invite_server(
        const RawMessage& request, Flow flow, TimerConfig timers, ServerScope scope = ServerScope::OutOfDialog,
        const KeyFields* keyed = nullptr);

    // Whether a server transaction for this request would be admitted (the checks of
    // the start operations, without starting anything).
    std::optional<StartError> admit(const RawMessage& request, ServerScope scope) const;

    // Removes a live transaction with its keys and merge memory; false for a stale id.
    bool remove(AnyTransactionId id);

    // An entry handed out for change is looked at again (its deadline, whether it
    // absorbs) before the store next answers a timer or limit question. A pointer is
    // not kept across calls into the store: a start may move every entry.
    ClientEntry<InviteClientMachine>* invite_client(InviteClientId id) {
        return unsettle(invite_clients_.get(id.raw), AnyTransactionId(id));
    }
    ClientEntry<NonInviteClientMachine>* non_invite_client(NonInviteClientId id) {
        return unsettle(non_invite_clients_.get(id.raw), AnyTransactionId(id));
    }
    ServerEntry<InviteServerMachine>* invite_server(InviteServerId id) {
        return unsettle(held(invite_servers_.get(id.raw)), AnyTransactionId(id));
    }
    ServerEntry<NonInviteServerMachine>* non_invite_server(NonInviteServerId id) {
        return unsettle(held(non_invite_servers_.get(id.raw)), AnyTransactionId(id));
    }
    const ClientEntry<InviteClientMachine>* invite_client(InviteClientId id) const { return invite_clients_.get(id.raw); }
    const ClientEntry<NonInviteClientMachine>* non_invite_client(NonInviteClientId id) const {
        return non_invite_clients_.get(id.raw);
    }
    const ServerEntry<InviteServerMachine>* invite_server(InviteServerId id) const {
        return held(invite_servers_.get(id.raw));
    }
    const ServerEntry<NonInviteServerMachine>* non_invite_server(NonInviteServerId id) const {
        return held(non_invite_servers_.get(id.raw));
    }

    bool is_live(AnyTransactionId id) const noexcept;
    // The machine's state number, 255 for a stale id.
    std::uint8_t state_of(AnyTransactionId id) const noexcept;
    std::optional<std::uint32_t> retransmissions(AnyTransactionId id) const noexcept;
    // Adds one, saturating, to a live entry's count.
    void count_retransmission(AnyTransactionId id) noexcept;
    // What is kept of the request (for a server transaction answered finally, the
    // part that answers it).
    const OwnedMessage* request_of(AnyTransactionId id) const;
    std::optional<Flow> flow_of(AnyTransactionId id) const noexcept;
    // The To tag a live server transaction answers with (none for another id, or before
    // one is set); the view holds until the tag is set again or the transaction ends.
    void set_to_tag(AnyTransactionId id, std::string tag);
    std::optional<std::string_view> to_tag_of(AnyTransactionId id) const noexcept;

    std::size_t len(TransactionKind kind) const noexcept;
    std::size_t server_count() const noexcept { return invite_servers_.len() + non_invite_servers_.len(); }
    // Server transactions that only absorb retransmissions: a non-INVITE one that
    // answered finally, an INVITE one whose final answer was acknowledged. They are
    // kept apart from the live work the server limit counts, and each keeps its answer
    // for the whole of its last timer, whatever the load: the endpoint refuses new
    // work at the door once they and the kept answers below reach their budget
    // (`absorbing_limit`, past which only an in-order BYE and the CANCEL of a live
    // INVITE still start one).
    static bool absorbing(const ServerEntry<InviteServerMachine>& e) noexcept;
    static bool absorbing(const ServerEntry<NonInviteServerMachine>& e) noexcept;
    std::size_t live_server_count() const noexcept;
    std::size_t absorbing_server_count() const noexcept { return server_count() - live_server_count(); }
    // What the absorbing ones and the kept answers may hold: kAbsorbingPerLimit times
    // the server limit in number, kAbsorbingBytesEach bytes for each of those (never
    // less than kAbsorbingBytes). Each call leaves two for 64*T1 (its acknowledged
    // INVITE's key and its BYE's answer), so the default limit of 256 holds a source's
    // calls, at half the budget, up to 2,048 a second.
    static constexpr std::size_t kAbsorbingPerLimit = 1024;
    std::size_t absorbing_limit() const noexcept;
    static constexpr std::size_t kAbsorbingBytes = std::size_t{16} << 20;
    static constexpr std::size_t kAbsorbingBytesEach = 768;
    // What the absorbing server transactions hold in all (the kept part of their
    // requests and their last responses).
    std::size_t absorbing_bytes() const noexcept {
        settle();
        return absorbing_bytes_;
    }
    // Replaces the byte budget that follows the server limit (0 gives it back).
    void set_absorbing_byte_limit(std::size_t n) noexcept { absorbing_byte_limit_ = n; }
    std::size_t absorbing_byte_limit() const noexcept;
    // The absorbing server transactions and kept answers that answered an address, and
    // their bytes; and the same over every address.
    struct Held {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };
    Held absorbing_from(const IpAddr& source) const;
    Held absorbing_total() const;

    // What stays of an absorbing server transaction once it has gone: its key, its final
    // answer (none for an INVITE whose 2xx was acknowledged, whose copies are absorbed
    // unanswered), the address it answered and when its last timer would have ended it.
    // A copy of the request gets the answer again until then; nothing of the machine or
    // the request is held.
    // The key's fields and the answer (its bytes and slot list) are views into the
    // store's arena of kept answers, valid while the answer is kept.
    struct KeptAnswer {
        std::string_view branch;
        std::string_view sent_by;
        std::string_view method;
        std::optional<std::uint32_t> cseq;
        std::optional<RawMessage> response;
        IpAddr source;
        Instant until;
        std::size_t key_hash = 0;
        std::size_t bytes = 0;
        std::uint64_t chunk = 0;  // the arena's chunk it was placed in

        bool answers(const ServerKey::Rfc3261& key) const noexcept {
            return key.branch == branch && key.sent_by == sent_by && key.method == method && key.cseq == cseq;
        }
    };
    // Keeps the answer of an absorbing server transaction over an unreliable transport
    // whose last timer is armed; the caller then retires the transaction. False, keeping
    // nothing, for any other (its entry absorbs copies as before).
    bool keep_answer(AnyTransactionId id);
    // The kept answer a received request is a copy of, while its time lasts.
    const KeptAnswer* kept_for(const RawMessage& request, Instant now) const;
    // The server transaction a received request belongs to (`server_for`), or else the
    // answer kept for it, the request keyed once for both.
    struct ServerMatch {
        std::optional<AnyTransactionId> transaction;
        const KeptAnswer* kept = nullptr;
    };
    ServerMatch match_server(const RawMessage& request, Instant now) const;
    std::size_t kept_answers() const noexcept { return kept_count_; }
    std::size_t kept_bytes() const noexcept { return kept_bytes_; }

    // The INVITE server transactions that answered the address and wait for an ACK
    // it does not send: those marked `awaits_first_ack` that are Accepted without
    // one, and refusals (Completed), each once sent again for want of it (a 2xx over
    // a reliable transport, which is not sent again, at once). Counted as entries
    // change.
    std::size_t unacknowledged_from(const IpAddr& source) const;
    // The same, over every address.
    std::size_t unacknowledged_total() const;
    // The address an INVITE server transaction is counted against, while it is.
    std::optional<IpAddr> unacknowledged_by(InviteServerId id) const;
    // Ends the wait of an INVITE server transaction for the ACK of its final answer,
    // as its last timer would (`InviteServerMachine::give_up`).
    std::optional<Fired> give_up(InviteServerId id);

    std::optional<AnyTransactionId> find_client(const ClientKey& key) const;
    std::optional<AnyTransactionId> find_server(const ServerKey& key) const;
    // The server transaction a received request belongs to, with the second look-up
    // for an ACK from an RFC 2543 peer.
    std::optional<AnyTransactionId> server_for(const RawMessage& request) const;
    // Whether the request is a copy of one with a live server transaction that came
    // by another path.
    bool merged_with(const RawMessage& request) const;
    bool merged_with(const RawMessage& request, const KeyFields& keyed) const;
    // The server transaction a received CANCEL names.
    std::optional<AnyTransactionId> cancelled_by(const RawMessage& cancel) const;
    // The live CANCEL transaction of an INVITE server transaction.
    std::optional<NonInviteServerId> cancel_of(InviteServerId invite) const;

    // The client transactions whose flow uses the transport: INVITE, then non-INVITE,
    // each by slot.
    void each_client_on(TransportId transport, std::vector<AnyTransactionId>& out) const;

    // Timers: the earliest deadline of all, the transactions due at `now` (INVITE
    // client, non-INVITE client, INVITE server, non-INVITE server, each by slot),
    // and firing the earliest due deadline of one.
    // Both take O(log n) per deadline change.
    std::optional<Instant> earliest() const;
    void collect_due(Instant now, std::vector<AnyTransactionId>& out);
    // Items held by the deadline queue, stale ones included (for bounds tests).
    std::size_t queued_deadlines() const noexcept { return deadlines_.size(); }
    std::optional<Instant> earliest_of(AnyTransactionId id) const;
    std::optional<Fired> fire(AnyTransactionId id, Instant now);

    // The merged-request memory: the server transactions whose requests had no To
    // tag, by the hash of their merge key (the key itself is read from the request
    // kept in the entry when a hash matches).
    std::size_t merge_entries() const noexcept { return merged_.size(); }
    std::size_t merge_elements(const MergeKey& key) const;

private:
    // The merge hash of a request without a To tag; none for any other.
    static std::optional<std::size_t> merge_hash_of(const RawMessage& request, const KeyFields* keyed);
    template <class E>
    void remember_merge(E& entry, AnyTransactionId id, const RawMessage& request, const KeyFields* keyed);
    void forget_merge(std::optional<std::size_t> hash, AnyTransactionId id);
    // The live server transaction's request, when it is remembered under `hash`.
    const OwnedMessage* merge_request(std::size_t hash, AnyTransactionId id) const;
    std::optional<AnyTransactionId> server_for(const RawMessage& request, const ServerKey& key) const;
    const KeptAnswer* kept_for(const ServerKey& key, Instant now) const;
    // The server map holds each key's hash only; the key itself is the entry's.
    const ServerKey* server_key(AnyTransactionId id) const noexcept;
    // Files the entry under its key's hash, which it keeps.
    template <class E>
    void map_server(E& entry, AnyTransactionId id);
    template <class E>
    E* unsettle(E* e, AnyTransactionId id) const {
        if (e != nullptr && !e->unsettled) {
            e->unsettled = true;
            unsettled_.push_back(id);
        }
        return e;
    }
    bool remove_entry(AnyTransactionId id);
    // Brings the deadline queue and the absorbing count up to date with every
    // entry handed out for change.
    void settle() const;
    // Whether a queued item is still the entry's current deadline.
    bool current(Instant at, AnyTransactionId id) const noexcept;
    void drop_stale_top() const;

    Slab<ClientEntry<InviteClientMachine>> invite_clients_;
    Slab<ClientEntry<NonInviteClientMachine>> non_invite_clients_;
    // Server entries are held by pointer: under load tens of thousands linger to absorb
    // copies, and a slab of whole entries would move them all, and touch twice their
    // memory, each time it grows.
    template <class M>
    using ServerSlab = Slab<std::unique_ptr<ServerEntry<M>>>;
    template <class E>
    static E* held(std::unique_ptr<E>* p) noexcept { return p ? p->get() : nullptr; }
    template <class E>
    static const E* held(const std::unique_ptr<E>* p) noexcept { return p ? p->get() : nullptr; }
    ServerSlab<InviteServerMachine> invite_servers_;
    ServerSlab<NonInviteServerMachine> non_invite_servers_;
    std::unordered_map<ClientKey, AnyTransactionId> clients_;
    // Server transactions by the hash of their key, compared with the entry's key on
    // a look-up: a key is kept once, in its entry, not again in the index. Every
    // message of a call looks here, and answered transactions linger here 32 s, so
    // the index is flat: a look-up reads adjacent slots, not a chain of nodes.
    HashIndex<AnyTransactionId> servers_;
    // Non-INVITE server transactions (CANCELs aside) by their key's hash without the
    // method, so a CANCEL finds the request it names without a walk of the table.
    HashIndex<NonInviteServerId> non_invite_by_branch_;
    HashIndex<AnyTransactionId> merged_;
    std::unordered_map<std::string, std::size_t> dialog_invites_;
    std::unordered_map<Raw, NonInviteServerId> cancels_;  // INVITE server -> its CANCEL
    std::size_t server_limit_ = std::numeric_limits<std::size_t>::max();
    // Timer questions come from const paths (poll_timeout), so the lazy queue is mutable.
    mutable DeadlineQueue<AnyTransactionId> deadlines_;
    mutable std::vector<AnyTransactionId> unsettled_;
    mutable std::size_t absorbing_ = 0;
    mutable std::size_t absorbing_bytes_ = 0;
    struct IpAddrHash {
        std::size_t operator()(const IpAddr& a) const noexcept;
    };
    // The absorbing ones by the address they answered (the entry's flow, which a
    // server entry keeps for its life), kept answers included.
    mutable std::unordered_map<IpAddr, Held, IpAddrHash> absorbing_from_;
    void add_held(const IpAddr& source, std::size_t bytes) const;
    void drop_held(const IpAddr& source, std::size_t bytes) const;
    template <class E>
    void count_absorbing(const E& e, std::size_t bytes) const;
    template <class E>
    void uncount_absorbing(const E& e) const;
    // Kept answers in a ring, in the order they were kept, which is the order of their
    // ends but for an acknowledged INVITE's, whose end its 2xx set (a little earlier);
    // each is found by its key's hash under its number in that order. One whose time is
    // up is never matched, and goes once it leads. The ring doubles when full and is let
    // go when empty, and what each holds is in the arena, in the same order: keeping one
    // allocates nothing once they have grown.
    std::vector<std::optional<KeptAnswer>> kept_ring_;
    KeptArena kept_arena_;
    std::size_t kept_head_ = 0;
    std::size_t kept_count_ = 0;
    std::uint64_t first_kept_ = 0;  // the number of the leading one
    HashIndex<std::uint64_t> kept_by_key_;
    std::size_t kept_bytes_ = 0;
    const KeptAnswer& kept_at(std::size_t i) const { return *kept_ring_[(kept_head_ + i) % kept_ring_.size()]; }
    void expire_kept(Instant now);
    mutable std::unordered_map<IpAddr, std::size_t, IpAddrHash> unacknowledged_;
    mutable std::size_t unacknowledged_total_ = 0;
    void count_unacknowledged(const ServerEntry<InviteServerMachine>& e) const;
    void uncount_unacknowledged(const ServerEntry<InviteServerMachine>& e) const;
    // In-dialog INVITEs not answered yet, by dialog: the per-dialog bound reads its count
    // here instead of walking every INVITE transaction.
    mutable std::unordered_map<std::string, std::size_t> dialog_unanswered_;
    void count_unanswered(const ServerEntry<InviteServerMachine>& e) const;
    std::size_t absorbing_byte_limit_ = 0;  // none set: it follows the server limit
};

}  // namespace kelvor
