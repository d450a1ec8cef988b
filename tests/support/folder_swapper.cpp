// Another user's side of the loader's race tests: exchanges two entries of a
// directory (renameat2 RENAME_EXCHANGE) again and again, a random pause of up
// to the given microseconds between exchanges, until the seconds given are up
// or it is stopped; prints how many exchanges succeeded.
// Usage: tarvonio-folder-swapper FIRST SECOND SECONDS MAX_PAUSE_MICROSECONDS
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

volatile sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FIRST SECOND SECONDS MAX_PAUSE_MICROSECONDS\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    std::minstd_rand random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pause(0, std::atoi(argv[4]));
    long exchanges = 0;
    while (!stopped && std::chrono::steady_clock::now() < end) {
        if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) ++exchanges;
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    std::printf("%ld exchanges\n", exchanges);
    return 0;
}
