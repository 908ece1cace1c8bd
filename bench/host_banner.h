// The console host's banner as load drivers read it: the port it bound, from the "Browser:" line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>

namespace orvo::bench {

// Reads the host's standard output until its banner names the port; throws when the banner does
// not come within `limit` or the host ends first.
inline std::uint16_t read_banner_port(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  static const std::regex kBrowserLine(R"(Browser: http://127\.0\.0\.1:([0-9]+)\n)");
  std::string text;
  std::smatch match;
  const auto deadline = Clock::now() + limit;
  while (!std::regex_search(text, match, kBrowserLine)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("the host printed no banner in time");
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the host ended before its banner (see its log)");
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return static_cast<std::uint16_t>(std::stoul(match[1]));
}

}  // namespace orvo::bench
