#include "screen_cores.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace orvo::bench {
namespace {

std::vector<int> cores_of(const cpu_set_t& set) {
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

// "10-12,14".
std::string core_list(const cpu_set_t& set) {
  const std::vector<int> cores = cores_of(set);
  std::string text;
  for (std::size_t i = 0; i < cores.size();) {
    std::size_t last = i;
    while (last + 1 < cores.size() && cores[last + 1] == cores[last] + 1)
      ++last;
    text += (text.empty() ? "" : ",") + std::to_string(cores[i]);
    if (last > i) text += "-" + std::to_string(cores[last]);
    i = last + 1;
  }
  return text;
}

// "CPU 14", "CPUs 10-12".
std::string cpus(const cpu_set_t& set) {
  return (CPU_COUNT(&set) == 1 ? "CPU " : "CPUs ") + core_list(set);
}

// A list as taskset takes it; none that is empty or malformed.
bool parse_core_list(std::string_view text, cpu_set_t& set) {
  CPU_ZERO(&set);
  while (!text.empty()) {
    const std::string_view item = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), item.size() + 1));
    const auto dash = item.find('-');
    const std::string first(item.substr(0, dash));
    const std::string last(dash == std::string_view::npos ? first : item.substr(dash + 1));
    char* end = nullptr;
    const long from = std::strtol(first.c_str(), &end, 10);
    if (first.empty() || *end != '\0') return false;
    const long to = std::strtol(last.c_str(), &end, 10);
    if (last.empty() || *end != '\0' || from < 0 || to < from || to >= CPU_SETSIZE) return false;
    for (long core = from; core <= to; ++core)
      CPU_SET(static_cast<int>(core), &set);
  }
  return CPU_COUNT(&set) > 0;
}

void pin(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace

ScreenCores ScreenCores::split_affinity() {
  ScreenCores cores;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("sched_getaffinity");
    return cores;
  }
  cores.measured_ = allowed;
  cores.screen_ = allowed;
  if (const char* listed = std::getenv("BENCH_SCREEN_CPUS")) {
    cpu_set_t screen;
    if (!parse_core_list(listed, screen)) {
      std::fprintf(stderr, "BENCH_SCREEN_CPUS=%s is not a list of cores such as 13-14\n", listed);
      std::exit(1);
    }
    cpu_set_t measured;
    CPU_ZERO(&measured);
    for (const int core : cores_of(allowed)) {
      if (!CPU_ISSET(core, &screen)) CPU_SET(core, &measured);
    }
    cores.screen_ = screen;
    if (CPU_COUNT(&measured) > 0) cores.measured_ = measured;
    return cores;
  }
  const std::vector<int> all = cores_of(allowed);
  if (all.size() < 2) return cores;
  // The screen takes all it gets (the terminals scroll as fast as they can), and both sides see
  // the same screen whatever it gets, so the sides keep most of the cores: the pipeline's
  // threads short of cores would drop frames that ffmpeg's fewer threads do not.
  const std::size_t screen_count = std::max<std::size_t>(1, all.size() / 4);
  CPU_ZERO(&cores.measured_);
  CPU_ZERO(&cores.screen_);
  for (std::size_t i = 0; i < all.size(); ++i)
    CPU_SET(all[i], i + screen_count < all.size() ? &cores.measured_ : &cores.screen_);
  return cores;
}

bool ScreenCores::shared() const {
  cpu_set_t both;
  CPU_AND(&both, &measured_, &screen_);
  return CPU_COUNT(&both) > 0;
}

std::string ScreenCores::describe() const {
  if (shared()) {
    return "measured on " + cpus(measured_) + "; the screen (Xvfb and its clients) runs on " +
           cpus(screen_) +
           " too, so its work slows the side beside it (give the benchmark two cores or more, "
           "or BENCH_SCREEN_CPUS cores apart)";
  }
  return "measured on " + cpus(measured_) + "; the screen (Xvfb and its clients) on " +
         cpus(screen_);
}

void ScreenCores::run_measured() const {
  pin(measured_);
}

int ScreenCores::keep_measured(int pid) const {
  int moved = 0;
  std::error_code error;
  // The process may end, and its threads come and go, while this looks: such errors end the look.
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    const pid_t thread = std::atoi(task->path().filename().c_str());
    cpu_set_t current;
    if (sched_getaffinity(thread, sizeof current, &current) != 0) continue;
    if (CPU_EQUAL(&current, &measured_)) continue;
    if (sched_setaffinity(thread, sizeof measured_, &measured_) == 0) ++moved;
  }
  return moved;
}

ScreenCores::OnScreen::OnScreen(const ScreenCores& cores) : cores_(cores) {
  pin(cores_.screen_);
}

ScreenCores::OnScreen::~OnScreen() {
  cores_.run_measured();
}

}  // namespace orvo::bench
