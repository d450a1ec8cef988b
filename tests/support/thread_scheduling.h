#pragma once
// The scheduling attributes of a thread as /proc/thread-self/stat shows them,
// and ways for a test to set its own thread's.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarvonio::testing {

struct ThreadScheduling {
    int policy = -1;
    int rtPriority = -1;
    int nice = 99;
    bool operator==(const ThreadScheduling& o) const {
        return policy == o.policy && rtPriority == o.rtPriority && nice == o.nice;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ThreadScheduling& s) {
    return out << "{policy " << s.policy << ", rt priority " << s.rtPriority << ", nice " << s.nice << "}";
}

// From a stat line: nice is field 19, rt_priority 40, policy 41; the command
// name (field 2) may hold blanks, so fields count from its closing parenthesis.
inline ThreadScheduling parseThreadStat(const std::string& stat) {
    ThreadScheduling result;
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return result;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; fields >> field; ++number) {
        if (number == 19) result.nice = std::stoi(field);
        if (number == 40) result.rtPriority = std::stoi(field);
        if (number == 41) result.policy = std::stoi(field);
    }
    return result;
}

inline ThreadScheduling currentThreadScheduling() {
    std::ifstream file("/proc/thread-self/stat");
    std::string stat;
    std::getline(file, stat);
    return parseThreadStat(stat);
}

// sched_getscheduler's answer, SCHED_RESET_ON_FORK included.
inline int policyWithFlags() { return ::sched_getscheduler(0); }

// Sets the calling thread's policy, real-time priority, nice and reset-on-fork.
inline bool setThreadScheduling(int policy, int rtPriority, int nice, bool resetOnFork) {
    sched_param param{};
    param.sched_priority = rtPriority;
    if (::sched_setscheduler(0, policy | (resetOnFork ? SCHED_RESET_ON_FORK : 0), &param) != 0) return false;
    if (policy == SCHED_OTHER || policy == SCHED_BATCH) {
        return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) == 0;
    }
    return true;
}

// Whether this process may run a thread at SCHED_FIFO 10 (root or
// CAP_SYS_NICE, and real-time time in its cgroup); tried on a thread of its own.
inline bool systemGrantsRealtime() {
    bool granted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 10;
        granted = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return granted;
}

}  // namespace tarvonio::testing
