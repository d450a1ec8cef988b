#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// Receive queues prepared for stamped receives get at most bytes (0: no cap),
// so that a test can overflow one with a small flood.
void capReceiveQueuesForTests(int bytes);

}  // namespace tarvonio
