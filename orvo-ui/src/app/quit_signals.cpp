#include "app/quit_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/thread_name.h"

namespace orvo::ui {
namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Sent by the destructor to end the waiting thread; no signal has the number 0.
constexpr unsigned char kStop = 0;

// The handler can only write a byte to a pipe; it finds the pipe here. One QuitSignals owns it
// at a time.
std::atomic<int> g_signal_pipe{-1};

extern "C" void forward_quit_signal(int signal) {
  const int saved = errno;
  const int pipe = g_signal_pipe.load();
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe holds enough quit requests already.
  if (pipe >= 0) (void)!::write(pipe, &byte, 1);
  errno = saved;
}

std::string describe_errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void wait_for_signals(int read_end, const std::function<void(int)>& on_signal) {
  orvo::platform::set_current_thread_name("orvo-signals");
  while (true) {
    unsigned char byte = kStop;
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStop) return;
    on_signal(byte);
  }
}

}  // namespace

QuitSignals::QuitSignals(int read_end, int write_end)
    : read_end_(read_end), write_end_(write_end) {}

std::expected<std::unique_ptr<QuitSignals>, std::string> QuitSignals::install(
    std::function<void(int signal)> on_signal) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(describe_errno("pipe2"));
  // The handler must never block on a full pipe; the reader blocks.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, ends[1])) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(std::string("the quit signals are handled already"));
  }
  std::unique_ptr<QuitSignals> signals(new QuitSignals(ends[0], ends[1]));
  try {
    signals->waiter_ = std::thread([read_end = ends[0], on_signal = std::move(on_signal)] {
      wait_for_signals(read_end, on_signal);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the signal thread: ") + error.what());
  }

  struct sigaction action {};
  action.sa_handler = forward_quit_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    if (::sigaction(kQuitSignals[i], &action, &signals->before_[i]) != 0) {
      return std::unexpected(describe_errno(::strsignal(kQuitSignals[i])));
    }
    ::sigaddset(&unblocked, kQuitSignals[i]);
  }
  // Threads started from here on inherit the mask.
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  return signals;
}

QuitSignals::~QuitSignals() {
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    // Only what this object installed is put back (a failed install stops half way).
    struct sigaction current {};
    if (::sigaction(kQuitSignals[i], nullptr, &current) == 0 &&
        current.sa_handler == forward_quit_signal) {
      ::sigaction(kQuitSignals[i], &before_[i], nullptr);
    }
  }
  if (waiter_.joinable()) {
    const unsigned char stop = kStop;
    // The pipe may be full of signals: the thread then ends at the end of the pipe below.
    if (::write(write_end_, &stop, 1) != 1) {
      g_signal_pipe.store(-1);
      ::close(write_end_);
      write_end_ = -1;
    }
    waiter_.join();
  }
  g_signal_pipe.store(-1);
  if (write_end_ >= 0) ::close(write_end_);
  ::close(read_end_);
}

}  // namespace orvo::ui
