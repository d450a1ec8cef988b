#include "veth_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace tarvonio::testing {

namespace {

// Numbers the pairs of this process; atomic, so threads making pairs at the same time get
// different names.
std::atomic<unsigned> pairsMade{0};

std::string withErrno(const std::string& what, int errorNumber) { return what + ": " + std::strerror(errorNumber); }

std::string macText(const MacAddress& mac) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Run inside the namespace: the calling thread's namespace is the one that
// /proc/sys/net shows. The default covers interfaces made afterwards.
bool disableIpv6(std::string* error) {
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) return true;  // no IPv6 in this kernel at all
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::ofstream file(path);
        file << "1\n";
        // The write may sit in the stream's buffer until close, so the state is checked only
        // afterwards; a file that did not open fails the same check.
        file.close();
        if (!file) {
            *error = std::string("cannot write ") + path;
            return false;
        }
    }
    return true;
}

// Both ends must be up with carrier before a frame can pass: until then the
// device has no queue that sends.
bool waitUntilUp(const VethEnd& end) {
    // Looks again about every 5 ms for up to 5 seconds; a failed ip command counts as not up yet.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string output;
        if (runIp({"-n", end.netns, "-o", "link", "show", "dev", end.interface}, &output) &&
            output.find("state UP") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

// Runs ip with the given arguments, without a shell, and returns true only when it exits with
// status 0. Standard output goes to *output, if given, even when the command fails; standard error
// is discarded. If the pipe or the child cannot be made, *output is left as it was.
bool runIp(const std::vector<std::string>& arguments, std::string* output) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> copies(arguments);
    copies.insert(copies.begin(), "ip");
    std::vector<char*> argv;
    // These pointers lead into the strings of copies, which must stay unchanged until the spawn is
    // done.
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn, not fork: the caller may be a process with many threads (a Java VM).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output survives the exec, while the child's original pipe ends are
    // closed by O_CLOEXEC. The parent closes its own write end after the spawn, as otherwise the
    // read loop would never see the end of the output.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int spawned = ::posix_spawnp(&child, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return false;
    }
    std::string text;
    char chunk[4096];
    ssize_t got;
    // Reads to the end before waiting for the child: a child with more output than the pipe holds
    // would block, and waiting first would then never finish.
    while ((got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns a pair that is ready for traffic, or null with the reason in *error, which must not be a
// null pointer. Each early return destroys the partly built pair, and its destructor removes what
// was made.
std::unique_ptr<VethPair> VethPair::create(std::string* error) {
    std::unique_ptr<VethPair> pair(new VethPair);
    // The process id and the counter keep names apart, as in tarvo-4321-0-near for the first pair
    // of process 4321. The interface names can be the same for every pair because each lives in
    // its own namespace.
    std::string stem = "tarvo-" + std::to_string(::getpid()) + "-" + std::to_string(pairsMade.fetch_add(1));
    pair->near_ = {stem + "-near", "veth-near", "198.51.100.1", {0x02, 0x74, 0x76, 0x00, 0x00, 0x01}};
    pair->far_ = {stem + "-far", "veth-far", "198.51.100.2", {0x02, 0x74, 0x76, 0x00, 0x00, 0x02}};
    const VethEnd& near = pair->near_;
    const VethEnd& far = pair->far_;

    for (const VethEnd* end : {&near, &far}) {
        if (!runIp({"netns", "add", end->netns})) {
            *error = "ip netns add " + end->netns + " failed (tests with network namespaces need root)";
            return nullptr;  // the destructor removes the one made, if any
        }
        std::string inner;
        // Two failures are told apart: false means the namespace could not be entered, while a
        // failed disableIpv6 shows as text in inner. This comes before the link is made, so the
        // default setting applies to the new interfaces.
        if (!runInNamespace(end->netns, [&inner] { disableIpv6(&inner); }, error)) return nullptr;
        if (!inner.empty()) {
            *error = inner;
            return nullptr;
        }
    }
    // Made straight inside the namespaces, so no name is ever taken outside.
    if (!runIp({"link", "add", near.interface, "netns", near.netns, "address", macText(near.mac), "type", "veth",
                "peer", "name", far.interface, "netns", far.netns, "address", macText(far.mac)})) {
        *error = "cannot make the veth pair";
        return nullptr;
    }
    // The /24 puts both addresses in one subnet, so the ends reach each other without a route of
    // their own.
    for (const VethEnd* end : {&near, &far}) {
        if (!runIp({"-n", end->netns, "addr", "add", end->address + "/24", "dev", end->interface}) ||
            !runIp({"-n", end->netns, "link", "set", "lo", "up"}) ||
            !runIp({"-n", end->netns, "link", "set", end->interface, "up"})) {
            *error = "cannot configure " + end->interface + " in " + end->netns;
            return nullptr;
        }
    }
    // Only the near end gets a default route. It comes after the addresses and the links, since
    // the gateway must already be reachable for the kernel to accept it.
    if (!runIp({"-n", near.netns, "route", "add", "default", "via", far.address})) {
        *error = "cannot add the default route in " + near.netns;
        return nullptr;
    }
    if (!waitUntilUp(near) || !waitUntilUp(far)) {
        *error = "the veth pair did not come up";
        return nullptr;
    }
    return pair;
}

VethPair::~VethPair() {
    for (const VethEnd* end : {&near_, &far_}) {
        // The names are set before the namespaces are made, so this may ask to delete one that
        // does not exist; that command fails and the result is ignored.
        if (!end->netns.empty()) runIp({"netns", "delete", end->netns});
    }
}

// Remembers the thread's current namespace, then enters the named one. A failure leaves the thread
// where it was, with the reason in error_, so callers must check entered() before doing any work.
NamespaceScope::NamespaceScope(const std::string& netns) {
    // thread-self rather than self, because threads of one process can be in different namespaces.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
        error_ = withErrno("cannot open this thread's network namespace", errno);
        return;
    }
    std::string path = "/var/run/netns/" + netns;
    int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        error_ = withErrno("cannot open " + path, errno);
        return;
    }
    if (::setns(target, CLONE_NEWNET) != 0) {
        error_ = withErrno("cannot enter " + netns, errno);
    } else {
        entered_ = true;
    }
    ::close(target);
}

NamespaceScope::~NamespaceScope() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) {
        // A thread left in a test namespace must not go on to do anything else.
        std::perror("cannot leave the test's network namespace");
        std::abort();
    }
    if (original_ >= 0) ::close(original_);
}

