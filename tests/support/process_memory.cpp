#include "support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace orvo::testing {

namespace {

struct Mapping {
  unsigned long long start = 0;
  unsigned long long end = 0;
  std::string permissions;
  std::string name;
};

std::vector<Mapping> mappings(std::istream& maps) {
  std::vector<Mapping> found;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    Mapping mapping;
    fields >> range >> mapping.permissions >> offset >> device >> inode;
    std::getline(fields, mapping.name);
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    found.push_back(std::move(mapping));
  }
  return found;
}

// Calls `search` with the contents of each readable mapping that `wanted` accepts; false when
// none could be read.
bool read_mappings(pid_t pid, const std::function<bool(const Mapping&)>& wanted,
                   const std::function<void(std::span<const char>)>& search) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || memory < 0) {
    if (memory >= 0) ::close(memory);
    return false;
  }
  bool read_any = false;
  std::vector<char> chunk;
  for (const Mapping& mapping : mappings(maps)) {
    if (mapping.permissions.empty() || mapping.permissions[0] != 'r') continue;
    if (mapping.name.find("[vvar]") != std::string::npos ||
        mapping.name.find("[vsyscall]") != std::string::npos)
      continue;
    if (!wanted(mapping)) continue;
    chunk.resize(mapping.end - mapping.start);
    const ssize_t got =
        ::pread(memory, chunk.data(), chunk.size(), static_cast<off_t>(mapping.start));
    if (got <= 0) continue;
    read_any = true;
    search(std::span<const char>(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(memory);
  return read_any;
}

std::size_t occurrences(std::span<const char> memory, std::string_view pattern) {
  std::size_t found = 0;
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  auto at = memory.begin();
  while ((at = std::search(at, memory.end(), searcher)) != memory.end()) {
    ++found;
    ++at;
  }
  return found;
}

// Many patterns in one pass over the memory: a place is compared in full only when its first 8
// bytes begin some pattern, which a filter on them rules out for nearly every place. Patterns
// shorter than that are searched for one by one.
class PatternSet {
 public:
  explicit PatternSet(std::span<const std::string> patterns) : patterns_(patterns) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].size() < kPrefix) continue;
      const std::uint64_t key = prefix(patterns[i].data());
      keyed_.emplace_back(key, i);
      filter_.set(slot(key));
    }
    std::sort(keyed_.begin(), keyed_.end());
  }

  void count(std::span<const char> memory, std::vector<std::size_t>& found) const {
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (patterns_[i].size() < kPrefix) found[i] += occurrences(memory, patterns_[i]);
    }
    if (keyed_.empty() || memory.size() < kPrefix) return;
    for (std::size_t at = 0; at + kPrefix <= memory.size(); ++at) {
      const std::uint64_t key = prefix(memory.data() + at);
      if (!filter_.test(slot(key))) continue;
      const auto first = std::lower_bound(keyed_.begin(), keyed_.end(), std::pair(key, 0ul));
      for (auto it = first; it != keyed_.end() && it->first == key; ++it) {
        const std::string& pattern = patterns_[it->second];
        if (at + pattern.size() <= memory.size() &&
            std::memcmp(memory.data() + at, pattern.data(), pattern.size()) == 0)
          ++found[it->second];
      }
    }
  }

 private:
  static constexpr std::size_t kPrefix = sizeof(std::uint64_t);
  static std::uint64_t prefix(const char* bytes) {
    std::uint64_t key = 0;
    std::memcpy(&key, bytes, kPrefix);
    return key;
  }
  static std::size_t slot(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 48; }

  std::span<const std::string> patterns_;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed_;
  std::bitset<65536> filter_;
};

}  // namespace

std::optional<std::size_t> count_in_process_memory(pid_t pid, std::string_view pattern) {
  std::size_t found = 0;
  const bool read = read_mappings(
      pid, [](const Mapping&) { return true; },
      [&](std::span<const char> memory) { found += occurrences(memory, pattern); });
  if (!read) return std::nullopt;
  return found;
}

std::optional<std::vector<std::size_t>> count_in_writable_memory(
    pid_t pid, std::span<const std::string> patterns) {
  std::vector<std::size_t> found(patterns.size(), 0);
  const PatternSet set(patterns);
  const bool read = read_mappings(
      pid,
      [](const Mapping& mapping) { return mapping.permissions.find('w') != std::string::npos; },
      [&](std::span<const char> memory) { set.count(memory, found); });
  if (!read) return std::nullopt;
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

std::string random_secret(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string secret;
  while (secret.size() < length)
    secret.push_back(kAlphabet[pick(random)]);
  return secret;
}

std::vector<std::string> every_piece(std::string_view secret, std::size_t length) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at + length <= secret.size(); ++at)
    pieces.emplace_back(secret.substr(at, length));
  const std::size_t narrow = pieces.size();
  for (std::size_t i = 0; i < narrow; ++i)
    pieces.push_back(utf16le(pieces[i]));
  return pieces;
}

}  // namespace orvo::testing
