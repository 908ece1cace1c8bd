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
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

extern char** environ;

namespace orvo::platform {
namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

// The child's failure report, as far as it came: nothing when exec closed the pipe. A read error
// counts as nothing read, since exec closing the pipe is the only other way the read ends early.
std::size_t read_report(int fd, void* record, std::size_t size) {
  const auto got = read_up_to(fd, std::span(static_cast<std::uint8_t*>(record), size));
  return got ? *got : 0;
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// What follows runs in the child between fork and exec, so it keeps to async-signal-safe calls:
// no allocation, no locks, no stdio.

[[noreturn]] void report_bytes_and_exit(int report_fd, const void* record, std::size_t size) {
  const char* bytes = static_cast<const char*>(record);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t written = ::write(report_fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(127);
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  report_bytes_and_exit(report_fd, &error, sizeof error);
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

// A fresh program: default signal dispositions and no blocked signal, whatever the starting
// thread had.
void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp, int report_fd) {
  reset_signals();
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

// The tied child's side of its start, prepared before fork so that the child only makes system
// calls. Every descriptor here is 3 or above, so putting the standard streams in place cannot
// overwrite one of them.
struct TiedChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // null: keep the current folder
  pid_t parent = -1;
  int null_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
};

// What a tied child writes to its report pipe when it cannot run the program.
struct TiedReport {
  int stage;  // a TiedStartFailure::Kind
  int error;
};

[[noreturn]] void report_tied_and_exit(int report_fd, TiedStartFailure::Kind kind, int error) {
  const TiedReport report{static_cast<int>(kind), error};
  report_bytes_and_exit(report_fd, &report, sizeof report);
}

[[noreturn]] void run_tied_child(const TiedChildPlan& plan) {
  reset_signals();
  using Kind = TiedStartFailure::Kind;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    report_tied_and_exit(plan.report_fd, Kind::tie, errno);
  // The parent may have died between fork and prctl; then no death signal will ever come and
  // nobody waits for this child.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) report_tied_and_exit(plan.report_fd, Kind::tie, errno);
  if (::dup2(plan.null_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    report_tied_and_exit(plan.report_fd, Kind::launch, errno);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0)
    report_tied_and_exit(plan.report_fd, Kind::launch, errno);
  close_descriptors_above_stderr(plan.report_fd);
  ::execve(plan.path, plan.argv, plan.envp);
  report_tied_and_exit(plan.report_fd, Kind::launch, errno);
}

// Moves a descriptor to 3 or above (close-on-exec), so that the child's dup2 onto 0 to 2 leaves
// it alone; it sits below 3 only when this program runs with a standard stream closed.
OwnedFd above_standard_streams(OwnedFd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return OwnedFd();
  return OwnedFd(moved);
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The folders a bare program name is looked for in: PATH as the child gets it, else the
// system's default list (as execvp has it).
std::string search_path(const std::vector<std::string>& environment) {
  return environment_value(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
}

// The program's file as the child will run it: a path made absolute against this program's
// current folder (the child changes folder before exec), or a bare name found in PATH.
std::expected<std::string, int> resolve_program(const TiedProcessSpec& spec) {
  if (spec.program.empty()) return std::unexpected(ENOENT);
  std::error_code error;
  if (spec.program.find('/') != std::string::npos) {
    auto path = std::filesystem::absolute(spec.program, error);
    if (error) return std::unexpected(error.value());
    return path.string();
  }
  const std::string search = search_path(spec.environment);
  int failure = ENOENT;
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(begin, end - begin);
    begin = end + 1;
    if (folder.empty()) folder = ".";
    const std::filesystem::path candidate = std::filesystem::path(folder) / spec.program;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) {
      failure = EACCES;
      continue;
    }
    auto path = std::filesystem::absolute(candidate, error);
    if (error) continue;
    return path.string();
  }
  return std::unexpected(failure);
}

}  // namespace

struct TiedProcess::Keeper {
  std::mutex mutex;
  std::condition_variable changed;
  bool forked = false;
  int fork_error = 0;
  pid_t pid = -1;
  // Set once the child has ended; it stays unreaped until `release`.
  std::optional<int> status;
  bool release = false;
};

namespace {

// The keeper thread: forks, then lives until the child has ended and its owner lets it reap it,
// since the death signal is bound to this thread. Runs nothing that throws after the fork.
void keep_tied_child(std::shared_ptr<TiedProcess::Keeper> keeper, const TiedChildPlan* plan) {
  const pid_t pid = ::fork();
  if (pid == 0) run_tied_child(*plan);
  const int fork_error = pid < 0 ? errno : 0;
  {
    std::lock_guard lock(keeper->mutex);
    keeper->forked = true;
    keeper->fork_error = fork_error;
    keeper->pid = pid;
  }
  keeper->changed.notify_all();
  // `plan` belongs to the starting thread, which may go on once it knows the fork happened.
  if (pid < 0) return;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  int status = -1;
  if (result == 0) {
    status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
  {
    std::unique_lock lock(keeper->mutex);
    keeper->status = status;
    keeper->changed.notify_all();
    keeper->changed.wait(lock, [&] { return keeper->release; });
  }
  if (result != 0) return;  // already collected elsewhere (SIGCHLD ignored)
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> environment_value(std::span<const std::string> environment,
                                             std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  const std::size_t received = read_report(report_read.get(), &child_error, sizeof child_error);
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

std::expected<TiedProcess, TiedStartFailure> TiedProcess::start(const TiedProcessSpec& spec) {
  using Kind = TiedStartFailure::Kind;
  auto failure = [](Kind kind, int error) {
    return std::unexpected(TiedStartFailure{kind, system_text(error)});
  };
  try {
    bool malformed = has_nul(spec.program) || has_nul(spec.working_directory.native());
    for (const std::string& argument : spec.arguments)
      malformed = malformed || has_nul(argument);
    for (const std::string& entry : spec.environment)
      malformed = malformed || has_nul(entry);
    if (malformed) return failure(Kind::launch, EINVAL);
    auto path = resolve_program(spec);
    if (!path) return failure(Kind::launch, path.error());

    // Everything the child needs is built before fork: it may not allocate afterwards.
    std::vector<char*> argv;
    argv.reserve(spec.arguments.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const std::string& argument : spec.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(spec.environment.size() + 1);
    for (const std::string& entry : spec.environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    OwnedFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid()) return failure(Kind::launch, errno);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return failure(Kind::launch, errno);
    OwnedFd out_read(out[0]);
    OwnedFd out_write(out[1]);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return failure(Kind::launch, errno);
    OwnedFd err_read(err[0]);
    OwnedFd err_write(err[1]);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return failure(Kind::launch, errno);
    OwnedFd report_read(report[0]);
    OwnedFd report_write(report[1]);
    null_fd = above_standard_streams(std::move(null_fd));
    out_write = above_standard_streams(std::move(out_write));
    err_write = above_standard_streams(std::move(err_write));
    report_write = above_standard_streams(std::move(report_write));
    if (!null_fd.valid() || !out_write.valid() || !err_write.valid() || !report_write.valid())
      return failure(Kind::launch, EMFILE);

    TiedChildPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_directory =
        spec.working_directory.empty() ? nullptr : spec.working_directory.c_str();
    plan.parent = ::getpid();
    plan.null_fd = null_fd.get();
    plan.stdout_fd = out_write.get();
    plan.stderr_fd = err_write.get();
    plan.report_fd = report_write.get();

    auto keeper = std::make_shared<Keeper>();
    std::thread thread;
    try {
      thread = std::thread(keep_tied_child, keeper, &plan);
    } catch (const std::system_error& error) {
      return std::unexpected(TiedStartFailure{Kind::keeper_thread, error.code().message()});
    }
    pid_t pid;
    int fork_error;
    {
      std::unique_lock lock(keeper->mutex);
      keeper->changed.wait(lock, [&] { return keeper->forked; });
      pid = keeper->pid;
      fork_error = keeper->fork_error;
    }
    if (pid < 0) {
      thread.join();
      return failure(Kind::launch, fork_error);
    }
    // The child holds its own copies; the parent's would keep the pipes from ever reaching
    // their end.
    null_fd.reset();
    out_write.reset();
    err_write.reset();
    report_write.reset();

    TiedReport child_report{};
    const std::size_t received = read_report(report_read.get(), &child_report, sizeof child_report);
    TiedProcess process(pid, std::move(keeper), std::move(thread), std::move(out_read),
                        std::move(err_read));
    if (received == 0) return process;  // exec closed the pipe: the program runs
    // The child ends without running the program; kill and collect it now.
    process.kill_and_wait();
    if (received < sizeof child_report) return failure(Kind::launch, EIO);
    const Kind kind = child_report.stage == static_cast<int>(Kind::tie) ? Kind::tie : Kind::launch;
    return failure(kind, child_report.error);
  } catch (const std::exception& error) {
    return std::unexpected(TiedStartFailure{Kind::launch, error.what()});
  }
}

TiedProcess::TiedProcess(pid_t pid, std::shared_ptr<Keeper> keeper, std::thread thread, OwnedFd out,
                         OwnedFd err)
    : pid_(pid),
      keeper_(std::move(keeper)),
      thread_(std::move(thread)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

TiedProcess::TiedProcess(TiedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      keeper_(std::move(other.keeper_)),
      thread_(std::move(other.thread_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      final_status_(std::exchange(other.final_status_, {})) {}

TiedProcess& TiedProcess::operator=(TiedProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    keeper_ = std::move(other.keeper_);
    thread_ = std::move(other.thread_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    final_status_ = std::exchange(other.final_status_, {});
  }
  return *this;
}

TiedProcess::~TiedProcess() {
  kill_and_wait();
}

std::optional<int> TiedProcess::exit_status() const {
  if (!keeper_) return final_status_;
  std::lock_guard lock(keeper_->mutex);
  return keeper_->status;
}

int TiedProcess::kill_and_wait() noexcept {
  if (!keeper_) return final_status_.value_or(-1);
  // The child is not reaped before `release`, so the group id still names this group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  {
    std::lock_guard lock(keeper_->mutex);
    keeper_->release = true;
  }
  keeper_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
  final_status_ = keeper_->status.value_or(-1);
  keeper_.reset();
  return *final_status_;
}

}  // namespace orvo::platform
