// The INVITE screen: `kelvor_stack_screen` and the policy that asks the host's callback
// about every new INVITE.
#include <memory>
#include <optional>
#include <string>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ffi {
namespace {

// Adapts the host's C callback to the agent's Screen interface. It keeps `user_data` as a bare
// pointer and never frees it, so the host has to keep it usable for as long as the screen is
// installed. The callback is called without a null test, because kelvor_stack_screen builds this
// object only for one that is set.
class CScreen final : public ua::screening::Screen {
public:
    CScreen(KelvorScreenCallback callback, void* user_data, std::uint64_t stack)
        : callback_(callback), user_data_(user_data), stack_(stack) {}

    ua::screening::Verdict on_invite(const std::optional<SocketAddr>& source, const RawMessage& request) override {
        // A local, so the source pointer in the record is good only until the callback returns; a
        // host that wants the text later has to copy it.
        const std::string from = source ? address_text(*source) : std::string();
        std::string_view whole = request.bytes;
        // Leaves out bytes that follow the message in the buffer. An end beyond the buffer is
        // ignored and the whole of it is shown.
        if (request.message_end <= whole.size()) whole = whole.substr(0, request.message_end);
        kelvor_screen_request_t record{};
        record.size = sizeof record;
        record.stack = stack_;
        record.source = source ? from.data() : nullptr;
        record.source_len = source ? from.size() : 0;
        record.message = reinterpret_cast<const std::uint8_t*>(whole.data());
        record.message_len = whole.size();
        const std::uint32_t verdict = callback_(&record, user_data_);
        // Tested before the cast, which would keep only the low 16 bits: 65736 would turn into
        // 200. Such a verdict refuses the INVITE with 500.
        if (verdict > 0xffff) return ua::screening::Verdict::refused(500);
        return ua::screening::Verdict::of_application(static_cast<std::uint16_t>(verdict));
    }

private:
    KelvorScreenCallback callback_;
    void* user_data_;
    std::uint64_t stack_;
};

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_screen(uint64_t stack, KelvorScreenCallback callback, void* user_data) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) -> Checked<> {
            // A null callback is the way to take the screen off again.
            if (callback) {
                state.agent->screen_with(std::make_unique<CScreen>(callback, user_data, stack));
            } else {
                state.agent->unscreen();
            }
            return {};
        });
    });
}

}  // extern "C"
