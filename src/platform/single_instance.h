// One instance of the desktop program per machine, as a named mutex would have it: an abstract
// Unix socket bound to the mutex's name. The kernel drops the binding when the last descriptor
// of the socket closes, so a holder that crashes or is killed frees the name at once, and there
// is no file to clean up. Abstract names belong to a network namespace, so "machine" here means
// one network namespace.
#pragma once

#include <string>
#include <string_view>

namespace orvo::platform {

enum class InstanceClaim {
  held,             // this process holds the name until the guard goes
  already_running,  // another process holds it
  unguarded,        // the name could not be tried; the caller runs without the guard
};

class SingleInstanceGuard {
 public:
  // Tries to bind the socket for `name` (at most 107 bytes). Never fails: a socket that cannot
  // be made or bound for another reason than a holder gives `unguarded`, with the system's text.
  static SingleInstanceGuard claim(std::string_view name);

  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Gives the name up.
  ~SingleInstanceGuard();

  InstanceClaim state() const { return state_; }
  // Why the name could not be tried; empty unless `unguarded`.
  const std::string& failure() const { return failure_; }

 private:
  SingleInstanceGuard(int fd, InstanceClaim state, std::string failure)
      : fd_(fd), state_(state), failure_(std::move(failure)) {}
  void close_socket() noexcept;

  int fd_ = -1;
  InstanceClaim state_ = InstanceClaim::unguarded;
  std::string failure_;
};

}  // namespace orvo::platform
