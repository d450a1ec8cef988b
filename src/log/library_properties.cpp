#include "library_properties.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

namespace tarvonio {

namespace {

// Published once and never freed: a reader may still copy values that a test
// has replaced. What tests replace stays on the retired list.
struct Held {
    LibraryProperties values;
    Held* nextRetired = nullptr;
};
std::atomic<Held*> published{nullptr};
std::mutex retiredMutex;
Held* retired = nullptr;

bool equalsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

// The property's value, cut to fit out (size > 0 bytes); false when it is
// unset or cannot be read (its exception, ours, is cleared).
bool propertyText(JNIEnv* env, jclass system, jmethodID getProperty, const char* name, char* out, std::size_t size) {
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
    bool read = false;
    if (const char* chars = env->GetStringUTFChars(value, nullptr)) {
        std::snprintf(out, size, "%s", chars);
        env->ReleaseStringUTFChars(value, chars);
        read = true;
    } else {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(value);
    return read;
}

// Whether the property is set to this text, in any case.
bool propertyIs(JNIEnv* env, jclass system, jmethodID getProperty, const char* name, const char* text) {
    char value[64];
    return propertyText(env, system, getProperty, name, value, sizeof value) && equalsIgnoringCase(value, text);
}

void readConsole(JNIEnv* env, jclass system, jmethodID getProperty, LibraryProperties* properties) {
    char value[sizeof properties->rejectedConsole];
    if (!propertyText(env, system, getProperty, "tarvonio.console", value, sizeof value)) return;
    if (equalsIgnoringCase(value, "stdout")) {
        properties->console = ConsoleMode::Stdout;
    } else if (equalsIgnoringCase(value, "log")) {
        properties->console = ConsoleMode::Log;
    } else if (equalsIgnoringCase(value, "off")) {
        properties->console = ConsoleMode::Off;
    } else {
        properties->console = ConsoleMode::Stdout;
        // An empty value is rejected as well, and must still read as rejected.
        std::snprintf(properties->rejectedConsole, sizeof properties->rejectedConsole, "%s", value[0] ? value : "\"\"");
    }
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
    readConsole(env, system, getProperty, properties);
    env->DeleteLocalRef(system);
    return true;
}

bool publish(Held* properties) {
    Held* expected = nullptr;
    // Of two first calls at once, the first to publish wins; both read the same VM's properties.
    if (published.compare_exchange_strong(expected, properties, std::memory_order_acq_rel)) return true;
    delete properties;
    return false;
}

}  // namespace

bool readLibraryProperties(JNIEnv* env) {
    if (published.load(std::memory_order_acquire) != nullptr) return false;
    // No Java call may be made while the caller's exception is pending.
    if (env == nullptr || env->ExceptionCheck()) return false;
    auto* properties = new (std::nothrow) Held;
    if (properties == nullptr) return false;
    if (!readAll(env, &properties->values)) {
        delete properties;
        return false;
    }
    return publish(properties);
}

LibraryProperties libraryProperties() {
    const Held* properties = published.load(std::memory_order_acquire);
    return properties != nullptr ? properties->values : LibraryProperties{};
}

void setLibraryPropertiesForTests(const LibraryProperties* properties) {
    Held* replaced = published.exchange(properties != nullptr ? new Held{*properties} : nullptr, std::memory_order_acq_rel);
    if (replaced == nullptr) return;
    std::lock_guard<std::mutex> lock(retiredMutex);
    replaced->nextRetired = retired;
    retired = replaced;
}

}  // namespace tarvonio
