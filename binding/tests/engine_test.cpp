// The binding over the real engine.
#include <gtest/gtest.h>

#include "binding/ccall.hpp"
#include "binding/constants.hpp"

namespace {

TEST(BindingOverTheEngine, TheInterfaceCheckPassesAndTheVersionReads) {
    const auto version = Kelvor::abiVersion();
    EXPECT_EQ(version.size, sizeof(kelvor_abi_version_t));
    EXPECT_EQ(version.major, Kelvor::abiVersionMajor);
    EXPECT_EQ(version.minor, Kelvor::abiVersionMinor);
    EXPECT_EQ(Kelvor::statusName(24), "clock behind");
    EXPECT_EQ(Kelvor::statusName(17), std::nullopt);
    EXPECT_EQ(Kelvor::statusName(27), std::nullopt);
}

}  // namespace
