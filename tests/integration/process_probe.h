// Looks at other processes through /proc and writes small test programs: shared by the tests of
// the detached and the tied child, of the tunnel agent and of the hand-off to the apply script.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace orvo::testing {

inline void write_program(const std::filesystem::path& path, const std::string& text,
                          mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Empty when the file cannot be read. A process that ends between the open and the read makes
// the read fail with ESRCH, which libstdc++'s filebuf throws as ios_base::failure; to a scan of
// /proc that process is simply gone.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// True once `done` holds, false when `limit` passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process exists (a zombie counts: it is gone only once reaped).
inline bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The one-letter state of /proc/<pid>/stat ('R', 'S', 'Z', ...), or '?' when it is gone.
inline char process_state(pid_t pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

inline std::string process_name(pid_t pid) {
  std::string name = file_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

// The names of the process's threads, as /proc shows them (cut to 15 bytes).
inline std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    std::string name = file_text(task->path() / "comm");
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

// The ids of the processes, as /proc lists them now, of whose entry there `holds` is true.
inline std::vector<pid_t> processes_where(
    const std::function<bool(const std::filesystem::path& entry)>& holds) {
  std::vector<pid_t> found;
  std::error_code error;
  std::filesystem::directory_iterator item("/proc", error);
  for (; !error && item != std::filesystem::directory_iterator(); item.increment(error)) {
    const std::string name = item->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holds(item->path())) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes whose environment holds exactly the entry `entry` ("NAME=value"). A zombie has
// no environment left, and a process that ends during the scan counts as gone.
inline std::vector<pid_t> processes_with_environment_entry(std::string_view entry) {
  return processes_where([entry](const std::filesystem::path& process) {
    const std::vector<std::string> held = split(file_text(process / "environ"), '\0');
    return std::find(held.begin(), held.end(), entry) != held.end();
  });
}

// The processes whose command line, as any local user reads it, holds `text`.
inline std::vector<pid_t> processes_showing_in_arguments(std::string_view text) {
  return processes_where([text](const std::filesystem::path& process) {
    return file_text(process / "cmdline").find(text) != std::string::npos;
  });
}

// The fields of /proc/<pid>/stat after the name: [0] the state, [1] the parent, [2] the process
// group, [3] the session. Empty when the process is gone.
inline std::vector<std::string> stat_fields_after_name(pid_t pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return split(stat.substr(close + 2), ' ');
}

// The processes holding `entry` in their environment include one in a session other than
// `pid`'s and one in a process group other than `pid`'s within its session.
inline bool holders_in_other_session_and_group(std::string_view entry, pid_t pid) {
  const auto own = stat_fields_after_name(pid);
  if (own.size() < 4) return false;
  bool other_session = false;
  bool other_group = false;
  for (const pid_t holder : processes_with_environment_entry(entry)) {
    const auto fields = stat_fields_after_name(holder);
    if (fields.size() < 4) continue;
    other_session = other_session || fields[3] != own[3];
    other_group = other_group || (fields[3] == own[3] && fields[2] != own[2]);
  }
  return other_session && other_group;
}

// A text no other test run holds: 24 random hexadecimal digits after `prefix`.
inline std::string unique_text(const std::string& prefix) {
  std::random_device random;
  std::string text = prefix;
  for (int i = 0; i < 24; ++i)
    text += "0123456789abcdef"[random() % 16];
  return text;
}

// The descriptor numbers the process has open, in ascending order.
inline std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The descriptors once a freshly started program has settled: its dynamic loader holds a
// descriptor for each library it maps, briefly, while an inherited one stays. Returns as soon
// as three reads in a row show the standard streams alone, else the last read after `limit`.
inline std::vector<int> settled_descriptors(
    pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const std::vector<int> standard_only{0, 1, 2};
  const auto end = std::chrono::steady_clock::now() + limit;
  int clean_reads = 0;
  std::vector<int> fds = open_descriptors(pid);
  while (std::chrono::steady_clock::now() < end) {
    clean_reads = fds == standard_only ? clean_reads + 1 : 0;
    if (clean_reads == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds = open_descriptors(pid);
  }
  return fds;
}

}  // namespace orvo::testing
