// Subscriptions an account makes (busy lamps, voicemail, presence, conferences) and the
// reads of what their NOTIFYs told: state, the lamp, watched dialogs, the conference and
// its users. The user agent subscribes, refreshes and merges; this file reads its tables.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/documents/conference.hpp"
#include "kelvor-ua/documents/dialog_info.hpp"
#include "kelvor-ua/subscription.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// These records cross the C boundary, so their sizes are part of the interface. A field added,
// removed or widened here changes the number and stops the build, instead of letting a caller
// built on the old header disagree about where the record ends.
static_assert(sizeof(kelvor_subscribe_config_t) == 88);
static_assert(sizeof(kelvor_watched_dialog_t) == 32);
static_assert(sizeof(kelvor_conference_t) == 32);
static_assert(sizeof(kelvor_conference_user_t) == 24);

// A plain cast would wrap: 4294967296 entries would be reported as 0. Clamped, that count reads as
// 4294967295, so a huge table never looks empty.
std::uint32_t saturated(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Resolves the stack first, then the subscription handle on that stack, and runs `work` only when
// both are good; a refusal from either comes back unchanged. The reads pass std::nullopt for
// `now_ms`, and kelvor_subscription_end passes the caller's reading, because it makes the agent
// act at that time. Whatever `work` finds in the agent's tables it reads and copies out before it
// returns.
template <class Work>
Checked<> with_subscription(std::uint64_t stack, std::uint64_t subscription, std::optional<std::uint64_t> now_ms,
                            Work&& work) {
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        // The caller's 64-bit number is a name in this table. The agent is addressed by the id
        // stored under it, never by the caller's number itself.
        auto id = state.subscriptions.get(subscription);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::SubscriptionHandle{*id}, now);
    });
}

// The result is a bare pointer that carries no ownership. Callers use it inside the same
// with_subscription callback and keep nothing of it.
Checked<const ua::DialogInfoTable*> dialogs_of(const StackState& state, ua::SubscriptionHandle s) {
    auto table = state.agent->dialog_info(s);
    if (!table) {
        // Having no table is a refusal, while a table with no rows is a success with a count of 0.
        // Callers can thus tell "nothing is known" from "nothing is going on".
        return refuse(status::not_supported,
                      "this subscription has no dialog state: either it is not a `dialog` subscription, or it is not "
                      "live and what it had been told is no longer evidence about anything");
    }
    return table.get();
}

// `index` is a position in the table as it stands now, not an identity; the dialog's own id is
// read with KELVOR_DIALOG_TEXT_ID. With two rows, 0 and 1 are good and 2 is refused with "there is
// no dialog 2; this subscription has been told about 2".
Checked<const ua::WatchedDialog*> dialog_at(const StackState& state, ua::SubscriptionHandle s, std::size_t index) {
    auto table = dialogs_of(state, s);
    // The refusal of dialogs_of is passed on as it is, so a bad index is reported only for a
    // subscription that has a table to index.
    if (!table) return std::unexpected(std::move(table.error()));
    const auto& rows = (*table)->dialogs();
    if (index >= rows.size()) {
        return invalid("there is no dialog " + std::to_string(index) + "; this subscription has been told about " +
                       std::to_string(rows.size()));
    }
    return &rows[index];
}

// Turns the agent's null answer into a refusal with a sentence, so the conference readers can
// dereference the result once they have checked it. The pointer stays the agent's.
Checked<const ua::Conference*> conference_of(const StackState& state, ua::SubscriptionHandle s) {
    const ua::Conference* conference = state.agent->conference(s);
    if (conference == nullptr) {
        return refuse(status::not_supported,
                      "this subscription holds no conference: either it is not to the `conference` package, no "
                      "document has named the conference yet, or it is not live and what it had been told is no "
                      "longer evidence about anything");
    }
    return conference;
}

// Takes the conference already found rather than the handle, so one call looks it up once and both
// steps see the same users. The pointer leads into `conference` and is good only as long as that
// user list is unchanged.
Checked<const ua::conference::User*> user_at(const ua::Conference& conference, std::size_t index) {
    const auto& users = conference.users();
    if (index >= users.size()) {
        return invalid("there is no user " + std::to_string(index) + "; the conference holds " +
                       std::to_string(users.size()));
    }
    return &users[index];
}

