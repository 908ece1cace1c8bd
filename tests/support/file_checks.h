// Small tools for tests of written files: their mode bits, the folder's listing, a umask set for
// one test, a file size limit that makes writes fail as a full disk would, and work that may
// hang on a FIFO.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvo::testing {

// The permission bits (and set-id and sticky bits) of the path itself, links not followed.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process umask for one test and puts the old one back. The umask is process-wide:
// use it only while no other thread creates files.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Makes every write past `bytes` fail with EFBIG, as a full disk would fail it; unlike folder
// modes this holds for root too. SIGXFSZ is ignored meanwhile so the write reports instead of
// ending the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Runs `work` on a thread of its own and tells whether it came back within `limit`. Work stuck
// on the FIFO at `fifo` (opening it for reading waits for a writer, reading it for data) is let
// go afterwards by a writer that opens the FIFO and closes it again, so the test goes on either
// way.
template <class Work>
bool finishes_beside_fifo(const std::filesystem::path& fifo, Work work,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // Fails with ENXIO until the stuck reader has the FIFO open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  worker.join();
  return in_time;
}

}  // namespace orvo::testing
