// The message hook and the diagnostic trace of a stack registering at the peers fixture's
// Kamailio: Kamailio keeps the User-Agent the hook wrote into a REGISTER, the original one
// when the hook's replacement is too large to send, and never sees a MESSAGE the hook
// dropped; the trace of the challenged REGISTER never shows its digest response.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "call_host.hpp"
#include "peer_driver.hpp"

namespace kelvor::ffi::test {
namespace peer_hook {

namespace fs = std::filesystem;
using namespace call_host;

// Rewrites each outgoing REGISTER's User-Agent to `agent` (padded with `padding` bytes of
// an extra field), and drops every outgoing MESSAGE.
struct Hook {
    std::string agent;
    std::size_t padding = 0;
    std::uint32_t replace_status = 99;
    std::size_t dropped = 0;

    static std::uint32_t callback(const kelvor_hooked_message_t* m, void* user) {
        auto* self = static_cast<Hook*>(user);
        if (m->direction != KELVOR_HOOK_OUTGOING) return KELVOR_HOOK_KEEP;
        std::string bytes(reinterpret_cast<const char*>(m->message), m->message_len);
        if (bytes.starts_with("MESSAGE ")) {
            ++self->dropped;
            return KELVOR_HOOK_DROP;
        }
        if (!bytes.starts_with("REGISTER ") || self->agent.empty()) return KELVOR_HOOK_KEEP;
        const auto at = bytes.find("\r\nUser-Agent: ");
        if (at == std::string::npos) return KELVOR_HOOK_KEEP;
        const auto end = bytes.find("\r\n", at + 2);
        std::string field = "\r\nUser-Agent: " + self->agent;
        if (self->padding) field += "\r\nX-Padding: " + std::string(self->padding, 'p');
        bytes.replace(at, end - at, field);
        self->replace_status =
            kelvor_hooked_message_replace(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return KELVOR_HOOK_REPLACE;
    }
};

struct Trace {
    std::vector<std::string> sip;
    std::vector<std::string> warnings;
    static void callback(const kelvor_log_record_t* r, void* user) {
        auto* self = static_cast<Trace*>(user);
        const std::string message(r->message, r->message_len);
        if (std::string(r->target, r->target_len) == "sip") self->sip.push_back(message);
        if (r->level == KELVOR_LOG_LEVEL_WARN) self->warnings.push_back(message);
    }
};

class FfiPeerHook : public ::testing::Test {
protected:
    void SetUp() override {
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (!run) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
        run_ = run;
        if (!fs::exists(run_ / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    }

    // A case that stopped half-way leaves no binding of alice behind for later tests.
    void TearDown() override {
        if (run_.empty()) return;
        std::string error;
        (void)interop::run_and_capture(
            {"/usr/sbin/kamcmd", "-s", interop::kamailio_control(run_.string()), "ul.rm", "location", "alice"}, 5s,
            error);
    }

    // alice's bindings as Kamailio prints them.
    std::string bindings() const {
        std::string error;
        auto out = interop::run_and_capture(
            {"/usr/sbin/kamcmd", "-s", interop::kamailio_control(run_.string()), "ul.lookup", "location",
             "alice@127.0.0.1"},
            5s, error);
        return out.value_or("");
    }
    std::string kamailio_log() const {
        std::ifstream in(run_ / "kamailio.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path run_;
};

TEST_F(FfiPeerHook, KamailioKeepsWhatTheHookWroteUnlessItWasTooLargeAndNeverSeesWhatItDropped) {
    const std::string stack_agent = "kelvor-ffi-hook-test";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    // The stack writes its own User-Agent into what it sends: recreated with one.
    host.stack.reset();
    host.config.c.user_agent = stack_agent.data();
    host.config.c.user_agent_len = stack_agent.size();
    host.config.c.diagnostic_trace = KELVOR_TOGGLE_ON;
    host.stack = std::make_unique<Stack>(host.config);
    ASSERT_TRUE(host.ready()) << last_error();
    Hook hook;
    Trace trace;
    ASSERT_EQ(kelvor_stack_message_hook(host.h(), &Hook::callback, &hook), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_stack_log(host.h(), KELVOR_LOG_LEVEL_TRACE, &Trace::callback, &trace), KELVOR_STATUS_OK);

    const std::uint64_t account = account_at_kamailio(host, "alice");
    ASSERT_NE(account, 0u) << last_error();
    auto registered = [&] {
        const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
        return r != nullptr && r->payload.registration.state == KELVOR_REGISTRATION_STATE_REGISTERED;
    };
    const std::string ours = "127.0.0.1:" + std::to_string(host.port);

    // A replacement that fits: Kamailio keeps the hook's User-Agent for our binding.
    hook.agent = "kelvor-hooked";
    ASSERT_EQ(kelvor_account_register(host.h(), account, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until(registered, 10s)) << host.log;
    EXPECT_EQ(hook.replace_status, KELVOR_STATUS_OK);
    std::string table = bindings();
    EXPECT_NE(table.find(ours), std::string::npos) << table;
    EXPECT_NE(table.find("kelvor-hooked"), std::string::npos) << table;

    // The challenged REGISTER's trace carries no digest response.
    std::vector<std::string> responses;
    for (const std::string& m : host.sent_starting("REGISTER ")) {
        const auto at = m.find("response=\"");
        if (at != std::string::npos) responses.push_back(m.substr(at + 10, m.find('"', at + 10) - at - 10));
    }
    ASSERT_FALSE(responses.empty()) << host.log;
    bool traced_register = false;
    for (const std::string& line : trace.sip) {
        traced_register |= line.find("REGISTER sip:127.0.0.1:25060") != std::string::npos;
        for (const std::string& response : responses) {
            ASSERT_FALSE(response.empty());
            EXPECT_EQ(line.find(response), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("alicepw"), std::string::npos) << line;
    }
    EXPECT_TRUE(traced_register) << trace.sip.size() << " trace lines";

    // Too large to send: the replacement is refused where the hook hands it over, and the
    // REGISTER goes as the stack wrote it.
    hook.agent = "kelvor-oversize";
    hook.padding = 70'000;
    // A refresh goes once the first REGISTER's transaction has ended (over UDP, five
    // seconds after its answer).
    host.run_until([] { return false; }, 5500ms);
    const std::size_t before = host.sent_starting("REGISTER ").size();
    ASSERT_EQ(kelvor_account_refresh_binding(host.h(), account, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.sent_starting("REGISTER ").size() > before; }, 5s)) << host.log;
    ASSERT_TRUE(host.run_until([&] { return bindings().find(stack_agent) != std::string::npos; }, 5s))
        << host.log << bindings();
    table = bindings();
    EXPECT_EQ(table.find("kelvor-oversize"), std::string::npos) << table;
    EXPECT_NE(table.find(stack_agent), std::string::npos) << table;
    EXPECT_EQ(hook.replace_status, KELVOR_STATUS_INVALID_ARGUMENT);

    // A dropped MESSAGE never reaches Kamailio.
    const std::string target = "sip:bob@127.0.0.1:25060";
    const std::string type = "text/plain";
    const std::string body = "never sent";
    std::uint64_t message = 0;
    ASSERT_EQ(kelvor_account_message(host.h(), account, target.data(), target.size(), type.data(), type.size(),
                                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &message,
                                     host.now_ms()),
              KELVOR_STATUS_OK)
        << last_error();
    host.run_until([] { return false; }, 1500ms);
    EXPECT_GE(hook.dropped, 1u);
    EXPECT_EQ(kamailio_log().find("KAMAILIO-SEEN MESSAGE " + target + " from " + ours), std::string::npos);
    // ...while a REGISTER from the same socket is seen, so the log is the right witness.
    EXPECT_NE(kamailio_log().find("KAMAILIO-SEEN REGISTER sip:127.0.0.1:25060 from " + ours), std::string::npos);

    hook.agent.clear();
    ASSERT_EQ(kelvor_account_unregister(host.h(), account, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    host.run_until(
        [&] {
            const Seen* r = host.last(KELVOR_EVENT_KIND_REGISTRATION_CHANGED);
            return r != nullptr && r->payload.registration.state == KELVOR_REGISTRATION_STATE_UNREGISTERED;
        },
        10s);
}

}  // namespace peer_hook
}  // namespace kelvor::ffi::test
