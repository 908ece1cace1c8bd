#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace orvo::platform {
namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// What follows runs in the child between fork and exec, so it keeps to async-signal-safe calls:
// no allocation, no locks, no stdio.

[[noreturn]] void report_and_exit(int report_fd, int error) {
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    const ssize_t written = ::write(report_fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(127);
}

bool is_kept(int fd, int report_fd, int extra_fd) {
  return fd <= 2 || fd == report_fd || fd == extra_fd;
}

// Old kernels lack close_range: read /proc/self/fd with raw getdents64 until a pass finds
// nothing left to close (closing while reading may skip entries).
bool close_listed_descriptors(int report_fd) {
  const int dir_fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  alignas(8) char buffer[4096];
  bool closed_any = true;
  while (closed_any) {
    closed_any = false;
    if (::lseek(dir_fd, 0, SEEK_SET) < 0) break;
    for (;;) {
      const long length = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (long offset = 0; offset < length;) {
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
        unsigned short record_length = 0;
        std::memcpy(&record_length, buffer + offset + 16, sizeof record_length);
        const char* name = buffer + offset + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (number && !is_kept(fd, report_fd, dir_fd)) {
          ::close(fd);
          closed_any = true;
        }
        offset += record_length;
      }
    }
  }
  ::close(dir_fd);
  return true;
}

void close_descriptors_above_stderr(int report_fd) {
  // Some descriptors (the single-instance socket, descriptors of libraries) may lack
  // close-on-exec; none of them may reach a program that outlives this one.
  bool done = true;
  if (report_fd > 3 && ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) != 0) done = false;
  // The report pipe sits at 0 to 2 only when this program runs with a standard stream closed.
  const unsigned after_report = static_cast<unsigned>(std::max(3, report_fd + 1));
  if (done && ::close_range(after_report, ~0U, 0) != 0) done = false;
  if (done) return;
  if (close_listed_descriptors(report_fd)) return;
  // Without /proc: every number up to the descriptor limit, capped so that a huge limit does not
  // cost a million system calls.
  rlimit limit{};
  int highest = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(1 << 20))
    highest = static_cast<int>(limit.rlim_cur);
  for (int fd = 3; fd < highest; ++fd) {
    if (fd != report_fd) ::close(fd);
  }
}

[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp, int report_fd) {
  // A fresh program: default signal dispositions and no blocked signal, whatever the
  // starting thread had.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // fork already clears the death signal; stated so that no later change brings one in.
  ::prctl(PR_SET_PDEATHSIG, 0);
  if (::setsid() < 0) report_and_exit(report_fd, errno);
  close_descriptors_above_stderr(report_fd);
  ::execve(path, argv, envp);
  report_and_exit(report_fd, errno);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::expected<DetachedProcess, std::string> DetachedProcess::start(
    const std::filesystem::path& program, std::span<const std::string> arguments) {
  if (!program.is_absolute()) return std::unexpected("程序路径不是绝对路径: " + program.string());
  const std::string& path = program.native();
  if (path.find('\0') != std::string::npos) return std::unexpected(system_text(EINVAL));
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::unexpected(system_text(EINVAL));
  }
  // Everything the child needs is built before fork: it may not allocate afterwards.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Descriptor report_read(report[0]);
  Descriptor report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_text(errno));
  if (pid == 0) run_child(path.c_str(), argv.data(), environ, report_write.get());

  report_write.reset();
  int child_error = 0;
  std::size_t received = 0;
  char* bytes = reinterpret_cast<char*>(&child_error);
  while (received < sizeof child_error) {
    const ssize_t n = ::read(report_read.get(), bytes + received, sizeof child_error - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  DetachedProcess process(pid);
  if (received == 0) return process;  // exec closed the pipe: the program runs
  // The child ends without running the program; collect it now.
  (void)process.wait();
  if (received < sizeof child_error) return std::unexpected(system_text(EIO));
  return std::unexpected(system_text(child_error));
}

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_status_(std::exchange(other.exit_status_, {})) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  if (this != &other) {
    reap_if_ended();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, {});
  }
  return *this;
}

DetachedProcess::~DetachedProcess() {
  reap_if_ended();
}

void DetachedProcess::reap_if_ended() noexcept {
  if (pid_ > 0 && !exit_status_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
}

std::expected<std::optional<int>, std::string> DetachedProcess::try_wait() {
  if (exit_status_) return exit_status_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(system_text(errno));
  if (result == 0) return std::optional<int>();
  exit_status_ = decode_status(status);
  return exit_status_;
}

std::expected<void, std::string> DetachedProcess::kill() {
  if (exit_status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<int, std::string> DetachedProcess::wait() {
  if (exit_status_) return *exit_status_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(system_text(errno));
  exit_status_ = decode_status(status);
  return *exit_status_;
}

}  // namespace orvo::platform
