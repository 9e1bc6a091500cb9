#pragma once
// The engine's C interface as the binding sees it. The C header names its status number
// type KelvorStatus, a name the binding gives to its own enumeration of the same numbers;
// in C++ the header's alias is read as KelvorCStatus instead, and so for the other number
// types the binding names as enumerations. Every binding file reaches kelvor.h through
// this header, never directly.
#define KelvorStatus KelvorCStatus
#define KelvorArrival KelvorCArrival
#define KelvorPlayback KelvorCPlayback
#include "kelvor.h"
#undef KelvorPlayback
#undef KelvorArrival
#undef KelvorStatus