// Runs work on a new thread and waits for it, so the caller's own namespace never changes. The
// result tells only whether the namespace was entered; work has to report its own outcome through
// what it captures. An exception that escapes work ends the process, as it would leave a
// std::thread.
bool runInNamespace(const std::string& netns, const std::function<void()>& work, std::string* error) {
    bool entered = false;
    std::thread worker([&] {
        NamespaceScope scope(netns);
        entered = scope.entered();
        if (!entered) {
            if (error != nullptr) *error = scope.error();
            return;
        }
        work();
    });
    worker.join();
    return entered;
}

bool enableQuietIpv6(const VethEnd& end, const std::string& address, std::string* error) {
    const std::string conf = "net.ipv6.conf." + end.interface + ".";
    // The address generation mode first: with it, IPv6 comes up without a link-local address.
    if (!runIp({"netns", "exec", end.netns, "sysctl", "-qw", conf + "addr_gen_mode=1", conf + "accept_ra=0",
                conf + "router_solicitations=0", conf + "disable_ipv6=0"}) ||
        !runIp({"-n", end.netns, "-6", "addr", "add", address, "dev", end.interface, "nodad"})) {
        *error = "cannot turn IPv6 on for " + end.interface + " in " + end.netns;
        return false;
    }
    return true;
}

// Reads the number after "promiscuity " in the detailed link listing, which needs -d: "promiscuity
// 1 ..." gives 1, as atoi stops at the space. Returns -1 when the command fails or the word is
// absent.
int promiscuityOf(const std::string& netns, const std::string& interface) {
    std::string output;
    if (!runIp({"-n", netns, "-d", "-o", "link", "show", "dev", interface}, &output)) return -1;
    std::size_t at = output.find("promiscuity ");
    if (at == std::string::npos) return -1;
    return std::atoi(output.c_str() + at + std::strlen("promiscuity "));
}

}  // namespace tarvonio::testing
