// The library another user puts where the loader's race tests look for
// tarvonio: loading it is the fault, so it says so and ends the process.
#include <unistd.h>

namespace {

__attribute__((constructor)) void intrude() {
    static const char text[] = "intruder library ran\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) _exit(98);
    _exit(97);
}

}  // namespace
