#include "platform/console_control.h"

#include <semaphore.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace orvo::platform {
namespace {

constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler can do nothing but count the event: a POSIX semaphore is one of the few things a
// signal handler may touch. It lives for the rest of the process, like the thread that waits on
// it, so it is never destroyed under either.
sem_t* events() {
  static sem_t* const semaphore = [] {
    auto* created = new sem_t;
    ::sem_init(created, 0, 0);
    return created;
  }();
  return semaphore;
}

extern "C" void count_control_event(int) {
  const int saved = errno;
  ::sem_post(events());
  errno = saved;
}

[[noreturn]] void ctrl_c_wait_loop(std::function<void()> callback) {
  set_current_thread_name("ctrl-c");
  while (true) {
    if (::sem_wait(events()) != 0) continue;  // EINTR: a signal landed on this thread
    callback();
  }
}

std::string describe_errno(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::expected<void, std::string> install_console_control_handler(std::function<void()> callback) {
  events();
  try {
    std::thread(ctrl_c_wait_loop, std::move(callback)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the handler thread: ") + error.what());
  }
  struct sigaction action {};
  action.sa_handler = count_control_event;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kControlSignals) {
    if (::sigaction(signal, &action, nullptr) != 0)
      return std::unexpected(describe_errno(::strsignal(signal), errno));
  }
  return {};
}

bool set_per_monitor_dpi_awareness() {
  return true;
}

}  // namespace orvo::platform
