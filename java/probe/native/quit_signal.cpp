// SIGQUIT for the probe tool (libtarvonio-probe.so): the VM keeps SIGQUIT for
// its thread dump and refuses it to Java handlers, so this handler takes it
// over and writes a byte to a pipe for each one; a Java thread waits on the
// pipe and prints the running statistics, as ping does.
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <signal.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void onQuit(int) {
    int saved = errno;
    char tick = 'Q';
    // A full pipe already holds a tick the waiter has not read: one more adds nothing.
    ssize_t written = write(quitPipe[1], &tick, 1);
    static_cast<void>(written);
    errno = saved;
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_tarvo_measurements_nio_probe_QuitSignal_catchQuit(JNIEnv*, jclass) {
    if (quitPipe[0] >= 0) return JNI_TRUE;
    if (pipe2(quitPipe, O_CLOEXEC) != 0) return JNI_FALSE;
    // The handler must never block, whoever reads.
    if (fcntl(quitPipe[1], F_SETFL, O_NONBLOCK) != 0) return JNI_FALSE;
    struct sigaction action {};
    action.sa_handler = onQuit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGQUIT, &action, nullptr) == 0 ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_tarvo_measurements_nio_probe_QuitSignal_awaitQuit(JNIEnv*, jclass) {
    char tick;
    ssize_t got;
    do {
        got = read(quitPipe[0], &tick, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? JNI_TRUE : JNI_FALSE;
}
