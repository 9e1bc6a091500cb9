// INVITE screening from the host: the host's C callback becomes the user agent's screening
// policy, and the host sets the per-source INVITE rate. Neither reads a clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/screening.hpp"

namespace kelvor::ffi {
namespace {

static_assert(sizeof(kelvor_screen_request_t) == 48);

// The host's callback as the guard's policy. It lives inside the user agent, so the stack
// lock is held whenever it runs: the callback must not call back into this stack.
class CScreen final : public ua::screening::Screen {
public:
    CScreen(KelvorScreenCallback callback, std::uint64_t stack, void* user_data)
        : callback_(callback), stack_(stack), user_data_(user_data) {}

    ua::screening::Verdict on_invite(const std::optional<SocketAddr>& source, const RawMessage& request) override {
        std::string from;
        if (source) from = address_text(*source);
        const std::string_view bytes = request.bytes.substr(0, request.message_end);
        kelvor_screen_request_t r{};
        r.size = sizeof r;
        r.stack = stack_;
        r.source = source ? from.c_str() : nullptr;
        r.source_len = source ? from.size() : 0;
        r.message = reinterpret_cast<const std::uint8_t*>(bytes.data());
        r.message_len = bytes.size();
        const std::uint32_t verdict = callback_(&r, user_data_);
        // A verdict that does not fit a status must never pass as 200 after truncation.
        if (verdict > 0xFFFF) return ua::screening::Verdict::refused(500);
        return ua::screening::Verdict::of_application(static_cast<std::uint16_t>(verdict));
    }

private:
    KelvorScreenCallback callback_;
    std::uint64_t stack_;
    void* user_data_;
};

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_screen(uint64_t stack, KelvorScreenCallback callback, void* user_data) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) -> Checked<> {
            if (callback == nullptr) {
                state.agent->unscreen();
            } else {
                state.agent->screen_with(std::make_unique<CScreen>(callback, stack, user_data));
            }
            return {};
        });
    });
}

uint32_t kelvor_stack_invite_limit(uint64_t stack, uint64_t interval_ms, uint32_t burst) {
    return boundary([&]() -> Checked<> {
        if (burst == 0) return invalid("a burst of zero would refuse every call");
        if (interval_ms == 0) return invalid("an interval of zero is no limit; say Rate::unlimited");
        const kelvor::Duration interval = kelvor::Duration::from_millis(interval_ms);
        auto rate = kelvor::ua::screening::Rate::create(interval, burst);
        if (!rate) return invalid(rate.error().message());
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) -> Checked<> {
            state.agent->set_screening_rate(*rate);
            return {};
        });
    });
}

}  // extern "C"
