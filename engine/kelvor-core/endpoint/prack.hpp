#pragma once
// The table of reliable provisional responses (RFC 3262): the ones this end sent
// and retransmits until a PRACK comes, and the ones it received and owes a PRACK.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor-core/endpoint/event.hpp"
#include "kelvor-base/handles.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/timers.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-base/transport_id.hpp"

namespace kelvor {

struct Reliable {
    enum class Kind : std::uint8_t { Sent, Received };
    Kind kind = Kind::Sent;
    DialogId dialog{Raw{}};
    std::uint32_t rseq = 0;
    std::uint32_t cseq = 0;
    std::string method;  // the CSeq method of the INVITE
    Flow destination;
    // Sent entries only.
    std::optional<InviteServerId> invite;
    std::optional<OwnedMessage> response;
    Instant give_up{};
    // The entry's pending deadline; Reliables::arm and disarm keep it.
    std::optional<TimerHandle> timer;
    std::uint32_t retransmissions = 0;
    bool acknowledged = false;
    bool quiet = false;
    // Received entries only: the INVITE this end sent that the response answers.
    std::optional<InviteClientId> answers;
};

// A slab addressed by slot and generation; a slot's generation rises on reuse so a
// stale key finds nothing.
class Reliables {
public:
    Raw keep(Reliable entry);
    // Forgetting an entry drops its deadline too.
    std::optional<Reliable> forget(Raw key);
    const Reliable* get(Raw key) const noexcept;
    Reliable* get_mut(Raw key) noexcept;
    // Copies: callers forget entries while walking them.
    std::vector<Raw> on_invite(InviteServerId invite) const;
    std::vector<Raw> on_dialog(DialogId dialog) const;
    // Some sent entry of the INVITE is still without its PRACK (a quiet one counts).
    bool outstanding_on(InviteServerId invite) const;
    std::size_t size() const noexcept { return live_; }
    // Received entries still owed a PRACK on the INVITE.
    std::uint32_t received_on(InviteClientId invite) const noexcept;

    // The most received reliable provisionals kept per INVITE. The peer may send
    // the next only once the last is acknowledged (RFC 3262 section 3), so more
    // are a peer's flood: those are not kept, and it resends them while it wants.
    static constexpr std::uint32_t kReceivedPerInvite = 16;

    // The next RSeq of each INVITE this end answers reliably.
    std::unordered_map<InviteServerId, std::uint32_t> next_rseq;
    // The last RSeq accepted from the peer on each dialog.
    std::unordered_map<DialogId, std::uint32_t> last_rseq;

    // Deadlines of their own: a sent entry's next retransmission or its give-up.
    // Arming an entry replaces its pending deadline.
    void arm(Raw key, Instant at);
    void disarm(Raw key);
    std::optional<Instant> poll_timeout() const noexcept;
    // The entry whose deadline is the earliest, when that is due at `now`; its
    // deadline is taken off.
    std::optional<Raw> take_due(Instant now);

private:
    struct Slot {
        std::optional<Reliable> entry;
        std::uint32_t generation = 0;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::unordered_map<DialogId, std::vector<Raw>> by_dialog_;
    std::unordered_map<InviteServerId, std::vector<Raw>> by_invite_;
    std::unordered_map<InviteClientId, std::uint32_t> received_;
    std::size_t live_ = 0;
    // Ordered by deadline, then by the order of arming.
    std::map<TimerHandle, Raw> deadlines_;
    std::uint64_t sequence_ = 0;
};

// What the calling side kept of a reliable provisional it received.
struct KeptReliable {
    std::uint16_t status = 0;
    DialogId dialog{Raw{}};
    Raw entry;
    std::uint32_t rseq = 0;
};

}  // namespace kelvor
