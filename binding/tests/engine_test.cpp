// The binding over the real engine: the interface check, the build's catalogue, and a
// stack created, read back and polled through the statics.
#include <gtest/gtest.h>

#include "binding/c/ccall.hpp"
#include "binding/c/constants.hpp"
#include "binding/statics/stack_statics.hpp"

namespace {

// Does nothing with events; the tests below check what the statics return or throw.
void ignoreEvent(const kelvor_event_t*, void*) {}

// A UDP stack on loopback, destroyed with the test.
struct EngineStack : ::testing::Test {
    // The stack's configuration points into entropy, seed and bind, so they are members and last
    // until TearDown has destroyed the stack.
    std::array<std::uint8_t, 32> entropy{};
    std::array<std::uint8_t, 32> seed{};
    std::string bind = "127.0.0.1:5060";
    Kelvor::Handle stack = Kelvor::handleNone;

    void SetUp() override {
        // Fixed patterns make each run start alike: entropy holds 1 to 32 and the seed 0xA0 to
        // 0xBF, so the two differ in every byte.
        for (std::size_t i = 0; i < entropy.size(); ++i) {
            entropy[i] = static_cast<std::uint8_t>(i + 1);
            seed[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        auto config = Kelvor::sized<kelvor_stack_config_t>();
        config.event_callback = &ignoreEvent;
        config.transport = kelvor_raw_value(KelvorTransport::udp);
        config.bind_address = bind.data();
        config.bind_address_len = bind.size();
        config.entropy = entropy.data();
        config.entropy_len = entropy.size();
        config.media_seed = seed.data();
        config.media_seed_len = seed.size();
        config.rtp_port_min = 20000;
        config.rtp_port_max = 20998;
        // If this throws, stack keeps handleNone and TearDown has nothing to destroy.
        stack = Kelvor::stackCreate(config);
    }
    void TearDown() override {
        if (stack != Kelvor::handleNone) Kelvor::stackDestroy(stack);
    }
};

TEST(BindingOverTheEngine, TheVersionNamesAndCatalogue) {
    const auto version = Kelvor::abiVersion();
    EXPECT_EQ(version.size, sizeof(kelvor_abi_version_t));
    EXPECT_EQ(version.major, Kelvor::abiVersionMajor);
    EXPECT_EQ(version.minor, Kelvor::abiVersionMinor);
    // The check accepts an equal or older minor of the same major: 1.12 and 1.3 pass and 1.13 is
    // refused, which puts the limit at 12.
    Kelvor::abiCheck(1, 12);
    Kelvor::abiCheck(1, 3);
    try {
        Kelvor::abiCheck(1, 13);
        // FAIL returns from the test, so a call that wrongly succeeds stops it here. The same
        // pattern guards the other refusals below.
        FAIL() << "a newer minor passed";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::unsupportedVersion);
        EXPECT_NE(e.message().find("1.13"), std::string::npos) << e.message();
    }

    EXPECT_EQ(Kelvor::statusName(24), "clock behind");
    EXPECT_EQ(Kelvor::statusName(11), "not supported in this build");
    // Numbers without a name, whether a gap (17), too high (27) or negative, give an empty
    // optional and do not throw.
    EXPECT_EQ(Kelvor::statusName(17), std::nullopt);
    EXPECT_EQ(Kelvor::statusName(27), std::nullopt);
    EXPECT_EQ(Kelvor::statusName(-1), std::nullopt);
    EXPECT_EQ(Kelvor::codecName(99), std::nullopt);

    // Pins the record's size in bytes; adding a field to the event that changes its size shows up
    // here.
    EXPECT_EQ(Kelvor::abiStructSize("kelvor_event_t"), 384u);
    try {
        (void)Kelvor::abiStructSize("kelvor_nothing_t");
        FAIL() << "an unknown record has a size";
    } catch (const KelvorError& e) {
        EXPECT_FALSE(e.message().empty());
    }

    const auto capabilities = Kelvor::capabilities();
    EXPECT_EQ(capabilities.transports, 31u);
    EXPECT_EQ(capabilities.features & Kelvor::featureNetwork, 0u);
    const auto count = Kelvor::codecCount();
    EXPECT_EQ(count, capabilities.codec_count);
    // Ties two tables together: each codec the catalogue lists must also have a name. Indexes
    // start at 0, so count itself is the first one refused below.
    for (std::size_t i = 0; i < count; ++i) {
        const auto codec = Kelvor::codecAt(static_cast<std::ptrdiff_t>(i));
        EXPECT_TRUE(Kelvor::codecName(codec.codec).has_value()) << codec.codec;
    }
    try {
        (void)Kelvor::codecAt(static_cast<std::ptrdiff_t>(count));
        FAIL() << "a codec past the last";
    } catch (const KelvorError& e) {
        EXPECT_FALSE(e.message().empty());
    }
}

TEST_F(EngineStack, SettingsReadBackWithTheirDefaults) {
    ASSERT_NE(stack, Kelvor::handleNone);
    const auto settings = KelvorSettings::read(stack);
    EXPECT_EQ(settings.transport, KelvorTransport::udp);
    EXPECT_EQ(settings.rtpPorts, (KelvorPortRange{20000, 20998}));
    EXPECT_GT(settings.timerT1Ms, 0u);
    EXPECT_GT(settings.codecCount, 0);
    EXPECT_FALSE(settings.srtpSuites.empty());
    // Two reads in a row must be equal, so reading leaves the settings as they were.
    EXPECT_EQ(settings, KelvorSettings::read(stack));

    std::array<std::uint32_t, 16> codecs{};
    EXPECT_EQ(Kelvor::stackCodecOrder(stack, codecs), static_cast<std::size_t>(settings.codecCount));
    // Room for one codec is too little only while the stack offers at least two; a build with a
    // single codec would make this part fail.
    std::array<std::uint32_t, 1> tooFew{};
    try {
        (void)Kelvor::stackCodecOrder(stack, tooFew);
        FAIL() << "a one-codec buffer was enough";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::bufferTooSmall);
    }
}

TEST_F(EngineStack, PollsAndDrainsThroughTheStatics) {
    ASSERT_NE(stack, Kelvor::handleNone);
    const auto result = Kelvor::stackPoll(stack, 1000);
    EXPECT_EQ(result.size, sizeof(kelvor_poll_result_t));
    EXPECT_EQ(result.transmits_discarded, 0u);

    // The caller owns all three buffers and passes each with its capacity. They must outlive the
    // call, which fills them and reports the data's length in len; 0 means there was nothing to
    // send.
    std::vector<std::uint8_t> data(65536);
    std::array<char, Kelvor::addressBytes> to{};
    std::array<char, Kelvor::addressBytes> from{};
    auto transmit = Kelvor::sized<kelvor_transmit_t>();
    transmit.data = data.data();
    transmit.capacity = data.size();
    transmit.destination = to.data();
    transmit.destination_capacity = to.size();
    transmit.source = from.data();
    transmit.source_capacity = from.size();
    Kelvor::stackPollTransmit(stack, transmit);
    EXPECT_EQ(transmit.len, 0u);

    // A time far behind the stack's latest is refused; the static does not retry it.
    (void)Kelvor::stackPoll(stack, 5000);
    try {
        (void)Kelvor::stackPoll(stack, 1000);
        FAIL() << "a stale time was taken";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::clockBehind);
    }
    try {
        // Passes 5000, the same time as the latest accepted poll, so the refusal is for the error
        // number 6 and not for a clock that is behind.
        Kelvor::stackTransportFailed(stack, Kelvor::transportMain, 6, 5000);
        FAIL() << "an unknown transport error was taken";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
        EXPECT_NE(e.message().find("6 is not a transport error"), std::string::npos) << e.message();
    }
}

TEST_F(EngineStack, AStaleStackHandleIsRefused) {
    ASSERT_NE(stack, Kelvor::handleNone);
    Kelvor::stackDestroy(stack);
    const auto gone = stack;
    // Cleared so that TearDown does not destroy the same stack a second time; gone keeps the old
    // value for the call below.
    stack = Kelvor::handleNone;
    try {
        (void)Kelvor::stackSettings(gone);
        FAIL() << "a destroyed stack answered";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::staleHandle);
    }
}

}  // namespace
