// A private D-Bus session bus for one test: a dbus-daemon of the test's own, whose address the
// test hands to the programs and connections it starts. Killed when it goes, and also when the
// thread that started it ends.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace orvo::testing {

class SessionBus {
 public:
  // Returns once the daemon has printed its address; the error tells why it did not.
  static std::expected<SessionBus, std::string> start();

  SessionBus(SessionBus&& other) noexcept;
  SessionBus& operator=(SessionBus&& other) noexcept;
  ~SessionBus();

  // "unix:abstract=/tmp/dbus-...,guid=..."
  const std::string& address() const { return address_; }

 private:
  SessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  void kill();

  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace orvo::testing
