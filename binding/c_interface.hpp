#pragma once
// The engine's C interface as the binding sees it. The C header names some of its number
// types (KelvorStatus, KelvorArrival, KelvorPlayback) as the binding names its own
// enumerations of the same numbers; in C++ the header's aliases are read with a C prefix
// instead (KelvorCStatus...). A number type the header gains under a name the binding
// enumerates joins this list. Every binding file reaches kelvor.h through this header,
// never directly.
#define KelvorStatus KelvorCStatus
#define KelvorArrival KelvorCArrival
#define KelvorPlayback KelvorCPlayback
#include "kelvor.h"
#undef KelvorPlayback
#undef KelvorArrival
#undef KelvorStatus
