// Real programs as test peers (ffmpeg, ffprobe, xsetroot, xdotool, ...): run one with a fixed
// argument list and collect what it printed; temporary directories and whole-file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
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
