#pragma once
// Lifetime of the library's static objects when the process exits or the
// library unloads while a Java thread may still be inside an entry call.
#include <atomic>
#include <new>

namespace tarvonio {

// Counts the stack entry calls in progress on any thread. A Java thread can
// still be inside the library, in a batch or a receive, when the process
// exits and the static objects are destroyed.
class EntryCall {
public:
    EntryCall() { inProgress.fetch_add(1, std::memory_order_acq_rel); }
    ~EntryCall() { inProgress.fetch_sub(1, std::memory_order_acq_rel); }
    EntryCall(const EntryCall&) = delete;
    EntryCall& operator=(const EntryCall&) = delete;

    static bool anyInProgress() { return inProgress.load(std::memory_order_acquire) != 0; }

private:
    inline static std::atomic<int> inProgress{0};
};

// Holds one static object. At unload its destructor runs only while no entry
// call is using it; otherwise the object is left as it is for the process to
// reclaim, instead of freeing what a running call still uses.
template <typename T>
class StaticObject {
public:
    StaticObject() { new (storage_) T(); }
    ~StaticObject() {
        if (!EntryCall::anyInProgress()) get().~T();
    }
    StaticObject(const StaticObject&) = delete;
    StaticObject& operator=(const StaticObject&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tarvonio
