// One instance of the desktop program per machine, as a named mutex would have it: an abstract
// Unix socket bound to the mutex's name. The kernel drops the binding when the last descriptor
// of the socket closes, so a holder that crashes or is killed frees the name at once, and there
// is no file to clean up. Abstract names belong to a network namespace, so "machine" here means
// one network namespace.
//
// An abstract name has no owner and no access rights: any local user may bind it. A Windows
// mutex of another user is refused by its access rights, and the program then runs without the
// guard; here a claim that finds the name taken asks the holder who it is (it connects and reads
// the holder's peer credentials) and counts it as a running instance only when it runs as the
// same user. The holder listens for such questions and closes every connection unread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvo::platform {

enum class InstanceClaim {
  held,             // this process holds the name until the guard goes
  already_running,  // a process of the same user holds it
  unguarded,        // the name could not be had; the caller runs without the guard
};

class SingleInstanceGuard {
 public:
  // Tries to bind the socket for `name` (at most 107 bytes). Never fails: a socket that cannot
  // be made or bound, and a name held by another user's process or by one that does not answer,
  // give `unguarded` with a text that says why.
  static SingleInstanceGuard claim(std::string_view name);

  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  // Gives the name up.
  ~SingleInstanceGuard();

  InstanceClaim state() const { return state_; }
  // Why the name could not be had; empty unless `unguarded`.
  const std::string& failure() const { return failure_; }

 private:
  // The bound socket and the thread that answers the claims of later processes.
  class Holder;

  SingleInstanceGuard(std::unique_ptr<Holder> holder, InstanceClaim state, std::string failure);

  std::unique_ptr<Holder> holder_;
  InstanceClaim state_ = InstanceClaim::unguarded;
  std::string failure_;
};

}  // namespace orvo::platform
