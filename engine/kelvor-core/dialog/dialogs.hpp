#pragma once
// The endpoint's dialog table. Every dialog lives here, addressed by a
// generational DialogId and indexed by its DialogKey. Dialogs this end opened
// with an INVITE sit in a fork set: one INVITE may draw answers from several
// branches behind a forking proxy, each with its own To tag and so its own
// dialog (RFC 3261 12.1.2 and 13.2.2.4). Dialogs this end answered, and those
// opened by SUBSCRIBE or REFER, are held by their entry alone.
//
// Pointers handed out by the look-ups stay valid only until the table is next
// changed: a slab may grow and move its entries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-base/reasons.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

// One dialog of a fork set.
struct Branch {
    Dialog dialog;
    // The ACK this end sent for this branch's 2xx, sent again for every copy of that 2xx.
    std::optional<OwnedMessage> ack;
};

// What a response did to a fork set.
struct ForkOutcome {
    enum class Kind : std::uint8_t { NewDialog, KnownDialog, AllFailed, Ignored };
    Kind kind = Kind::Ignored;
    std::optional<DialogKey> key;  // NewDialog and KnownDialog

    static ForkOutcome new_dialog(DialogKey k) { return ForkOutcome{Kind::NewDialog, std::move(k)}; }
    static ForkOutcome known_dialog(DialogKey k) { return ForkOutcome{Kind::KnownDialog, std::move(k)}; }
    static ForkOutcome all_failed() { return ForkOutcome{Kind::AllFailed, std::nullopt}; }
    static ForkOutcome ignored() { return ForkOutcome{Kind::Ignored, std::nullopt}; }
};

// The dialogs one INVITE of this end drew, side by side.
struct DialogSet {
    std::vector<Branch> branches;  // in the order they were added
    OwnedMessage invite;           // every branch's dialog is made from it
    bool secure = false;
    bool failed = false;  // a final response of 300 or more was seen
    bool closed = false;  // the INVITE's client transaction has retired
    // The INVITE's own key (none when it has none), read once: every response to the
    // INVITE is checked against its Call-ID and From tag.
    std::optional<DialogKey> invite_key;

    DialogSet(OwnedMessage invite, bool secure);

    // Applies one response to the INVITE. `room` says whether a To tag not seen
    // before may open another dialog; without room such a response is ignored.
    std::expected<ForkOutcome, DialogError> on_response_with_room(const RawMessage& response, bool room);
    // The response names a dialog of this INVITE: its Call-ID, From and To read, To has
    // the far end's tag, the Call-ID and From tag are the INVITE's, and the branch is
    // known or a dialog can be made of it (RFC 3261 12.1.2: a Contact to send to, say).
    bool names_a_dialog(const RawMessage& response) const;
    // The branch with that key keeps the ACK, replacing one kept before;
    // NoSuchDialog (and the ACK is dropped) when there is no such branch.
    std::expected<void, DialogError> keep_ack(const DialogKey& key, OwnedMessage ack);

    Branch* branch(const DialogKey& key) noexcept;
    const Branch* branch(const DialogKey& key) const noexcept;
    // The INVITE retired: no response is taken any more and the early branches end.
    void close() noexcept;
};

// A fork set of the dialog table.
struct DialogSetId {
    Raw raw;
    friend constexpr bool operator==(const DialogSetId&, const DialogSetId&) = default;
};

// A kept ACK and where it went.
struct KeptAck {
    OwnedMessage ack;
    Flow destination;
};

class Dialogs {
public:
    // The entry holds its dialog itself.
    struct Own {
        Dialog dialog;
    };
    // The dialog is the branch of that set whose key equals the entry's key.
    struct Forked {
        DialogSetId set;
    };
    using Home = std::variant<Own, Forked>;

    // One dialog of the table.
    struct Entry {
        Home home;
        DialogKey key;
        // Where the ACK for this dialog's 2xx was sent; present only while its branch keeps that ACK.
        std::optional<Flow> ack_destination;
        // The peer's in-dialog non-INVITE requests still waiting for their final answer.
        std::uint32_t open_requests = 0;
    };

    // One fork set of the table.
    struct Branches {
        DialogSet set;
        std::uint32_t dialogs = 0;  // table entries whose home is this set
        bool registered = false;    // still watching `invite`
        InviteClientId invite;
        bool counted = false;  // still counts toward the dialog limit
        bool finished = false;  // a final response of 300 or more was seen
        bool answered = false;  // a 2xx was seen
    };

