// The adapter over the bridge of a build without pjproject: the engine never starts
// silently, it refuses with the reason the user reads.
#include "pjsipmanager.hpp"

#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"

#include <gtest/gtest.h>

namespace pjsip_unavailable_test {

class PJSIPUnavailableTest : public testsupport::HomeTest {};

TEST_F(PJSIPUnavailableTest, EveryStartIsRefusedWithTheReason) {
    auto secure = newSecureStore();
    SettingsManager settings(secure.get());
    PJSIPManager manager(&settings);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto started = manager.initialize();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, SIPError::Kind::notInitialized);
        EXPECT_FALSE(manager.isInitialized());
        EXPECT_EQ(manager.currentError(), QStringLiteral("PJSIP init failed: pjproject is not available in this build"));
    }
    EXPECT_FALSE(manager.makeCall(QStringLiteral("200")).has_value());
    EXPECT_TRUE(manager.availableCodecs().isEmpty());
}

}  // namespace pjsip_unavailable_test
