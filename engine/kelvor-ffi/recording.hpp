#pragma once
// What a call's recording and a local conference's recording share: the options record as
// the engine reads it, and the file behind a fixed store that the frames are written into.
#include <memory>
#include <string_view>

#include "kelvor.h"
#include "kelvor-ffi/error.hpp"
#include "kelvor/recording/recorder.hpp"

namespace kelvor::ffi::recording {

// The options record checked field by field (format, layout, rate, bitrate, checkpoint).
Checked<record::RecordingOptions> options_of(const kelvor_recording_options_t& o);

// The file at `path`, created 0600 without following a link (an existing file only when it
// is a regular, single-linked file of this user, and then emptied), behind the fixed store.
Checked<std::unique_ptr<record::RecordingSink>> open_file(std::string_view path);

}  // namespace kelvor::ffi::recording
