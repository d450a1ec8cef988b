#pragma once
// Pieces shared by the timing measurement programs: nearest-rank statistics
// and what the rest of the machine was doing while they ran.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Summary {
    std::size_t count = 0;
    double min = 0, median = 0, p99 = 0, max = 0;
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
    return s;
}

inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// CPU time of the whole machine (all CPUs, from the "cpu" line of /proc/stat)
// and of this process and its waited-for children, in seconds.
struct CpuTotals {
    double busy = 0, steal = 0, all = 0, own = 0;
};

inline double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

inline CpuTotals cpuTotals() {
    CpuTotals totals;
    std::ifstream stat("/proc/stat");
    std::string line;
    if (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        double value[8] = {};  // user nice system idle iowait irq softirq steal
        for (double& v : value) fields >> v;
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