    // ---- look-ups ----------------------------------------------------------------------
    // Nothing for a stale id, an id never given out, or a branch its set no longer has.
    const Dialog* get(DialogId id) const noexcept;
    Dialog* get_mut(DialogId id) noexcept;
    const Entry* entry(DialogId id) const noexcept;
    Entry* entry_mut(DialogId id) noexcept;
    // RFC 3261 12 matching: the Call-ID exactly, the tags without regard to case,
    // and a missing remote tag only matches a missing one.
    std::optional<DialogId> find(const DialogKey& key) const;
    std::optional<DialogId> find(const DialogKeyView& key) const;
    // The set watching that INVITE.
    std::optional<DialogSetId> set_of(InviteClientId invite) const;
    const Branches* branches(DialogSetId set) const noexcept;
    Branches* branches_mut(DialogSetId set) noexcept;
    // The dialogs whose entry is homed in that set, in branch order.
    std::vector<DialogId> branch_dialogs(DialogSetId set) const;
    std::optional<KeptAck> kept_ack(DialogId id) const;

    // ---- fork sets ---------------------------------------------------------------------
    // Stores a new set watching the INVITE; it counts toward the dialog limit until
    // its first dialog entry is made, it fails, or the INVITE retires.
    DialogSetId watch(DialogSet set, InviteClientId invite);
    // Keeps the ACK and its destination for a forked dialog; anything else drops the
    // ACK and changes nothing. Gives whether it was kept.
    bool keep_ack(DialogId id, OwnedMessage ack, Flow destination);
    // A final response of 300 or more: the set is finished and stops counting.
    void mark_failed(DialogSetId set) noexcept;
    // A 2xx was seen.
    void mark_answered(DialogSetId set) noexcept;
    // The INVITE's transaction retired: the set closes and its early branches end.
    void close(DialogSetId set) noexcept;
    // The INVITE is no longer watched: the set stops counting and goes when no
    // entry names it. Gives the set that watched it.
    std::optional<DialogSetId> unwatch(InviteClientId invite);

    // ---- entries -----------------------------------------------------------------------
    // A dialog held by its entry. Nothing when its key already names a dialog.
    std::optional<DialogId> insert_own(Dialog dialog);
    // An entry for the set's branch with that key; the set stops counting. Nothing
    // when the set is gone, has no such branch, or the key already names a dialog.
    std::optional<DialogId> insert_forked(DialogSetId set, const DialogKey& key);
    // Removes a live entry; false for a stale id. A forked entry lowers its set's
    // count: at zero an unwatched set goes, and a watched set that neither failed nor
    // was answered counts toward the limit again.
    bool remove(DialogId id);

    // ---- counts ------------------------------------------------------------------------
    std::size_t len() const noexcept { return entries_.len(); }
    std::size_t sets_len() const noexcept { return sets_.len(); }
    std::size_t counted_sets() const noexcept { return counted_; }
    // The calls held at once: live entries, the peer's INVITEs still being
    // answered and the sets still counted, saturating.
    std::size_t calls(std::size_t invites_being_answered) const noexcept;
    // Whether a response to the set's INVITE may open another branch: always for
    // the set's first branch and for the first 2xx before any branch is confirmed,
    // otherwise only while `calls` is below `max_dialogs`.
    bool room_for_branch(DialogSetId set, std::uint16_t status, std::size_t calls,
                         std::size_t max_dialogs) const noexcept;

private:
    const Entry* forked_entry(DialogId id, DialogSetId set) const noexcept;
    void stop_counting(Branches& b) noexcept;

    Slab<Entry> entries_;
    Slab<Branches> sets_;
    std::unordered_map<DialogKey, DialogId, DialogKeyHash, DialogKeyEqual> by_key_;
    std::unordered_map<InviteClientId, DialogSetId> by_invite_;
    std::size_t counted_ = 0;
};

// A copy of one dialog for callers outside the endpoint.
struct DialogSnapshot {
    std::optional<std::uint32_t> local_seq;
    std::optional<std::uint32_t> remote_seq;
    Uri remote_target;
    CallId call_id;
    Tag local_tag;
    std::optional<Tag> remote_tag;
    std::vector<Uri> route_set;
    bool secure = false;
    DialogState state = DialogState::Early;

    static DialogSnapshot of(const Dialog& d);
};

}  // namespace kelvor
