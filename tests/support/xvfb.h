// Test peers on an X display of the test's own: an Xvfb server and the X command-line programs
// (xsetroot, xdotool, xrandr) run against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvo::testing {

// An Xvfb server running as a child of the test. Started with -noreset (so that settings made
// by short-lived clients stay) and -displayfd (so that parallel tests each get a free display
// number). The server gets SIGKILL when this object is destroyed, and also when the thread that
// started it ends, so that a crashed test leaves no server behind.
class XvfbServer {
 public:
  struct Options {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    // A display number of the caller's choice instead of a free one.
    std::optional<int> display_number;
    // Further server arguments, for example {"-extension", "MIT-SHM"}.
    std::vector<std::string> extra_arguments;
  };

  // Returns once the server accepts connections; the error tells why it did not.
  static std::expected<XvfbServer, std::string> start();
  static std::expected<XvfbServer, std::string> start(Options options);
  // On a display number of the caller's process, far from the low numbers -displayfd hands out,
  // for tests that kill the server and start a new one on the same number: no other test's
  // server can take the number while it is free.
  static std::expected<XvfbServer, std::string> start_on_own_number(Options options);

  XvfbServer(XvfbServer&& other) noexcept;
  XvfbServer& operator=(XvfbServer&& other) noexcept;
  ~XvfbServer();

  // ":42".
  const std::string& display() const { return display_; }
  int number() const { return number_; }
  // -1 once killed.
  pid_t pid() const { return pid_; }

  // Sends SIGKILL and reaps the server; does nothing the second time.
  void kill();

 private:
  XvfbServer(pid_t pid, int number);

  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
  // Identifies the socket file this server made, so that kill() removes only that one.
  ino_t socket_inode_ = 0;
};

// The path of an executable named `program` on PATH; none when it is not installed.
std::optional<std::string> find_program(const std::string& program);

struct CommandResult {
  // The exit status, 128 + the signal number when a signal ended the program, 127 when it
  // could not be run.
  int status = 0;
  std::string out;
};

// Runs argv (looked up on PATH) with DISPLAY set to `display` (the environment unchanged when it
// is empty), waits for it to end and returns its status and standard output. Throws nothing.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::string& display) noexcept;

// A spot on the screen, in pixels.
struct Point {
  int x = -1;
  int y = -1;
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "(" << p.x << ", " << p.y << ")";
  }
};

// Where the display's pointer is, as xdotool reports it; (-1, -1) when it cannot be asked.
Point pointer_location(const XvfbServer& server);

}  // namespace orvo::testing
