// The one place this library takes the engine's time types from.
#pragma once

#include "kelvor-core/endpoint/instant.hpp"

namespace kelvor::dtls {
using Instant = kelvor::Instant;
using Duration = kelvor::Duration;
}  // namespace kelvor::dtls
