/*
 * Runs each test against the virtual audio driver, chosen through an environment variable. The
 * device table is emptied before and after a test, and a warmed voice-processing unit is dropped,
 * so devices and units do not carry over.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/virtual.hpp"
#include "kelvor-io-coreaudio/stream/stream.hpp"

namespace kelvor::testing {

namespace virt = platform::audio::virt;

// A fresh virtual device table per test, with nothing left in the spare slot.
class VirtualAudio : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TVP_AUDIO_DRIVER", "virtual", 1);
        virt::reset();
        (void)stream::release();
        // An open voice-processing unit makes release() keep the spare, so a leftover claim ends
        // the test here.
        ASSERT_FALSE(stream::voice_units_open());
    }
    void TearDown() override { virt::reset(); }

    static platform::audio::ObjectId speaker_and_microphone(const char* uid = "builtin") {
        virt::DeviceSetup setup;
        setup.name = "Built-in";
        setup.uid = uid;
        setup.input_buffers = {1};
        setup.output_buffers = {2};
        const auto id = virt::add_device(setup);
        virt::set_default(false, id);
        virt::set_default(true, id);
        return id;
    }
};

}  // namespace kelvor::testing
