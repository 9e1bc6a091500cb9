#pragma once
// The engine's C interface as the binding sees it. The C header names its number types
// KelvorStatus, KelvorArrival and KelvorPlayback, names the binding gives to its own
// enumerations of the same numbers; in C++ the header's aliases are read as KelvorCStatus,
// KelvorCArrival and KelvorCPlayback instead. Every binding file reaches kelvor.h through
// this header, never directly.
#define KelvorStatus KelvorCStatus
#define KelvorArrival KelvorCArrival
#define KelvorPlayback KelvorCPlayback
#include "kelvor.h"
#undef KelvorPlayback
#undef KelvorArrival
#undef KelvorStatus
