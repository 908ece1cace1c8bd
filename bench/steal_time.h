// The share of CPU time the hypervisor gave to other guests ("steal" in /proc/stat) on the CPUs
// this process may run on: on a shared virtual machine, figures taken while it is high are
// figures of a slower machine, and one side of a comparison can suffer more than the other.
#pragma once

#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orvo::bench {

class StealMeter {
 public:
  StealMeter() : start_(sample()) {}

  // Percent of the time since construction.
  double percent() const {
    const Sample now = sample();
    const double total = now.total - start_.total;
    return total > 0 ? 100 * (now.steal - start_.steal) / total : 0;
  }

 private:
  struct Sample {
    double steal = 0;
    double total = 0;
  };

  static Sample sample() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    Sample sample;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      // Per-CPU lines only: "cpu<n> user nice system idle iowait irq softirq steal ...".
      if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream fields(line.substr(3));
      int cpu = 0;
      fields >> cpu;
      if (known && !CPU_ISSET(cpu, &allowed)) continue;
      double value = 0;
      for (int field = 1; field <= 8 && fields >> value; ++field) {
        sample.total += value;
        if (field == 8) sample.steal += value;
      }
    }
    return sample;
  }

  Sample start_;
};

}  // namespace orvo::bench
