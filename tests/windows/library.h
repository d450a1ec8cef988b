#pragma once
// The library under test, loaded as a JVM loads a native library and reached
// only through its export table by name: LoadLibraryA and GetProcAddress on
// Windows, dlopen and dlsym elsewhere. Entry calls run in a native frame of
// the host VM (jni_host.h).
//
// On 32-bit Windows an entry is called as a JVM calls it there: the argument
// words are pushed as the Java signature gives them, the entry is called
// through its address and must pop exactly those bytes (__stdcall). The stack
// pointer is compared after every call and put right, so an entry whose
// argument byte count is wrong fails its test instead of corrupting the host.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "jni_host.h"

namespace jnihost {

#if defined(_WIN32) && !defined(_WIN64)
constexpr bool kStackWordCalls = true;
#else
constexpr bool kStackWordCalls = false;
#endif

class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& loadError() const { return loadError_; }

    // The address of the export of exactly this name, or null. Every name
    // found is remembered in reached().
    void* entry(const std::string& name);
    const std::set<std::string>& reached() const { return reached_; }

private:
    void* handle_ = nullptr;
    std::string loadError_;
    std::set<std::string> reached_;
};

// The exported name of a JNI native method: "Java_" and the mangled class and
// method names; on 32-bit Windows with the stdcall decoration, "_" in front
// and "@" and the argument bytes behind. javaClass has dots or slashes.
std::string jniExportName(const std::string& javaClass, const std::string& method, int argumentBytes);

// AdapterManager::getInterfaces under the name this platform's C++ compiler gives it.
const char* getInterfacesExportName();

// One discovered adapter as the export fills it: 704 bytes.
struct AdapterRecord {
    char name[256];
    char ipAddress[16];
    char description[132];
    char gatewayAddress[16];
    char deviceName[256];
    std::uint32_t type;
    unsigned char sourceMac[6];
    unsigned char gatewayMac[6];
    unsigned char pppoe;
    unsigned char pppoeHeader[8];
    unsigned char sourceMacValid;
    unsigned char gatewayMacValid;
    unsigned char padding;
};
static_assert(sizeof(AdapterRecord) == 704, "the adapter record is 704 bytes");

// Calls a function at `address` with 32-bit argument words pushed right to
// left; *stackDelta is the stack pointer after the call less the one before
// the pushes: 0 when the callee popped all the words (__stdcall), -4 × words
// when it popped none (__cdecl). Returns EDX:EAX. 32-bit Windows only.
extern "C" std::uint64_t jnihost_call_words(void* address, const std::uint32_t* words, std::uint32_t count,
                                            std::int32_t* stackDelta);

class Host {
public:
    Host(Vm& vm, Library& library) : vm_(vm), library_(library) {}

    // Calls the native method `method` of the Java class (dots or slashes) with `self`
    // (the object, or for a static method the class object) and the
    // arguments: Object* for references, jint and jlong for numbers. A
    // returned reference comes back as the object it refers to.
    template <typename R, typename... A>
    auto call(const std::string& javaClass, const std::string& method, Object* self, A... args) {
        static_assert(((std::is_same_v<A, Object*> || std::is_same_v<A, jint> || std::is_same_v<A, jlong>) && ...),
                      "entry arguments are Object*, jint or jlong");
        const int argumentBytes = 8 + (0 + ... + (std::is_same_v<A, jlong> ? 8 : 4));
        const std::string name = jniExportName(javaClass, method, argumentBytes);
        void* address = library_.entry(name);
        if (address == nullptr) throw std::runtime_error("the library exports no " + name);
        vm_.enterNative();
        Frame leave{vm_};
        JNIEnv* env = vm_.env();
        jobject selfReference = vm_.argumentReference(self);
        if constexpr (kStackWordCalls) {
            std::vector<std::uint32_t> words;
            push(words, env);
            push(words, selfReference);
            (push(words, native(args)), ...);
            std::int32_t delta = 0;
            std::uint64_t raw = jnihost_call_words(address, words.data(), static_cast<std::uint32_t>(words.size()), &delta);
            if (delta != 0) {
                throw std::runtime_error(name + " popped " + std::to_string(argumentBytes + delta) +
                                         " bytes of arguments, not " + std::to_string(argumentBytes));
            }
            return returned<R>(raw);
        } else {
            using Entry = R(JNICALL*)(JNIEnv*, jobject, decltype(native(args))...);
            auto function = reinterpret_cast<Entry>(address);
            if constexpr (std::is_void_v<R>) {
                function(env, selfReference, native(args)...);
            } else if constexpr (std::is_pointer_v<R>) {
                return vm_.deref(function(env, selfReference, native(args)...));
            } else {
                return function(env, selfReference, native(args)...);
            }
        }
    }

    // AdapterManager::getInterfaces (records, count): a plain __cdecl call.
    void getInterfaces(AdapterRecord* records, int* count);

private:
    struct Frame {
        Vm& vm;
        ~Frame() { vm.leaveNative(); }
    };

    jobject native(Object* object) { return vm_.argumentReference(object); }
    static jint native(jint value) { return value; }
    static jlong native(jlong value) { return value; }

    static void push(std::vector<std::uint32_t>& words, const void* pointer) {
        words.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    }
    static void push(std::vector<std::uint32_t>& words, jint value) { words.push_back(static_cast<std::uint32_t>(value)); }
    static void push(std::vector<std::uint32_t>& words, jlong value) {
        words.push_back(static_cast<std::uint32_t>(value));
        words.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
    }

    template <typename R>
    auto returned(std::uint64_t raw) {
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_pointer_v<R>) {
            return vm_.deref(reinterpret_cast<jobject>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(raw))));
        } else if constexpr (std::is_same_v<R, jboolean>) {
            return static_cast<jboolean>(raw & 0xFF);
        } else {
            return static_cast<R>(raw);
        }
    }

    Vm& vm_;
    Library& library_;
};

}  // namespace jnihost
