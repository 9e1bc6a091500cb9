// The claim and release frames as the relay receives them over a real local WebSocket.
#include "boardsupport.hpp"

namespace smctest {
namespace {

class Frames : public BoardTest {};

// Entry 7 comes from a list without a scope, entry 41 from one with client, server and extension.
// The ids and the extension go into the frames; the server's name does not.
TEST_F(Frames, ClaimAndReleaseFramesCarryTheEntryAndOnlyTheScopeMembersGiven) {
    RelayStandIn relay;
    ASSERT_TRUE(relay.attach(*manager));
    feed(R"({"type":"smc_status","enabled":true})");
    feed(R"({"type":"smc_list","entries":[{"id":7,"dial_number":"201"}]})");
    ASSERT_TRUE(manager->claimSmcEntry(entry(7)));
    // Released at once, without waiting for a confirmation: a release does not depend on the
    // server having granted the hold.
    manager->releaseSmcEntry(entry(7));
    feed(R"({"type":"smc_status","enabled":true,"scope":{"client_id":12,"server_id":3,"server_name":"Main","extension":"205"}})");
    // Entry 41 has no number to dial and can still be claimed, because a claim by itself places no
    // call.
    feed(R"({"type":"smc_list","scope":{"client_id":12,"server_id":3,"server_name":"Main","extension":"205"},"entries":[{"id":41}]})");
    ASSERT_TRUE(manager->claimSmcEntry(entry(41)));
    manager->releaseSmcEntry(entry(41));
    ASSERT_TRUE(relay.receivedAtLeast(4));
    EXPECT_EQ(relay.received, (QStringList{R"({"entry_id":7,"type":"smc_claim"})",
                                           R"({"entry_id":7,"reason":"manual","type":"smc_release"})",
                                           R"({"client_id":12,"entry_id":41,"extension":"205","server_id":3,"type":"smc_claim"})",
                                           R"({"client_id":12,"entry_id":41,"extension":"205","reason":"manual","server_id":3,"type":"smc_release"})"}));
    // Here the server's name is used, as the readable part of the scope in the log.
    EXPECT_TRUE(log_.contains("[Prov WS] → smc_claim entry_id=41 scope=Main/205"));
    EXPECT_TRUE(log_.contains("[Prov WS] → smc_release entry_id=7 reason=manual"));
}

}  // namespace
}  // namespace smctest
