// Cores of a benchmark's screen (Xvfb and the clients that change it between grabs) apart from
// the cores it measures. Busy terminals scroll as fast as they are let, so Xvfb and the xterms
// take whatever cores they run on: on the measured cores that work slows whichever side runs
// beside it, the side with more threads the most, and the comparison charges it to that side.
#pragma once

#include <sched.h>

#include <string>

namespace orvo::bench {

class ScreenCores {
 public:
  // The screen's cores from BENCH_SCREEN_CPUS (a list as taskset takes it: "13-14", "3,5") or,
  // without it, the last quarter (at least one) of the cores this thread may run on when it may
  // run on two or more; the measured cores are the rest of them. With one core, or a list that
  // leaves none, the screen shares the measured cores.
  static ScreenCores split_affinity();

  bool shared() const;
  // Which cores measure and which the screen runs on, or that they share.
  std::string describe() const;

  // Pins the calling thread, and so every thread and process it starts later, to the measured
  // cores.
  void run_measured() const;

  // Moves every thread of process `pid` that may run elsewhere back onto the measured cores and
  // returns how many it moved. libx265's pool threads set their own affinity to every core of
  // their NUMA node (through libnuma) whatever they inherited, so a process encoding with it
  // leaves the measured cores for the screen's and the rest of the machine unless it is called
  // while the process runs.
  int keep_measured(int pid) const;

  // While it lives, the calling thread runs on the screen's cores, so that the processes it
  // starts (Xvfb, the xterms and what they run, a painter) run and stay there; then the thread
  // is back on the measured cores.
  class OnScreen {
   public:
    explicit OnScreen(const ScreenCores& cores);
    OnScreen(const OnScreen&) = delete;
    OnScreen& operator=(const OnScreen&) = delete;
    ~OnScreen();

   private:
    const ScreenCores& cores_;
  };
  [[nodiscard]] OnScreen on_screen() const { return OnScreen(*this); }

 private:
  cpu_set_t measured_{};
  cpu_set_t screen_{};
};

}  // namespace orvo::bench
