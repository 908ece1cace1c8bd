// Order statistics of a benchmark's samples, and milliseconds between two instants.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace orvo::bench {

struct Spread {
  double median = 0;
  double p90 = 0;
  double min = 0;
  double max = 0;
};

// All zero for no samples.
inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() * 9 / 10], values.front(), values.back()};
}

inline double median(std::vector<double> values) {
  return spread(std::move(values)).median;
}

template <class Clock>
double ms_between(std::chrono::time_point<Clock> from, std::chrono::time_point<Clock> to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace orvo::bench
