/*
 * Loads the native library under test, looks up its exports by name and calls them, with one
 * loader for Windows and one for dlopen platforms. A failed load does not throw: it leaves a null
 * handle and a text in loadError_, and each later lookup then gives null. Successful lookups
 * collect in reached_. The name builders supply the platform's spelling of an export, which
 * Host::getInterfaces resolves and calls, on stack-word targets through the assembly routine at
 * the end.
 */
#include "library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace jnihost {

#ifdef _WIN32

Library::Library(const std::string& path) {
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (handle_ == nullptr) loadError_ = "LoadLibraryA(" + path + ") failed, error " + std::to_string(GetLastError());
}

// Unloading ends the validity of addresses that entry returned, so they must not be called after
// this.
Library::~Library() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Library::entry(const std::string& name) {
    if (handle_ == nullptr) return nullptr;
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
    // Only names that resolved are recorded, and the set keeps a repeated lookup once.
    if (address != nullptr) reached_.insert(name);
    return address;
}

#else

Library::Library(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here, where the error is kept, instead of at some
    // later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) loadError_ = dlerror();
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* Library::entry(const std::string& name) {
    if (handle_ == nullptr) return nullptr;
    void* address = dlsym(handle_, name.c_str());
    if (address != nullptr) reached_.insert(name);
    return address;
}

#endif

// For class "a.B", method "f" and 12 argument bytes this gives "Java_a_B_f", or "_Java_a_B_f@12"
// where kStackWordCalls holds. The byte count matters only in the second form.
std::string jniExportName(const std::string& javaClass, const std::string& method, int argumentBytes) {
    std::string name = "Java_";
    for (char c : javaClass) name += c == '.' || c == '/' ? '_' : c;
    name += "_" + method;
    if (kStackWordCalls) return "_" + name + "@" + std::to_string(argumentBytes);
    return name;
}

// _WIN64 has to be tested first, because _WIN32 is defined on 64-bit Windows too.
const char* getInterfacesExportName() {
#if defined(_WIN64)
    return "?getInterfaces@AdapterManager@@SAXPEAU_ADAPTER_INTERFACE@@PEAH@Z";
#elif defined(_WIN32)
    return "?getInterfaces@AdapterManager@@SAXPAU_ADAPTER_INTERFACE@@PAH@Z";
#else
    return "_ZN14AdapterManager13getInterfacesEP18_ADAPTER_INTERFACEPi";
#endif
}

void Host::getInterfaces(AdapterRecord* records, int* count) {
    const std::string name = getInterfacesExportName();
    void* address = library_.entry(name);
    if (address == nullptr) throw std::runtime_error("the library exports no " + name);
    if constexpr (kStackWordCalls) {
        std::vector<std::uint32_t> words;
        push(words, records);
        push(words, count);
        std::int32_t delta = 0;
        // The two words are pushed last to first, so records ends up on top as the first argument.
        // A callee that pops nothing leaves the stack pointer 8 bytes lower, hence delta is -8.
        jnihost_call_words(address, words.data(), static_cast<std::uint32_t>(words.size()), &delta);
        // __cdecl: the caller pops.
        if (delta != -8) throw std::runtime_error(name + " popped " + std::to_string(-delta - 8) + " bytes of arguments, not 0");
    } else {
        reinterpret_cast<void (*)(AdapterRecord*, int*)>(address)(records, count);
    }
}

#if defined(_WIN32) && !defined(_WIN64)
// ESI walks the words from the last, EDI keeps the stack pointer from before
// the pushes (both survive the call under either convention); EDX:EAX is left
// as the callee returned it.
asm(".text\n"
    ".globl _jnihost_call_words\n"
    "_jnihost_call_words:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    movl %esp, %edi\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %esp, %ecx\n"
    "    subl %edi, %ecx\n"
    "    movl 20(%ebp), %ebx\n"
    "    movl %ecx, (%ebx)\n"
    "    movl %edi, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");
#else
// The delta is set before the throw, so the caller's variable has a value even on this path.
extern "C" std::uint64_t jnihost_call_words(void*, const std::uint32_t*, std::uint32_t, std::int32_t* stackDelta) {
    *stackDelta = 0;
    throw std::logic_error("argument words are pushed by hand only on 32-bit Windows");
}
#endif

}  // namespace jnihost
