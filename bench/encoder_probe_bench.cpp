// How long the desktop program's hidden encoder self-test takes to its verdict on the libx265
// stand-in: the built orvo-gui --probe-encoder <preference> as a process, from its start to its
// success line and to its exit, each the median of N runs, beside the test's 5-second limit.
//   build/bench/encoder_probe_bench [runs=10] [preference=auto]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "spread.h"
#include "support/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::ChildProcess;

struct Run {
  double verdict_ms = 0;
  double exit_ms = 0;
  std::string verdict;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<Run> measure(const std::string& preference) {
  const auto start = Clock::now();
  auto probe = ChildProcess::start({ORVO_GUI_PATH, "--probe-encoder", preference});
  if (!probe) return std::nullopt;
  auto line = probe->read_line(20s);
  Run run;
  run.verdict_ms = ms_since(start);
  const auto status = probe->wait(20s);
  run.exit_ms = ms_since(start);
  if (!line || status != 0) {
    std::fprintf(stderr, "the self-test failed (status %d): %s\n", status.value_or(-1),
                 probe->error_text().c_str());
    return std::nullopt;
  }
  run.verdict = std::move(*line);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string preference = argc > 2 ? argv[2] : "auto";
  std::vector<double> verdicts;
  std::vector<double> exits;
  std::string verdict;
  for (int i = 0; i < runs; ++i) {
    const auto run = measure(preference);
    if (!run) return 1;
    verdicts.push_back(run->verdict_ms);
    exits.push_back(run->exit_ms);
    verdict = run->verdict;
  }
  const orvo::bench::Spread to_verdict = orvo::bench::spread(verdicts);
  const orvo::bench::Spread to_exit = orvo::bench::spread(exits);
  std::printf("orvo-gui --probe-encoder %s, %d runs: %s\n", preference.c_str(), runs,
              verdict.c_str());
  std::printf("  start to verdict: median %.1f ms (min %.1f, max %.1f), limit 5000 ms\n",
              to_verdict.median, to_verdict.min, to_verdict.max);
  std::printf("  start to exit:    median %.1f ms (min %.1f, max %.1f)\n", to_exit.median,
              to_exit.min, to_exit.max);
  return 0;
}
