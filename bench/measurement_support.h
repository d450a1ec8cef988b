#pragma once
// Pieces shared by the measurement programs: nearest-rank statistics, the
// CPU time a thread spent, where threads run, and what the rest of the
// machine was doing while they ran.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// With no arguments every part of a program runs; with some, only those named.
inline bool partWanted(int argc, char** argv, const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], part) == 0) return true;
    }
    return false;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Summary {
    std::size_t count = 0;
    double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
};

// Nearest-rank percentiles: every figure is one that was measured.
inline Summary summarize(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    auto rank = [&](double p) {
        auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
        return values[index == 0 ? 0 : index - 1];
    };
    s.min = values.front();
    s.max = values.back();
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

// The lower median where the count is even: a figure that was measured.
inline double medianOf(std::vector<double> values) { return summarize(std::move(values)).median; }

// The values side by side, one space apart, each in the printf format given.
inline std::string roundsText(const std::vector<double>& values, const char* format) {
    std::string text;
    for (double v : values) {
        char one[32];
        std::snprintf(one, sizeof one, format, v);
        text += (text.empty() ? "" : " ") + std::string(one);
    }
    return text;
}

// CPU time of the calling thread, microseconds: user and system apart,
// which splits a loop's cost into what runs in the process and in the kernel.
struct CpuTime {
    double user = 0, system = 0;
};

inline CpuTime threadCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) * 1e6 + static_cast<double>(usage.ru_utime.tv_usec),
            static_cast<double>(usage.ru_stime.tv_sec) * 1e6 + static_cast<double>(usage.ru_stime.tv_usec)};
}

inline CpuTime operator-(CpuTime a, CpuTime b) { return {a.user - b.user, a.system - b.system}; }

// One kind of send loop: its wall-clock cost per packet in every round and
// the CPU time the sending thread spent in user and system mode over all rounds.
struct SendLoop {
    const char* name;
    std::vector<double> nanos;  // per packet, one per round
    CpuTime cpu;
};

// Runs each loop once a round, `rounds` times; measure(kind) runs loops[kind]
// once and answers its nanoseconds per packet. The order turns each round,
// so no kind always runs first or last.
template <int N, typename Measure>
void runInTurn(SendLoop (&loops)[N], int rounds, Measure measure) {
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < N; ++k) {
            const int kind = (round + k) % N;
            CpuTime before = threadCpu();
            double nanos = measure(kind);
            CpuTime used = threadCpu() - before;
            loops[kind].nanos.push_back(nanos);
            loops[kind].cpu.user += used.user;
            loops[kind].cpu.system += used.system;
        }
    }
}

// False where the kernel would not pin it.
inline bool pinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Where a flood runs beside a receiver: the receiving thread on the first
// CPU of the set, the flood on the second. Both -1, nothing pinned, where the
// set holds only one.
struct FloodCpus {
    int receiver = -1, flood = -1;
};

inline FloodCpus floodCpus(const cpu_set_t& allowed) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return {};
    return {cpus[0], cpus[1]};
}

// As /proc/loadavg has them, over 1, 5 and 15 minutes.
struct LoadAverages {
    std::string one, five, fifteen;
};

inline LoadAverages loadAverages() {
    std::ifstream file("/proc/loadavg");
    LoadAverages averages;
    file >> averages.one >> averages.five >> averages.fifteen;
    return averages;
}

inline std::string loadAverage() {
    LoadAverages averages = loadAverages();
    return averages.one + " " + averages.five + " " + averages.fifteen;
}

// The first eight tick counts of a /proc/stat line ("cpu" for all CPUs,
// "cpu0" for one): user nice system idle iowait irq softirq steal. False,
// with value untouched, where there is no such line.
inline bool statTicks(const std::string& label, double (&value)[8]) {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first != label) continue;
        for (double& v : value) fields >> v;
        return true;
    }
    return false;
}

// Ticks of one CPU: idle (with iowait), interrupts and softirqs, steal, and all.
struct CpuTicks {
    double idle = 0, interrupts = 0, steal = 0, total = 0;
};

inline CpuTicks cpuTicks(int cpu) {
    double value[8] = {};
    if (!statTicks("cpu" + std::to_string(cpu), value)) return {};
    CpuTicks ticks;
    ticks.idle = value[3] + value[4];
    ticks.interrupts = value[5] + value[6];
    ticks.steal = value[7];
    for (double v : value) ticks.total += v;
    return ticks;
}

// CPU time of the whole machine (all CPUs, from the "cpu" line of /proc/stat)
// and of this process and its waited-for children, in seconds.
struct CpuTotals {
    double busy = 0, steal = 0, all = 0, own = 0;
};

inline double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

inline CpuTotals cpuTotals() {
    CpuTotals totals;
    double value[8] = {};
    if (statTicks("cpu", value)) {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (double v : value) totals.all += v / tick;
        totals.steal = value[7] / tick;
        totals.busy = totals.all - (value[3] + value[4] + value[7]) / tick;
    }
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    totals.own = secondsOf(self.ru_utime) + secondsOf(self.ru_stime) + secondsOf(children.ru_utime) +
                 secondsOf(children.ru_stime);
    return totals;
}

// The load a run saw: load averages at both ends, and how busy the CPUs were
// in between, this program apart from everything else. Timing figures on a
// shared two-CPU machine mean little without it.
class LoadMeter {
public:
    LoadMeter() : startAverage_(loadAverage()), start_(cpuTotals()) {}

    void print() const {
        CpuTotals end = cpuTotals();
        double all = end.all - start_.all;
        if (all <= 0) all = 1;
        double busy = 100 * (end.busy - start_.busy) / all;
        double own = 100 * (end.own - start_.own) / all;
        double steal = 100 * (end.steal - start_.steal) / all;
        std::printf("machine load: load average (1/5/15 min) %s at start, %s at end; over the run the %ld CPUs were\n"
                    "  %.0f%% busy: this program %.0f%%, everything else %.0f%%; %.0f%% stolen by the host.\n",
                    startAverage_.c_str(), loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), busy, own,
                    std::max(0.0, busy - own), steal);
    }

private:
    std::string startAverage_;
    CpuTotals start_;
};

}  // namespace bench
