#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

#include "platform/child_side.h"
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

[[noreturn]] void report_and_exit(int report_fd, int error) {
  child_side::report_bytes_and_exit(report_fd, &error, sizeof error);
}

[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp, int report_fd) {
  child_side::reset_signals();
  // fork already clears the death signal; stated so that no later change brings one in.
  ::prctl(PR_SET_PDEATHSIG, 0);
  if (::setsid() < 0) report_and_exit(report_fd, errno);
  child_side::close_descriptors_except({report_fd});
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
  bool cloned = false;
  int clone_error = 0;
  // The tree's first process; it stays unreaped until `release`.
  pid_t init = -1;
  // Set once the init has ended, and with it the whole tree.
  std::optional<int> status;
  bool release = false;
};

namespace {

// The keeper thread: clones the tree's init, then lives until the init has ended and its owner
// lets it reap it, since the init's death signal is bound to this thread. Runs nothing that
// throws after the clone.
void keep_tied_child(std::shared_ptr<TiedProcess::Keeper> keeper,
                     const child_side::TreePlan* plan) {
  const int flags = child_side::clone_flags(plan->binding);
  const pid_t pid = child_side::raw_clone(flags);
  if (pid == 0) child_side::run_tree_init(*plan);
  const int clone_error = pid < 0 ? errno : 0;
  {
    std::lock_guard lock(keeper->mutex);
    keeper->cloned = true;
    keeper->clone_error = clone_error;
    keeper->init = pid;
  }
  keeper->changed.notify_all();
  // `plan` belongs to the starting thread, which may go on once it knows the clone happened.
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

// A namespace that cannot be made here: no privilege, unprivileged user namespaces switched off
// or refused, the namespace limit reached. Another binding may be tried.
bool namespace_unavailable(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == ENOSPC || error == EUSERS;
}

// What the tree's processes reported, read until the socket's end (the program's exec, or the
// end of the processes that wrote).
struct TreeReports {
  // The program's process id, from the credentials of its "started" report.
  std::optional<pid_t> started;
  std::optional<child_side::TreeReport> failure;
  bool garbled = false;
};

TreeReports read_tree_reports(int fd) {
  TreeReports reports;
  for (;;) {
    child_side::TreeReport report{};
    iovec part{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return reports;
    if (received != static_cast<ssize_t>(sizeof report)) {
      reports.garbled = true;
      continue;
    }
    if (report.stage != child_side::TreeReport::Stage::started) {
      if (!reports.failure) reports.failure = report;
      continue;
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_CREDENTIALS) continue;
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
      // 0: the sender is not visible from here, which cannot be for our own child.
      if (credentials.pid > 0) reports.started = credentials.pid;
    }
    if (!reports.started) reports.garbled = true;
  }
}

// "<id> <id> 1\n" into `line`; its length.
std::size_t identity_map_line(unsigned id, char (&line)[32]) {
  const std::string text = std::to_string(id) + " " + std::to_string(id) + " 1\n";
  std::memcpy(line, text.data(), text.size());
  return text.size();
}

}  // namespace

std::string_view tree_binding_name(TreeBinding binding) {
  switch (binding) {
    case TreeBinding::pid_namespace:
      return "pid-namespace";
    case TreeBinding::user_namespace:
      return "user-namespace";
    case TreeBinding::subreaper:
      break;
  }
  return "subreaper";
}

std::optional<TreeBinding> tree_binding_named(std::string_view name) {
  for (const TreeBinding binding : kTreeBindings) {
    if (tree_binding_name(binding) == name) return binding;
  }
  return std::nullopt;
}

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

    // Everything the children need is built before the clone: they may not allocate.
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

