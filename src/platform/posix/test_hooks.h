#pragma once
// Hooks for tests of the stand-in. The library's own code never calls them.

namespace tarvonio {

// The next count calls of GlobalAlloc fail with ERROR_NOT_ENOUGH_MEMORY.
void failNextGlobalAllocations(unsigned count);

// Receive queues prepared for stamped receives get at most bytes (0: no cap),
// so that a test can overflow one with a small flood.
void capReceiveQueuesForTests(int bytes);

// Off: receives answer no kernel arrival stamp, and the stacks read the
// clocks before each read instead, as on Windows (for comparisons).
void useKernelArrivalStampsForTests(bool on);

}  // namespace tarvonio
