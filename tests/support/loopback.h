// Ports on the loopback interface for tests that start servers: one held open, one free for the
// moment, whether anything accepts connections on a port, and the interface itself.
#pragma once

#include <cstdint>

namespace orvo::testing {

// A listening socket on a port of the system's choice, closed when it goes.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nobody listens on right now.
std::uint16_t unused_loopback_port();
// True when a connection to 127.0.0.1:port is accepted.
bool loopback_port_accepts(std::uint16_t port);

// A network namespace starts with its loopback interface down; the programs tests start there
// listen on it.
void bring_loopback_up();

}  // namespace orvo::testing
