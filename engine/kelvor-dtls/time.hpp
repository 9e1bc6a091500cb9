// The one place this library takes the engine's time types from.
#pragma once

#include "kelvor-base/time.hpp"

namespace kelvor::dtls {
using Instant = kelvor::Instant;
using Duration = kelvor::Duration;
}  // namespace kelvor::dtls