// Mapped name by name rather than by cast, so reordering DialogPhase cannot change the numbers C
// callers see. There is no default case, which lets a compiler that checks switches point at an
// enumerator left out.
std::uint32_t phase_number(ua::DialogPhase phase) {
    switch (phase) {
        case ua::DialogPhase::Trying: return KELVOR_DIALOG_PHASE_TRYING;
        case ua::DialogPhase::Proceeding: return KELVOR_DIALOG_PHASE_PROCEEDING;
        case ua::DialogPhase::Early: return KELVOR_DIALOG_PHASE_EARLY;
        case ua::DialogPhase::Confirmed: return KELVOR_DIALOG_PHASE_CONFIRMED;
        case ua::DialogPhase::Terminated: return KELVOR_DIALOG_PHASE_TERMINATED;
        case ua::DialogPhase::Unknown: return KELVOR_DIALOG_PHASE_UNKNOWN;
    }
    // Reached only by a value outside the enumerators; without it such a value would run off the
    // end of a function that must return a number.
    return KELVOR_DIALOG_PHASE_UNKNOWN;
}

// No status and the kind Other both come out as unknown. The other kinds are their enumerator plus
// one, so the kind with value 0 becomes 1. The order of Kind must therefore keep matching the
// public constants: moving an enumerator would change what C callers read.
std::uint32_t endpoint_status(const std::optional<ua::EndpointStatus>& status) {
    if (!status || status->kind == ua::EndpointStatus::Kind::Other) return KELVOR_ENDPOINT_STATUS_UNKNOWN;
    return static_cast<std::uint32_t>(status->kind) + 1;
}

// 0 is "not told", 1 is true and 2 is false. A record that starts zeroed therefore already says
// "not told", and a locked of false is not confused with one the document left out.
std::uint32_t tristate(const std::optional<bool>& value) {
    if (!value) return 0;
    return *value ? 1 : 2;
}

// The view points into the optional's own string, so the argument must outlive the result; here it
// is a field of a table row. Absent text and text that is present but empty look the same to the
// caller.
std::string_view or_empty(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// A null buffer with capacity 0 is let through, which is how a caller asks for the length before
// allocating. Null with any other capacity is refused before write_text could be told to write
// there.
Checked<> copy_text(std::string_view text, char* buffer, std::size_t capacity, std::size_t* needed) {
    if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
    return write_text(text, buffer, capacity, needed);
}

}  // namespace

extern "C" {

// Checks run from the cheapest to the one with effects: output pointer, record, stack, account,
// fields, transport, room for a handle, and only then the agent's subscribe. `out_subscription` is
// written on success alone, so a refused call leaves the caller's variable as it was.
uint32_t kelvor_account_subscribe(uint64_t stack, uint64_t account, const kelvor_subscribe_config_t* config,
                                  uint64_t* out_subscription, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_subscription == nullptr) return invalid("out_subscription is null");
        // `c` below refers into `record`, which lives until the outer callback returns and so
        // covers the whole nested one. A bad record is refused before the stack handle is looked
        // at.
        auto record = read_record("kelvor_subscribe_config", config, sizeof(kelvor_subscribe_config_t));
        if (!record) return std::unexpected(std::move(record.error()));
        const kelvor_subscribe_config_t& c = *record;
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto account_id = state.accounts.get(account);
            if (!account_id) return std::unexpected(std::move(account_id.error()));

            auto target = read_required_text("target", c.target, c.target_len);
            if (!target) return std::unexpected(std::move(target.error()));
            auto uri = kelvor::Uri::parse_str(*target);
            if (!uri) return invalid("target is " + quoted(*target) + ", which is not a URI");
            auto package = read_required_text("package", c.package, c.package_len);
            if (!package) return std::unexpected(std::move(package.error()));
            // Accepts bytes 33 to 126, which is printable ASCII without the space. The cast makes
            // the test the same whether char is signed or not: byte 0xE9 counts as 233 and is
            // refused. all_of is true of an empty range, so this test by itself would not refuse
            // an empty package.
            if (!std::all_of(package->begin(), package->end(), [](char ch) {
                    const auto b = static_cast<unsigned char>(ch);
                    return b >= 33 && b <= 126;
                })) {
                return invalid("package is " + quoted(*package) + ", and an event package is one token");
            }
            ua::Subscribe request(*uri, *package);
            // 0 seconds means the caller leaves the lifetime open, and the value Subscribe starts
            // with stays in place. It does not ask for a lifetime of zero.
            if (c.expires_seconds != 0) request.expires = kelvor::Duration{c.expires_seconds, 0};
            auto accept = read_text("accept", c.accept, c.accept_len);
            if (!accept) return std::unexpected(std::move(accept.error()));
            // Two layers are unwrapped: the outer one held an error and was checked above, the
            // inner one is empty when no accept was given. In that case the request keeps its own
            // choice.
            if (*accept) request.accept(**accept);
            // The length decides whether there is an override. Only with one is `transport` used,
            // so 0 here means KELVOR_TRANSPORT_MAIN and not "unset".
            if (c.destination_len != 0) {
                auto destination = read_address("destination", c.destination, c.destination_len);
                if (!destination) return std::unexpected(std::move(destination.error()));
                // Checked here so that the caller gets a sentence naming the number, before a
                // TransportId is made from a transport the stack does not have.
                if (!state.transports.contains(c.transport)) {
                    return invalid("transport " + std::to_string(c.transport) +
                                   " is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 "
                                   "is KELVOR_TRANSPORT_MAIN, which every stack has from its creation");
                }
                request.destination = ua::NextHop{kelvor::TransportId{c.transport}, *destination};
            } else if (c.transport != 0) {
                // A transport given without a destination would have no effect, so it is refused
                // instead of being dropped silently.
                return invalid(
                    "transport is read together with destination; a subscription with no destination override "
                    "already goes out on its account's own transport");
            }
            // The handle is secured first, so that a full table leaves nothing on the wire.
            if (!state.subscriptions.room()) {
                return refuse(status::exhausted, "this stack has handed out every subscription handle it has room for");
            }
            // The first step with an effect outside this function. Everything that can be refused
            // for the arguments' sake has been refused by now.
            auto subscribed = state.agent->subscribe(ua::AccountId{*account_id}, request, now);
            if (!subscribed) return std::unexpected(ua_failed(subscribed.error()));
            auto handle = state.subscriptions.name_of(subscribed->value);
            // Even after the room check, naming can fail. The subscription is then ended again,
            // because without a handle the caller would have no means to end it. The result of
            // that is ignored: the caller is told of the exhaustion either way.
            if (!handle) {
                (void)state.agent->unsubscribe(*subscribed, now);
                return refuse(status::exhausted, "this stack has handed out every subscription handle it has room for");
            }
            *out_subscription = *handle;
            return {};
        });
    });
}

