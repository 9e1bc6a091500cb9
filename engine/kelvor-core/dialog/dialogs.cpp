#include "kelvor-core/dialog/dialogs.hpp"

#include "kelvor-base/saturating.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/drained.hpp"
#include "kelvor-core/msg/names.hpp"

namespace kelvor {

namespace {

using Err = std::unexpected<DialogError>;

// A response keyed to another Call-ID or another From tag than the INVITE's
// would open a branch whose dialog (made from the INVITE) carries a different
// key from the one the branch was found by, so every copy of it would open yet
// another branch. Such a response belongs to no dialog of this INVITE.
bool same_call(const DialogKey& response_key, const std::optional<DialogKey>& ours) {
    if (!ours) return true;  // the INVITE's own fault surfaces when a dialog is made from it
    return response_key.call_id.as_str() == ours->call_id.as_str() &&
           ascii_iequals(response_key.local_tag.as_str(), ours->local_tag.as_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// DialogSet

DialogSet::DialogSet(OwnedMessage invite_message, bool secure_flow)
    : invite(std::move(invite_message)), secure(secure_flow) {
    if (auto key = DialogKey::as_uac(invite.raw())) invite_key = std::move(*key);
}

std::expected<ForkOutcome, DialogError> DialogSet::on_response_with_room(const RawMessage& response, bool room) {
    auto status = response.kind().status();
    if (!status) return Err(DialogError::of(DialogError::Kind::WrongKind));
    if (closed) return ForkOutcome::ignored();
    const std::uint16_t code = status->code;
    if (code >= 300) {
        if (failed) return ForkOutcome::ignored();
        failed = true;
        // Confirmed branches are calls in their own right and stay.
        for (Branch& b : branches)
            if (b.dialog.state == DialogState::Early) b.dialog.state = DialogState::Terminated;
        return ForkOutcome::all_failed();
    }
    if (code <= 100) return ForkOutcome::ignored();
    // A 2xx is still taken after a failure: another branch may answer after one refused.
    if (code < 200 && failed) return ForkOutcome::ignored();

    auto to = kelvor::to(response);
    if (!to) return Err(DialogError::field(to.error()));
    if (!to->tag()) return ForkOutcome::ignored();

    auto key = DialogKey::as_uac(response);
    if (!key) return Err(key.error());
    if (!same_call(*key, invite_key)) return ForkOutcome::ignored();

    if (Branch* b = branch(*key)) {
        auto r = b->dialog.on_response(response);
        if (!r) return Err(r.error());
        return ForkOutcome::known_dialog(std::move(*key));
    }
    if (!room) return ForkOutcome::ignored();
    auto d = Dialog::from_response(invite.raw(), response, secure);
    if (!d) return Err(d.error());
    branches.push_back(Branch{std::move(*d), std::nullopt});
    return ForkOutcome::new_dialog(std::move(*key));
}

bool DialogSet::names_a_dialog(const RawMessage& response) const {
    auto key = DialogKey::as_uac(response);
    if (!key || !key->remote_tag || !same_call(*key, invite_key)) return false;
    return branch(*key) != nullptr || Dialog::from_response(invite.raw(), response, secure).has_value();
}

std::expected<void, DialogError> DialogSet::keep_ack(const DialogKey& key, OwnedMessage ack) {
    Branch* b = branch(key);
    if (b == nullptr) return Err(DialogError::of(DialogError::Kind::NoSuchDialog));
    b->ack = std::move(ack);
    return {};
}

Branch* DialogSet::branch(const DialogKey& key) noexcept {
    auto it = std::find_if(branches.begin(), branches.end(), [&](const Branch& b) { return b.dialog.key == key; });
    return it == branches.end() ? nullptr : &*it;
}

const Branch* DialogSet::branch(const DialogKey& key) const noexcept {
    return const_cast<DialogSet*>(this)->branch(key);
}

void DialogSet::close() noexcept {
    closed = true;
    for (Branch& b : branches)
        if (b.dialog.state == DialogState::Early) b.dialog.state = DialogState::Terminated;
}

// ---------------------------------------------------------------------------------------
// Dialogs: look-ups

const Dialogs::Entry* Dialogs::entry(DialogId id) const noexcept { return entries_.get(id.raw); }
Dialogs::Entry* Dialogs::entry_mut(DialogId id) noexcept { return entries_.get(id.raw); }

Dialog* Dialogs::get_mut(DialogId id) noexcept {
    Entry* e = entries_.get(id.raw);
    if (e == nullptr) return nullptr;
    if (auto* own = std::get_if<Own>(&e->home)) return &own->dialog;
    Branches* b = sets_.get(std::get<Forked>(e->home).set.raw);
    if (b == nullptr) return nullptr;
    Branch* br = b->set.branch(e->key);
    return br ? &br->dialog : nullptr;
}

const Dialog* Dialogs::get(DialogId id) const noexcept { return const_cast<Dialogs*>(this)->get_mut(id); }

std::optional<DialogId> Dialogs::find(const DialogKey& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

std::optional<DialogId> Dialogs::find(const DialogKeyView& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

std::optional<DialogSetId> Dialogs::set_of(InviteClientId invite) const {
    auto it = by_invite_.find(invite);
    if (it == by_invite_.end()) return std::nullopt;
    return it->second;
}

const Dialogs::Branches* Dialogs::branches(DialogSetId set) const noexcept { return sets_.get(set.raw); }
Dialogs::Branches* Dialogs::branches_mut(DialogSetId set) noexcept { return sets_.get(set.raw); }

const Dialogs::Entry* Dialogs::forked_entry(DialogId id, DialogSetId set) const noexcept {
    const Entry* e = entries_.get(id.raw);
    if (e == nullptr) return nullptr;
    const auto* f = std::get_if<Forked>(&e->home);
    return (f != nullptr && f->set == set) ? e : nullptr;
}

std::vector<DialogId> Dialogs::branch_dialogs(DialogSetId set) const {
    std::vector<DialogId> out;
    const Branches* b = sets_.get(set.raw);
    if (b == nullptr) return out;
    for (const Branch& br : b->set.branches) {
        auto id = find(br.dialog.key);
        if (id && forked_entry(*id, set)) out.push_back(*id);
    }
    return out;
}

std::optional<KeptAck> Dialogs::kept_ack(DialogId id) const {
    const Entry* e = entries_.get(id.raw);
    if (e == nullptr || !e->ack_destination) return std::nullopt;
    const auto* f = std::get_if<Forked>(&e->home);
    if (f == nullptr) return std::nullopt;
    const Branches* b = sets_.get(f->set.raw);
    if (b == nullptr) return std::nullopt;
    const Branch* br = b->set.branch(e->key);
    if (br == nullptr || !br->ack) return std::nullopt;
    return KeptAck{*br->ack, *e->ack_destination};
}

// ---------------------------------------------------------------------------------------
// Dialogs: fork sets

DialogSetId Dialogs::watch(DialogSet set, InviteClientId invite) {
    // One INVITE is watched by one set: a set left behind under the same id could
    // never be unwatched and would count toward the limit for ever.
    unwatch(invite);
    DialogSetId id{sets_.insert(Branches{std::move(set), 0, true, invite, true, false, false})};
    saturating_inc(counted_);
    by_invite_[invite] = id;
    return id;
}

bool Dialogs::keep_ack(DialogId id, OwnedMessage ack, Flow destination) {
    Entry* e = entries_.get(id.raw);
    if (e == nullptr) return false;
    auto* f = std::get_if<Forked>(&e->home);
    if (f == nullptr) return false;  // a dialog this end answered never keeps an ACK
    Branches* b = sets_.get(f->set.raw);
    if (b == nullptr) return false;
    if (!b->set.keep_ack(e->key, std::move(ack))) return false;
    e->ack_destination = std::move(destination);
    return true;
}

void Dialogs::stop_counting(Branches& b) noexcept {
    if (!b.counted) return;
    b.counted = false;
    if (counted_ > 0) --counted_;
}

void Dialogs::mark_failed(DialogSetId set) noexcept {
    if (Branches* b = sets_.get(set.raw)) {
        b->finished = true;
        stop_counting(*b);
    }
}

void Dialogs::mark_answered(DialogSetId set) noexcept {
    if (Branches* b = sets_.get(set.raw)) b->answered = true;
}

void Dialogs::close(DialogSetId set) noexcept {
    if (Branches* b = sets_.get(set.raw)) b->set.close();
}

std::optional<DialogSetId> Dialogs::unwatch(InviteClientId invite) {
    auto it = by_invite_.find(invite);
    if (it == by_invite_.end()) return std::nullopt;
    DialogSetId id = it->second;
    by_invite_.erase(it);
    if (Branches* b = sets_.get(id.raw)) {
        b->registered = false;
        stop_counting(*b);
        if (b->dialogs == 0) sets_.remove(id.raw);
    }
    return id;
}

// ---------------------------------------------------------------------------------------
// Dialogs: entries

std::optional<DialogId> Dialogs::insert_own(Dialog dialog) {
    if (by_key_.contains(dialog.key)) return std::nullopt;
    DialogKey key = dialog.key;
    DialogId id{entries_.insert(Entry{Own{std::move(dialog)}, key, std::nullopt, 0})};
    by_key_.emplace(std::move(key), id);
    return id;
}

std::optional<DialogId> Dialogs::insert_forked(DialogSetId set, const DialogKey& key) {
    Branches* b = sets_.get(set.raw);
    if (b == nullptr || b->set.branch(key) == nullptr || by_key_.contains(key)) return std::nullopt;
    stop_counting(*b);
    saturating_inc(b->dialogs);
    DialogId id{entries_.insert(Entry{Forked{set}, key, std::nullopt, 0})};
    by_key_.emplace(key, id);
    return id;
}

bool Dialogs::remove(DialogId id) {
    std::optional<Entry> e = entries_.remove(id.raw);
    if (!e) return false;
    auto it = by_key_.find(e->key);
    if (it != by_key_.end() && it->second == id) by_key_.erase(it);
    release_if_drained(by_key_);
    if (const auto* f = std::get_if<Forked>(&e->home)) {
        if (Branches* b = sets_.get(f->set.raw)) {
            if (b->dialogs > 0) --b->dialogs;
            if (b->dialogs == 0) {
                if (!b->registered) {
                    sets_.remove(f->set.raw);
                } else if (!b->finished && !b->answered && !b->counted) {
                    b->counted = true;
                    saturating_inc(counted_);
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Dialogs: counts

std::size_t Dialogs::calls(std::size_t invites_being_answered) const noexcept {
    return saturating_add(saturating_add(entries_.len(), invites_being_answered), counted_);
}

bool Dialogs::room_for_branch(DialogSetId set, std::uint16_t status, std::size_t calls,
                              std::size_t max_dialogs) const noexcept {
    const Branches* b = sets_.get(set.raw);
    if (b == nullptr) return false;
    if (b->set.branches.empty()) return true;
    if (status >= 200 && status <= 299) {
        const bool confirmed = std::any_of(b->set.branches.begin(), b->set.branches.end(), [](const Branch& br) {
            return br.dialog.state == DialogState::Confirmed;
        });
        if (!confirmed) return true;
    }
    return calls < max_dialogs;
}

// ---------------------------------------------------------------------------------------
// DialogSnapshot

DialogSnapshot DialogSnapshot::of(const Dialog& d) {
    return DialogSnapshot{
        .local_seq = d.local_seq,
        .remote_seq = d.remote_seq,
        .remote_target = d.remote_target,
        .call_id = d.key.call_id,
        .local_tag = d.key.local_tag,
        .remote_tag = d.key.remote_tag,
        .route_set = d.route_set ? *d.route_set : std::vector<Uri>{},
        .secure = d.secure,
        .state = d.state,
    };
}

}  // namespace kelvor
