#pragma once
// What an entry call needs of the calling object's class (its methods), for
// the last few classes seen, so that an entry call looks nothing up. Classes
// are held weakly: the cache keeps no class from unloading, and a class that
// has gone matches no live one.
#include <jni.h>

#include <cstddef>
#include <mutex>

namespace tarvonio {

template <typename Value>
class ClassCache {
public:
    // False when the class is not cached.
    bool find(JNIEnv* env, jclass cls, Value* value) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.cls != nullptr && env->IsSameObject(entry.cls, cls)) {
                *value = entry.value;
                return true;
            }
        }
        return false;
    }

    // Evicts the oldest class when full; no JNI call is made under the lock.
    void add(JNIEnv* env, jclass cls, const Value& value) {
        jweak held = env->NewWeakGlobalRef(cls);
        if (held == nullptr) {
            env->ExceptionClear();
            return;
        }
        jweak evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Entry& slot = entries_[next_];
            next_ = (next_ + 1) % kEntries;
            evicted = slot.cls;
            slot = Entry{held, value};
        }
        if (evicted != nullptr) env->DeleteWeakGlobalRef(evicted);
    }

private:
    static constexpr std::size_t kEntries = 8;
    struct Entry {
        jweak cls = nullptr;
        Value value{};
    };
    std::mutex mutex_;
    Entry entries_[kEntries];
    std::size_t next_ = 0;
};

}  // namespace tarvonio