// Goes through with_stack and not with_subscription, because a handle that no longer resolves is
// an answer here and not an error: the call succeeds and reports
// KELVOR_SUBSCRIPTION_STATE_UNKNOWN. A bad stack handle is still refused, and then `out_state` is
// not written.
uint32_t kelvor_subscription_state(uint64_t stack, uint64_t subscription, uint32_t* out_state) {
    return boundary([&]() -> Checked<> {
        if (out_state == nullptr) return invalid("out_state is null");
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            *out_state = KELVOR_SUBSCRIPTION_STATE_UNKNOWN;
            auto id = state.subscriptions.get(subscription);
            if (!id) return {};
            // When the agent no longer holds the subscription, the unknown written above stands.
            // Otherwise the agent's state goes out as its enumerator plus one, so the order of
            // that enumeration must keep matching the public constants.
            if (auto held = state.agent->subscription_state(ua::SubscriptionHandle{*id})) {
                *out_state = static_cast<std::uint32_t>(*held) + 1;
            }
            return {};
        });
    });
}

// The time reading goes along because ending a subscription is an action and not a read. Nothing
// here takes the handle out of `state.subscriptions`; the agent's own refusal, if it has one, is
// turned into a status and a sentence by ua_failed.
uint32_t kelvor_subscription_end(uint64_t stack, uint64_t subscription, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_subscription(stack, subscription, now_ms,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant now) -> Checked<> {
                                     auto ended = state.agent->unsubscribe(s, now);
                                     if (!ended) return std::unexpected(ua_failed(ended.error()));
                                     return {};
                                 });
    });
}

// Reduces all watched dialogs to the one phase a lamp shows, as the table itself works it out.
uint32_t kelvor_subscription_lamp(uint64_t stack, uint64_t subscription, uint32_t* out_phase) {
    return boundary([&]() -> Checked<> {
        if (out_phase == nullptr) return invalid("out_phase is null");
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto table = dialogs_of(state, s);
                                     if (!table) return std::unexpected(std::move(table.error()));
                                     // An empty phase means the table exists and has no dialog to
                                     // show, which is reported as idle. A subscription with no
                                     // table was refused just above, so idle is never used to mean
                                     // "not known".
                                     const auto phase = (*table)->phase();
                                     *out_phase = phase ? phase_number(*phase) : std::uint32_t{KELVOR_DIALOG_PHASE_IDLE};
                                     return {};
                                 });
    });
}

