#pragma once
// The engine's C interface as the binding sees it. The C header names its status number
// type KelvorStatus, a name the binding gives to its own enumeration of the same numbers;
// in C++ the header's alias is read as KelvorCStatus instead. Every binding file reaches
// kelvor.h through this header, never directly.
#define KelvorStatus KelvorCStatus
#include "kelvor.h"
#undef KelvorStatus
