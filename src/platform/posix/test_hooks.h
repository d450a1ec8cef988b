#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.
#include <cstddef>

#include "kernel.h"

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// The next count calls of CreateServiceA in this process fail with error,
// after their handle checks and before they look at the database.
void failNextServiceCreations(unsigned count, DWORD error);

// Service control handles and registry keys of this process not yet closed.
std::size_t openServiceHandles();

}  // namespace tarvonio
