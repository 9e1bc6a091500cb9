// SIPp as the account's server telling the host's stack, unasked, that alice's mailbox
// holds messages: the NOTIFY is answered 200 and the host hears MESSAGES_WAITING with the
// counts; with the account's unsolicited summaries off the same NOTIFY is refused and
// nothing is heard.
#include <gtest/gtest.h>

#include <string>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace sipp_mwi {

using namespace call_host;

TEST(FfiSippMwi, AnUnsolicitedSummaryFromTheServerGivesMessagesWaiting) {
    if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    struct Row {
        const char* name;
        std::uint32_t unsolicited;
        bool heard;
    } const rows[] = {{"taken", KELVOR_TOGGLE_ON, true}, {"not taken", KELVOR_TOGGLE_OFF, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        ASSERT_TRUE(host.ready()) << last_error();
        const auto sipp_port = interop::free_udp_port();
        ASSERT_TRUE(sipp_port);
        AccountRecord alice;
        alice.aor = "sip:alice@127.0.0.1";
        alice.registrar = "sip:127.0.0.1:" + std::to_string(*sipp_port);
        alice.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
        alice.registrar_address = "127.0.0.1:" + std::to_string(*sipp_port);
        alice.c.unsolicited_mwi = row.unsolicited;
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(host.h(), alice.get(), &account), KELVOR_STATUS_OK) << last_error();

        std::string error;
        auto sipp = start_sipp({"127.0.0.1:" + std::to_string(host.port), "-sf", scenario("uac_mwi_notify.xml"), "-s",
                                "alice"},
                               *sipp_port, error);
        ASSERT_TRUE(sipp) << error;
        const auto exit = host.run(*sipp);
        ASSERT_TRUE(exit) << host.log;
        EXPECT_EQ(*exit == 0, row.heard) << "SIPp's exit " << *exit << "\n" << host.log;
        const Seen* waiting = host.last(KELVOR_EVENT_KIND_MESSAGES_WAITING);
        ASSERT_EQ(waiting != nullptr, row.heard) << host.log;
        if (!waiting) continue;
        EXPECT_EQ(waiting->account, account);
        EXPECT_EQ(waiting->payload.message.waiting, 1u);
        EXPECT_EQ(waiting->payload.message.new_messages, 2u);
        EXPECT_EQ(waiting->payload.message.old_messages, 8u);
        EXPECT_EQ(waiting->payload.message.urgent_new_messages, 1u);
        EXPECT_EQ(waiting->payload.message.urgent_old_messages, 0u);
    }
}

}  // namespace sipp_mwi
}  // namespace kelvor::ffi::test
