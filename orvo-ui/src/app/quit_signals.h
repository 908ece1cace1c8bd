// SIGINT, SIGTERM and SIGHUP end the desktop program as the tray's Quit does: sharing is shut
// down and the window closes, and the program ends with its normal status. Each signal runs a
// callback (which sends Quit to the window loop) on a thread of this object's own, never inside
// the handler.
//
// The handlers are installed whatever the process inherited: a background job of a
// non-interactive shell starts with SIGINT ignored, and a program started with a blocked mask
// would never see the signals; both are undone. Programs the desktop program starts get the
// default dispositions back at their exec.
#pragma once

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvo::ui {

class QuitSignals {
 public:
  // One at a time per process (the handler can reach only one); the failure says what could not
  // be set up, and nothing is left installed.
  static std::expected<std::unique_ptr<QuitSignals>, std::string> install(
      std::function<void(int signal)> on_signal);
  // Puts the earlier dispositions back and joins the thread.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals(int read_end, int write_end);

  int read_end_;
  int write_end_;
  struct sigaction before_[3] = {};
  std::thread waiter_;
};

}  // namespace orvo::ui