// Valid indexes for the calls below run from 0 to this count less one. The count and the reads are
// separate calls, so a table that shrinks in between makes an index go out of range, which
// dialog_at refuses.
uint32_t kelvor_subscription_dialog_count(uint64_t stack, uint64_t subscription, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto table = dialogs_of(state, s);
                                     if (!table) return std::unexpected(std::move(table.error()));
                                     *out_count = (*table)->dialogs().size();
                                     return {};
                                 });
    });
}

uint32_t kelvor_subscription_dialog_at(uint64_t stack, uint64_t subscription, size_t index,
                                       kelvor_watched_dialog_t* out) {
    return boundary([&]() -> Checked<> {
        // The size the caller wrote into `out` is read before the stack is touched and kept for
        // write_record at the end, so a record with an unusable size is refused whatever the
        // handles are.
        auto size = declared_size("kelvor_watched_dialog", out, sizeof(kelvor_watched_dialog_t));
        if (!size) return std::unexpected(std::move(size.error()));
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto row = dialog_at(state, s, index);
                                     if (!row) return std::unexpected(std::move(row.error()));
                                     const ua::WatchedDialog& d = **row;
                                     // Starts as all zeros, and each optional below is written
                                     // only when the document gave it. For those fields zero
                                     // therefore reads as "not told".
                                     kelvor_watched_dialog_t r{};
                                     r.phase = phase_number(d.phase);
                                     if (d.direction) {
                                         r.direction = *d.direction == ua::Initiated::Locally
                                                           ? KELVOR_DIALOG_DIRECTION_LOCALLY
                                                           : KELVOR_DIALOG_DIRECTION_REMOTELY;
                                     }
                                     // Shifted by one so that the first reason does not share the
                                     // 0 that stands for no reason given.
                                     if (d.ended) r.ended = static_cast<std::uint32_t>(*d.ended) + 1;
                                     r.status_code = d.code.value_or(0);
                                     if (d.duration) {
                                         const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
                                         // Seconds become milliseconds, with saturation in place
                                         // of a wrap. The largest value multiplied is
                                         // 18446744073709551, giving 18446744073709551000; one
                                         // second more would pass 64 bits and is reported as the
                                         // maximum.
                                         r.duration_ms = *d.duration > max / 1000 ? max : *d.duration * 1000;
                                     }
                                     // The record is built aside and handed over in one step,
                                     // after the last refusal, so a failed call does not leave a
                                     // half-filled one.
                                     write_record(out, *size, r);
                                     return {};
                                 });
    });
}

uint32_t kelvor_subscription_dialog_text(uint64_t stack, uint64_t subscription, size_t index, uint32_t which,
                                         char* buffer, size_t buffer_len, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        // The test relies on the constants being contiguous, with ID the lowest and REMOTE_TARGET
        // the highest. It needs no handle, so a wrong `which` is named even when the handles are
        // wrong too.
        if (which < KELVOR_DIALOG_TEXT_ID || which > KELVOR_DIALOG_TEXT_REMOTE_TARGET) {
            return invalid(std::to_string(which) + " is not a piece of text a watched dialog has");
        }
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto row = dialog_at(state, s, index);
                                     if (!row) return std::unexpected(std::move(row.error()));
                                     const ua::WatchedDialog& d = **row;
                                     std::string_view text;
                                     switch (which) {
                                         case KELVOR_DIALOG_TEXT_ID: text = d.id; break;
                                         case KELVOR_DIALOG_TEXT_CALL_ID: text = or_empty(d.call_id); break;
                                         case KELVOR_DIALOG_TEXT_LOCAL_IDENTITY: text = or_empty(d.local.identity); break;
                                         case KELVOR_DIALOG_TEXT_LOCAL_DISPLAY: text = or_empty(d.local.display); break;
                                         case KELVOR_DIALOG_TEXT_REMOTE_IDENTITY: text = or_empty(d.remote.identity); break;
                                         case KELVOR_DIALOG_TEXT_REMOTE_DISPLAY: text = or_empty(d.remote.display); break;
                                         case KELVOR_DIALOG_TEXT_LOCAL_TARGET: text = or_empty(d.local.target); break;
                                         // Stands for KELVOR_DIALOG_TEXT_REMOTE_TARGET alone,
                                         // because the range check has turned away the rest. A new
                                         // constant beyond it needs both the range and a case of
                                         // its own.
                                         default: text = or_empty(d.remote.target); break;
                                     }
                                     // `text` still points into the agent's table, so it is copied
                                     // here, inside the callback.
                                     return copy_text(text, buffer, buffer_len, out_len);
                                 });
    });
}

