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
    int misuses = 0;
    for (const builder_cases::Case& testCase : builder_cases::cases()) {
        jnihost::Vm vm;
        jnihost::Host host(vm, library);
        std::printf("%s\n", builder_cases::run(vm, host, testCase).c_str());
        for (const std::string& violation : vm.violations) {
            std::fprintf(stderr, "%s: JNI misuse: %s\n", testCase.name, violation.c_str());
            ++misuses;
        }
    }
    return misuses == 0 ? 0 : 1;
}
