#include "library_properties.h"

#include <atomic>
#include <new>

namespace tarvonio {

namespace {

// Published once and never freed: a reader may hold it while another thread
// publishes, and it is a few bytes for the life of the process.
std::atomic<const LibraryProperties*> published{nullptr};

bool equalsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

// Whether the property is set to this text, in any case; false when it is unset
// or cannot be read (its exception, ours, is cleared).
bool propertyIs(JNIEnv* env, jclass system, jmethodID getProperty, const char* name, const char* text) {
    jstring key = env->NewStringUTF(name);
    if (key == nullptr) {
        env->ExceptionClear();
        return false;
    }
    auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
    env->DeleteLocalRef(key);
    if (env->ExceptionCheck()) {
        // A security manager may refuse; the default stands.
        env->ExceptionClear();
        return false;
    }
    if (value == nullptr) return false;
    bool equal = false;
    if (const char* chars = env->GetStringUTFChars(value, nullptr)) {
        equal = equalsIgnoringCase(chars, text);
        env->ReleaseStringUTFChars(value, chars);
    } else {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(value);
    return equal;
}

// False when nothing could be read at all (no class, no method, no memory).
bool readAll(JNIEnv* env, LibraryProperties* properties) {
    jclass system = env->FindClass("java/lang/System");
    if (system == nullptr) {
        env->ExceptionClear();
        return false;
    }
    jmethodID getProperty = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    if (getProperty == nullptr) {
        env->ExceptionClear();
        env->DeleteLocalRef(system);
        return false;
    }
    properties->realtime = !propertyIs(env, system, getProperty, "tarvonio.realtime", "false");
    env->DeleteLocalRef(system);
    return true;
}

void publish(const LibraryProperties* properties) {
    const LibraryProperties* expected = nullptr;
    // Of two first calls at once, the first to publish wins; both read the same VM's properties.
    if (!published.compare_exchange_strong(expected, properties, std::memory_order_acq_rel)) delete properties;
}

}  // namespace

void readLibraryProperties(JNIEnv* env) {
    if (published.load(std::memory_order_acquire) != nullptr) return;
    // No Java call may be made while the caller's exception is pending.
    if (env == nullptr || env->ExceptionCheck()) return;
    auto* properties = new (std::nothrow) LibraryProperties;
    if (properties == nullptr) return;
    if (!readAll(env, properties)) {
        delete properties;
        return;
    }
    publish(properties);
}

LibraryProperties libraryProperties() {
    const LibraryProperties* properties = published.load(std::memory_order_acquire);
    return properties != nullptr ? *properties : LibraryProperties{};
}

void setLibraryPropertiesForTests(const LibraryProperties* properties) {
    // The values replaced stay allocated: a reader may still be copying them.
    published.store(properties != nullptr ? new LibraryProperties(*properties) : nullptr, std::memory_order_release);
}

}  // namespace tarvonio
