#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.
#include <cstddef>

#include "kernel.h"

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// The next call of CreateServiceA in this process fails with error, after its
// handle checks and before it looks at the database.
void failNextServiceCreation(DWORD error);

// Service control handles and registry keys of this process not yet closed.
std::size_t openServiceHandles();

}  // namespace tarvonio
