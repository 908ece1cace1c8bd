// The server's listening TCP socket, opened and bound on the caller's thread so that a busy
// port is reported to whoever starts the server. Close-on-exec, so that child processes never
// hold the port; SO_REUSEADDR, so that a restart right after a stop binds again while old
// connections sit in TIME_WAIT (a second listener on a busy port is still refused).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace orvo::platform {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.release()) {}
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  int fd() const { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int release();

 private:
  int fd_ = -1;
};

// IPv4, on 0.0.0.0 when `all_interfaces`, else 127.0.0.1. Failure: "无法监听端口 <port>：<reason>".
std::expected<ListeningSocket, std::string> open_listening_socket(bool all_interfaces,
                                                                  std::uint16_t port, int backlog);
std::expected<void, std::string> set_non_blocking(const ListeningSocket& socket);
std::expected<std::uint16_t, std::string> bound_port(const ListeningSocket& socket);

// Marks a descriptor that another library created (an accepted connection) close-on-exec.
void set_close_on_exec(int fd);

}  // namespace orvo::platform
