// Processes: this program's id and the detached child, a program started to outlive this one
// (the update script). The detached child runs in a session of its own, has no death signal,
// inherits standard input, output and error and nothing else of this program's descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orvo::platform {

std::uint32_t current_process_id();

class DetachedProcess {
 public:
  // Starts the program at `program`, which must be an absolute path: it is never looked up on
  // PATH and no shell is involved. Its argv[0] is that path, followed by `arguments` unchanged;
  // the environment is this program's. A program that cannot be run (missing, not executable,
  // not a program) fails here with the system's text.
  static std::expected<DetachedProcess, std::string> start(const std::filesystem::path& program,
                                                           std::span<const std::string> arguments);

  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  // Does not end the child: it is meant to outlive this object and this program. A child that
  // has already ended is reaped; one that ends later stays a zombie until this program exits
  // and init adopts it.
  ~DetachedProcess();

  // The exit status once the child has ended (128 + the signal number when a signal ended it),
  // none while it runs; never waits. The failure is the system's text.
  std::expected<std::optional<int>, std::string> try_wait();
  // Ends the child at once (SIGKILL). Nothing to do once it has been reaped.
  std::expected<void, std::string> kill();
  // Waits for the child to end and gives its exit status as try_wait does.
  std::expected<int, std::string> wait();

  pid_t pid() const { return pid_; }

 private:
  explicit DetachedProcess(pid_t pid) : pid_(pid) {}
  void reap_if_ended() noexcept;

  pid_t pid_ = -1;
  // Set once waitpid has collected the child; its id may belong to another process from then on.
  std::optional<int> exit_status_;
};

}  // namespace orvo::platform
