// SIGHUP for the monitor (libtarvonio-monitor.so): the VM takes SIGHUP to start its shutdown,
// so this handler takes it over and writes a byte to a pipe for each one; a Java thread waits
// on the pipe and reloads the configuration.
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <signal.h>
#include <unistd.h>

namespace {

int hangupPipe[2] = {-1, -1};

void onHangup(int) {
    int saved = errno;
    char tick = 'H';
    // A full pipe already holds a tick the waiter has not read: one more adds nothing.
    ssize_t written = write(hangupPipe[1], &tick, 1);
    static_cast<void>(written);
    errno = saved;
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_tarvo_measurements_nio_monitor_HangupSignal_catchHangup(JNIEnv*, jclass) {
    if (hangupPipe[0] >= 0) return JNI_TRUE;
    if (pipe2(hangupPipe, O_CLOEXEC) != 0) return JNI_FALSE;
    // The handler must never block, whoever reads.
    if (fcntl(hangupPipe[1], F_SETFL, O_NONBLOCK) != 0) return JNI_FALSE;
    struct sigaction action {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGHUP, &action, nullptr) == 0 ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_tarvo_measurements_nio_monitor_HangupSignal_awaitHangup(JNIEnv*, jclass) {
    char tick;
    ssize_t got;
    do {
        got = read(hangupPipe[0], &tick, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? JNI_TRUE : JNI_FALSE;
}
