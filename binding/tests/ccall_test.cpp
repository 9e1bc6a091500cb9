// The C-call layer over the fake engine: refusals become errors with the engine's sentence,
// the busy retry, and the once-per-process interface check.
#include <gtest/gtest.h>

#include "binding/ccall.hpp"
#include "fake_kelvor.hpp"

namespace {

using fake_kelvor::Call;
using fake_kelvor::num;
using fake_kelvor::some;

struct CCall : ::testing::Test {
    void SetUp() override { fake_kelvor::reset(); }
};

TEST_F(CCall, ARefusalCarriesTheEngineSentence) {
    fake_kelvor::on("kelvor_abi_versioned_count",
                    [](const Call&) { return fake_kelvor::refuse(6, "this stack is in use by a call on another thread"); });
    try {
        (void)Kelvor::abiVersionedCount();
        FAIL() << "no error";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.code(), 6);
        EXPECT_EQ(e.status(), KelvorStatus::busy);
        EXPECT_EQ(e.message(), "this stack is in use by a call on another thread");
        EXPECT_EQ(e.description(), "busy: this stack is in use by a call on another thread");
    }
}

}  // namespace
