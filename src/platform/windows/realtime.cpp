// The highest priority of the process's class for the scope.
#include "../realtime.h"

#include <cstring>

#include "../win32.h"

namespace tarvonio {

static_assert(sizeof(int) <= RealtimeScope::kSavedBytes, "fits the saved storage");

// The old level is read before the raise; a failure at either step keeps its error code in
// refusal_ and leaves restore_ unset, so the destructor changes nothing.
RealtimeScope::RealtimeScope() {
    int saved = GetThreadPriority(GetCurrentThread());
    if (saved == THREAD_PRIORITY_ERROR_RETURN) {
        refusal_ = static_cast<int>(GetLastError());
        return;
    }
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        refusal_ = static_cast<int>(GetLastError());
        return;
    }
    std::memcpy(saved_, &saved, sizeof saved);
    raised_ = true;
    restore_ = true;
}

RealtimeScope::~RealtimeScope() {
    if (!restore_) return;
    int saved = 0;
    std::memcpy(&saved, saved_, sizeof saved);
    // GetCurrentThread means the calling thread, so the scope must end on the thread that began
    // it.
    SetThreadPriority(GetCurrentThread(), saved);
}

}  // namespace tarvonio
