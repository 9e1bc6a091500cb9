#pragma once
// An opened device stream on its way from a worker thread to the pump.
#include <memory>
#include <variant>

#include "kelvor-audio/backend/backend.hpp"

namespace kelvor::engine {

using Opened = std::variant<std::unique_ptr<backend::CaptureStream>, std::unique_ptr<backend::PlaybackStream>>;

}  // namespace kelvor::engine
