#include "support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace orvo::testing {

std::optional<std::size_t> count_in_process_memory(pid_t pid, std::string_view pattern) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || memory < 0) {
    if (memory >= 0) ::close(memory);
    return std::nullopt;
  }
  std::size_t found = 0;
  bool read_any = false;
  std::string line;
  std::vector<char> chunk;
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, name;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields, name);
    if (permissions.empty() || permissions[0] != 'r') continue;
    if (name.find("[vvar]") != std::string::npos || name.find("[vsyscall]") != std::string::npos)
      continue;
    const std::size_t dash = range.find('-');
    const unsigned long long start = std::stoull(range.substr(0, dash), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
    chunk.resize(end - start);
    const ssize_t got = ::pread(memory, chunk.data(), chunk.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    read_any = true;
    auto at = chunk.begin();
    const auto stop = chunk.begin() + got;
    while ((at = std::search(at, stop, searcher)) != stop) {
      ++found;
      ++at;
    }
  }
  ::close(memory);
  if (!read_any) return std::nullopt;
  return found;
}

std::string utf16le(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

}  // namespace orvo::testing
