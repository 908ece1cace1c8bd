// What the tests' probe programs share: reading a secret from a file straight into its place,
// and the signal by which a test moves a probe on to its next step.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvo::testing {

// The whole file into the buffer that `place` gives for its size, with no copy on the way; false
// when it cannot be read whole.
inline bool read_file_in_place(const char* path,
                               const std::function<std::span<std::uint8_t>(std::size_t)>& place) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return false;
  }
  const std::span<std::uint8_t> bytes = place(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == bytes.size();
}

// SIGUSR1, blocked from construction on: made before the probe starts any thread, so that only
// wait() ever takes it.
class WakeSignal {
 public:
  WakeSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  void wait() const {
    int signal_number = 0;
    while (::sigwait(&set_, &signal_number) != 0) {
    }
  }

 private:
  sigset_t set_;
};

}  // namespace orvo::testing
