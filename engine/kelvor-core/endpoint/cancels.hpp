#pragma once
// What this end has asked about cancelling its own INVITEs: a CANCEL that waits
// for the first provisional response (RFC 3261 9.1), one that went out, and the
// Reason text it carries. Everything about an INVITE goes when its transaction ends.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kelvor-base/handles.hpp"

namespace kelvor {

class Cancels {
public:
    // The user asked to cancel before any provisional response came.
    void wait_for_provisional(InviteClientId invite) { waiting_.insert(invite); }
    // A provisional response came: true when a CANCEL was waiting for it (and now goes).
    bool take_waiting(InviteClientId invite) { return waiting_.erase(invite) > 0; }
    // The first Reason given for the INVITE stays.
    void give_reason(InviteClientId invite, std::string_view reason) {
        reasons_.try_emplace(invite, std::string(reason));
    }
    std::optional<std::string_view> reason(InviteClientId invite) const {
        auto it = reasons_.find(invite);
        if (it == reasons_.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    void sent(InviteClientId invite) { sent_.insert(invite); }
    bool was_sent(InviteClientId invite) const { return sent_.contains(invite); }

    void handle_transaction_ended(AnyTransactionId id) {
        auto invite = id.as<InviteClient>();
        if (!invite) return;
        waiting_.erase(*invite);
        sent_.erase(*invite);
        reasons_.erase(*invite);
    }
    bool empty() const noexcept { return waiting_.empty() && sent_.empty() && reasons_.empty(); }

private:
    std::unordered_set<InviteClientId> waiting_;
    std::unordered_set<InviteClientId> sent_;
    std::unordered_map<InviteClientId, std::string> reasons_;
};

}  // namespace kelvor
