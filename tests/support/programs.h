// Real programs as test peers (ffmpeg, ffprobe, xsetroot, xdotool, ...): run one with a fixed
// argument list and collect what it printed; temporary directories and whole-file I/O.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvo::testing {

struct ProgramResult {
  // The exit status, 128 + the signal number when a signal ended the program, 127 when it could
  // not be run.
  int status = 127;
  std::string out;
  std::string err;
};

// Runs argv (the program looked up on PATH) with standard input from /dev/null and the given
// environment entries set or replaced, waits for it and returns what it printed. No shell is
// involved. Throws nothing.
ProgramResult run_program(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment = {}) noexcept;

// A long-running program as a test peer: its standard output read line by line as it comes, its
// standard error kept, signals, and a wait with a limit. Killed and reaped when it goes.
class ChildProcess {
 public:
  // Starts argv (looked up on PATH) with the environment entries set or replaced; none when it
  // could not be started.
  static std::unique_ptr<ChildProcess> start(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of standard output without its line feed; none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void send_signal(int signal);
  // The exit status as run_program gives it, or none when the program still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Standard error so far (all of it once the program has ended).
  std::string error_text();
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  void drain_errors();

  pid_t pid_;
  int out_;
  int err_;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> status_;
};

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvo_test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Everything readable from a descriptor until its end.
std::string read_to_end(int fd);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace orvo::testing
