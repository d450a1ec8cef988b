#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

}  // namespace tarvonio