uint32_t kelvor_subscription_conference(uint64_t stack, uint64_t subscription, kelvor_conference_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_conference", out, sizeof(kelvor_conference_t));
        if (!size) return std::unexpected(std::move(size.error()));
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto conference = conference_of(state, s);
                                     if (!conference) return std::unexpected(std::move(conference.error()));
                                     const ua::Conference& c = **conference;
                                     kelvor_conference_t r{};
                                     // A conference without a version reads as 0, the same as one
                                     // whose version is 0.
                                     r.version = c.version().value_or(0);
                                     // This is how many users the table holds. `user_count` below
                                     // is what the document claimed, and the two may differ.
                                     r.users = saturated(c.users().size());
                                     if (const auto& cs = c.conference_state()) {
                                         // Tells a stated count of 0 from no count at all: both
                                         // leave `user_count` at 0, but only the first sets this
                                         // to 1.
                                         r.has_user_count = cs->user_count ? 1 : 0;
                                         r.user_count = cs->user_count.value_or(0);
                                         r.active = tristate(cs->active);
                                         r.locked = tristate(cs->locked);
                                     }
                                     write_record(out, *size, r);
                                     return {};
                                 });
    });
}

uint32_t kelvor_subscription_conference_user_at(uint64_t stack, uint64_t subscription, size_t index,
                                                kelvor_conference_user_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_conference_user", out, sizeof(kelvor_conference_user_t));
        if (!size) return std::unexpected(std::move(size.error()));
        return with_subscription(stack, subscription, std::nullopt,
                                 [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                                     auto conference = conference_of(state, s);
                                     if (!conference) return std::unexpected(std::move(conference.error()));
                                     auto user = user_at(**conference, index);
                                     if (!user) return std::unexpected(std::move(user.error()));
                                     const auto& u = **user;
                                     kelvor_conference_user_t r{};
                                     r.endpoints = saturated(u.endpoints.size());
                                     // front() on an empty list is undefined, so a user with no
                                     // endpoints keeps status and media at zero. Otherwise both
                                     // describe the first endpoint alone: with two endpoints of 2
                                     // and 1 media, endpoints is 2 and media is 2, not 3.
                                     if (!u.endpoints.empty()) {
                                         r.status = endpoint_status(u.endpoints.front().status);
                                         r.media = saturated(u.endpoints.front().media.size());
                                     }
                                     write_record(out, *size, r);
                                     return {};
                                 });
    });
}

uint32_t kelvor_subscription_conference_text(uint64_t stack, uint64_t subscription, size_t index, uint32_t which,
                                             char* buffer, size_t buffer_len, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        if (which < KELVOR_CONFERENCE_TEXT_ENTITY || which > KELVOR_CONFERENCE_TEXT_USER_ENDPOINT) {
            return invalid(std::to_string(which) + " is not a piece of text a conference has");
        }
        return with_subscription(
            stack, subscription, std::nullopt, [&](StackState& state, ua::SubscriptionHandle s, Instant) -> Checked<> {
                auto conference = conference_of(state, s);
                if (!conference) return std::unexpected(std::move(conference.error()));
                const ua::Conference& c = **conference;
                std::string_view text;
                // The constants up to DISPLAY_TEXT concern the conference, and for these `index`
                // is not looked at. The ones above it concern a user and need a valid index. The
                // comparison depends on that order of the constants.
                if (which <= KELVOR_CONFERENCE_TEXT_DISPLAY_TEXT) {
                    const auto& description = c.description();
                    // A conference with no description gives empty text for subject and display
                    // text and still succeeds.
                    if (which == KELVOR_CONFERENCE_TEXT_ENTITY) text = or_empty(c.entity());
                    else if (description && which == KELVOR_CONFERENCE_TEXT_SUBJECT) text = or_empty(description->subject);
                    else if (description) text = or_empty(description->display_text);
                } else {
                    auto user = user_at(c, index);
                    if (!user) return std::unexpected(std::move(user.error()));
                    const auto& u = **user;
                    // The last branch is the user's endpoint, the one constant left after the
                    // range check. It reads the first endpoint, and a user without any gives empty
                    // text rather than a refusal.
                    if (which == KELVOR_CONFERENCE_TEXT_USER_ENTITY) text = u.entity;
                    else if (which == KELVOR_CONFERENCE_TEXT_USER_DISPLAY_TEXT) text = or_empty(u.display_text);
                    else if (!u.endpoints.empty()) text = u.endpoints.front().entity;
                }
                return copy_text(text, buffer, buffer_len, out_len);
            });
    });
}

}  // extern "C"
