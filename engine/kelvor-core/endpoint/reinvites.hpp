#pragma once
// Re-INVITE and UPDATE bookkeeping inside dialogs: the re-INVITE this end sent in
// each dialog with the ACK kept for its 2xx, and the peer's re-INVITE and UPDATE
// being answered, so that one INVITE at a time goes each way and none cross
// (RFC 3261 14.1 and 14.2, RFC 3311 5.2).

#include <optional>
#include <unordered_map>

#include "kelvor-base/handles.hpp"
#include "kelvor-core/endpoint/transmit.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

class Reinvites {
public:
    // A re-INVITE this end sent.
    struct Sent {
        DialogId dialog;
        bool answered = false;  // a 2xx came
        bool finished = false;  // a final response came
    };
    struct KeptAck {
        OwnedMessage ack;
        Flow flow;
    };

    // This end's re-INVITE in the dialog; it replaces the one recorded before.
    void sent(InviteClientId invite, DialogId dialog) {
        sent_.insert_or_assign(invite, Sent{dialog});
        by_dialog_.insert_or_assign(dialog, invite);
    }
    Sent* find(InviteClientId invite) {
        auto it = sent_.find(invite);
        return it == sent_.end() ? nullptr : &it->second;
    }
    const Sent* find(InviteClientId invite) const {
        auto it = sent_.find(invite);
        return it == sent_.end() ? nullptr : &it->second;
    }
    bool is_reinvite(InviteClientId invite) const { return sent_.contains(invite); }
    std::optional<InviteClientId> sent_in(DialogId dialog) const {
        auto it = by_dialog_.find(dialog);
        if (it == by_dialog_.end()) return std::nullopt;
        return it->second;
    }

    void keep_ack(InviteClientId invite, OwnedMessage ack, Flow flow) {
        acks_.insert_or_assign(invite, KeptAck{std::move(ack), std::move(flow)});
    }
    const KeptAck* ack_of(InviteClientId invite) const {
        auto it = acks_.find(invite);
        return it == acks_.end() ? nullptr : &it->second;
    }

    // The peer's re-INVITE being answered in the dialog.
    std::optional<InviteServerId> theirs(DialogId dialog) const {
        auto it = theirs_.find(dialog);
        if (it == theirs_.end()) return std::nullopt;
        return it->second;
    }
    void receive_reinvite(DialogId dialog, InviteServerId invite) {
        if (auto old = theirs_.find(dialog); old != theirs_.end()) owners_.erase(AnyTransactionId(old->second));
        theirs_.insert_or_assign(dialog, invite);
        owners_.insert_or_assign(AnyTransactionId(invite), dialog);
    }
    // The peer's UPDATE being answered in the dialog.
    std::optional<NonInviteServerId> update(DialogId dialog) const {
        auto it = updates_.find(dialog);
        if (it == updates_.end()) return std::nullopt;
        return it->second;
    }
    // Records the peer's UPDATE; gives the one recorded before, if any.
    std::optional<NonInviteServerId> receive_update(DialogId dialog, NonInviteServerId update) {
        std::optional<NonInviteServerId> before;
        if (auto old = updates_.find(dialog); old != updates_.end()) {
            before = old->second;
            owners_.erase(AnyTransactionId(old->second));
        }
        updates_.insert_or_assign(dialog, update);
        owners_.insert_or_assign(AnyTransactionId(update), dialog);
        return before;
    }
    void forget_update(DialogId dialog) {
        if (auto it = updates_.find(dialog); it != updates_.end()) {
            owners_.erase(AnyTransactionId(it->second));
            updates_.erase(it);
        }
    }

    // A final answer (or the end) of the peer's re-INVITE or UPDATE: no longer in progress.
    void handle_answered(AnyTransactionId id) {
        auto owner = owners_.find(id);
        if (owner == owners_.end()) return;
        const DialogId dialog = owner->second;
        owners_.erase(owner);
        if (auto t = theirs_.find(dialog); t != theirs_.end() && AnyTransactionId(t->second) == id) theirs_.erase(t);
        if (auto u = updates_.find(dialog); u != updates_.end() && AnyTransactionId(u->second) == id) updates_.erase(u);
    }

    void handle_transaction_ended(AnyTransactionId id) {
        handle_answered(id);
        auto invite = id.as<InviteClient>();
        if (!invite) return;
        acks_.erase(*invite);
        if (auto rec = sent_.find(*invite); rec != sent_.end()) {
            auto back = by_dialog_.find(rec->second.dialog);
            if (back != by_dialog_.end() && back->second == *invite) by_dialog_.erase(back);
            sent_.erase(rec);
        }
    }

    // The peer's requests in progress in the dialog are forgotten (the dialog ended).
    void forget_theirs(DialogId dialog) {
        if (auto t = theirs_.find(dialog); t != theirs_.end()) {
            owners_.erase(AnyTransactionId(t->second));
            theirs_.erase(t);
        }
        forget_update(dialog);
    }
    // This end's re-INVITE in the dialog is forgotten too.
    void handle_dialog_ended(DialogId dialog) {
        forget_theirs(dialog);
        if (auto it = by_dialog_.find(dialog); it != by_dialog_.end()) {
            sent_.erase(it->second);
            by_dialog_.erase(it);
        }
    }

private:
    std::unordered_map<InviteClientId, Sent> sent_;
    std::unordered_map<DialogId, InviteClientId> by_dialog_;
    std::unordered_map<InviteClientId, KeptAck> acks_;
    std::unordered_map<DialogId, InviteServerId> theirs_;
    std::unordered_map<DialogId, NonInviteServerId> updates_;
    std::unordered_map<AnyTransactionId, DialogId> owners_;  // theirs_ and updates_ by transaction
};

}  // namespace kelvor
