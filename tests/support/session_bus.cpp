#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace orvo::testing {
namespace {

// The first line written to `fd`, within `limit`; empty when none came.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::expected<SessionBus, std::string> SessionBus::start() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string("fork failed"));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The address goes to descriptor 3, as `--print-address=3 3>FILE` has it.
    if (report[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(report[1], 3) < 0) {
      ::_exit(127);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);  // its notes on resource limits are no test's business
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  std::string address = read_first_line(report[0], std::chrono::seconds(10));
  ::close(report[0]);
  SessionBus bus(pid, std::move(address));
  if (bus.address_.empty()) return std::unexpected(std::string("dbus-daemon gave no address"));
  return bus;
}

SessionBus::SessionBus(SessionBus&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), address_(std::move(other.address_)) {}

SessionBus& SessionBus::operator=(SessionBus&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

SessionBus::~SessionBus() {
  kill();
}

void SessionBus::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace orvo::testing
