// Responses from a forking peer through a fork set and the dialog table, the way
// response handling drives them, with the table's bookkeeping checked after every
// step. The input is an INVITE followed by responses, each part separated by a
// line holding only "%%". Each response part starts with one control byte: bit 0
// forgets the oldest dialog before the response, bit 1 keeps an ACK for the
// dialog the response reached, bit 2 retires the INVITE after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvor-core/dialog/dialogs.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/message.hpp"

using namespace kelvor;

namespace {

constexpr std::size_t kMaxDialogs = 4;

void check(bool ok) {
    if (!ok) std::abort();
}

// Entries homed in the set agree with its count, and each resolves to its branch.
void check_table(const Dialogs& t, DialogSetId set, const std::vector<DialogId>& ids, bool user_forgot) {
    std::size_t live = 0;
    for (DialogId id : ids) {
        if (t.entry(id) == nullptr) continue;
        ++live;
        const Dialog* d = t.get(id);
        check(d != nullptr);
        check(t.find(d->key) == id);
    }
    check(live == t.len());
    if (const Dialogs::Branches* b = t.branches(set)) {
        check(b->dialogs == live);
        check(live <= b->set.branches.size());
    }
    // Alone, a peer gets the first branch and the first answer beyond the limit,
    // and after a refusal the limit again plus the refused branches answering late.
    if (!user_forgot) check(t.len() <= 2 * kMaxDialogs + 4);
    check(t.counted_sets() <= t.sets_len());
}

void end_terminated(Dialogs& t, DialogSetId set) {
    for (DialogId id : t.branch_dialogs(set))
        if (t.get(id)->state == DialogState::Terminated) t.remove(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kSep = "\r\n%%\r\n";
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t next = input.find(kSep, at);
        parts.push_back(input.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + kSep.size();
    }

    std::vector<HeaderSlot> invite_slots;
    auto invite = parse(parts[0], invite_slots, false);
    if (!invite || !invite->is_request()) return 0;

    Dialogs table;
    const InviteClientId invite_id(Raw{0, 0});
    DialogSetId set = table.watch(DialogSet(invite->to_owned(), false), invite_id);
    std::vector<DialogId> ids;
    std::size_t responses = 0;
    bool user_forgot = false;

    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        const auto control = static_cast<std::uint8_t>(parts[i][0]);
        if ((control & 1) != 0 && !ids.empty()) {
            table.remove(ids.front());
            ids.erase(ids.begin());
            user_forgot = true;
        }
        std::vector<HeaderSlot> slots;
        auto m = parse(parts[i].substr(1), slots, false);
        Dialogs::Branches* b = table.branches_mut(set);
        if (m && b != nullptr) {
            // Only responses to the INVITE reach its set.
            auto method = kelvor::transaction_lookup_method(*m);
            auto status = m->kind().status();
            if (status && method && method->is(Method::Known::Invite)) {
                ++responses;
                const bool room = table.room_for_branch(set, status->code, table.calls(0), kMaxDialogs);
                const std::size_t before = b->set.branches.size();
                auto out = b->set.on_response_with_room(*m, room);
                check(b->set.branches.size() <= before + 1);
                check(room || b->set.branches.size() == before);
                check(b->set.branches.size() <= responses);
                if (out && out->kind == ForkOutcome::Kind::AllFailed) {
                    table.mark_failed(set);
                    end_terminated(table, set);
                }
                if (out && out->key) {
                    auto id = table.find(*out->key);
                    if (!id) {
                        id = table.insert_forked(set, *out->key);
                        check(id.has_value());
                        ids.push_back(*id);
                    }
                    if (status->code >= 200 && status->code <= 299) table.mark_answered(set);
                    if ((control & 2) != 0) {
                        const Flow to{SocketAddr{}, std::nullopt, TransportId{1}, TransportProtocol::Udp};
                        check(table.keep_ack(*id, invite->to_owned(), to));
                        check(table.kept_ack(*id).has_value());
                    }
                }
            }
        }
        if ((control & 4) != 0) {
            table.close(set);
            end_terminated(table, set);
            table.unwatch(invite_id);
        }
        check_table(table, set, ids, user_forgot);
    }
    for (DialogId id : ids) table.remove(id);
    table.unwatch(invite_id);
    check(table.len() == 0 && table.sets_len() == 0 && table.counted_sets() == 0);
    return 0;
}
