// Prints the outcome of every builder case run against the Linux library,
// one line each: the reference that the Windows DLL's run is compared with.
#include <cstdio>

#include "builder_cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s libtarvonio.so\n", argv[0]);
        return 2;
    }
    jnihost::Library library(argv[1]);
    if (!library.loaded()) {
        std::fprintf(stderr, "%s\n", library.loadError().c_str());
        return 2;
    }
    jnihost::Vm vm;
    jnihost::Host host(vm, library);
    for (const builder_cases::Case& testCase : builder_cases::cases()) {
        std::printf("%s\n", builder_cases::run(vm, host, testCase).c_str());
    }
    for (const std::string& violation : vm.violations) std::fprintf(stderr, "JNI misuse: %s\n", violation.c_str());
    return vm.violations.empty() ? 0 : 1;
}
