#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "support/programs.h"

extern char** environ;

namespace orvo::testing {
namespace {

// A loaded machine can take a while to start a server; a hung one should still fail the test.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// The tail of the server's log quoted when it fails to start.
constexpr std::size_t kLogTail = 2000;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Pointers into `strings` for exec, ending with a null pointer.
std::vector<char*> exec_vector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 127;
}

int reap(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return status_of(wait_status);
}

std::string log_tail(int log_fd) {
  if (log_fd < 0 || lseek(log_fd, 0, SEEK_SET) != 0) return {};
  std::string log = read_to_end(log_fd);
  if (log.size() > kLogTail) log.erase(0, log.size() - kLogTail);
  return log;
}

// Reads the line Xvfb writes to its -displayfd descriptor once it accepts connections: its
// display number. None when the server ended first or the time ran out.
std::optional<int> read_display_number(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  int number = -1;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), number);
  if (error != std::errc() || *end != '\n') return std::nullopt;
  return number;
}

std::vector<std::string> xvfb_arguments(const std::string& path, const XvfbServer::Options& options,
                                        int ready_fd) {
  std::vector<std::string> args{path};
  if (options.display_number) args.push_back(":" + std::to_string(*options.display_number));
  args.insert(args.end(),
              {"-displayfd", std::to_string(ready_fd), "-noreset", "-nolisten", "tcp", "-screen",
               "0", std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
               "+extension", "RANDR"});
  args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  return args;
}

std::string socket_path(int number) {
  return "/tmp/.X11-unix/X" + std::to_string(number);
}

// The inode of the server's socket file; 0 when there is none.
ino_t socket_inode(int number) {
  struct stat info {};
  if (stat(socket_path(number).c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
  return info.st_ino;
}

// A killed server leaves its socket file behind (and its lock file, on builds that write one).
// They go unless another server has taken the display number since, which replaces both.
void remove_leftovers(int number, pid_t pid, ino_t socket) {
  if (socket != 0 && socket_inode(number) == socket) unlink(socket_path(number).c_str());
  const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
  FileDescriptor lock(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock) return;
  const std::string content = read_to_end(lock.get());
  const std::size_t digits = content.find_first_not_of(' ');
  if (digits == std::string::npos) return;
  pid_t owner = -1;
  const auto [end, error] =
      std::from_chars(content.data() + digits, content.data() + content.size(), owner);
  if (error == std::errc() && owner == pid) unlink(lock_path.c_str());
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    const std::string candidate =
        (directory.empty() ? std::string(".") : std::string(directory)) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    directories.remove_prefix(colon + 1);
  }
}

std::expected<XvfbServer, std::string> XvfbServer::start() {
  return start(Options{});
}

std::expected<XvfbServer, std::string> XvfbServer::start(Options options) {
  const std::optional<std::string> path = find_program("Xvfb");
  if (!path) return std::unexpected(std::string("Xvfb is not installed (not found on PATH)"));
  std::optional<Pipe> ready = make_pipe();
  if (!ready) return std::unexpected("pipe failed: " + std::string(std::strerror(errno)));
  // The server's messages go to a log of its own, quoted when it fails to start.
  FileDescriptor log(memfd_create("xvfb-log", MFD_CLOEXEC));

  std::vector<std::string> args = xvfb_arguments(*path, options, ready->write_end.get());
  std::vector<char*> argv = exec_vector(args);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork failed: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    fcntl(ready->write_end.get(), F_SETFD, 0);
    const int null_input = open("/dev/null", O_RDONLY);
    if (null_input >= 0) dup2(null_input, STDIN_FILENO);
    if (log) {
      dup2(log.get(), STDOUT_FILENO);
      dup2(log.get(), STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  ready->write_end.reset();

  const std::optional<int> number = read_display_number(ready->read_end.get());
  if (number && (!options.display_number || *number == *options.display_number)) {
    return XvfbServer(pid, *number);
  }
  ::kill(pid, SIGKILL);
  const int status = reap(pid);
  return std::unexpected("Xvfb did not start (exit status " + std::to_string(status) +
                         "); its log:\n" + log_tail(log.get()));
}

std::expected<XvfbServer, std::string> XvfbServer::start_on_own_number(Options options) {
  std::string errors;
  for (int attempt = 0; attempt < 20; ++attempt) {
    options.display_number = 1000 + static_cast<int>((getpid() * 7 + attempt * 131) % 30000);
    auto server = start(options);
    if (server) return server;
    errors += server.error() + "\n";
  }
  return std::unexpected(errors);
}

XvfbServer::XvfbServer(pid_t pid, int number)
    : pid_(pid),
      number_(number),
      display_(":" + std::to_string(number)),
      socket_inode_(socket_inode(number)) {}

XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      number_(other.number_),
      display_(std::move(other.display_)),
      socket_inode_(other.socket_inode_) {}

XvfbServer& XvfbServer::operator=(XvfbServer&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    number_ = other.number_;
    display_ = std::move(other.display_);
    socket_inode_ = other.socket_inode_;
  }
  return *this;
}

XvfbServer::~XvfbServer() {
  kill();
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGKILL);
  reap(pid);
  remove_leftovers(number_, pid, socket_inode_);
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::string& display) noexcept {
  std::vector<std::pair<std::string, std::string>> environment;
  if (!display.empty()) environment.emplace_back("DISPLAY", display);
  ProgramResult result = run_program(argv, environment);
  return {result.status, std::move(result.out)};
}

Point pointer_location(const XvfbServer& server) {
  const auto result = run_command({"xdotool", "getmouselocation", "--shell"}, server.display());
  Point point;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) point.x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) point.y = std::stoi(line.substr(2));
  }
  return point;
}

}  // namespace orvo::testing
