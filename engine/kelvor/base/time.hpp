#pragma once
// The engine's instants and durations: every media-engine file takes them from here.
#include "kelvor-core/endpoint/instant.hpp"
#include "kelvor-core/endpoint/timer_config.hpp"
