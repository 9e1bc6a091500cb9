// The message hook: `kelvor_stack_message_hook`, `kelvor_hooked_message_replace` and the
// one place every message passes on its way out or in.
#include "kelvor-ffi/hook.hpp"

#include <optional>
#include <string>
#include <vector>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-ffi/log.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ffi {
namespace {

// The largest payload one UDP datagram carries.
constexpr std::size_t datagram_bytes = 65507;

// The replacement slot of this thread: idle (none), or a hook call running with or
// without a replacement.
struct Slot {
    bool running = false;
    std::optional<std::string> replacement;
};
// `kelvor_hooked_message_replace` takes neither a stack nor a message, so the thread is what ties
// a replacement to the hook call it belongs to.
thread_local Slot slot;

// Shifted by one, so a protocol whose kind is 0 is reported as 1 and a zero in the record never
// stands for a protocol.
std::uint32_t transport_number(TransportProtocol p) { return static_cast<std::uint32_t>(p.kind) + 1; }

// Why an outgoing replacement cannot go out in place of the message, or none.
std::optional<std::string> unfit(const std::string& bytes, TransportProtocol protocol) {
    if (bytes.size() > DEFAULT_PARSE_LIMITS.max_message_bytes) {
        return "it is " + std::to_string(bytes.size()) + " bytes, and a message is at most 65535";
    }
    // Applies to unreliable transports only: a replacement of 65520 bytes passes the general limit
    // and may go over a stream, but is refused here for UDP.
    if (protocol.is_unreliable() && bytes.size() > datagram_bytes) {
        return "it is " + std::to_string(bytes.size()) + " bytes, and one UDP datagram carries at most 65507";
    }
    std::vector<HeaderSlot> slots;
    auto parsed = parse_with_limits(bytes, slots, false, DEFAULT_PARSE_LIMITS);
    if (!parsed) return "it is not a SIP message: " + parsed.error().message();
    // The replacement has to be exactly one message; a second one or stray bytes after the first
    // would travel with it.
    if (parsed->message_end != bytes.size()) return "bytes follow the end of its message";
    return std::nullopt;
}

// Calls the host's function for one message and turns its answer into a verdict. The record's
// pointers lead to the local `remote` and to the message's own bytes, so they hold only while the
// function runs.
Verdict ask_host(StackEntry& entry, StackState& state, const HookedMessage& m) {
    const HostHook hook = *state.message_hook;
    const std::string remote = address_text(m.remote);
    kelvor_hooked_message_t record{};
    record.size = sizeof record;
    record.stack = hook.stack;
    record.direction = m.incoming ? KELVOR_HOOK_INCOMING : KELVOR_HOOK_OUTGOING;
    record.transport = transport_number(m.protocol);
    record.remote = remote.data();
    record.remote_len = remote.size();
    record.message = reinterpret_cast<const std::uint8_t*>(m.message.data());
    record.message_len = m.message.size();

    // The slot's earlier content is put aside rather than cleared, because a hook may set off
    // another message on the same thread. The inner call then gets a fresh slot, and the outer
    // call finds its own replacement again afterwards.
    Slot saved = std::exchange(slot, Slot{true, std::nullopt});
    std::uint32_t verdict = KELVOR_HOOK_KEEP;
    try {
        verdict = hook.function(&record, hook.user_data);
    } catch (...) {
        // The slot is restored on this path too; otherwise the thread would go on looking as if a
        // hook were running, and a later replacement would be accepted with no message to take it.
        slot = std::move(saved);
        throw;
    }
    // Taken out before the restore below, which overwrites the slot.
    std::optional<std::string> replacement = std::move(slot.replacement);
    slot = std::move(saved);

    if (verdict == KELVOR_HOOK_DROP) return Verdict::drop();
    // Both halves are needed: KELVOR_HOOK_REPLACE without a replacement keeps the message, and a
    // replacement handed in under another verdict is discarded.
    if (verdict != KELVOR_HOOK_REPLACE || !replacement) return Verdict::keep();
    if (!m.incoming) {
        if (auto why = unfit(*replacement, m.protocol)) {
            // The hook is given no time of its own, so the log line uses the latest time the stack
            // knows, counted from its origin.
            const Instant at = state.origin.plus(Duration::from_millis(state.latest_ms));
            entry.log->admit(LogLevel::Warn, "sip",
                             "the message hook's replacement was not sent, and the message went as it was: " + *why, at);
            return Verdict::keep();
        }
    }
    return Verdict{Verdict::Replace{std::move(*replacement)}};
}

}  // namespace

Verdict hooked(StackEntry& entry, const HookedMessage& m) {
    // An entry without state has neither a hook nor an agent to consult, so the message passes
    // untouched.
    if (!entry.state) return Verdict::keep();
    StackState& state = *entry.state;
    Verdict verdict = state.message_hook ? ask_host(entry, state, m) : Verdict::keep();
    // Logged after the verdict, so the trace shows the replacement's bytes where there is one, and
    // a dropped message leaves no message line.
    if (entry.log->enabled(LogLevel::Trace) && !std::holds_alternative<Verdict::Drop>(verdict.value)) {
        const auto* replaced = std::get_if<Verdict::Replace>(&verdict.value);
        const Instant at = state.origin.plus(Duration::from_millis(state.latest_ms));
        entry.log->message(!m.incoming, m.remote, replaced ? std::string_view(replaced->bytes) : m.message, at);
    }
    return verdict;
}

void watch_messages(StackEntry& entry) {
    StackState& state = *entry.state;
    const bool wanted = state.message_hook || entry.log->enabled(LogLevel::Trace);
    // The agent is touched only when the need changes: a host hook set while tracing already
    // watches messages needs no second installation, as `hooked` reads `message_hook` afresh for
    // each message.
    if (wanted == state.messages_watched) return;
    if (wanted) {
        // The closure holds a plain pointer, so the entry has to outlive the agent's hook.
        state.agent->set_message_hook([e = &entry](const HookedMessage& m) { return hooked(*e, m); });
    } else {
        state.agent->set_message_hook(std::nullopt);
    }
    state.messages_watched = wanted;
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_message_hook(uint64_t stack, KelvorMessageHookCallback callback, void* user_data) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, kelvor::Instant) -> Checked<> {
            if (callback) {
                // The stack's handle is stored with the callback so that each record can name the
                // stack it came from.
                state.message_hook = HostHook{callback, user_data, stack};
            } else {
                state.message_hook.reset();
            }
            // Has to follow the change above, because it decides from `message_hook` whether the
            // agent still needs watching.
            watch_messages(entry);
            return {};
        });
    });
}

// Leaves a copy of the bytes in this thread's slot for `ask_host` to pick up, so the host may
// release its buffer on return. A second call during the same hook overwrites the first, and a
// length of zero still counts as a replacement, an empty one.
uint32_t kelvor_hooked_message_replace(const uint8_t* bytes, size_t len) {
    return boundary([&]() -> Checked<> {
        // Refused before anything is copied: a replacement longer than this ABI takes
        // would otherwise be kept and then quietly left unsent.
        if (len > max_text_bytes) {
            return invalid("bytes says it is " + std::to_string(len) + " bytes, which is longer than this ABI accepts");
        }
        if (bytes == nullptr && len != 0) return invalid("bytes are needed");
        std::string copy = len ? std::string(reinterpret_cast<const char*>(bytes), len) : std::string();
        // The flag belongs to the thread, so a call from another thread is refused even while a
        // hook runs elsewhere.
        if (!slot.running) return invalid("no message hook is running on this thread");
        slot.replacement = std::move(copy);
        return {};
    });
}

}  // extern "C"
