#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(MachineIdentity, IsAKeyedDigestOfTheSystemsIdThatDoesNotRevealIt) {
    const std::string systemId = "0123456789abcdef0123456789abcdef";
    const std::string ours = platform::machine::identifierFrom(systemId + "\n", "TalvanePhone");
    EXPECT_TRUE(std::regex_match(ours, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(ours.find(systemId), std::string::npos);
    EXPECT_EQ(ours, platform::machine::identifierFrom(systemId, "TalvanePhone"));
    // Another program's key, another identity: the two cannot be matched.
    EXPECT_NE(ours, platform::machine::identifierFrom(systemId, "OtherProgram"));
    EXPECT_EQ(platform::machine::identifierFrom(" \n", "TalvanePhone"), "");
    // This machine's, when it has one, is as stable as the system's id.
    EXPECT_EQ(platform::machine::identifier("TalvanePhone"), platform::machine::identifier("TalvanePhone"));
}

}  // namespace
