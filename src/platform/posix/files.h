#pragma once
// Stand-in for FindFirstFileA, FindNextFileA, FindClose, GetFullPathNameA.
#include "kernel.h"

namespace tarvonio {

}  // namespace tarvonio
