// An account's own presence published with PUBLISH, and MESSAGE outside any dialog. The
// user agent sends, refreshes and withdraws; this file checks the host's arguments and
// builds what the user agent needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/documents/presence.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// Turns the host's presence record into a document to publish, withdraws what was published, and
// sends single messages for an account. Records and texts are read before the stack is entered;
// with_presence_account then resolves the account handle and runs the rest inside with_stack, with
// the time the host passed in. Failures of the user agent come back through ua_failed. A sent
// message is known to the host by a handle from the stack's messages table.
static_assert(sizeof(kelvor_presence_t) == 32);
// Kept apart from the assertion above, which pins the present layout: this is the size read_record
// is given as the least. If the struct grows, the build stops there and this value has to be
// considered on its own.
constexpr std::size_t presence_smallest = 32;

// Runs work with the stack's state, the user agent's own account id and the current time. If the
// handle names no account, that error is returned and work does not run.
template <class Work>
Checked<> with_presence_account(std::uint64_t stack, std::uint64_t account, std::uint64_t now_ms, Work&& work) {
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.accounts.get(account);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::AccountId{*id}, now);
    });
}

// Gives nothing for a value not listed, KELVOR_ACTIVITY_NONE included, so document tests for that
// one first and can treat an empty result as an error.
std::optional<ua::Activity::Kind> activity_of(std::uint32_t value) {
    switch (value) {
        case KELVOR_ACTIVITY_AWAY: return ua::Activity::Kind::Away;
        case KELVOR_ACTIVITY_BUSY: return ua::Activity::Kind::Busy;
        case KELVOR_ACTIVITY_ON_THE_PHONE: return ua::Activity::Kind::OnThePhone;
        case KELVOR_ACTIVITY_MEETING: return ua::Activity::Kind::Meeting;
        case KELVOR_ACTIVITY_VACATION: return ua::Activity::Kind::Vacation;
        default: return std::nullopt;
    }
}

// The document the record describes: one tuple "t1" with the basic status and the note,
// and a person "p1" with the activity unless there is none.
Checked<ua::Presence> document(const StackState& state, ua::AccountId account, const kelvor_presence_t& record) {
    // There is no default status: a record left at zero is refused, as 0 is neither open nor
    // closed. The choice between Open and Closed further down relies on this check, because it
    // takes whatever is not open as closed.
    if (record.basic != KELVOR_BASIC_OPEN && record.basic != KELVOR_BASIC_CLOSED) {
        return invalid("basic is " + std::to_string(record.basic) +
                       ", and a published presence is open (1) or closed (2)");
    }
    // Stays empty only when the host asked for no activity; an unknown value is refused instead of
    // being published as none.
    std::optional<ua::Activity::Kind> activity;
    if (record.activity != KELVOR_ACTIVITY_NONE) {
        activity = activity_of(record.activity);
        if (!activity) {
            return invalid("activity is " + std::to_string(record.activity) + ", which is not one this ABI can publish");
        }
    }
    auto note = read_text("note", record.note, record.note_len);
    if (!note) return std::unexpected(std::move(note.error()));

    // The document is about the account's address of record. The lookup can yield null, and the
    // name is then an empty string.
    const ua::Account* held = state.agent->account(account);
    ua::Presence presence(held ? held->aor.to_string() : std::string());
    ua::Tuple tuple("t1", record.basic == KELVOR_BASIC_OPEN ? ua::Basic::Open : ua::Basic::Closed);
    // The note has to be added before the tuple is moved into the presence. A missing note adds no
    // entry at all.
    if (*note) tuple.notes.emplace_back(std::string(**note));
    presence.tuples.push_back(std::move(tuple));
    if (activity) presence.person = ua::Person{"p1", {ua::Activity{*activity, {}}}};
    return presence;
}

}  // namespace

extern "C" {

uint32_t kelvor_account_publish_presence(uint64_t stack, uint64_t account, const kelvor_presence_t* presence,
                                         uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto record = read_record("kelvor_presence", presence, presence_smallest);
        if (!record) return std::unexpected(std::move(record.error()));
        return with_presence_account(stack, account, now_ms, [&](StackState& state, ua::AccountId id, Instant now) -> Checked<> {
            // Built inside the stack call because document looks the account up in the user agent.
            auto built = document(state, id, *record);
            if (!built) return std::unexpected(std::move(built.error()));
            auto published = state.agent->publish_presence(id, *built, now);
            if (!published) return std::unexpected(ua_failed(published.error()));
            return {};
        });
    });
}

uint32_t kelvor_account_unpublish_presence(uint64_t stack, uint64_t account, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_presence_account(stack, account, now_ms, [&](StackState& state, ua::AccountId id, Instant now) -> Checked<> {
            // The host names only the account, so its current publication is looked up here.
            // Having none is an error, so withdrawing is not a silent no-op for an account that
            // never published.
            const auto publication = state.agent->presence_publication(id);
            if (!publication) return refuse(status::wrong_state, "this account has published no presence");
            auto withdrawn = state.agent->unpublish(*publication, now);
            if (!withdrawn) return std::unexpected(ua_failed(withdrawn.error()));
            return {};
        });
    });
}

uint32_t kelvor_account_message(uint64_t stack, uint64_t account, const char* target, size_t target_len,
                                const char* content_type, size_t content_type_len, const uint8_t* body,
                                size_t body_len, uint64_t* out_message, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        // Refused before anything is sent: once the message has gone, there would be no way to
        // give the caller its handle.
        if (out_message == nullptr) return invalid("out_message is null");
        auto target_text = read_required_text("target", target, target_len);
        if (!target_text) return std::unexpected(std::move(target_text.error()));
        auto uri = kelvor::Uri::parse_str(*target_text);
        if (!uri) return invalid("target is " + quoted(*target_text) + ", which is not a URI");
        auto type = read_required_text("content_type", content_type, content_type_len);
        if (!type) return std::unexpected(std::move(type.error()));
        auto bytes = read_bytes("body", body, body_len);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // This view borrows the bytes and does not copy them, so they must stay valid until the
        // user agent's message call returns. A missing body becomes an empty view.
        const std::string_view text =
            *bytes ? std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size())
                   : std::string_view();
        return with_presence_account(stack, account, now_ms, [&](StackState& state, ua::AccountId id, Instant now) -> Checked<> {
            // Room for a handle is checked before sending, so that a full table stops the message
            // and not just the report of it.
            if (!state.messages.room()) {
                return refuse(status::exhausted, "this stack has handed out every message handle it has room for");
            }
            auto sent = state.agent->message(id, *uri, *type, text, now);
            if (!sent) return std::unexpected(ua_failed(sent.error()));
            // The host gets a handle and not the user agent's own number. out_message is written
            // only once that handle exists, so on any refusal it keeps its old value.
            auto handle = state.messages.name_of(sent->value);
            if (!handle) {
                return refuse(status::exhausted, "this stack has handed out every message handle it has room for");
            }
            *out_message = *handle;
            return {};
        });
    });
}

}  // extern "C"
