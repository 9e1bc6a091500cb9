// Push announcements: the host says a push woke it for an incoming call, and the engine
// either names the call that already arrived or remembers the announcement for its INVITE.
// Also what the registrar last said about push, and forgetting an announcement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// The host and the engine share this record's layout, and its size is also what push_echo passes
// to declared_size. Adding or widening a field so that the total leaves 24 bytes stops the build
// here.
static_assert(sizeof(kelvor_push_echo_t) == 24);

// The body the three announce functions share, after each read its own texts.
Checked<> announce(std::uint64_t stack, std::uint64_t account, std::optional<std::string_view> caller,
                   std::optional<std::string_view> call_id, std::uint64_t* out_announcement, std::uint64_t* out_call,
                   std::uint64_t now_ms) {
    // Tested before the agent is asked, because a pending announcement could otherwise be created
    // with nowhere to put its handle.
    if (out_announcement == nullptr || out_call == nullptr) {
        return invalid("out_announcement and out_call are both written and neither may be null");
    }
    std::optional<kelvor::Uri> caller_uri;
    // Without a caller the URI stays empty and the agent is given no caller to match. A text that
    // fails to parse is refused before the stack is entered.
    if (caller) {
        auto uri = kelvor::Uri::parse_str(*caller);
        if (!uri) return invalid("caller is " + quoted(*caller) + ", which is not a URI");
        caller_uri = std::move(*uri);
    }
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.accounts.get(account);
        if (!id) return std::unexpected(std::move(id.error()));
        auto found = state.agent->announce_by(ua::AccountId{*id}, caller_uri, call_id, now);
        if (!found) return std::unexpected(ua_failed(found.error()));
        // The flag decides what the number means: a call's inner id when true, an announcement's
        // when false. Each must go to its own table for a handle.
        const auto [arrived, inner] = *found;
        if (arrived) {
            auto call = state.calls.name_of(inner);
            if (!call) return refuse(status::exhausted, "this stack has no room left to name the call");
            *out_call = *call;
            *out_announcement = 0;
        } else {
            auto named = state.announcements.name_of(inner);
            // By now the agent already holds the announcement. Without a handle the host could
            // never forget it, so it is withdrawn before the refusal; the result is dropped
            // because the refusal is the same either way.
            if (!named) {
                (void)state.agent->forget_announcement(ua::AnnouncementId{inner});
                return refuse(status::exhausted, "this stack has handed out every announcement handle it has room for");
            }
            *out_announcement = *named;
            *out_call = 0;
        }
        return {};
    });
}

}  // namespace

extern "C" {

// Passes no call id, so the agent has only the caller to go by.
uint32_t kelvor_account_announce(uint64_t stack, uint64_t account, const char* caller, size_t caller_len,
                                 uint64_t* out_announcement, uint64_t* out_call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto who = read_required_text("caller", caller, caller_len);
        if (!who) return std::unexpected(std::move(who.error()));
        return announce(stack, account, *who, std::nullopt, out_announcement, out_call, now_ms);
    });
}

// Both texts are read before the shared body runs, so a bad caller is reported ahead of a bad
// call_id, and either ahead of a null output pointer.
uint32_t kelvor_account_announce_call(uint64_t stack, uint64_t account, const char* caller, size_t caller_len,
                                      const char* call_id, size_t call_id_len, uint64_t* out_announcement,
                                      uint64_t* out_call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto who = read_required_text("caller", caller, caller_len);
        if (!who) return std::unexpected(std::move(who.error()));
        auto id = read_text("call_id", call_id, call_id_len);
        if (!id) return std::unexpected(std::move(id.error()));
        return announce(stack, account, *who, *id, out_announcement, out_call, now_ms);
    });
}

// Passes no caller, which skips the URI parsing and leaves call_id as the only detail given to the
// agent.
uint32_t kelvor_account_announce_any(uint64_t stack, uint64_t account, const char* call_id, size_t call_id_len,
                                     uint64_t* out_announcement, uint64_t* out_call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto id = read_text("call_id", call_id, call_id_len);
        if (!id) return std::unexpected(std::move(id.error()));
        return announce(stack, account, std::nullopt, *id, out_announcement, out_call, now_ms);
    });
}

uint32_t kelvor_account_push_echo(uint64_t stack, uint64_t account, kelvor_push_echo_t* out) {
    return boundary([&]() -> Checked<> {
        // The size is settled before the stack is entered, and write_record later receives this
        // same value along with the finished record.
        auto size = declared_size("kelvor_push_echo", out, sizeof(kelvor_push_echo_t));
        if (!size) return std::unexpected(std::move(size.error()));
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto id = state.accounts.get(account);
            if (!id) return std::unexpected(std::move(id.error()));
            const auto echo = state.agent->push_echo(ua::AccountId{*id});
            // Having no answer is an error and not a record of zeros, since accepted = 0 already
            // means the registrar answered without promising push.
            if (!echo) {
                return refuse(status::not_supported,
                              "this account has no answer about push: either it never asked for any, or no binding "
                              "it could have been said about is standing");
            }
            // Starts zeroed, so when no lead was given has_refresh_lead and refresh_lead_ms both
            // stay 0.
            kelvor_push_echo_t r{};
            r.accepted = echo->promised ? 1 : 0;
            if (echo->refresh_lead) {
                r.has_refresh_lead = 1;
                // Widened to 64 bits before multiplying, so the product is not computed in a
                // narrower type: a lead of 120 becomes 120000.
                r.refresh_lead_ms = static_cast<std::uint64_t>(*echo->refresh_lead) * 1000;
            }
            write_record(out, *size, r);
            return {};
        });
    });
}

uint32_t kelvor_announcement_forget(uint64_t stack, uint64_t announcement) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            // An unknown handle fails here with the table's own error; wrong_state below is kept
            // for a handle that resolves but whose announcement the agent no longer holds.
            auto id = state.announcements.get(announcement);
            if (!id) return std::unexpected(std::move(id.error()));
            if (!state.agent->forget_announcement(ua::AnnouncementId{*id})) {
                return refuse(status::wrong_state,
                              "this announcement had already been answered by a call or had already run out of time");
            }
            return {};
        });
    });
}

}  // extern "C"
