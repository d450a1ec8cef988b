#pragma once
// Lifetime of the library's static objects when the process exits or the
// library unloads while a Java thread may still be inside an entry call.
#include <atomic>
#include <new>

namespace tarvonio {

// Counts the entry calls in progress on any thread. A Java thread can still
// be inside the library, in a batch or a receive, when the process exits and
// the static objects are destroyed. Once teardown has begun, new calls are
// turned away instead of reaching objects that may be gone.
class EntryCall {
public:
    EntryCall() {
        inProgress.fetch_add(1);
        admitted_ = !tearingDown.load();
    }
    ~EntryCall() { inProgress.fetch_sub(1); }
    EntryCall(const EntryCall&) = delete;
    EntryCall& operator=(const EntryCall&) = delete;

    // False once teardown has begun: the entry returns at once.
    bool admitted() const { return admitted_; }

    static bool anyInProgress() { return inProgress.load() != 0; }
    // Both steps are sequentially consistent, as is the constructor: either
    // a starting call sees the teardown, or the teardown sees the call.
    static bool beginTeardown() {
        tearingDown.store(true);
        return !anyInProgress();
    }
    // Tests only: the process goes on after a teardown.
    static void endTeardownForTests() { tearingDown.store(false); }

private:
    bool admitted_;
    inline static std::atomic<int> inProgress{0};
    inline static std::atomic<bool> tearingDown{false};
};

// Holds one static object. At unload its destructor runs only while no entry
// call is using it; otherwise the object is left as it is for the process to
// reclaim, instead of freeing what a running call still uses.
template <typename T>
class StaticObject {
public:
    StaticObject() { new (storage_) T(); }
    ~StaticObject() {
        if (EntryCall::beginTeardown()) get().~T();
    }
    StaticObject(const StaticObject&) = delete;
    StaticObject& operator=(const StaticObject&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tarvonio