    // One start bound by `binding`; `unavailable` when that binding cannot be made here.
    struct Attempt {
      TiedStartFailure failure;
      bool unavailable = false;
    };
    auto attempt_failure = [](Kind kind, int error, bool unavailable = false) {
      return std::unexpected(Attempt{TiedStartFailure{kind, system_text(error)}, unavailable});
    };
    auto attempt = [&](TreeBinding binding) -> std::expected<TiedProcess, Attempt> {
      OwnedFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null_fd.valid()) return attempt_failure(Kind::launch, errno);
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) return attempt_failure(Kind::launch, errno);
      OwnedFd out_read(out[0]);
      OwnedFd out_write(out[1]);
      int err[2];
      if (::pipe2(err, O_CLOEXEC) != 0) return attempt_failure(Kind::launch, errno);
      OwnedFd err_read(err[0]);
      OwnedFd err_write(err[1]);
      int lifeline[2];
      if (::pipe2(lifeline, O_CLOEXEC) != 0) return attempt_failure(Kind::launch, errno);
      OwnedFd lifeline_read(lifeline[0]);
      OwnedFd lifeline_write(lifeline[1]);
      int report[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0)
        return attempt_failure(Kind::launch, errno);
      OwnedFd report_read(report[0]);
      OwnedFd report_write(report[1]);
      const int pass_credentials = 1;
      if (::setsockopt(report_read.get(), SOL_SOCKET, SO_PASSCRED, &pass_credentials,
                       sizeof pass_credentials) != 0)
        return attempt_failure(Kind::launch, errno);
      null_fd = above_standard_streams(std::move(null_fd));
      out_write = above_standard_streams(std::move(out_write));
      err_write = above_standard_streams(std::move(err_write));
      report_write = above_standard_streams(std::move(report_write));
      lifeline_read = above_standard_streams(std::move(lifeline_read));
      lifeline_write = above_standard_streams(std::move(lifeline_write));
      if (!null_fd.valid() || !out_write.valid() || !err_write.valid() || !report_write.valid() ||
          !lifeline_read.valid() || !lifeline_write.valid())
        return attempt_failure(Kind::launch, EMFILE);

      child_side::TreePlan plan;
      plan.path = path->c_str();
      plan.argv = argv.data();
      plan.envp = envp.data();
      plan.working_directory =
          spec.working_directory.empty() ? nullptr : spec.working_directory.c_str();
      plan.binding = binding;
      plan.null_fd = null_fd.get();
      plan.stdout_fd = out_write.get();
      plan.stderr_fd = err_write.get();
      plan.report_fd = report_write.get();
      plan.lifeline_fd = lifeline_read.get();
      plan.lifeline_writer = lifeline_write.get();
      plan.uid_map_size = identity_map_line(::geteuid(), plan.uid_map);
      plan.gid_map_size = identity_map_line(::getegid(), plan.gid_map);

      auto keeper = std::make_shared<Keeper>();
      std::thread thread;
      try {
        thread = std::thread(keep_tied_child, keeper, &plan);
      } catch (const std::system_error& error) {
        return std::unexpected(
            Attempt{TiedStartFailure{Kind::keeper_thread, error.code().message()}});
      }
      pid_t init;
      int clone_error;
      {
        std::unique_lock lock(keeper->mutex);
        keeper->changed.wait(lock, [&] { return keeper->cloned; });
        init = keeper->init;
        clone_error = keeper->clone_error;
      }
      if (init < 0) {
        thread.join();
        const bool unavailable =
            binding != TreeBinding::subreaper && namespace_unavailable(clone_error);
        return attempt_failure(Kind::launch, clone_error, unavailable);
      }
      // The children hold their own copies; the parent's would keep the pipes and the report
      // socket from ever reaching their end.
      null_fd.reset();
      out_write.reset();
      err_write.reset();
      report_write.reset();
      lifeline_read.reset();

      const TreeReports reports = read_tree_reports(report_read.get());
      TiedProcess process(reports.started.value_or(-1), binding, std::move(keeper),
                          std::move(thread), std::move(lifeline_write), std::move(out_read),
                          std::move(err_read));
      if (reports.started && !reports.failure && !reports.garbled) return process;
      // The tree ends without running the program; end and collect it now.
      process.kill_and_wait();
      if (!reports.failure) return attempt_failure(Kind::launch, EIO);
      using Stage = child_side::TreeReport::Stage;
      switch (reports.failure->stage) {
        case Stage::binding:
          return attempt_failure(Kind::tie, reports.failure->error, true);
        case Stage::tie:
          return attempt_failure(Kind::tie, reports.failure->error);
        case Stage::launch:
        case Stage::started:
          break;
      }
      return attempt_failure(Kind::launch, reports.failure->error);
    };

    std::optional<TiedStartFailure> unbound;
    for (const TreeBinding binding : spec.bindings) {
      auto started = attempt(binding);
      if (started) return std::move(*started);
      if (!started.error().unavailable) return std::unexpected(std::move(started.error().failure));
      unbound = std::move(started.error().failure);
    }
    if (!unbound) return failure(Kind::tie, EINVAL);
    return std::unexpected(TiedStartFailure{Kind::tie, std::move(unbound->system_text)});
  } catch (const std::exception& error) {
    return std::unexpected(TiedStartFailure{Kind::launch, error.what()});
  }
}

TiedProcess::TiedProcess(pid_t pid, TreeBinding binding, std::shared_ptr<Keeper> keeper,
                         std::thread thread, OwnedFd lifeline, OwnedFd out, OwnedFd err)
    : pid_(pid),
      binding_(binding),
      keeper_(std::move(keeper)),
      thread_(std::move(thread)),
      lifeline_(std::move(lifeline)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

TiedProcess::TiedProcess(TiedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      binding_(other.binding_),
      keeper_(std::move(other.keeper_)),
      thread_(std::move(other.thread_)),
      lifeline_(std::move(other.lifeline_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      final_status_(std::exchange(other.final_status_, {})) {}

TiedProcess& TiedProcess::operator=(TiedProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    binding_ = other.binding_;
    keeper_ = std::move(other.keeper_);
    thread_ = std::move(other.thread_);
    lifeline_ = std::move(other.lifeline_);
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
  // The init is not reaped before `release`, so its id still names it. On SIGTERM, or on its
  // lifeline's end should the signal not reach it, the init kills the program (keeping the exit
  // status of one that has already ended) and ends every other process of the tree.
  ::kill(keeper_->init, SIGTERM);
  lifeline_.reset();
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
