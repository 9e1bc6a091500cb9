#include "shell/callurls.hpp"
#include <gtest/gtest.h>
TEST(CallUrlTest, Placeholder) { EXPECT_EQ(callurls::dialableNumber("1"), "1"); }
